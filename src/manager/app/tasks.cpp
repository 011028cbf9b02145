#include "manager/app/tasks.h"

#include "manager/app/diagnostics.h"
#include "manager/app/exception_hooks.h"
#include "support/log.h"

#include <algorithm>
#include <exception>

namespace orvenmark::tasks {

WorkerSignalsPtr make_worker_signals() {
    // The last release may happen on the task's thread while the UI thread has yet to deliver the
    // signals queued to the object. The deletion is queued behind them, as one more call to the object,
    // so they always come first: a bare deleteLater can be carried out ahead of them (nested event
    // loops and QTest::qWait send deferred deletions before other posted events), dropping a result.
    return WorkerSignalsPtr(new WorkerSignals(), [](WorkerSignals* task_signals) {
        QMetaObject::invokeMethod(
            task_signals, [task_signals] { task_signals->deleteLater(); }, Qt::QueuedConnection);
    });
}

namespace {

bool owner_accepts(bool has_owner, const QPointer<QObject>& owner) {
    if (!has_owner) return true;
    if (owner.isNull()) return false;
    if (auto* offering = dynamic_cast<AsyncCallbackOwner*>(owner.data())) {
        try {
            return offering->accept_async_callback();
        } catch (...) {
            return false;
        }
    }
    return true;
}

template <typename Callback, typename Value>
void deliver_guarded(bool has_owner, const QPointer<QObject>& owner, const Callback& callback,
                     const Value& value, const char* which) {
    if (!owner_accepts(has_owner, owner)) return;
    try {
        callback(value);
    } catch (...) {
        const QString description = exception_hooks::describe_current_exception();
        qCCritical(lcGui).noquote() << QStringLiteral("Unhandled exception in run_in_thread %1 callback\n%2")
                                           .arg(QLatin1String(which), description);
        diagnostics::append_manager_diag(
            QStringLiteral("[thread-callback:%1] %2").arg(QLatin1String(which), description));
    }
}

}  // namespace

WorkerSignalsPtr run_in_thread_variant(std::function<QVariant()> task,
                                       std::function<void(const QVariant&)> on_result, ErrorCallback on_error,
                                       QObject* owner, std::string name) {
    WorkerSignalsPtr task_signals = make_worker_signals();
    WorkerSignals* raw = task_signals.get();
    const bool has_owner = owner != nullptr;
    const QPointer<QObject> guarded_owner(owner);

    if (on_result) {
        QObject::connect(
            raw, &WorkerSignals::result, raw,
            [has_owner, guarded_owner, on_result = std::move(on_result)](const QVariant& value) {
                deliver_guarded(has_owner, guarded_owner, on_result, value, "on_result");
            },
            Qt::QueuedConnection);
    }
    if (on_error) {
        QObject::connect(
            raw, &WorkerSignals::error, raw,
            [has_owner, guarded_owner, on_error = std::move(on_error)](const QString& text) {
                deliver_guarded(has_owner, guarded_owner, on_error, text, "on_error");
            },
            Qt::QueuedConnection);
    }
    if (auto* offering = dynamic_cast<AsyncCallbackOwner*>(owner)) {
        if (auto* list = offering->active_signals()) list->push_back(task_signals);
    }
    QObject::connect(
        raw, &WorkerSignals::done, raw,
        [guarded_owner, raw]() {
            if (guarded_owner.isNull()) return;
            auto* offering = dynamic_cast<AsyncCallbackOwner*>(guarded_owner.data());
            if (!offering) return;
            auto* list = offering->active_signals();
            if (!list) return;
            list->erase(std::remove_if(list->begin(), list->end(),
                                       [raw](const WorkerSignalsPtr& item) { return item.get() == raw; }),
                        list->end());
        },
        Qt::QueuedConnection);

    start_task(std::move(name), [task = std::move(task), task_signals]() mutable {
        try {
            QVariant value = task();
            emit task_signals->result(value);
        } catch (...) {
            emit task_signals->error(exception_hooks::current_exception_message());
        }
        emit task_signals->done();
        // The task's captures end here, on the pool's thread; the signals' deletion is only scheduled.
        task = nullptr;
        task_signals.reset();
    });
    return task_signals;
}

UICallbackBridge::UICallbackBridge(QObject* parent)
    : QObject(parent), state_(std::make_shared<Handle::State>()) {
    state_->bridge = this;
    connect(this, &UICallbackBridge::invoke, this, &UICallbackBridge::on_invoke, Qt::QueuedConnection);
}

UICallbackBridge::~UICallbackBridge() {
    std::lock_guard lock(state_->mutex);
    state_->bridge = nullptr;
    // Calls already queued are discarded with the object.
}

void UICallbackBridge::on_invoke(const UiCallable& fn) {
    if (!fn) return;
    try {
        fn();
    } catch (...) {
        // A card's live-log update that fails is not worth more than dropping it.
    }
}

bool UICallbackBridge::Handle::invoke(UiCallable fn) const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    if (!state_->bridge) return false;
    emit state_->bridge->invoke(fn);
    return true;
}

}  // namespace orvenmark::tasks
