/*
 * Checks the logic behind the form that maps a ComfyUI workflow's nodes to prompt, seed, model,
 * resolution, image and output choices, without opening a window. The helpers at the top turn a
 * JSON workflow, an optional saved sidecar and a list of required mappings into a
 * MappingFormInputs. A typical test builds a MappingForm from it, takes initial_state(), edits
 * that state and hands it back to build_mapping(), selected_outputs() or evaluate(). The edits
 * live in the state and not in the form, so one form can judge several variants in a row. Many
 * expected texts are compared whole, so a change of wording in the form must be matched here.
 */
#include "manager/workflows/mapping_form.h"
#include "manager/workflows/model_catalog.h"
#include "manager/workflows/workflow_mapping.h"
#include "support/qt_text.h"
#include "testkit/temp_home.h"

#include <QtTest>

#include <filesystem>
#include <functional>

using namespace orvenmark;
using namespace orvenmark::mapping_form;
namespace fs = std::filesystem;

// Makes the callable usable as a QTest table column, since addColumn and QFETCH need a type known
// to Qt's meta-type system. The macro specializes a Qt template, so it belongs at global scope and
// before the first use. The alias Edit below is the same type and needs no declaration of its own.
Q_DECLARE_METATYPE(std::function<void(MappingFormState&)>)

namespace {

using orvenmark::text::q;

using Edit = std::function<void(MappingFormState&)>;

// Parses the file anew on each call, so a test may change the returned document without affecting
// the others. height_only_sidecar_survives_resave relies on this when it adds a node.
Json fixture_json(const std::string& relative) {
    return Json::parse(testkit::read_file(fs::path(OM_TEST_FIXTURES) / relative));
}

// The label and URL are fixed because the expected status texts quote them word for word. An empty
// sidecar stands for a workflow that has not been mapped yet, and an empty expected list means no
// mapping is required.
MappingFormInputs inputs_of(const Json& document, const std::string& file_name, Json sidecar = Json::object(),
                            std::vector<std::string> expected = {}) {
    MappingFormInputs in;
    in.workflow_file = fs::path("/work/flows") / file_name;
    // The stem drops the extension, so "txt2img.json" gives "txt2img", which is the display name
    // the first test expects.
    in.workflow_name = fs::path(file_name).stem().string();
    in.parsed = core::workflow_parser::parse_workflow_document(document);
    in.sidecar = std::move(sidecar);
    in.expected_bits = std::move(expected);
    in.engine_label = "Orvenmark ComfyUI";
    in.engine_url = "http://127.0.0.1:8288";
    // An index over no rows, so no download match can come from the catalog. model_status replaces
    // it where a match is wanted.
    in.catalog = std::make_shared<const model_catalog::CatalogIndex>(std::vector<Json>{});
    return in;
}

// The standard workflow of these tests. The expectations below rely on its node keys: 1 is the
// checkpoint loader, 2 the positive prompt, 3 the negative prompt, 4 the empty latent, 5 the
// KSampler and 7 the save node. Renumbering or retitling nodes in the fixture breaks many rows.
MappingFormInputs txt2img(Json sidecar = Json::object(), std::vector<std::string> expected = {}) {
    return inputs_of(fixture_json("workflows/txt2img_api.json"), "txt2img.json", std::move(sidecar),
                     std::move(expected));
}

// Builds one node in ComfyUI's API format, where the title sits under "_meta". An input that is
// linked to another node is given as an array of node key and output index, such as ["9", 0], and
// a plain value is a setting of the node itself.
Json node(const char* type, const char* title, Json inputs) {
    return Json{{"inputs", std::move(inputs)}, {"class_type", type}, {"_meta", {{"title", title}}}};
}

// The pointer leads into the caller's vector, so it is good only while that vector lives and is
// not resized. It is null when no item has the value. The caller below dereferences it unchecked,
// which works because the values_checked comparison just before has already shown that "7" is
// present.
const CheckItem* item_of(const std::vector<CheckItem>& items, const std::string& value) {
    for (const auto& i : items)
        if (i.value == value) return &i;
    return nullptr;
}

// Keeps the order of the items, so comparing the result also checks the order in which the form
// lists them.
QStringList values_checked(const std::vector<CheckItem>& items) {
    QStringList out;
    for (const auto& i : items)
        if (i.checked) out << q(i.value);
    return out;
}

}  // namespace

