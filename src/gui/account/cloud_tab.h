#pragma once
// The Balance page: the account's cloud credit balance with a count-up when it changes, top-up
// packs sold through a checkout in the browser (then polled until the payment shows), and the
// billing history card with paging, CSV export and the payment provider's orders page.
//
// The balance load and the checkout run on workers with values captured on the UI thread (the
// remembered password is read by the load's worker, only when the password grant needs it); their
// results come back queued and are dropped once the page is gone. Every config write of the page
// happens on the UI thread when a result arrives.
#include "manager/account/cloud_balance.h"
#include "manager/account/credit_history.h"
#include "manager/app/tasks.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTimeZone>
#include <QWidget>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QFrame;
class QLabel;
class QPushButton;
class QTimer;
class QVBoxLayout;

namespace orvenmark::gui {

// What the page uses of the main window and the desktop. The main window's constructor fills it in;
// tests and benchmarks replace members.
struct CloudTabHost {
    std::function<void(const QString&)> set_balance_label;  // the sidebar's Balance entry
    std::function<bool(const QString&)> open_url;           // the default browser
    std::function<std::string()> machine_id;                // runs on the workers
    // The CSV export's save dialog (an empty answer cancels), its message boxes and its writer.
    std::function<QString(QWidget*, const QString& proposed)> choose_export_path;
    std::function<void(QWidget*, const QString& title, const QString& text)> inform;
    std::function<void(QWidget*, const QString& title, const QString& text)> warn;
    std::function<void(const std::filesystem::path&, const std::string&)> write_csv;
    std::function<const credit_history::WorkflowNames&()> workflow_names;
    QTimeZone zone = QTimeZone::systemTimeZone();

    std::chrono::milliseconds count_up_duration{900};
    std::chrono::milliseconds count_up_interval{33};
    std::chrono::milliseconds poll_first_delay{2500};
    std::chrono::milliseconds poll_interval{3000};
    int poll_attempts = 20;

    // The real desktop: browser, dialogs, the machine id, the bridge folder's workflow names.
    static CloudTabHost defaults();
};

class CloudTab : public QWidget, public tasks::AsyncCallbackOwner {
    Q_OBJECT
public:
    using Completion = std::function<void(const cloud_balance::Outcome&)>;

    explicit CloudTab(CloudTabHost host, QWidget* parent = nullptr);
    ~CloudTab() override;

    // Starts a balance load unless one is running or there is nothing to sign in with; completion
    // runs only for a load that started.
    // Returns whether a load started.
    bool load_cloud_balance(bool animate = false, Completion completion = {}, bool preserve_status = false);
    void start_pack_checkout(const std::string& pack_id);
    void open_account_portal();
    void open_invoice_orders();
    void refresh_cloud_balance_card();
    void history_prev_page();
    void history_next_page();
    void export_history_csv();

    long long balance() const { return balance_; }
    long long displayed_balance() const { return displayed_; }
    const std::string& currency() const { return currency_; }
    bool loading() const { return loading_; }
    bool polling() const { return poll_running_; }
    const credit_history::Transactions& transactions() const { return transactions_; }
    std::size_t history_offset() const { return history_offset_; }
    // How often the rows were refilled (only when the rows, their page or the currency change).
    int history_row_builds() const { return row_builds_; }

    bool accept_async_callback() override { return true; }
    std::vector<tasks::WorkerSignalsPtr>* active_signals() override { return &active_signals_; }

private:
    // The load; no_credentials runs instead of completion when the credential store turns out to
    // hold no password for the only route there was.
    bool start_load(bool animate, Completion completion, bool preserve_status,
                    std::function<void()> no_credentials);
    void build_layout();
    QFrame* build_history_card();
    void apply_reply(const support::Json& reply, bool animate);
    void animate_to(long long target);
    void animation_tick();
    void stop_animation();
    void start_checkout_poll(long long start_balance);
    void show_unopened_checkout(const QString& url);
    void poll_load(int generation, long long start_balance);
    void poll_step(int generation, long long start_balance, const cloud_balance::Outcome& outcome);
    void refresh_history_card();
    void rebuild_history_rows(const credit_history::Transactions& rows);
    struct HistoryRow;
    HistoryRow& history_row(std::size_t index);
    void set_status(const QString& text, const char* tone);
    void save_reply_to_config();

    CloudTabHost host_;
    std::vector<tasks::WorkerSignalsPtr> active_signals_;

    std::string currency_ = cloud_balance::DEFAULT_CURRENCY;
    long long balance_ = 0;
    long long displayed_ = 0;
    std::string last_sync_;
    credit_history::Transactions transactions_;
    int transactions_version_ = 0;
    credit_history::Transactions displayable_;  // of transactions_, kept with its version
    int displayable_version_ = -1;
    std::string status_tone_;
    bool loading_ = false;
    bool checkout_running_ = false;
    std::string error_;
    bool requires_saved_login_ = false;
    std::string status_override_;

    QPointer<QTimer> animation_timer_;
    QElapsedTimer animation_clock_;
    long long animation_start_ = 0;
    long long animation_target_ = 0;
    int poll_generation_ = 0;
    int poll_attempt_ = 0;
    bool poll_running_ = false;

    std::size_t history_offset_ = 0;
    struct RowsKey {
        int version = -1;
        std::size_t offset = 0;
        std::string currency;
        bool operator==(const RowsKey&) const = default;
    };
    std::optional<RowsKey> rows_key_;
    int row_builds_ = 0;

    QLabel* value_label_ = nullptr;
    QLabel* status_label_ = nullptr;
    // The checkout address to open by hand when no browser could open it; polling waits for its button.
    QWidget* checkout_link_ = nullptr;
    QLabel* checkout_url_ = nullptr;
    std::vector<QPushButton*> pack_buttons_;
    QPushButton* account_btn_ = nullptr;
    QPushButton* refresh_btn_ = nullptr;
    QLabel* history_status_ = nullptr;
    QPushButton* export_btn_ = nullptr;
    QPushButton* invoices_btn_ = nullptr;
    QLabel* history_empty_ = nullptr;
    QWidget* history_rows_ = nullptr;
    QVBoxLayout* history_rows_layout_ = nullptr;
    // Row widgets are made once and refilled: making and styling fifty rows anew holds the UI
    // thread for tens of milliseconds.
    std::vector<std::unique_ptr<HistoryRow>> row_pool_;
    QPushButton* prev_btn_ = nullptr;
    QLabel* page_label_ = nullptr;
    QPushButton* next_btn_ = nullptr;
};

}  // namespace orvenmark::gui
