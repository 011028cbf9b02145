// The documents other programs or people write and the Manager reads: config.json (load, the key
// table's readers, update_config), state.json, a workflow with its mapping sidecar (validation and
// card texts), the workflows manifests with a product-local workflow's requirements, and the
// engine's .env. The first byte picks the reader; the rest is the document (several documents
// separated by "%%" lines).
#include "fuzz_kit.h"

#include "manager/app/config.h"
#include "manager/service/state.h"
#include "manager/workflows/local_workflow_requirements.h"
#include "manager/workflows/mapping_status.h"
#include "manager/workflows/workflow_cache.h"
#include "manager/workflows/workflow_mapping.h"
#include "support/json_io.h"

#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using namespace orvenmark;
using support::Json;

namespace {

void config_document(std::string_view bytes) {
    const fs::path dir = config::get_config_dir();
    fuzz::reset_dir(dir);
    fuzz::write_file(config::get_config_path(), bytes);
    const config::ConfigDocument first = config::load_config();
    FUZZ_CHECK(first.is_object());
    // Every typed reader answers for whatever the document holds.
    (void)config::get(first, config::key::PORT);
    (void)config::get(first, config::key::AUTOSTART_COMFYUI);
    (void)config::get(first, config::key::COMFYUI_SOURCE);
    (void)config::get(first, config::key::COMFYUI_PATH);
    (void)config::get_plugin_release_states();
    (void)config::get_installed_versions();
    (void)config::is_plugin_softlaunch_enabled("houdini");
    // What loads saves back and loads to the same value.
    config::save_config(first);
    FUZZ_CHECK(config::load_config() == first);
    // A change through the one writer keeps everything else.
    config::update_config([](config::ConfigDocument& doc) { doc["theme"] = "Mono"; });
    config::ConfigDocument changed = config::load_config();
    FUZZ_CHECK(changed.value("theme", "") == "Mono");
    config::ConfigDocument expected = first;
    expected["theme"] = "Mono";
    FUZZ_CHECK(changed == expected);
}

void state_document(std::string_view bytes) {
    fuzz::reset_dir(service::STATE_DIR());
    fuzz::write_file(service::STATE_FILE(), bytes);
    service::ServiceState state = service::ServiceState::load();
    state.save();
    const service::ServiceState again = service::ServiceState::load();
    Json a = state.to_json();
    Json b = again.to_json();
    FUZZ_CHECK(a == b);
}

// The probe of an engine that is not there: the readers fall back as they do with no engine.
mapping_status::EngineProbe absent_engine() {
    mapping_status::EngineProbe probe;
    probe.url = [] { return std::string("http://127.0.0.1:9"); };
    probe.check_server = [](const std::string&, double) { return false; };
    probe.get_node_definitions = [](const std::string&, double) -> Json {
        throw std::runtime_error("no engine");
    };
    return probe;
}

void sidecar_document(std::string_view bytes) {
    const auto parts = fuzz::split_parts(bytes, 2);
    const fs::path dir = fuzz::home() / "user_workflows";
    fuzz::reset_dir(dir);
    const fs::path workflow = dir / "flow.json";
    fuzz::write_file(workflow, parts[0]);
    fuzz::write_file(workflow_mapping::workflow_mapping_sidecar_path(workflow), parts[1]);
    const Json sidecar = workflow_mapping::load_workflow_mapping_sidecar(workflow);
    FUZZ_CHECK(sidecar.is_object());
    const auto probe = absent_engine();
    const auto report = mapping_status::evaluate_workflow_mapping(workflow, probe);
    (void)mapping_status::report_status(report);
    (void)mapping_status::report_card_text(report);
    (void)mapping_status::report_card_state(report);
    (void)mapping_status::report_ready(report);
    (void)mapping_status::report_tooltip(report);
    (void)mapping_status::workflow_mapping_problem_labels(report.problems);
    (void)workflow_mapping::workflow_display_name_from_sidecar(sidecar);
    (void)workflow_mapping::workflow_version_from_sidecar(sidecar);
    // A sidecar we write reads back as written.
    if (!sidecar.empty()) {
        const std::string encoded = workflow_mapping::encode_sidecar(sidecar);
        const auto reread = support::parse_json_text(encoded, support::JsonTop::Object);
        FUZZ_CHECK(reread && *reread == sidecar);
    }
}

void requirements_documents(std::string_view bytes) {
    const auto parts = fuzz::split_parts(bytes, 3);
    const fs::path bridge = fuzz::home() / "bridge";
    const fs::path comfy = fuzz::home() / "comfy";
    fuzz::reset_dir(bridge);
    fuzz::reset_dir(comfy);
    fuzz::reset_dir(workflow_cache::WORKFLOW_CACHE_DIR());
    fuzz::write_file(bridge / "workflows" / "manifest.json", parts[0]);
    fuzz::write_file(workflow_cache::WORKFLOW_CACHE_DIR() / "manifest.json", parts[1]);
    const auto entry = support::parse_json_text(parts[2], support::JsonTop::Any);
    for (const char* platform : {"nvidia", "apple"}) {
        const local_workflow_requirements::LocalWorkflowRequirements req(entry ? *entry : Json::object(),
                                                                         bridge, comfy, platform);
        (void)req.workflow_metadata();
        for (const Json& model : req.resolve_models()) (void)req.model_file(model);
        for (const Json& node : req.resolve_custom_nodes()) {
            (void)local_workflow_requirements::custom_node_repo_url(node);
            (void)local_workflow_requirements::custom_node_folder_name(node);
            (void)local_workflow_requirements::custom_node_display_name(node);
        }
        (void)req.required_runtime_nodes();
        (void)req.all_models_installed();
        (void)req.all_custom_nodes_installed();
        (void)req.models_used_by_other_workflows();
    }
}

void env_document(std::string_view bytes) {
    const fs::path dir = fuzz::home() / "comfy";
    fuzz::reset_dir(dir);
    const fs::path env = dir / ".env";
    fuzz::write_file(env, bytes);
    const auto before = local_workflow_requirements::read_env_file(env);
    if (!local_workflow_requirements::upsert_env_file(env, {{"HF_TOKEN", "hf_fuzz"}})) return;
    // The key gets its value and every other setting stays what it was.
    auto after = local_workflow_requirements::read_env_file(env);
    FUZZ_CHECK(after["HF_TOKEN"] == "hf_fuzz");
    for (const auto& [key, value] : before) {
        if (key != "HF_TOKEN") FUZZ_CHECK(after[key] == value);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::init_home();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 5) {
        case 0:
            config_document(bytes);
            break;
        case 1:
            state_document(bytes);
            break;
        case 2:
            sidecar_document(bytes);
            break;
        case 3:
            requirements_documents(bytes);
            break;
        default:
            env_document(bytes);
            break;
    }
    return 0;
}
