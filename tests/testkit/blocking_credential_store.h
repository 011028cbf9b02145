#pragma once
// A credential store that holds every call until the test lets it go, like a keyring waiting for
// its unlock prompt; then it answers from memory.
#include "manager/account/account.h"
#include "manager/account/credential_store.h"
#include "manager/app/config.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace orvenmark::testkit {

class BlockingCredentialStore : public account::MemoryCredentialStore {
public:
    account::CredentialRead read(const std::string& service, const std::string& account) override {
        hold();
        return MemoryCredentialStore::read(service, account);
    }
    account::CredentialResult write(const std::string& service, const std::string& account,
                                    const std::string& secret) override {
        hold();
        return MemoryCredentialStore::write(service, account, secret);
    }
    account::CredentialResult remove(const std::string& service, const std::string& account) override {
        hold();
        return MemoryCredentialStore::remove(service, account);
    }

    // A store installed as the process's, already remembering email's password (the remember
    // flag and e-mail in config.json too), that blocks from now on.
    static std::shared_ptr<BlockingCredentialStore> install_remembering(const std::string& email,
                                                                        const std::string& password) {
        auto store = std::make_shared<BlockingCredentialStore>();
        store->MemoryCredentialStore::write(config::APP_NAME, email, password);
        account::set_credential_store(store);
        config::update_config([&](config::ConfigDocument& doc) {
            doc[account::KEY_REMEMBER] = true;
            doc[account::KEY_REMEMBERED_EMAIL] = email;
        });
        return store;
    }

    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        cv_.notify_all();
    }
    int waiting() const { return waiting_; }

private:
    void hold() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++waiting_;
        cv_.wait(lock, [this] { return released_; });
        --waiting_;
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    bool released_ = false;
    std::atomic<int> waiting_{0};
};

}  // namespace orvenmark::testkit