// Qt Test runs the private slots as tests. A slot whose name ends in _data fills a table, and the
// slot of the same name without that ending then runs once per row. A failed QCOMPARE or QVERIFY
// leaves the current slot at once, so later lines may rely on earlier checks.
class TestMappingForm : public QObject {
    Q_OBJECT

private slots:
    void new_workflow_opens_with_suggestions() {
        MappingForm form(txt2img());
        const MappingFormState s = form.initial_state();
        // A parameter is written as node key, colon, input name, while outputs and image loaders
        // are named by the node key alone.
        QCOMPARE(q(s.prompt), QString("2:text"));
        QCOMPARE(q(s.seed), QString("5:seed"));
        QCOMPARE(q(s.model), QString("1:ckpt_name"));
        // Joins three owners so that one comparison covers them. With no sidecar all three start
        // as "workflow"; a target restored from a sidecar starts as "houdini" instead, as
        // stored_targets_resolve shows.
        QCOMPARE(q(s.prompt_owner + s.seed_owner + s.model_owner), QString("workflowworkflowworkflow"));
        QCOMPARE(q(s.resolution_width + "|" + s.resolution_height), QString("4:width|4:height"));
        QCOMPARE(values_checked(s.outputs), QStringList{"7"});
        QCOMPARE(q(item_of(s.outputs, "7")->role), QString("aux"));  // suggested role, not "auto"
        QCOMPARE(q(s.hero_output), QString("7"));
        // These are the KSampler settings beside the seed. The seed has a mapping of its own and
        // is not expected among the exposed controls.
        QCOMPARE(values_checked(s.exposed_params),
                 QStringList({"5:steps", "5:cfg", "5:sampler_name", "5:scheduler", "5:denoise"}));
        QCOMPARE(q(s.display_name), QString("txt2img"));
    }

    // The whole sidecar content of a new workflow saved as suggested, byte for byte.
    void built_mapping_bytes() {
        MappingForm form(txt2img());
        MappingFormState s = form.initial_state();
        // The padding makes the stored bytes also fix what saving does with spaces around the
        // name.
        s.display_name = "  Lighthouse  ";
        const std::string text = workflow_mapping::encode_sidecar(form.build_mapping(s));
        const std::string expected =
            testkit::read_file(fs::path(OM_TEST_FIXTURES) / "sidecars/txt2img_built_mapping.json");
        QCOMPARE(q(text), q(expected));
    }

    // The last two columns differ where a role is only a suggestion. Depth and normal are
    // recognised from the title, yet an item left on "auto" is saved as "aux", while video,
    // objects, background, alpha and preview are saved as suggested.
    void output_roles_data() {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("suggested");
        QTest::addColumn<QString>("saved_as_auto");  // the role an "auto" item is saved with
        // The title "Clip" comes with a video node type and the expected role is video, whereas
        // most rows below vary the title of a SaveImage node.
        QTest::newRow("video type") << "Clip"
                                    << "VHS_VideoCombine"
                                    << "video"
                                    << "video";
        // The title fits two roles, so this row fixes the order of the tests: the hero word must
        // win over the depth word. Swapping them would give "depth" and save "aux".
        QTest::newRow("hero before depth") << "Hero Depth"
                                           << "SaveImage"
                                           << "objects"
                                           << "objects";
        QTest::newRow("background") << "Background plate"
                                    << "SaveImage"
                                    << "background"
                                    << "background";
        QTest::newRow("matte") << "Matte"
                               << "SaveImage"
                               << "alpha"
                               << "alpha";
        QTest::newRow("depth saved as aux") << "Depth"
                                            << "SaveImage"
                                            << "depth"
                                            << "aux";
        // For outputs a title that ends in z counts as depth. Image loaders are matched more
        // loosely, as "Hazel plate" in image_defaults shows.
        QTest::newRow("ends in z") << "Pass Z"
                                   << "SaveImage"
                                   << "depth"
                                   << "aux";
        QTest::newRow("normal saved as aux") << "World Normal"
                                             << "SaveImage"
                                             << "normal"
                                             << "aux";
        QTest::newRow("preview type") << "Look"
                                      << "PreviewImage"
                                      << "preview"
                                      << "preview";
        QTest::newRow("plain") << "Save Image"
                               << "SaveImage"
                               << "aux"
                               << "aux";
    }
    void output_roles() {
        QFETCH(QString, title);
        QFETCH(QString, type);
        QFETCH(QString, suggested);
        QFETCH(QString, saved_as_auto);
        QCOMPARE(q(suggest_output_role(title.toStdString(), type.toStdString())), suggested);
        // Two outputs, both "auto", hero "2": the first keeps its fallback role.
        Json doc = {{"1", node(type.toUtf8().constData(), title.toUtf8().constData(),
                               Json{{"images", Json::array({"9", 0})}})},
                    {"2", node("SaveImage", "Final", Json{{"images", Json::array({"9", 0})}})}};
        // The sidecar names both keys so that both outputs start ticked. selected_outputs()
        // returns ticked items only, and the size check below depends on having two.
        MappingForm form(inputs_of(doc, "roles.json", Json{{"outputs", Json::array({"1", "2"})}}));
        MappingFormState s = form.initial_state();
        // The initial state may already hold a concrete suggested role, as the "aux" in the first
        // test shows. Setting "auto" by hand makes the fallback of selected_outputs() run.
        for (auto& o : s.outputs) o.role = "auto";
        // Naming node 2 as hero keeps node 1 from being promoted. With no hero the first aux
        // output would become primary, and the depth, normal and plain rows would see "primary" in
        // place of "aux".
        s.hero_output = "2";
        const Json outputs = form.selected_outputs(s);
        QCOMPARE(outputs.size(), std::size_t(2));
        QCOMPARE(q(outputs[0]["role"].get<std::string>()), saved_as_auto);
        QCOMPARE(q(outputs[1]["role"].get<std::string>()), QString("primary"));
    }

