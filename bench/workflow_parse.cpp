// Parse and validation time of one large editor-format workflow: the Workflows page judges every
// user workflow when it loads, so a hundred of these must not add up to a visible pause.
#include "core/workflow_parser.h"
#include "manager/workflows/mapping_status.h"
#include "manager/workflows/workflow_mapping.h"
#include "testkit/temp_home.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <vector>

using namespace orvenmark;
using support::Json;

namespace {

constexpr int GROUPS = 50;  // six nodes each: 300 nodes

// Text-to-image chains side by side, saved the way the editor saves them.
Json editor_workflow() {
    Json nodes = Json::array();
    Json links = Json::array();
    int link = 0;
    // Appends one link in the editor's array form: id, source node, source slot, target node,
    // target slot, type. The counter is raised first, so ids start at 1, and the returned id is
    // the one just stored, for use in the target node's inputs.
    auto connect = [&](int from, int slot, int to, int to_slot, const char* type) {
        links.push_back(Json::array({++link, from, slot, to, to_slot, type}));
        return link;
    };
    for (int g = 0; g < GROUPS; ++g) {
        // Node ids run on from 1 without gaps: group 0 takes 1 to 6 and group 49 takes 295 to 300,
        // which agrees with last_node_id below.
        const int base = g * 6 + 1;
        const int ckpt = base, pos = base + 1, latent = base + 2, sampler = base + 3, decode = base + 4,
                  save = base + 5;
        // Links are made before the nodes because each node's inputs name their link ids. The
        // target slot must equal the input's position in that node's inputs list, as with the
        // sampler's 0 to 3.
        int l_model = connect(ckpt, 0, sampler, 0, "MODEL");
        int l_clip = connect(ckpt, 1, pos, 0, "CLIP");
        int l_cond = connect(pos, 0, sampler, 1, "CONDITIONING");
        // The negative input is fed by the same text node as the positive one, which keeps a group
        // at six nodes while the sampler still has all four inputs linked.
        int l_neg = connect(pos, 0, sampler, 2, "CONDITIONING");
        int l_lat = connect(latent, 0, sampler, 3, "LATENT");
        int l_samples = connect(sampler, 0, decode, 0, "LATENT");
        int l_vae = connect(ckpt, 2, decode, 1, "VAE");
        int l_image = connect(decode, 0, save, 0, "IMAGE");
        auto in = [](const char* name, const char* type, int l) {
            return Json{{"name", name}, {"type", type}, {"link", l}};
        };
        nodes.push_back({{"id", ckpt},
                         {"type", "CheckpointLoaderSimple"},
                         {"mode", 0},
                         {"widgets_values", {"sd15_base.safetensors"}}});
        nodes.push_back({{"id", pos},
                         {"type", "CLIPTextEncode"},
                         {"title", "Prompt " + std::to_string(g)},
                         {"mode", 0},
                         {"inputs", {in("clip", "CLIP", l_clip)}},
                         {"widgets_values", {"a lighthouse, variation " + std::to_string(g)}}});
        nodes.push_back(
            {{"id", latent}, {"type", "EmptyLatentImage"}, {"mode", 0}, {"widgets_values", {768, 512, 1}}});
        // Widget values are saved by position, without input names. The editor's "randomize"
        // control sits right after the seed, so the step count 20 is the third value, not the
        // second. The seed differs per group, from 1000 to 1049.
        nodes.push_back({{"id", sampler},
                         {"type", "KSampler"},
                         {"mode", 0},
                         {"inputs",
                          {in("model", "MODEL", l_model), in("positive", "CONDITIONING", l_cond),
                           in("negative", "CONDITIONING", l_neg), in("latent_image", "LATENT", l_lat)}},
                         {"widgets_values", {1000 + g, "randomize", 20, 7.5, "euler", "normal", 1.0}}});
        nodes.push_back({{"id", decode},
                         {"type", "VAEDecode"},
                         {"mode", 0},
                         {"inputs", {in("samples", "LATENT", l_samples), in("vae", "VAE", l_vae)}}});
        nodes.push_back({{"id", save},
                         {"type", "SaveImage"},
                         {"mode", 0},
                         {"inputs", {in("images", "IMAGE", l_image)}},
                         {"widgets_values", {"out_" + std::to_string(g)}}});
    }
    // Eight links per group make the last link id 400; the counter still holds it here because
    // connect returns the id it used last.
    return {{"last_node_id", GROUPS * 6},
            {"last_link_id", link},
            {"nodes", nodes},
            {"links", links},
            {"version", 0.4}};
}

// Both values are in milliseconds. The fastest run shows the cost with the least disturbance from
// the rest of the system, the median the usual one.
struct Timing {
    double median;
    double fastest;
};

// Calls fn once per run and times each call on its own. With an even count the upper middle is
// taken: of 100 sorted times, index 50. At least one run is required, since the result indexes the
// sorted list and reads its front.
template <typename Fn>
Timing time_ms(int runs, Fn&& fn) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        fn();
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(times.begin(), times.end());
    return {times[times.size() / 2], times.front()};
}

}  // namespace

