// The Figma plugin's workflow payloads, built from a state entry, a workflow file and its mapping
// sidecar (three documents separated by "%%" lines), as GET workflows builds them with no engine
// answering. The list keeps one payload per id.
#include "fuzz_kit.h"

#include "manager/service/figma_payloads.h"
#include "manager/service/state.h"
#include "manager/workflows/workflow_cache.h"
#include "manager/workflows/workflow_mapping.h"
#include "support/json_io.h"

#include <set>

namespace fs = std::filesystem;
using namespace orvenmark;
using support::Json;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::init_home();
    workflow_cache::detail::set_shipped_workflows_dir_for_tests(fuzz::home() / "bridge" / "workflows");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto parts = fuzz::split_parts(input, 3);
    const fs::path designs = fuzz::home() / "designs";
    fuzz::reset_dir(designs);
    fuzz::reset_dir(workflow_cache::WORKFLOW_CACHE_DIR());
    for (const fs::path& dir : {designs, workflow_cache::WORKFLOW_CACHE_DIR()}) {
        const fs::path file = dir / "flow.json";
        fuzz::write_file(file, parts[1]);
        fuzz::write_file(workflow_mapping::workflow_mapping_sidecar_path(file), parts[2]);
    }
    const auto given = support::parse_json_text(parts[0], support::JsonTop::Any);
    Json with_path = given && given->is_object() ? *given : Json::object();
    with_path["path"] = (designs / "flow.json").string();

    service::ServiceState state;
    state.comfyui_url = "http://127.0.0.1:9";
    state.workflows = Json::array({with_path, Json{{"id", "flow"}}});
    if (given) state.workflows.push_back(*given);

    const Json payloads = service::collect_figma_workflows(state);
    FUZZ_CHECK(payloads.is_array());
    std::set<std::string> ids;
    for (const Json& payload : payloads) {
        FUZZ_CHECK(payload.is_object());
        const auto id = payload.find("id");
        if (id != payload.end() && id->is_string()) FUZZ_CHECK(ids.insert(id->get<std::string>()).second);
        // Every payload goes on the wire as JSON.
        (void)payload.dump();
    }
    return 0;
}