    void hero_rules() {
        using core::workflow_parser::WorkflowOutput;
        // Same suggested role: node keys compare as texts, so "10" ranks before "9".
        QCOMPARE(q(suggest_primary_output_key(
                     {WorkflowOutput{"9", "Save", "SaveImage"}, WorkflowOutput{"10", "Save", "SaveImage"}})),
                 QString("10"));
        // Here the role decides before the key does: the preview output is chosen although "1"
        // ranks before "2" as text.
        QCOMPARE(q(suggest_primary_output_key({WorkflowOutput{"1", "Depth", "SaveImage"},
                                               WorkflowOutput{"2", "Look", "PreviewImage"}})),
                 QString("2"));
        // An empty list of outputs gives an empty key, the same value the form state uses for no
        // hero.
        QCOMPARE(q(suggest_primary_output_key({})), QString());

        // "Depth" has a suggested role that falls back to aux when saved and "Beauty" is the
        // second candidate, so the checks below can tell which of the two is promoted.
        Json doc = {{"1", node("SaveImage", "Depth", Json{{"images", Json::array({"9", 0})}})},
                    {"2", node("SaveImage", "Beauty", Json{{"images", Json::array({"9", 0})}})}};
        MappingForm form(inputs_of(doc, "hero.json", Json{{"outputs", Json::array({"1", "2"})}}));
        MappingFormState s = form.initial_state();
        // No hero: the first aux output becomes primary, Depth ("auto") included.
        s.hero_output.clear();
        QCOMPARE(q(form.selected_outputs(s)[0]["role"].get<std::string>()), QString("primary"));
        QCOMPARE(q(form.selected_outputs(s)[1]["role"].get<std::string>()), QString("aux"));
        // A ticked hero is primary whatever its explicit role.
        s.hero_output = "2";
        s.outputs[1].role = "background";
        QCOMPARE(q(form.selected_outputs(s)[1]["role"].get<std::string>()), QString("primary"));
        // An unticked hero: nothing is primary, and saving is refused.
        s.outputs[1].checked = false;
        const Json outputs = form.selected_outputs(s);
        QCOMPARE(outputs.size(), std::size_t(1));
        // The hero is still set to "2" here, merely unticked, so the promotion of the first aux
        // output does not happen and Depth stays "aux". That promotion belongs to an empty hero
        // alone.
        QCOMPARE(q(outputs[0]["role"].get<std::string>()), QString("aux"));
        QCOMPARE(q(form.validate_before_save(s).value_or("")),
                 QString("The selected hero output must also be enabled in Outputs."));
    }

    // ComfyUI names the nodes of subgraphs "12:5": the node key keeps its colon through a save and a reopen.
    void subgraph_node_keys_round_trip() {
        Json doc = {
            {"12:5", node("CLIPTextEncode", "Positive", Json{{"text", "a cat"}})},
            {"12:6", node("KSampler", "Sampler", Json{{"seed", 7}, {"positive", Json::array({"12:5", 0})}})},
            {"12:7", node("SaveImage", "Save", Json{{"images", Json::array({"12:6", 0})}})}};
        MappingForm form(inputs_of(doc, "sub.json"));
        MappingFormState s = form.initial_state();
        // The value holds two colons. Splitting at the first would give node "12" and input
        // "5:text"; splitting at the last gives node "12:5" and input "text", which the saved
        // mapping must contain.
        QCOMPARE(q(s.prompt), QString("12:5:text"));
        const Json mapping = form.build_mapping(s);
        QCOMPARE(q(mapping["prompt"]["node_key"].get<std::string>()), QString("12:5"));
        QCOMPARE(q(mapping["prompt"]["input_name"].get<std::string>()), QString("text"));
        QCOMPARE(q(mapping["seed"]["node_key"].get<std::string>()), QString("12:6"));
        // Feeding the built mapping back in as the sidecar of a second form plays the part of
        // saving and reopening the workflow.
        MappingForm reopened(inputs_of(doc, "sub.json", mapping));
        QCOMPARE(q(reopened.initial_state().prompt), QString("12:5:text"));
        QCOMPARE(q(reopened.initial_state().seed), QString("12:6:seed"));
        // An unknown value is split at its last colon.
        QCOMPARE(q(split_param_value("3:4:steps").first), QString("3:4"));
    }

