#include "manager/notifications/notifications.h"

#include "manager/app/config.h"
#include "manager/app/task_pool.h"
#include "manager/update_client/updater.h"
#include "support/atomic_file.h"
#include "support/http_client.h"
#include "support/log.h"
#include "support/process.h"

#include <QCoreApplication>
#include <QThread>

#include <atomic>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace orvenmark::notifications {

namespace {

constexpr const char* kFolder = "orvenmark-comfyui-bridge";
constexpr const char* kFileName = "notifications.json";
constexpr const char* kDefaultTitle = "Orvenmark";
constexpr const char* kToastTitleEnv = "ORVENMARK_TOAST_TITLE";
constexpr const char* kToastMessageEnv = "ORVENMARK_TOAST_MESSAGE";

struct TrayRegistration {
    std::mutex mutex;
    TrayMessages* tray = nullptr;
    tasks::UICallbackBridge::Handle ui;
};

TrayRegistration& registration() {
    static TrayRegistration r;
    return r;
}

std::atomic<bool> g_poll_running{false};

support::HttpHeaders license_headers(const std::string& email, const std::string& key, bool json_body) {
    support::HttpHeaders headers{{"X-License-Email", email}, {"X-License-Key", key}};
    if (json_body) headers.emplace_back("Content-Type", "application/json");
    headers.emplace_back("User-Agent", updater::USER_AGENT);
    return headers;
}

// `since` is our own time stamp and needs no escaping; anything else a hand-edited file holds is
// percent-encoded, so it can never add a query member of its own.
std::string query_value(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        const bool plain = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
                           c == '-' || c == '.' || c == '_' || c == '~' || c == ':';
        if (plain) {
            out += c;
        } else {
            out += '%';
            out += hex[u >> 4];
            out += hex[u & 0x0F];
        }
    }
    return out;
}

constexpr const char* kNotForThisAddress =
    "the service address is neither https nor this computer; the account key is not sent there";

