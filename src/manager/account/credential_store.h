#pragma once
// The operating system's credential store, where the remembered sign-in password lives. Callers
// must treat "not found" as "nothing remembered" only: a locked keyring also answers that way on
// some systems, so it never means the account is signed out.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace orvenmark::account {

enum class CredentialStatus {
    Found,
    NotFound,     // no entry (or a locked store that does not say so)
    Unavailable,  // no store, access refused, locked, timed out
};

struct CredentialRead {
    CredentialStatus status = CredentialStatus::Unavailable;
    std::string secret;  // only when Found
    std::string error;   // a readable reason when Unavailable; never holds the secret
};

struct CredentialResult {
    bool ok = false;
    std::string error;  // when !ok; never holds the secret
};

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    virtual CredentialRead read(const std::string& service, const std::string& account) = 0;
    virtual CredentialResult write(const std::string& service, const std::string& account,
                                   const std::string& secret) = 0;
    // Removing an entry that does not exist succeeds.
    virtual CredentialResult remove(const std::string& service, const std::string& account) = 0;
};

// Entries in memory, for tests. set_available(false) makes it behave like a missing or locked
// store: every call fails and nothing changes.
class MemoryCredentialStore : public CredentialStore {
public:
    CredentialRead read(const std::string& service, const std::string& account) override;
    CredentialResult write(const std::string& service, const std::string& account,
                           const std::string& secret) override;
    CredentialResult remove(const std::string& service, const std::string& account) override;

    void set_available(bool available);
    std::map<std::pair<std::string, std::string>, std::string> entries() const;

private:
    mutable std::mutex mutex_;
    bool available_ = true;
    std::map<std::pair<std::string, std::string>, std::string> entries_;
};

// The system store through QtKeychain (Keychain, Credential Manager, the Secret Service), never
// its plain-text fallback. Every job runs on one thread of the store's own, because QtKeychain
// queues jobs in a single unsynchronised executor; callers on any thread (the UI thread too) wait
// at most `timeout` for the answer and get Unavailable after that. Needs a QCoreApplication.
class KeychainCredentialStore : public CredentialStore {
public:
    // Long enough for a keyring's unlock prompt to be answered, short enough that a store that
    // never answers does not hold the sign-in view for long.
    static constexpr std::chrono::milliseconds kDefaultTimeout{15000};

    explicit KeychainCredentialStore(std::chrono::milliseconds timeout = kDefaultTimeout);
    ~KeychainCredentialStore() override;
    KeychainCredentialStore(const KeychainCredentialStore&) = delete;
    KeychainCredentialStore& operator=(const KeychainCredentialStore&) = delete;

    CredentialRead read(const std::string& service, const std::string& account) override;
    CredentialResult write(const std::string& service, const std::string& account,
                           const std::string& secret) override;
    CredentialResult remove(const std::string& service, const std::string& account) override;

private:
    class Worker;
    std::chrono::milliseconds timeout_;
    std::unique_ptr<Worker> worker_;
};

// The store the account functions use: the system store unless one was set.
std::shared_ptr<CredentialStore> credential_store();
// Replaces it (tests, or a platform layer of our own); nullptr goes back to the system store.
void set_credential_store(std::shared_ptr<CredentialStore> store);

// Remembered-credential work for the interface (the sign-in view's reads, its remember box, the
// store after a login) runs here: one thread of its own, jobs one after another in the order they
// were posted, so the keyring never holds the UI thread and a later change never lands before an
// earlier one. A job that throws is logged and the queue goes on.
void post_credential_job(std::function<void()> job);
// Waits, at most timeout, until every job posted before the call has run; the shut-down path
// calls it so a change made just before quitting still lands. Answers whether they all ran.
bool wait_for_credential_jobs(std::chrono::milliseconds timeout);

}  // namespace orvenmark::account