    // A mapping with only a height target stores it alone; reopening must put it back under Height.
    void height_only_sidecar_survives_resave() {
        Json doc = fixture_json("workflows/txt2img_api.json");
        // A second latent node makes the stored target differ from the suggested one. Had the form
        // ignored the sidecar and suggested afresh, it would show "4:height" and not "8:height".
        doc["8"] = node("EmptyLatentImage", "Second Latent",
                        Json{{"width", 512}, {"height", 512}, {"batch_size", 1}});
        Json sidecar = {{"resolution",
                         {{"mode", "legacy_auto_patch"},
                          {"targets", Json::array({Json{{"node_key", "8"}, {"input_name", "height"}}})}}}};
        MappingForm form(inputs_of(doc, "two.json", sidecar));
        MappingFormState s = form.initial_state();
        QCOMPARE(q(s.resolution_mode), QString("legacy_auto_patch"));
        // The missing width must stay empty. Filling it with the suggested "4:width" would
        // silently add a second target at the next save.
        QCOMPARE(q(s.resolution_width), QString());
        QCOMPARE(q(s.resolution_height), QString("8:height"));
        const Json targets = form.build_mapping(s)["resolution"]["targets"];
        // The empty width must not leave a blank entry in the list.
        QCOMPARE(targets.size(), std::size_t(1));
        QCOMPARE(
            q(targets[0]["node_key"].get<std::string>() + ":" + targets[0]["input_name"].get<std::string>()),
            QString("8:height"));
        // Width only likewise saves one target.
        s.resolution_height.clear();
        s.resolution_width = "4:width";
        QCOMPARE(form.build_mapping(s)["resolution"]["targets"].size(), std::size_t(1));
    }

    // The second column names the state member to read and must be one of the keys in the map
    // built by stored_targets_resolve(). An unknown name makes at() throw.
    void stored_targets_resolve_data() {
        QTest::addColumn<QString>("sidecar");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("expected");
        // Node 99 is not in the workflow, but input name, title and type together fit node 3. The
        // suggestion for a new workflow would be "2:text", so the result "3:text" can come only
        // from the sidecar.
        QTest::newRow("node key moved, input/title/type match")
            << R"({"prompt": {"node_key": "99", "input_name": "text", "node_title": "Negative Prompt", "node_type": "CLIPTextEncode"}})"
            << "prompt"
            << "3:text";
        QTest::newRow("old member names") << R"({"seed": {"node": "5", "input": "seed"}})"
                                          << "seed"
                                          << "5:seed";
        // With no title or type stored, the input name alone is enough to find the node again.
        QTest::newRow("node key gone, input name matches")
            << R"({"model": {"node_key": "77", "input_name": "ckpt_name"}})"
            << "model"
            << "1:ckpt_name";
        // Same stored key and input as the row above, plus a title that fits no node. The stored
        // title has to match too, and a failed search leaves the field empty and does not fall
        // back on the suggested "1:ckpt_name".
        QTest::newRow("unresolvable shows None")
            << R"({"model": {"node_key": "77", "input_name": "ckpt_name", "node_title": "Gone"}})"
            << "model"
            << "";
        // Outer spaces and capitals in a stored owner do not matter: " HOUDINI " becomes
        // "houdini".
        QTest::newRow("owner kept from sidecar") << R"({"ownership": {"seed": " HOUDINI "}})"
                                                 << "seed_owner"
                                                 << "houdini";
        QTest::newRow("unknown owner shows DCC Override") << R"({"ownership": {"prompt": "figma"}})"
                                                          << "prompt_owner"
                                                          << "houdini";
        // The sidecar holds no ownership entry. A stored target that resolves is enough to make
        // the owner "houdini", where a new workflow with the same target would start as
        // "workflow".
        QTest::newRow("resolved target owned by DCC")
            << R"({"prompt": {"node_key": "2", "input_name": "text"}})"
            << "prompt_owner"
            << "houdini";
        QTest::newRow("unknown mode shows patch") << R"({"resolution": {"mode": "odd"}})"
                                                  << "mode"
                                                  << "patch_node_inputs";
    }
    void stored_targets_resolve() {
        QFETCH(QString, sidecar);
        QFETCH(QString, field);
        QFETCH(QString, expected);
        MappingForm form(txt2img(Json::parse(sidecar.toStdString())));
        const MappingFormState s = form.initial_state();
        const std::map<QString, std::string> fields = {{"prompt", s.prompt},
                                                       {"seed", s.seed},
                                                       {"model", s.model},
                                                       {"seed_owner", s.seed_owner},
                                                       {"prompt_owner", s.prompt_owner},
                                                       {"mode", s.resolution_mode}};
        QCOMPARE(q(fields.at(field)), expected);
    }

