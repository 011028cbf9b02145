// The mapping dialog evaluates the whole mapping after every click: one evaluation, and one bulk
// action over a thousand list items, on a 300-node workflow with a 5,000-row model catalog. Goal:
// under 16 ms each, so a click never drops a frame.
#include "gui/workflows/workflow_setup_dialog.h"
#include "testkit/temp_home.h"

#include <QApplication>
#include <QComboBox>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

using namespace orvenmark;
using support::Json;

namespace {

constexpr int GROUPS = 50;  // six nodes each: 300 nodes
constexpr int CATALOG_ROWS = 5000;

// Text-to-image chains side by side in the API format; each sampler carries extra literal inputs
// so the controls list holds over a thousand items.
Json api_workflow() {
    Json graph = Json::object();
    for (int g = 0; g < GROUPS; ++g) {
        // Node ids run on from group to group, starting at 1: group 0 takes 1 to 6 and group 49
        // takes 295 to 300, so no two groups share a key.
        const int base = g * 6 + 1;
        auto key = [&](int offset) { return std::to_string(base + offset); };
        // An input fed by another node is a pair of node id and output slot, not a literal. In
        // group 2, where base is 13, link(0, 1) gives ["13", 1].
        auto link = [&](int offset, int slot) { return Json::array({key(offset), slot}); };
        graph[key(0)] = {{"class_type", "CheckpointLoaderSimple"},
                         {"_meta", {{"title", "Load " + std::to_string(g)}}},
                         {"inputs", {{"ckpt_name", "model_" + std::to_string(g) + ".safetensors"}}}};
        graph[key(1)] = {{"class_type", "CLIPTextEncode"},
                         {"_meta", {{"title", "Prompt " + std::to_string(g)}}},
                         {"inputs", {{"text", "a lighthouse " + std::to_string(g)}, {"clip", link(0, 1)}}}};
        graph[key(2)] = {{"class_type", "EmptyLatentImage"},
                         {"inputs", {{"width", 768}, {"height", 512}, {"batch_size", 1}}}};
        Json sampler = {
            {"seed", 1000 + g},          {"steps", 20},    {"cfg", 7.5},          {"sampler_name", "euler"},
            {"scheduler", "normal"},     {"denoise", 1.0}, {"model", link(0, 0)}, {"positive", link(1, 0)},
            {"latent_image", link(2, 0)}};
        // These 16 bring each group to 28 literal inputs, 22 of them on the sampler, which makes
        // 1400 over the 50 groups.
        for (int extra = 0; extra < 16; ++extra) sampler["tweak_" + std::to_string(extra)] = extra * 0.5;
        graph[key(3)] = {{"class_type", "KSampler"}, {"inputs", sampler}};
        graph[key(4)] = {{"class_type", "VAEDecode"},
                         {"inputs", {{"samples", link(3, 0)}, {"vae", link(0, 2)}}}};
        graph[key(5)] = {{"class_type", "SaveImage"},
                         {"_meta", {{"title", "Save " + std::to_string(g)}}},
                         {"inputs", {{"filename_prefix", "out"}, {"images", link(4, 0)}}}};
    }
    return graph;
}

// Rows 0 to 49 carry the same filenames as the workflow's checkpoint loaders; the other 4950 match
// no loader and only add bulk to the lookup.
std::vector<Json> catalog() {
    std::vector<Json> rows;
    for (int i = 0; i < CATALOG_ROWS; ++i)
        rows.push_back({{"name", "Model " + std::to_string(i)},
                        {"filename", "model_" + std::to_string(i) + ".safetensors"},
                        {"save_path", "checkpoints"},
                        {"url", "https://models.example/" + std::to_string(i)}});
    return rows;
}

// Takes its own copy to sort, and needs at least one sample. With an even count the median is the
// upper of the two middle values: index 20 of 40.
void report(const char* what, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    std::printf("%-44s median %7.2f ms  fastest %7.2f ms  slowest %7.2f ms  (goal < 16 ms)\n", what,
                ms[ms.size() / 2], ms.front(), ms.back());
}

// Hands the run's index to step so it can alternate or move on between runs. Only the work done
// before step returns is counted, not what it leaves for the event loop.
std::vector<double> time_runs(int runs, const std::function<void(int)>& step) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        step(i);
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    // Must come before the QApplication, which picks its platform plugin while it is constructed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    testkit::TempHome home;
    QApplication app(argc, argv);
    home.write("flows/big.json", api_workflow().dump());
    mapping_form::MappingFormInputs in;
    in.workflow_file = home.home() / "flows" / "big.json";
    in.workflow_name = "big";
    in.parsed = core::workflow_parser::parse_workflow(in.workflow_file);
    in.expected_bits = {"prompt", "seed", "model", "outputs"};
    in.engine_url = "http://127.0.0.1:8288";
    in.catalog = std::make_shared<const model_catalog::CatalogIndex>(catalog());
    gui::WorkflowSetupDialog dialog(nullptr, in);
    // Prints the sizes actually reached, since the timings mean little if the lists came out
    // shorter than intended.
    std::printf("%zu params, %d controls, %d outputs, %d catalog rows\n", in.parsed.params.size(),
                dialog.exposed_params_list->count(), dialog.output_list->count(), CATALOG_ROWS);

    // A different model each time, so the catalog lookup is not served from the cache.
    report("one evaluation (model changed)", time_runs(GROUPS - 1, [&](int i) {
               // Skips entry 0 and wraps within the rest, so the combo needs at least two entries.
               // With 51 entries the 49 runs select 2 to 50, each once; selecting the current
               // index again would signal no change and time nothing.
               dialog.model_combo->setCurrentIndex(1 + (i + 1) % (dialog.model_combo->count() - 1));
           }));
    report("one evaluation (seed owner changed)",
           time_runs(40, [&](int i) { dialog.seed_owner_combo->setCurrentIndex(i % 2); }));
    // Even runs clear and odd runs recommend, so each click undoes the state the previous one
    // left. Both actions share one set of 40 samples: if one is always slower, the median is its
    // fastest run.
    report("Clear Controls / Recommend Controls", time_runs(40, [&](int i) {
               QTest::mouseClick(i % 2 ? dialog.recommend_controls_btn : dialog.clear_controls_btn,
                                 Qt::LeftButton);
           }));
    report("Select Visible / Clear Visible (outputs)", time_runs(40, [&](int i) {
               QTest::mouseClick(i % 2 ? dialog.select_visible_outputs_btn : dialog.clear_visible_outputs_btn,
                                 Qt::LeftButton);
           }));
    // The goals are only printed; a slow run still exits with 0.
    return 0;
}
