#pragma once
// The maker's announcements for a signed-in user: the notification service client (poll and device
// registration), the record of what was shown (notifications.json), and showing one notification
// through the tray icon or, without a tray that can show messages, through the system's own
// notification tool. Apple push registration exists only on macOS.
#include "manager/app/tasks.h"
#include "support/json_io.h"
#include "support/paths.h"

#include <QString>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvenmark::notifications {

inline constexpr const char* NOTIFICATIONS_PATH = "/api/notifications";
inline constexpr const char* DEVICE_REGISTER_PATH = "/api/devices/register";
inline constexpr std::chrono::milliseconds REQUEST_TIMEOUT{10000};
// A notification list is a few short messages, a registration answer one flag; a larger reply is
// no answer of the service's and stops arriving here.
inline constexpr std::size_t MAX_REPLY_BYTES = 2u * 1024u * 1024u;
inline constexpr std::size_t MAX_SEEN_IDS = 200;
inline constexpr std::size_t MAX_SHOWN_PER_POLL = 3;
inline constexpr int MESSAGE_TIMEOUT_MS = 5000;

// Both service calls carry the account key, so they are sent only where the update service's license
// may go (updater::may_carry_license): over https, or plain http to this computer.

// The notifications of one poll: each item an object (other items are skipped). Empty on any
// failure, which is logged at debug level without the key.
std::vector<support::Json> fetch_notifications(const std::string& email, const std::string& key,
                                               const std::string& since = {});
// True only when the service answered an object whose `ok` is true.
bool register_device(const std::string& email, const std::string& key, const std::string& machine_id,
                     const std::string& device_token = {});
// {"platform", "machine_id", "device_token"} in that order.
support::Json device_registration_body(support::Platform platform, const std::string& machine_id,
                                       const std::string& device_token);

// What the tray icon offers for showing messages. Both calls are made on the UI thread.
class TrayMessages {
public:
    virtual ~TrayMessages() = default;
    // Whether a message shown now would reach the user (a system tray exists and takes messages).
    virtual bool can_show_messages() const = 0;
    virtual void show_tray_message(const QString& title, const QString& message, int timeout_ms) = 0;
};

// Registers the tray through which notifications are shown; the last one registered counts. ui runs
// calls on the UI thread; it must belong to the tray (a child of it), so no call outlives the tray.
void set_tray_icon(TrayMessages* tray, tasks::UICallbackBridge::Handle ui);
// Forgets tray when it is the registered one (its destructor calls this).
void forget_tray_icon(const TrayMessages* tray);

// Shows one notification; never throws. The tray message is handed to the UI thread without
// waiting; the system tool runs off the UI thread (on the calling worker, or a thread of its own).
void show_system_notification(const std::string& title, const std::string& message);

// One run of the system's notification tool.
struct SystemNotificationCommand {
    std::vector<std::string> argv;
    std::string stdin_data;
    std::map<std::string, std::string> env;
    std::chrono::milliseconds timeout{5000};
    std::string failure_log;  // the debug line when it fails
};
SystemNotificationCommand system_notification_command(support::Platform platform, const std::string& title,
                                                      const std::string& message);
// Backslashes doubled, then double quotes preceded by a backslash.
std::string applescript_string_escape(const std::string& text);
// & < > " ' as entities.
std::string xml_escape(const std::string& text);
// The fixed PowerShell script of the Windows toast; title and message come from the environment.
const std::string& windows_toast_script();

// The record of what was shown: {"last_checked": text, "seen_ids": [...]} and members kept as found.
std::filesystem::path notification_state_path();
support::Json load_notification_state();
// Writes the whole document atomically (0600). A file there that cannot be read is moved aside
// first. Throws when the write fails.
void save_notification_state(const support::Json& state);

// Polls, shows what is new (at most three per poll) and records it; answers the number shown. A call
// made while another runs answers 0 at once. Throws when the record cannot be written, after the
// notifications were shown.
int check_and_show_notifications(const std::string& email, const std::string& key);
// The pure step of a poll: which of the answer's notifications to show, and the record after them.
struct PollOutcome {
    std::vector<support::Json> shown;  // in answer order
    support::Json state;
};
PollOutcome plan_poll(const support::Json& state, const std::vector<support::Json>& notifications,
                      const std::string& now_utc);
std::string utc_now_text();  // "%Y-%m-%dT%H:%M:%SZ"

// Apple push registration: true, a request and the token on macOS; false, nothing, nothing elsewhere.
bool apns_native_registration_enabled();
void register_for_apns();
std::string get_apns_token();

}  // namespace orvenmark::notifications