    // Roles are suggested from the titles of the loader nodes. One node may fill several roles, as
    // "Style Reference" does for reference and style, and a role that no title fits stays empty,
    // as alpha does.
    void image_defaults() {
        Json doc = {{"1", node("LoadImage", "Hazel plate", Json{{"image", "a.png"}})},
                    {"2", node("LoadImage", "Source", Json{{"image", "b.png"}})},
                    {"3", node("LoadImage", "Style Reference", Json{{"image", "c.png"}})},
                    {"4", node("SaveImage", "Out", Json{{"images", Json::array({"1", 0})}})}};
        MappingForm form(inputs_of(doc, "img.json"));
        const MappingFormState s = form.initial_state();
        QCOMPARE(q(s.primary), QString("2"));
        QCOMPARE(q(s.depth), QString("1"));  // "hazel" holds a z
        QCOMPARE(q(s.reference), QString("3"));
        QCOMPARE(q(s.style), QString("3"));
        QCOMPARE(q(s.alpha), QString());
        const Json images = form.build_mapping(s)["image_inputs"];
        // The reference role is stored as a list of nodes even when it has just one.
        QCOMPARE(q(images["reference"].dump()),
                 QString(R"([{"node_key":"3","node_title":"Style Reference","node_type":"LoadImage"}])"));
        MappingFormState none = s;
        // image_role(i) gives access to the state's own member by index, so the loop clears all
        // the image roles without naming them.
        for (std::size_t i = 0; i < IMAGE_ROLE_COUNT; ++i) none.image_role(i).clear();
        const Json cleared = form.build_mapping(none)["image_inputs"];
        // An empty reference is saved as an empty list and the other roles checked here as null. A
        // reader of the sidecar has to expect both shapes.
        QVERIFY(cleared["reference"].is_array() && cleared["reference"].empty());
        QVERIFY(cleared["primary"].is_null() && cleared["objects"].is_null());
    }

    // Ten flags and "steps" make eleven candidates for eight places. The flags come first, so
    // flag_0 to flag_7 fill the list, and flag_8, flag_9 and steps are left out.
    void recommended_controls_stop_at_eight() {
        Json inputs = Json::object();
        for (int i = 0; i < 10; ++i) inputs["flag_" + std::to_string(i)] = true;
        inputs["steps"] = 20;
        Json doc = {{"1", node("Toggles", "Toggles", inputs)},
                    {"2", node("SaveImage", "Out", Json{{"images", Json::array({"1", 0})}})}};
        MappingForm form(inputs_of(doc, "ten.json"));
        QCOMPARE(form.recommended_exposed().size(), std::size_t(8));
        QCOMPARE(q(form.recommended_exposed().back()), QString("1:flag_7"));
    }

    // The value is the model name stored in the workflow and the options are the names the engine
    // offers. Kind and text describe the model status, while the last column is the download state
    // from evaluate(), which follows rules of its own.
    void model_status_data() {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("download");
        // The label of the mapped target as the texts quote it: node title, bullet, input name and
        // node key in brackets.
        const QString target = "Load Checkpoint \u2022 ckpt_name [1]";
        // The alias "nano banana" is resolved through the static catalog rows that model_status()
        // loads. A hosted model needs no local file, so the missing options give "info" here and
        // not "warn" as in the next row.
        QTest::newRow("api only alias")
            << "nano banana" << QStringList{} << "info"
            << "Model target \"" + target +
                   "\" uses \"nano banana\". Orvenmark ComfyUI did not expose local model options at "
                   "http://127.0.0.1:8288. Known API-only model: gemini-2.5-flash-image. Hosted/API model. "
                   "No local ComfyUI "
                   "download is expected."
            << "api";
        QTest::newRow("no options")
            << "sd15_base.safetensors" << QStringList{} << "warn"
            << "Model target \"" + target +
                   "\" uses \"sd15_base.safetensors\", but Orvenmark ComfyUI did not expose live "
                   "model options at http://127.0.0.1:8288."
            << "missing";
        QTest::newRow("no options no value")
            << "" << QStringList{} << "warn"
            << "Model target \"" + target +
                   "\" is mapped, but Orvenmark ComfyUI did not expose live model options at "
                   "http://127.0.0.1:8288."
            << "missing";
        // The list has two entries but the text counts one, because a blank option is not a model.
        QTest::newRow("options no value")
            << "" << QStringList{"a.safetensors", " "} << "info"
            << "Model target \"" + target + "\" has 1 engine option(s) available on Orvenmark ComfyUI."
            << "missing";
        // A model the engine already has needs no download, so the state stays "missing" even
        // though the kind is "ok".
        QTest::newRow("available")
            << "sd15_base.safetensors" << QStringList{"sd15_base.safetensors"} << "ok"
            << "Model \"sd15_base.safetensors\" is available on Orvenmark ComfyUI for target \"" + target +
                   "\"."
            << "missing";
        // The engine does offer options, just not this one. The name matches the row with a URL
        // that model_status() adds, and that URL turns the download state into "download".
        QTest::newRow("catalog url")
            << "flux.safetensors" << QStringList{"other.safetensors"} << "warn"
            << "Model \"flux.safetensors\" is not currently available on Orvenmark ComfyUI for target \"" +
                   target +
                   "\". Downloadable match: flux.safetensors \u2192 checkpoints. Download URL available."
            << "download";
    }
    void model_status() {
        QFETCH(QString, value);
        QFETCH(QStringList, options);
        QFETCH(QString, kind);
        QFETCH(QString, text);
        QFETCH(QString, download);
        // Catalog and parameters are changed before the inputs are moved into the form, since the
        // form is built from them as they stand at that moment.
        MappingFormInputs in = txt2img();
        auto rows = model_catalog::detail::orvenmark_static_catalog_models();
        rows.push_back(Json{{"name", "Flux"},
                            {"filename", "flux.safetensors"},
                            {"save_path", "checkpoints"},
                            {"url", "https://models.example/flux.safetensors"}});
        in.catalog = std::make_shared<const model_catalog::CatalogIndex>(rows);
        for (auto& p : in.parsed.params)
            if (p.input_name == "ckpt_name") {
                p.default_value = value.toStdString();
                // The options that came with the fixture must go first, or the rows without
                // options would not test an engine that lists none.
                p.options.clear();
                for (const auto& o : options) p.options.push_back(o.toStdString());
            }
        MappingForm form(std::move(in));
        MappingFormState s = form.initial_state();
        const ModelStatus status = form.selected_model_engine_status(s);
        QCOMPARE(q(status.kind), kind);
        QCOMPARE(q(status.text), text);
        QCOMPARE(q(form.evaluate(s).download_state), download);
        // Runs for all rows: without a model target the status text is fixed and the download
        // state is "missing", whatever value and options the row supplied.
        s.model.clear();
        QCOMPARE(q(form.selected_model_engine_status(s).text), QString("Model target: none selected yet."));
        QCOMPARE(q(form.evaluate(s).download_state), QString("missing"));
    }

