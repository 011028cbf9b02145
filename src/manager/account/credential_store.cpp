/*
 * Provides two credential stores, one held in a map and one backed by the system keychain, and a
 * process-wide slot that hands out the current one. Keychain calls hop to a private event-loop
 * thread while the caller blocks for the answer up to a time-out, which makes the asynchronous
 * library look synchronous. A separate queue runs posted jobs in order on the task pool, so a
 * caller can change credentials without waiting for the store. The slot and the queue live until
 * the process ends, each under its own lock.
 */
#include "manager/account/credential_store.h"

#include <QObject>
#include <QString>
#include <QThread>

#include <qt6keychain/keychain.h>

#include "manager/app/task_pool.h"
#include "support/log.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>

namespace orvenmark::account {

CredentialRead MemoryCredentialStore::read(const std::string& service, const std::string& account) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!available_) return {CredentialStatus::Unavailable, {}, "the credential store is not available"};
    auto it = entries_.find({service, account});
    if (it == entries_.end()) return {CredentialStatus::NotFound, {}, {}};
    return {CredentialStatus::Found, it->second, {}};
}

CredentialResult MemoryCredentialStore::write(const std::string& service, const std::string& account,
                                              const std::string& secret) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!available_) return {false, "the credential store is not available"};
    entries_[{service, account}] = secret;
    return {true, {}};
}

CredentialResult MemoryCredentialStore::remove(const std::string& service, const std::string& account) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!available_) return {false, "the credential store is not available"};
    entries_.erase({service, account});
    return {true, {}};
}

void MemoryCredentialStore::set_available(bool available) {
    std::lock_guard<std::mutex> lock(mutex_);
    available_ = available;
}

std::map<std::pair<std::string, std::string>, std::string> MemoryCredentialStore::entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
}

namespace {
struct JobOutcome {
    // False when the job was not posted or did not answer in time; error means something only when
    // this is true, while error_text is filled in either way.
    bool finished = false;
    QKeychain::Error error = QKeychain::OtherError;
    QString error_text;
    QString data;
};
}  // namespace

// A thread with an event loop where every QtKeychain job is created, run and finished.
class KeychainCredentialStore::Worker {
public:
    Worker() {
        thread_.setObjectName(QStringLiteral("credential-store"));
        context_ = new QObject;
        // Moved before the thread starts, so that calls queued to this object run in the worker's
        // thread and not in the one that built the store.
        context_->moveToThread(&thread_);
        thread_.start();
    }
    ~Worker() {
        context_->deleteLater();  // processed when the thread finishes
        thread_.quit();
        // The wait has to end before the members go: destroying a QThread that is still running
        // aborts the program.
        thread_.wait();
    }

    JobOutcome run(std::function<QKeychain::Job*()> make, std::chrono::milliseconds timeout) {
        // Shared with the finished handler because a time-out ends this call while the job goes
        // on; its late set_value then still finds a live promise, and the result is dropped.
        auto promise = std::make_shared<std::promise<JobOutcome>>();
        std::future<JobOutcome> future = promise->get_future();
        const bool posted = QMetaObject::invokeMethod(
            context_,
            [make = std::move(make), promise] {
                // The job is made here, not by the caller, so that it belongs to the thread whose
                // event loop serves it.
                QKeychain::Job* job = make();
                job->setAutoDelete(true);  // also a job the caller stopped waiting for cleans up after itself
                // Without a usable system store the job fails instead of falling back to
                // plain-text settings.
                job->setInsecureFallback(false);
                QObject::connect(job, &QKeychain::Job::finished, [promise](QKeychain::Job* done) {
                    JobOutcome outcome;
                    outcome.finished = true;
                    outcome.error = done->error();
                    outcome.error_text = done->errorString();
                    if (auto* reader = qobject_cast<QKeychain::ReadPasswordJob*>(done))
                        outcome.data = reader->textData();
                    promise->set_value(std::move(outcome));
                });
                job->start();
            },
            Qt::QueuedConnection);
        if (!posted)
            return {false, QKeychain::OtherError, QStringLiteral("the credential store is not running"), {}};
        // The time-out covers the wait behind earlier calls as well as the job itself. Calling run
        // from the worker's own thread would block the very loop that has to fulfil the promise.
        if (future.wait_for(timeout) != std::future_status::ready) {
            return {false,
                    QKeychain::OtherError,
                    QStringLiteral("the credential store did not answer in time"),
                    {}};
        }
        return future.get();
    }

private:
    QThread thread_;
    QObject* context_ = nullptr;
};

KeychainCredentialStore::KeychainCredentialStore(std::chrono::milliseconds timeout)
    : timeout_(timeout), worker_(std::make_unique<Worker>()) {}

KeychainCredentialStore::~KeychainCredentialStore() = default;

