#pragma once
// The main view's notification poll and device registration for a stored account: the first check
// 5 s after the build and then every 300 s, the registration after 3 s (on macOS once more with the
// push token 10 s later). The service calls run on workers owned by the main window.
#include "support/json_io.h"

#include <QPointer>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

class QObject;
class QTimer;

namespace orvenmark::notification_checks {

struct Timings {
    std::chrono::milliseconds first_notification{5000};
    std::chrono::milliseconds notification_poll{300000};
    std::chrono::milliseconds device_registration{3000};
    std::chrono::milliseconds push_token_retry{10000};
};

// The notification service's calls; defaults() gives the notifications module's own.
struct NotificationService {
    std::function<int(const std::string& email, const std::string& key)> check_and_show_notifications;
    std::function<bool(const std::string& email, const std::string& key, const std::string& device_id,
                       const std::string& push_token)>
        register_device;
    std::function<bool()> apns_native_registration_enabled;  // macOS push registration
    std::function<void()> register_for_apns;
    std::function<std::string()> get_apns_token;

    static NotificationService defaults();
};

struct Host {
    QObject* owner = nullptr;            // the main window: parent of the timer, owner of the tasks
    std::function<int()> ui_generation;  // the window's current UI generation (the push token retry)
    // Default: the stored account record.
    std::function<std::optional<support::Json>()> load_account_record;
    NotificationService notifications;
    Timings timings;
};

// Starts the repeating poll timer (returned, owned by host.owner), the first check and the device
// registration.
QPointer<QTimer> start_notification_checks(const Host& host);

void check_notifications(const Host& host);
void register_device(const Host& host);

}  // namespace orvenmark::notification_checks