int main() {
    testkit::TempHome home;
    std::ifstream defs_in(std::filesystem::path(OM_TEST_FIXTURES) / "engine/object_info.json");
    const Json defs = Json::parse(defs_in);
    // The workflow goes to disk because both timed functions take a file path.
    const std::filesystem::path file = home.write("workflows/big.json", editor_workflow().dump(2));

    // A saved mapping for the workflow, so validation checks every kind of target.
    Json mapping = Json::parse(R"({"orvenmark_mapping_version": 1,
        "prompt": {"node_key": "2", "input_name": "text"}, "seed": {"node_key": "4", "input_name": "seed"},
        "model": {"node_key": "1", "input_name": "ckpt_name"},
        "resolution": {"mode": "patch_node_inputs", "targets": [{"node_key": "3", "input_name": "width"}]},
        "outputs": [{"node_key": "6", "enabled": true, "role": "primary"}],
        "exposed_params": [{"node_key": "4", "input_name": "steps"}]})");
    // The keys refer to the first group: 1 is the checkpoint loader, 2 the prompt, 3 the latent
    // size, 4 the sampler and 6 the save node. Changing the order of nodes in editor_workflow
    // would make these targets point at the wrong kinds of node.
    workflow_mapping::save_workflow_mapping(file, mapping);

    // The engine answers at once with its definitions: the slow path, two parses per evaluation.
    mapping_status::EngineProbe engine;
    // The three callbacks replace the HTTP calls, so no server is needed and no network wait
    // enters the figures.
    engine.url = [] { return std::string("http://127.0.0.1:8288"); };
    engine.check_server = [](const std::string&, double) { return true; };
    // Returns a copy of the definitions on each call, and that copy is part of the evaluation
    // time. The lambda holds only a reference, so defs must outlive the probe.
    engine.get_node_definitions = [&defs](const std::string&, double) { return defs; };

    const int runs = 100;
    std::size_t params = 0;
    // The count is stored outside the lambda so that the report can show the parse really found
    // parameters; every run overwrites it with its own result.
    Timing parse =
        time_ms(runs, [&] { params = core::workflow_parser::parse_workflow(file, defs).params.size(); });
    std::size_t problems = 0;
    // Measures the whole status report through the probe above, so its time is to be compared with
    // the plain parse to see what validation adds.
    Timing evaluate = time_ms(
        runs, [&] { problems = mapping_status::evaluate_workflow_mapping(file, engine).problems.size(); });
    std::printf("workflow_parse: 300-node editor workflow, %zu params, %zu problems (%d runs)\n", params,
                problems, runs);
    std::printf("  parse with definitions:            median %.2f ms, fastest %.2f ms\n", parse.median,
                parse.fastest);
    std::printf("  parse + validate (status report):  median %.2f ms, fastest %.2f ms\n", evaluate.median,
                evaluate.fastest);
    std::printf("  goal: under 10 ms\n");
    return 0;
}
