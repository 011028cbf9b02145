#pragma once
// Background tasks. Slow work runs on a thread of the task pool; its result or error text comes back to
// the UI thread through queued signals and reaches the callbacks only while the owner that started
// the task still exists and accepts it.
//
// Lifetimes: the task, not the owner, holds its WorkerSignals (a shared pointer whose last release
// deletes the object on the UI thread), so an owner destroyed mid-task just stops receiving: its
// task runs to the end, the delivery is dropped, and nothing dangles.
#include "manager/app/task_pool.h"

#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvenmark::tasks {

// The notifications of one task. run_in_thread emits result, error and done; pages that hand
// progress callbacks to long operations emit log and stage on a set of their own.
class WorkerSignals : public QObject {
    Q_OBJECT
public:
    explicit WorkerSignals(QObject* parent = nullptr) : QObject(parent) {}

signals:
    void result(const QVariant& value);
    void error(const QString& text);
    void log(const QString& line);
    void done();
    void stage(int step, const QString& label, int total);
};

using WorkerSignalsPtr = std::shared_ptr<WorkerSignals>;

// A signal set created on the calling thread whose last owner, on whatever thread, only schedules
// its deletion on the object's own thread.
WorkerSignalsPtr make_worker_signals();

// What an owner may offer, by implementing this interface beside QObject.
class AsyncCallbackOwner {
public:
    virtual ~AsyncCallbackOwner() = default;
    // Whether the owner still takes callbacks; an answer that throws counts as no.
    virtual bool accept_async_callback() { return true; }
    // The owner's list of the signals of its running tasks, or nothing. Each task's set stays in
    // the list until its done has been delivered.
    virtual std::vector<WorkerSignalsPtr>* active_signals() { return nullptr; }
};

using ErrorCallback = std::function<void(const QString&)>;

namespace detail {
template <typename R>
struct ResultCallbackFor {
    using type = std::function<void(R)>;
};
template <>
struct ResultCallbackFor<void> {
    using type = std::function<void()>;
};
}  // namespace detail

template <typename R>
using ResultCallback = typename detail::ResultCallbackFor<R>::type;

// The untyped form: the task's value travels as a QVariant. name says in the log what the task is.
WorkerSignalsPtr run_in_thread_variant(std::function<QVariant()> task,
                                       std::function<void(const QVariant&)> on_result, ErrorCallback on_error,
                                       QObject* owner, std::string name);

// Starts task on the application's task pool (manager/app/task_pool.h) and returns its signals at
// once. Call from the UI thread. on_result gets the task's value (nothing for a void task), on_error
// the what() of the exception that ended it; each runs later on the UI thread and only while owner
// accepts. An exception thrown by a callback is logged and recorded in manager_startup.log; it
// never reaches the task. The task is named after the line that started it, which is what the
// shut-down log shows for a task still running then.
template <typename F, typename R = std::invoke_result_t<F&>>
WorkerSignalsPtr run_in_thread(F task, ResultCallback<R> on_result = {}, ErrorCallback on_error = {},
                               QObject* owner = nullptr, const TaskSite& where = TaskSite::current()) {
    std::function<QVariant()> wrapped = [task = std::move(task)]() mutable -> QVariant {
        if constexpr (std::is_void_v<R>) {
            task();
            return QVariant();
        } else if constexpr (std::is_same_v<std::decay_t<R>, QVariant>) {
            return task();
        } else {
            return QVariant::fromValue(task());
        }
    };
    std::function<void(const QVariant&)> deliver;
    if (on_result) {
        deliver = [on_result = std::move(on_result)](const QVariant& value) {
            if constexpr (std::is_void_v<R>) {
                (void)value;
                on_result();
            } else if constexpr (std::is_same_v<std::decay_t<R>, QVariant>) {
                on_result(value);
            } else {
                on_result(value.template value<std::decay_t<R>>());
            }
        };
    }
    return run_in_thread_variant(std::move(wrapped), std::move(deliver), std::move(on_error), owner,
                                 task_name_at(where));
}

// Whether an object still exists. Hold widgets across event-loop turns in a QPointer and test it
// with this; a raw QObject pointer cannot tell, so it is refused at compile time.
template <typename T>
bool qt_object_alive(const QPointer<T>& object) {
    return !object.isNull();
}
inline bool qt_object_alive(std::nullptr_t) {
    return false;
}
template <typename T>
requires(!std::derived_from<std::remove_pointer_t<T>, QObject>) bool qt_object_alive(const T&) {
    return true;
}

using UiCallable = std::function<void()>;

// Lets any thread have a callable run on the UI thread. Create it on the UI thread as a child of the
// widget that uses it; give workers its handle(), never the bridge itself. Calls that arrive after
// the bridge (or its parent) is destroyed are dropped.
class UICallbackBridge : public QObject {
    Q_OBJECT
public:
    class Handle {
    public:
        Handle() = default;
        // Safe from any thread, also after the bridge is gone (then it does nothing). Answers
        // whether the call was handed over.
        bool invoke(UiCallable fn) const;

    private:
        friend class UICallbackBridge;
        struct State {
            std::mutex mutex;
            UICallbackBridge* bridge = nullptr;
        };
        explicit Handle(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    explicit UICallbackBridge(QObject* parent = nullptr);
    ~UICallbackBridge() override;

    Handle handle() const { return Handle(state_); }

signals:
    // Queued to on_invoke, so the callable always runs later on the bridge's thread.
    void invoke(const orvenmark::tasks::UiCallable& fn);

private:
    void on_invoke(const UiCallable& fn);
    std::shared_ptr<Handle::State> state_;
};

}  // namespace orvenmark::tasks

Q_DECLARE_METATYPE(orvenmark::tasks::UiCallable)
