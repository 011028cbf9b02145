#include "testkit/fake_account_backend.h"

namespace orvenmark::testkit {

FakeAccountBackend::FakeAccountBackend()
    : url_("OM_SUPABASE_URL", server.url()), key_("OM_SUPABASE_ANON_KEY", std::string(ANON_KEY)) {
    home.emplace();
    server.route("POST", "/auth/v1/token", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = grants_.find(req.get_param_value("grant_type"));
        if (it == grants_.end()) {
            res.status = 404;
            return;
        }
        res.status = it->second.first;
        res.set_content(it->second.second, "application/json");
    });
}

void FakeAccountBackend::grant(const std::string& type, int status, std::string body) {
    std::lock_guard<std::mutex> lock(mutex_);
    grants_[type] = {status, std::move(body)};
}

std::vector<std::string> FakeAccountBackend::calls() const {
    std::vector<std::string> out;
    for (const RecordedRequest& r : server.requests())
        out.push_back(r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query));
    return out;
}

support::Json FakeAccountBackend::config() const {
    const auto path = home->config_dir() / "config.json";
    if (!std::filesystem::exists(path)) return support::Json::object();
    return support::Json::parse(read_file(path));
}

void FakeAccountBackend::write_config(const support::Json& doc) const {
    home->write(".config/orvenmark-comfyui-bridge/config.json", doc.dump(2));
}

}  // namespace orvenmark::testkit