std::string base_url() {
    std::string base = config::UPDATE_BASE_URL();
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

support::HttpResponse send(support::HttpRequest request) {
    request.connect_timeout = REQUEST_TIMEOUT;
    request.total_timeout = REQUEST_TIMEOUT;
    request.max_body_bytes = MAX_REPLY_BYTES;
    return support::http_request(request);
}

std::string response_failure(const support::HttpResponse& response) {
    if (!response.replied()) return response.error.empty() ? std::string("no reply") : response.error;
    if (response.ok()) return {};
    return "HTTP " + std::to_string(response.status) + (response.error.empty() ? "" : " " + response.error);
}

bool on_ui_thread() {
    const QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

void run_system_mechanism(const std::string& title, const std::string& message) {
    SystemNotificationCommand command;
    try {
        command = system_notification_command(support::current_platform(), title, message);
        support::ProcessOptions options;
        options.argv = command.argv;
        options.stdin_data = command.stdin_data;
        options.env_set = command.env;
        options.timeout = command.timeout;
        const support::ProcessResult result = support::run_process(options);
        if (result.success()) return;
        qCDebug(lcNotifications, "%s", command.failure_log.c_str());
    } catch (...) {
        qCDebug(
            lcNotifications, "%s",
            command.failure_log.empty() ? "Failed to show Linux notification" : command.failure_log.c_str());
    }
}

// The system tool may take seconds: never on the UI thread.
void run_system_mechanism_off_ui(const std::string& title, const std::string& message) {
    if (!on_ui_thread()) {
        run_system_mechanism(title, message);
        return;
    }
    try {
        tasks::start_task("system notification", [title, message] { run_system_mechanism(title, message); });
    } catch (const std::system_error& e) {
        qCDebug(lcNotifications, "Could not start the notification tool: %s", e.what());
    }
}

std::string member_text(const support::Json& object, const char* key, const char* fallback) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return fallback;
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

support::Json default_state() {
    return support::Json{{"last_checked", ""}, {"seen_ids", support::Json::array()}};
}

std::optional<support::Json> read_state_file(const fs::path& path, bool* exists) {
    std::error_code ec;
    *exists = fs::exists(path, ec);
    if (!*exists) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return support::parse_json_text(support::drop_invalid_utf8(bytes), support::JsonTop::Object);
}

}  // namespace

std::vector<support::Json> fetch_notifications(const std::string& email, const std::string& key,
                                               const std::string& since) {
    std::vector<support::Json> out;
    try {
        support::HttpRequest request;
        request.url = base_url() + NOTIFICATIONS_PATH;
        if (!since.empty()) request.url += "?since=" + query_value(since);
        if (!updater::may_carry_license(request.url)) throw std::runtime_error(kNotForThisAddress);
        request.headers = license_headers(email, key, false);
        const support::HttpResponse response = send(request);
        if (const std::string failure = response_failure(response); !failure.empty())
            throw std::runtime_error(failure);
        std::string error;
        const auto body = support::parse_json_text(response.body, support::JsonTop::Any, &error);
        if (!body) throw std::runtime_error("the answer is not JSON: " + error);
        if (!body->is_array()) return out;
        for (const auto& item : *body) {
            if (item.is_object()) out.push_back(item);
        }
    } catch (const std::exception& e) {
        qCDebug(lcNotifications, "Failed to fetch notifications: %s", e.what());
        out.clear();
    }
    return out;
}

support::Json device_registration_body(support::Platform platform, const std::string& machine_id,
                                       const std::string& device_token) {
    const char* name = platform == support::Platform::MacOS     ? "macos"
                       : platform == support::Platform::Windows ? "windows"
                                                                : "linux";
    support::Json body = support::Json::object();
    body["platform"] = name;
    body["machine_id"] = machine_id;
    body["device_token"] = device_token;
    return body;
}

bool register_device(const std::string& email, const std::string& key, const std::string& machine_id,
                     const std::string& device_token) {
    try {
        support::HttpRequest request;
        request.method = "POST";
        request.url = base_url() + DEVICE_REGISTER_PATH;
        if (!updater::may_carry_license(request.url)) throw std::runtime_error(kNotForThisAddress);
        request.headers = license_headers(email, key, true);
        request.body = support::dumps_python(
            device_registration_body(support::current_platform(), machine_id, device_token), {});
        const support::HttpResponse response = send(request);
        if (const std::string failure = response_failure(response); !failure.empty())
            throw std::runtime_error(failure);
        std::string error;
        const auto answer = support::parse_json_text(response.body, support::JsonTop::Object, &error);
        if (!answer) throw std::runtime_error("the answer is not a JSON object: " + error);
        const auto ok = answer->find("ok");
        return ok != answer->end() && ok->is_boolean() && ok->get<bool>();
    } catch (const std::exception& e) {
        qCDebug(lcNotifications, "Failed to register device: %s", e.what());
        return false;
    }
}

void set_tray_icon(TrayMessages* tray, tasks::UICallbackBridge::Handle ui) {
    TrayRegistration& r = registration();
    std::lock_guard lock(r.mutex);
    r.tray = tray;
    r.ui = std::move(ui);
}

void forget_tray_icon(const TrayMessages* tray) {
    TrayRegistration& r = registration();
    std::lock_guard lock(r.mutex);
    if (r.tray != tray) return;
    r.tray = nullptr;
    r.ui = {};
}

void show_system_notification(const std::string& title, const std::string& message) {
    try {
        TrayMessages* tray = nullptr;
        tasks::UICallbackBridge::Handle ui;
        {
            TrayRegistration& r = registration();
            std::lock_guard lock(r.mutex);
            tray = r.tray;
            ui = r.ui;
        }
        // The bridge is the tray's child, so the tray still exists whenever the call runs.
        if (tray && ui.invoke([tray, title, message] {
                try {
                    if (tray->can_show_messages()) {
                        tray->show_tray_message(QString::fromStdString(title),
                                                QString::fromStdString(message), MESSAGE_TIMEOUT_MS);
                        return;
                    }
                } catch (...) {
                    // A tray that fails falls back to the system tool below.
                }
                run_system_mechanism_off_ui(title, message);
            })) {
            return;
        }
        run_system_mechanism_off_ui(title, message);
    } catch (...) {
        qCDebug(lcNotifications, "Could not show a notification");
    }
}

std::string applescript_string_escape(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else
            out += c;
    }
    return out;
}