CredentialRead KeychainCredentialStore::read(const std::string& service, const std::string& account) {
    // The strings are converted and captured by value, since the job may be made after this call
    // has timed out and its arguments are gone.
    const JobOutcome outcome = worker_->run(
        [service = QString::fromStdString(service),
         account = QString::fromStdString(account)]() -> QKeychain::Job* {
            auto* job = new QKeychain::ReadPasswordJob(service);
            job->setKey(account);
            return job;
        },
        timeout_);
    if (outcome.finished && outcome.error == QKeychain::NoError)
        return {CredentialStatus::Found, outcome.data.toStdString(), {}};
    if (outcome.finished && outcome.error == QKeychain::EntryNotFound)
        return {CredentialStatus::NotFound, {}, {}};
    // A time-out or another keychain error says nothing about whether the entry exists, so it is
    // kept apart from NotFound, which is a definite answer.
    return {CredentialStatus::Unavailable, {}, outcome.error_text.toStdString()};
}

CredentialResult KeychainCredentialStore::write(const std::string& service, const std::string& account,
                                                const std::string& secret) {
    const JobOutcome outcome = worker_->run(
        [service = QString::fromStdString(service), account = QString::fromStdString(account),
         secret = QString::fromStdString(secret)]() -> QKeychain::Job* {
            auto* job = new QKeychain::WritePasswordJob(service);
            job->setKey(account);
            job->setTextData(secret);
            return job;
        },
        timeout_);
    if (outcome.finished && outcome.error == QKeychain::NoError) return {true, {}};
    return {false, outcome.error_text.toStdString()};
}

CredentialResult KeychainCredentialStore::remove(const std::string& service, const std::string& account) {
    const JobOutcome outcome = worker_->run(
        [service = QString::fromStdString(service),
         account = QString::fromStdString(account)]() -> QKeychain::Job* {
            auto* job = new QKeychain::DeletePasswordJob(service);
            job->setKey(account);
            return job;
        },
        timeout_);
    // A missing entry counts as success because the wanted state already holds;
    // MemoryCredentialStore::remove behaves the same way.
    if (outcome.finished &&
        (outcome.error == QKeychain::NoError || outcome.error == QKeychain::EntryNotFound))
        return {true, {}};
    return {false, outcome.error_text.toStdString()};
}

namespace {
std::mutex& store_mutex() {
    static std::mutex m;
    return m;
}
// Never destroyed: the system store's thread must outlive every caller, also those running while
// the process exits.
std::shared_ptr<CredentialStore>& current_store() {
    static auto* store = new std::shared_ptr<CredentialStore>();
    return *store;
}
}  // namespace

std::shared_ptr<CredentialStore> credential_store() {
    std::lock_guard<std::mutex> lock(store_mutex());
    auto& store = current_store();
    // Created on first use, so a store set beforehand keeps the keychain thread from being
    // started. After a null is set, the next call creates a new system store.
    if (!store) store = std::make_shared<KeychainCredentialStore>();
    return store;
}

void set_credential_store(std::shared_ptr<CredentialStore> store) {
    std::lock_guard<std::mutex> lock(store_mutex());
    current_store() = std::move(store);
}

namespace {

// The jobs run one after another, in the order posted (a change of the remembered sign-in must not
// overtake the one before it), on one task of the pool at a time.
class CredentialJobs {
public:
    void post(std::function<void()> job) {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(std::move(job));
        ++posted_;
        // The running drain picks the new job up: run checks the queue and clears draining_ under
        // this same lock, so a job cannot slip in between its last check and its end.
        if (draining_) return;
        draining_ = true;
        try {
            tasks::start_task("credential store", [this] { run(); });
        } catch (...) {
            // No task is there to reset the flag, and left set it would keep later posts from
            // starting one.
            draining_ = false;
            throw;
        }
    }

    bool wait(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The target is fixed at the call, so jobs posted meanwhile do not lengthen the wait. With
        // 5 posted and 3 done it returns true once done_ reaches 5, or false at the time-out.
        const unsigned long long target = posted_;
        return done_changed_.wait_for(lock, timeout, [&] { return done_ >= target; });
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!jobs_.empty()) {
            std::function<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            // Jobs run without the lock, so a slow one does not hold up post, and a job may itself
            // post another.
            lock.unlock();
            try {
                job();
            } catch (const std::exception& e) {
                qCWarning(lcOrvenmark, "A credential store job failed: %s", e.what());
            } catch (...) {
                qCWarning(lcOrvenmark, "A credential store job failed");
            }
            // Releases the job's captures before the lock is taken and before the job counts as
            // done, so their destructors may use the queue and a waiter finds them gone.
            job = nullptr;
            lock.lock();
            // A job that threw is counted too, or wait would not reach its target.
            ++done_;
            done_changed_.notify_all();
        }
        draining_ = false;
    }

    std::mutex mutex_;
    std::condition_variable done_changed_;
    std::deque<std::function<void()>> jobs_;
    unsigned long long posted_ = 0;
    unsigned long long done_ = 0;
    bool draining_ = false;
};

CredentialJobs& credential_jobs() {
    static auto* jobs = new CredentialJobs();  // never destroyed, see above
    return *jobs;
}

}  // namespace

void post_credential_job(std::function<void()> job) {
    credential_jobs().post(std::move(job));
}

bool wait_for_credential_jobs(std::chrono::milliseconds timeout) {
    return credential_jobs().wait(timeout);
}

}  // namespace orvenmark::account
