#pragma once
// Recognises, by name, the inputs of a workflow that carry the prompt text or choose a model, and
// finds prompt texts in an API graph. Mapping validation and the mapping dialog share these rules.
#include "core/workflow_parser.h"
#include "support/json_io.h"
#include "support/json_text.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvenmark::prompt_heuristics {

using core::workflow_parser::WorkflowParam;
using support::Json;

inline constexpr std::array<std::string_view, 4> MANAGER_PROMPT_STRING_INPUT_NAMES = {"text", "value",
                                                                                      "prompt", "string"};
inline constexpr std::array<std::string_view, 5> MANAGER_PROMPT_NODE_TYPE_TOKENS = {
    "cliptextencode", "textencode", "prompt", "string", "multiline"};
inline constexpr std::array<std::string_view, 6> MANAGER_PROMPT_ENTRY_NAMES = {
    "text", "value", "prompt", "string", "negative", "positive"};
inline constexpr std::array<std::string_view, 7> MANAGER_PROMPT_WALK_INPUT_NAMES = {
    "text", "value", "prompt", "string", "negative", "positive", "conditioning"};
inline constexpr std::array<std::string_view, 5> MANAGER_SEED_INPUT_NAMES = {
    "seed", "rand_seed", "noise_seed", "random_seed", "sampler_seed"};
inline constexpr std::array<std::string_view, 7> MANAGER_MODEL_INPUT_NAMES = {
    "model", "ckpt_name", "unet_name", "checkpoint", "model_name", "checkpoint_name", "diffusion_model"};
inline constexpr std::array<std::string_view, 4> MANAGER_MODEL_NODE_TYPE_TOKENS = {"loader", "checkpoint",
                                                                                   "model", "unet"};
inline constexpr std::array<std::string_view, 6> MANAGER_MODEL_FILENAME_TOKENS = {
    ".safetensors", ".ckpt", ".gguf", ".bin", ".pt", ".pth"};
inline constexpr std::array<std::string_view, 4> MANAGER_WIDTH_INPUT_NAMES = {"width", "out_width",
                                                                              "image_width", "target_width"};
inline constexpr std::array<std::string_view, 4> MANAGER_HEIGHT_INPUT_NAMES = {
    "height", "out_height", "image_height", "target_height"};

// Whether the text, trimmed and lower-cased, is a member of the set.
template <std::size_t N>
bool in_name_set(std::string_view text, const std::array<std::string_view, N>& set) {
    const std::string key = json_text::lower(json_text::trim(text));
    return std::find(set.begin(), set.end(), key) != set.end();
}

bool manager_is_prompt_like_param(std::string_view node_title, std::string_view node_type,
                                  std::string_view input_name, std::string_view value_type = "");

bool manager_is_model_like_param(const WorkflowParam& param);

// Literal prompt texts of an API graph, in the order found, as params of type "STRING" whose
// default_value is the text. Bounded: at most nine levels upstream of each prompt entry input.
std::vector<WorkflowParam> manager_find_prompt_targets(const Json& prompt);

// A prompt mapping that lands on a linked input, moved to the literal text input upstream; the
// target itself when nothing better is found; nothing when target names no node and input.
std::optional<Json> normalize_manager_prompt_target(const Json& prompt, const Json& target);

}  // namespace orvenmark::prompt_heuristics