std::string xml_escape(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

const std::string& windows_toast_script() {
    static const std::string script =
        "$ErrorActionPreference = 'Stop'\n"
        "[Windows.UI.Notifications.ToastNotificationManager, Windows.UI.Notifications, ContentType = "
        "WindowsRuntime] "
        "| Out-Null\n"
        "[Windows.Data.Xml.Dom.XmlDocument, Windows.Data.Xml.Dom.XmlDocument, ContentType = WindowsRuntime] "
        "| Out-Null\n"
        "$xml = New-Object Windows.Data.Xml.Dom.XmlDocument\n"
        "$xml.LoadXml('<toast><visual><binding template=\"ToastGeneric\"><text>' + $env:" +
        std::string(kToastTitleEnv) + " + '</text><text>' + $env:" + std::string(kToastMessageEnv) +
        " + '</text></binding></visual></toast>')\n"
        "$toast = [Windows.UI.Notifications.ToastNotification]::new($xml)\n"
        "[Windows.UI.Notifications.ToastNotificationManager]::CreateToastNotifier('Orvenmark').Show($toast)"
        "\n";
    return script;
}

SystemNotificationCommand system_notification_command(support::Platform platform, const std::string& title,
                                                      const std::string& message) {
    SystemNotificationCommand command;
    switch (platform) {
        case support::Platform::MacOS:
            command.argv = {"osascript"};
            command.stdin_data = "display notification \"" + applescript_string_escape(message) +
                                 "\" with title \"" + applescript_string_escape(title) + "\"";
            command.failure_log = "Failed to show macOS notification";
            break;
        case support::Platform::Windows:
            // The script is fixed; the texts travel as data, already escaped for the toast document.
            command.argv = {"powershell", "-NoProfile", "-Command", windows_toast_script()};
            command.env = {{kToastTitleEnv, xml_escape(title)}, {kToastMessageEnv, xml_escape(message)}};
            command.timeout = std::chrono::milliseconds(10000);
            command.failure_log = "Failed to show Windows notification";
            break;
        case support::Platform::Linux:
            command.argv = {"notify-send", "--app-name=Orvenmark", "--", title, message};
            command.failure_log = "Failed to show Linux notification";
            break;
    }
    return command;
}

fs::path notification_state_path() {
    return config::config_base_dir(support::current_platform(), support::home_dir()) / kFolder / kFileName;
}

support::Json load_notification_state() {
    try {
        bool exists = false;
        const auto doc = read_state_file(notification_state_path(), &exists);
        if (doc) return *doc;
    } catch (const std::exception& e) {
        qCDebug(lcNotifications, "Could not read the notification record: %s", e.what());
    }
    return default_state();
}

void save_notification_state(const support::Json& state) {
    const fs::path path = notification_state_path();
    fs::create_directories(path.parent_path());
    bool exists = false;
    if (!read_state_file(path, &exists) && exists) {
        const fs::path aside = support::move_aside_unreadable(path);
        qCWarning(lcNotifications, "The notification record could not be read; it was kept as %s",
                  aside.c_str());
    }
    support::write_file_atomic(path, support::dumps_pretty(state));
}

std::string utc_now_text() {
    char text[32];
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

PollOutcome plan_poll(const support::Json& state, const std::vector<support::Json>& notifications,
                      const std::string& now_utc) {
    PollOutcome outcome;
    outcome.state = state.is_object() ? state : default_state();
    support::Json seen = support::Json::array();
    if (const auto it = outcome.state.find("seen_ids"); it != outcome.state.end() && it->is_array())
        seen = *it;
    for (const auto& item : notifications) {
        if (outcome.shown.size() >= MAX_SHOWN_PER_POLL) break;
        const auto id_it = item.find("id");
        const support::Json id = id_it == item.end() ? support::Json("") : *id_it;
        bool known = false;
        for (const auto& s : seen) known = known || s == id;
        if (known) continue;
        outcome.shown.push_back(item);
        seen.push_back(id);
    }
    while (seen.size() > MAX_SEEN_IDS) seen.erase(seen.begin());
    outcome.state["last_checked"] = now_utc;
    outcome.state["seen_ids"] = std::move(seen);
    return outcome;
}

int check_and_show_notifications(const std::string& email, const std::string& key) {
    bool expected = false;
    if (!g_poll_running.compare_exchange_strong(expected, true)) return 0;
    struct Release {
        ~Release() { g_poll_running = false; }
    } release;

    const support::Json state = load_notification_state();
    std::string since;
    if (const auto it = state.find("last_checked"); it != state.end() && it->is_string())
        since = it->get<std::string>();
    const std::vector<support::Json> notifications = fetch_notifications(email, key, since);
    if (notifications.empty()) return 0;
    const PollOutcome outcome = plan_poll(state, notifications, utc_now_text());
    for (const auto& item : outcome.shown) {
        show_system_notification(member_text(item, "title", kDefaultTitle), member_text(item, "message", ""));
    }
    save_notification_state(outcome.state);
    return static_cast<int>(outcome.shown.size());
}

// Apple push registration needs the application delegate of a macOS app bundle; the program has
// none, so it never claims a token.
bool apns_native_registration_enabled() {
    return false;
}

void register_for_apns() {
#ifdef Q_OS_MACOS
    qCCritical(lcNotifications, "APNs registration failed: %s",
               "no application delegate for push registration");
#endif
}

std::string get_apns_token() {
    return {};
}

}  // namespace orvenmark::notifications