    // The first column lists the mappings the workflow requires, and the edit is applied to the
    // suggested state before it is evaluated. An empty problem means saving is allowed, although
    // the readiness text may still list warnings.
    void save_gate_data() {
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<Edit>("edit");
        QTest::addColumn<QString>("problem");
        QTest::addColumn<QString>("readiness");
        QTest::addColumn<bool>("save");
        // Resolution is left out on purpose for the rows below: a half-mapped resolution blocks
        // saving even though it is not in this list.
        const QStringList all = {"prompt", "seed", "outputs"};
        QTest::newRow("suggested is ready with warnings")
            << all << Edit([](MappingFormState&) {}) << ""
            << "Ready to save, but review these warnings:\n\u2022 active engine did not provide live model "
               "options for the "
               "selected model target"
            << true;
        // Only the prompt is required, so the empty seed is not reported as missing. What blocks
        // the save is the contradiction between a DCC owner and no seed target.
        QTest::newRow("seed DCC override without target")
            << QStringList{"prompt"} << Edit([](MappingFormState& s) {
                   s.seed.clear();
                   s.seed_owner = "houdini";
               })
            << "Seed ownership is set to DCC Override, but no seed target is mapped."
            << "Blocked before save:\n\u2022 Seed ownership is set to DCC Override, but no seed target is "
               "mapped.\n\u2022 Required: prompt"
            << false;
        QTest::newRow("width only") << all << Edit([](MappingFormState& s) { s.resolution_height.clear(); })
                                    << "Missing required mapping: resolution width+height."
                                    << "Blocked before save:\n\u2022 Missing: resolution "
                                       "width+height\n\u2022 Next: finish the mapped fields above, "
                                       "then Save.\n\u2022 Required: prompt, seed, outputs"
                                    << false;
        // The same edit as the row above except for the mode. In legacy mode a single target is a
        // valid mapping, which is why height_only_sidecar_survives_resave can save one.
        QTest::newRow("width only in legacy mode")
            << all << Edit([](MappingFormState& s) {
                   s.resolution_height.clear();
                   s.resolution_mode = "legacy_auto_patch";
               })
            << ""
            << "Ready to save, but review these warnings:\n\u2022 active engine did not provide live model "
               "options for the "
               "selected model target"
            << true;
        // The hero is cleared together with the tick. Otherwise the complaint about a hero that is
        // not enabled in Outputs could appear in place of the missing outputs.
        QTest::newRow("no outputs, required")
            << all << Edit([](MappingFormState& s) {
                   s.outputs[0].checked = false;
                   s.hero_output.clear();
               })
            << "Missing required mapping: outputs."
            << "Blocked before save:\n\u2022 Missing: outputs\n\u2022 Next: finish the "
               "mapped fields above, then Save.\n\u2022 Required: prompt, seed, outputs"
            << false;
        // With nothing required, the lack of outputs still blocks saving, but through a general
        // message without the "Missing", "Next" and "Required" lines.
        QTest::newRow("no outputs, not required")
            << QStringList{} << Edit([](MappingFormState& s) {
                   s.outputs[0].checked = false;
                   s.hero_output.clear();
               })
            << "Select at least one output so the DCC knows what to collect."
            << "Blocked before save:\n\u2022 Select at least one output so the DCC knows what to collect."
            << false;
        // The output is already ticked and the model ends on its suggested value, so what differs
        // from the suggested state is the empty hero and the model owner. Neither blocks the save.
        QTest::newRow("hero None unblocks") << all << Edit([](MappingFormState& s) {
            s.outputs[0].checked = true;
            s.hero_output.clear();
            s.model.clear();
            s.model_owner = "houdini";
            s.model = "1:ckpt_name";
        }) << ""
                                            << "Ready to save, but review these warnings:\n\u2022 active "
                                               "engine did not provide live model options for the "
                                               "selected model target"
                                            << true;
        // A required word the form does not know is repeated in the "Required" line but is not
        // reported as missing. Only the cleared prompt blocks the save.
        QTest::newRow("unknown required word")
            << QStringList{"prompt", "lighting rig"} << Edit([](MappingFormState& s) { s.prompt.clear(); })
            << "Missing required mapping: prompt target."
            << "Blocked before save:\n\u2022 Missing: prompt target\n\u2022 Next: finish the mapped fields "
               "above, then "
               "Save.\n\u2022 Required: prompt, lighting rig"
            << false;
    }
    void save_gate() {
        QFETCH(QStringList, expected);
        QFETCH(Edit, edit);
        QFETCH(QString, problem);
        QFETCH(QString, readiness);
        QFETCH(bool, save);
        std::vector<std::string> bits;
        for (const auto& b : expected) bits.push_back(b.toStdString());
        MappingForm form(txt2img(Json::object(), bits));
        MappingFormState s = form.initial_state();
        edit(s);
        const Evaluation e = form.evaluate(s);
        // save_problem is empty when saving is allowed, and value_or turns that into the empty
        // text used in the table.
        QCOMPARE(q(e.save_problem.value_or("")), problem);
        QCOMPARE(q(e.readiness_text), readiness);
        QCOMPARE(e.save_enabled, save);
        // The tone is derived here and not listed in the table. Warnings alone make it "warn", so
        // a form can be ready to save and still not show "ok".
        QCOMPARE(q(e.readiness_tone), QString(problem.isEmpty() && e.warnings.empty() ? "ok" : "warn"));
    }

