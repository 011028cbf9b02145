#include "manager/notifications/notification_checks.h"

#include "manager/account/account.h"
#include "manager/app/exception_hooks.h"
#include "manager/app/tasks.h"
#include "manager/notifications/notifications.h"
#include "support/log.h"
#include "support/paths.h"

#include <QTimer>

#include <utility>

namespace orvenmark::notification_checks {

namespace {

int current_generation(const Host& host) {
    return host.ui_generation ? host.ui_generation() : 0;
}

bool generation_is_current(const Host& host, int generation) {
    return !host.ui_generation || host.ui_generation() == generation;
}

// The e-mail and key of the stored account record, when both are there.
std::optional<std::pair<std::string, std::string>> account_credentials(const Host& host) {
    std::optional<support::Json> record;
    try {
        record = host.load_account_record ? host.load_account_record() : account::load_account_record();
    } catch (const std::exception& e) {
        qCWarning(lcNotifications) << "Could not read the account record:" << e.what();
        return std::nullopt;
    }
    if (!record || !record->is_object()) return std::nullopt;
    auto text = [&](const char* key) {
        const auto it = record->find(key);
        return it != record->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string email = text("email");
    const std::string key = text("key");
    if (email.empty() || key.empty()) return std::nullopt;
    return std::make_pair(email, key);
}

template <typename F>
void after(std::chrono::milliseconds delay, QObject* context, F fn) {
    QTimer::singleShot(delay, context, exception_hooks::guarded(std::move(fn)));
}

}  // namespace

NotificationService NotificationService::defaults() {
    NotificationService s;
    s.check_and_show_notifications = [](const std::string& email, const std::string& key) {
        return notifications::check_and_show_notifications(email, key);
    };
    s.register_device = [](const std::string& email, const std::string& key, const std::string& device,
                           const std::string& token) {
        return notifications::register_device(email, key, device, token);
    };
    s.apns_native_registration_enabled = [] { return notifications::apns_native_registration_enabled(); };
    s.register_for_apns = [] { notifications::register_for_apns(); };
    s.get_apns_token = [] { return notifications::get_apns_token(); };
    return s;
}

void check_notifications(const Host& host) {
    const auto credentials = account_credentials(host);
    if (!credentials || !host.notifications.check_and_show_notifications) return;
    auto check = host.notifications.check_and_show_notifications;
    tasks::run_in_thread([check, credentials] { (void)check(credentials->first, credentials->second); }, {},
                         [](const QString& error) {
                             qCWarning(lcNotifications, "Notification check failed: %s",
                                       qUtf8Printable(error));
                         },
                         host.owner);
}

void register_device(const Host& host) {
    const int generation = current_generation(host);
    const auto credentials = account_credentials(host);
    if (!credentials || !host.notifications.register_device) return;
    const auto& service = host.notifications;
    const bool mac = support::current_platform() == support::Platform::MacOS;
    const bool native_push = mac && service.apns_native_registration_enabled && service.register_for_apns &&
                             service.apns_native_registration_enabled();
    if (native_push) service.register_for_apns();
    auto registration = service.register_device;
    // The device id may run a system tool for up to seconds: it is worked out on the worker.
    tasks::run_in_thread(
        [registration, credentials] {
            (void)registration(credentials->first, credentials->second, account::generate_machine_id(),
                               std::string());
        },
        {}, {}, host.owner);
    if (!native_push || !service.get_apns_token || !host.owner) return;
    after(host.timings.push_token_retry, host.owner, [host, generation, registration, credentials] {
        if (!generation_is_current(host, generation)) return;
        const std::string token = host.notifications.get_apns_token();
        if (token.empty()) return;
        tasks::run_in_thread(
            [registration, credentials, token] {
                (void)registration(credentials->first, credentials->second, account::generate_machine_id(),
                                   token);
            },
            {}, {}, host.owner);
    });
}

QPointer<QTimer> start_notification_checks(const Host& host) {
    QObject* owner = host.owner;
    if (!owner) return {};
    QPointer<QTimer> timer = new QTimer(owner);
    timer->setInterval(host.timings.notification_poll);
    QObject::connect(timer, &QTimer::timeout, owner,
                     exception_hooks::guarded([host] { check_notifications(host); }));
    timer->start();
    after(host.timings.first_notification, owner, [host] { check_notifications(host); });
    after(host.timings.device_registration, owner, [host] { register_device(host); });
    return timer;
}

}  // namespace orvenmark::notification_checks
