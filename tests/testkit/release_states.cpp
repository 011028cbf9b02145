#include "testkit/release_states.h"

#include "manager/app/config.h"
#include "manager/installer/plugin_names.h"

namespace orvenmark::testkit {

void store_release_states(const std::map<std::string, std::string>& overrides) {
    config::update_config([&](config::ConfigDocument& doc) {
        support::Json states = support::Json::object();
        for (const auto& [id, name] : plugin_names::PLUGIN_DISPLAY_NAMES()) states[id] = "enabled";
        for (const auto& [id, state] : overrides) states[id] = state;
        doc["plugin_release_states"] = states;
    });
}

}  // namespace orvenmark::testkit