    // The third column picks one text from the evaluation. Hints are written as kind, bar and
    // text, such as "info|...", while the targets, preview, coverage and validation lines have no
    // kind.
    void hints_and_lines_data() {
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<Edit>("edit");
        QTest::addColumn<QString>("which");
        QTest::addColumn<QString>("text");
        const QStringList e = {"prompt", "seed", "resolution", "outputs"};
        // A target owned by the workflow is confirmed with "info"; the next row shows that the
        // same target becomes "ok" once the DCC owns it.
        QTest::newRow("prompt preselected, workflow owner")
            << e << Edit([](MappingFormState&) {}) << "prompt"
            << "info|Prompt target confirmed: Positive Prompt.text [2]. Owner: workflow.";
        QTest::newRow("prompt DCC owned")
            << e << Edit([](MappingFormState& s) { s.prompt_owner = "houdini"; }) << "prompt"
            << "ok|Prompt target confirmed: Positive Prompt.text [2]. Owner: houdini.";
        QTest::newRow("prompt optional")
            << QStringList{} << Edit([](MappingFormState& s) { s.prompt.clear(); }) << "prompt"
            << "info|Prompt mapping is optional for this workflow.";
        QTest::newRow("seed missing, DCC")
            << e << Edit([](MappingFormState& s) {
                   s.seed.clear();
                   s.seed_owner = "houdini";
               })
            << "seed"
            << "warn|Seed target missing. Pick the workflow field that controls randomness.";
        QTest::newRow("resolution incomplete")
            << e << Edit([](MappingFormState& s) { s.resolution_width.clear(); }) << "resolution"
            << "warn|Resolution mapping is incomplete. Select both width and height "
               "targets, or switch to Workflow-owned.";
        // Width and height are still mapped here, so it is the mode alone that changes the hint.
        QTest::newRow("resolution workflow-owned")
            << e << Edit([](MappingFormState& s) { s.resolution_mode = "workflow_owned"; }) << "resolution"
            << "info|Resolution is workflow-owned here. The DCC will not patch width "
               "or height for this workflow.";
        // The role shown is the one that would be saved. Output 7 is suggested as "aux" but counts
        // as "primary" because it is the hero.
        QTest::newRow("outputs") << e << Edit([](MappingFormState&) {}) << "outputs"
                                 << "ok|Outputs confirmed: 1 selected \u2022 roles: primary.";
        QTest::newRow("no images") << e << Edit([](MappingFormState&) {}) << "images"
                                   << "info|This workflow has no image loader nodes to map.";
        // The count of engine models is 0 because the fixture supplies no options for the
        // checkpoint. This also explains the warning that recurs in the save_gate rows.
        QTest::newRow("targets line") << e << Edit([](MappingFormState&) {}) << "targets"
                                      << "Mapped targets: prompt \u2192 Positive Prompt.text [2]  |  seed "
                                         "\u2192 KSampler.seed [5]  |  model \u2192 Load "
                                         "Checkpoint.ckpt_name [1]  |  engine models \u2192 0 options on "
                                         "Orvenmark ComfyUI  |  res \u2192 Empty Latent "
                                         "Image.width [4] / Empty Latent Image.height [4]";
        // The owner shown for the resolution comes out as "houdini" although the three other
        // owners are "workflow": the suggested mode has the DCC patch width and height.
        QTest::newRow("preview line") << e << Edit([](MappingFormState&) {}) << "preview"
                                      << "Preview: images [none] \u2022 videos [0] \u2022 outputs [1: "
                                         "primary] \u2022 hero [Save Image] \u2022 exposed "
                                         "params [5] \u2022 resolution [mapped width+height] \u2022 "
                                         "ownership [prompt=workflow, seed=workflow, "
                                         "model=workflow, res=houdini]";
        QTest::newRow("coverage partial")
            << e << Edit([](MappingFormState&) {}) << "coverage"
            << "Coverage: partial  |  core 3/3  |  outputs 1/1  |  explicit roles 1  |  controls 5/7";
        // Legacy mode accepts the lone width, so the block lists the unmapped prompt and the
        // absent model options but nothing about the resolution.
        QTest::newRow("warnings block") << e << Edit([](MappingFormState& s) {
            s.prompt.clear();
            s.resolution_height.clear();
            s.resolution_mode = "legacy_auto_patch";
        }) << "validation"
                                        << "Review before save:\n\u2022 prompt is workflow-owned but not "
                                           "explicitly mapped\n\u2022 active engine did not "
                                           "provide live model options for the selected model target";
    }
    void hints_and_lines() {
        QFETCH(QStringList, expected);
        QFETCH(Edit, edit);
        QFETCH(QString, which);
        QFETCH(QString, text);
        std::vector<std::string> bits;
        for (const auto& b : expected) bits.push_back(b.toStdString());
        MappingForm form(txt2img(Json::object(), bits));
        MappingFormState s = form.initial_state();
        edit(s);
        const Evaluation e = form.evaluate(s);
        auto hint = [](const FieldHint& h) { return q(h.kind + "|" + h.text); };
        // All the texts are gathered for each row and one is picked by name. A name in the table
        // that is not a key here makes at() throw.
        const std::map<QString, QString> shown = {{"prompt", hint(e.prompt_hint)},
                                                  {"seed", hint(e.seed_hint)},
                                                  {"resolution", hint(e.resolution_hint)},
                                                  {"outputs", hint(e.outputs_hint)},
                                                  {"images", hint(e.images_hint)},
                                                  {"targets", q(e.targets)},
                                                  {"preview", q(e.preview)},
                                                  {"coverage", q(e.coverage)},
                                                  {"validation", q(e.validation_text)}};
        QCOMPARE(shown.at(which), text);
    }

    void locked_policy_drops_resolution_warning() {
        MappingFormInputs in = txt2img(Json::object(), {"prompt"});
        // Mixed capitals check that letter case does not matter in the policy. With an empty
        // sidecar, the policy decides the resolution mode the form opens with.
        in.policy = Json{{"mode", "VIDEO_LOCKED"}, {"owner_default", "Workflow"}};
        MappingForm form(std::move(in));
        MappingFormState s = form.initial_state();
        QCOMPARE(q(s.resolution_mode), QString("workflow_owned"));
        QVERIFY(form.resolution_locked());
        QCOMPARE(q(form.resolution_tooltip()),
                 QString("Workflow metadata default: workflow owns resolution for this workflow."));
        // Puts the state into a mode the lock would not offer and removes both targets, so the
        // lack of a warning below must come from the policy and not from a complete mapping.
        s.resolution_mode = "patch_node_inputs";
        s.resolution_width.clear();
        s.resolution_height.clear();
        for (const auto& w : form.live_mapping_warnings(s)) QVERIFY(!q(w).startsWith("resolution"));
        // Suggesting afresh has to bring back the locked mode even though the state passed in now
        // says "patch_node_inputs".
        QCOMPARE(q(form.suggested_form_state(s).resolution_mode), QString("workflow_owned"));
    }

    void image_coverage_may_exceed_total() {
        MappingForm form(inputs_of(fixture_json("workflows/loaders_api.json"), "loaders.json", Json::object(),
                                   {"image roles"}));
        MappingFormState s = form.initial_state();
        // Clears the suggested roles first, so that the three set below are the only ones counted.
        for (std::size_t i = 0; i < IMAGE_ROLE_COUNT; ++i) s.image_role(i).clear();
        s.primary = "10";
        s.reference = "10";
        s.style = "11";
        // The first number counts filled roles and not distinct nodes. Node 10 serves as both
        // primary and reference and counts twice, node 11 once, which gives 3 against a total of
        // 2. Code that reads this as a fraction must allow for more than the whole.
        QVERIFY(q(form.mapping_coverage_text(s)).contains("image roles 3/2"));
    }
};

// Creates a main() with a QCoreApplication, so the tests run without a display. The .moc file has
// to be included after the class because Q_OBJECT is used in a source file here and not in a
// header.
QTEST_GUILESS_MAIN(TestMappingForm)
#include "test_mapping_form.moc"
