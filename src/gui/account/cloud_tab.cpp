/*
 * Draws the Balance page from a set of state fields, which are filled first from the saved
 * configuration and then by background balance loads. One refresh call redraws the page from those
 * fields, so code that changes one calls it afterwards. Loads and checkout requests share
 * loading_, which keeps them from overlapping. A checkout that opens in the browser starts a poll:
 * a timer starts a load, the load's completion compares the new balance with the one before
 * payment, and the timer is set again or the poll ends. A generation number retires older polls.
 */
#include "gui/account/cloud_tab.h"

#include "gui/widgets/style_hooks.h"
#include "gui/widgets/web_link.h"
#include "gui/widgets/wrapping_label.h"
#include "manager/app/config.h"
#include "manager/app/config_keys.h"
#include "manager/app/exception_hooks.h"
#include "manager/app/translations.h"
#include "support/json_text.h"
#include "support/log.h"
#include "support/qt_text.h"

#include <functional>

#include <QDate>
#include <QDir>
#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QTime>
#include <QTimer>
#include <QVBoxLayout>

namespace orvenmark::gui {

namespace {

using text::q;

// A worker's error text as the outcome its finisher expects.
std::function<void(const QString&)> failure_to(std::function<void(cloud_balance::Outcome)> finish) {
    // Sending a thrown error through the same finisher means loading_ is cleared on one path,
    // whether the worker returned or failed.
    return [finish = std::move(finish)](const QString& text) {
        cloud_balance::Outcome failed;
        failed.error = text.toStdString();
        finish(failed);
    };
}

using exception_hooks::guarded;

// The status line's tones, which the theme colours.
constexpr const char* kMutedTone = "muted";
constexpr const char* kErrorTone = "error";

// Plain text format matters because labels also show server replies, error texts and addresses;
// with Qt's automatic detection, markup inside them would be rendered. The object name is set for
// lookups and style rules.
QLabel* make_label(const QString& text, const char* name, QWidget* parent, bool wrap = false) {
    auto* label = wrap ? new WrappingLabel(text, parent) : new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(wrap);
    return label;
}

QPushButton* make_button(const QString& text, const char* name, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

// Gives callers an object in every case: a failed read is logged and, like a root that is not an
// object, becomes an empty one. Lookups then fall back to their defaults and the page still opens.
config::ConfigDocument config_or_empty() {
    try {
        config::ConfigDocument doc = config::load_config();
        return doc.is_object() ? doc : config::ConfigDocument::object();
    } catch (const std::exception& e) {
        qCWarning(lcGui, "Could not read the configuration: %s", e.what());
        return config::ConfigDocument::object();
    }
}

}  // namespace

// Leaves set_balance_label unset, since the page cannot know the window around it; the refresh
// tests for it before calling. The time zone, delays and attempt count keep the values given in
// the struct.
CloudTabHost CloudTabHost::defaults() {
    CloudTabHost host;
    host.open_url = [](const QString& url) { return open_web_url(url); };
    host.machine_id = [] { return account::generate_machine_id(); };
    host.choose_export_path = [](QWidget* parent, const QString& proposed) {
        return QFileDialog::getSaveFileName(parent, QStringLiteral("Export billing history"), proposed,
                                            QStringLiteral("CSV Files (*.csv)"));
    };
    host.inform = [](QWidget* parent, const QString& title, const QString& text) {
        QMessageBox::information(parent, title, text);
    };
    host.warn = [](QWidget* parent, const QString& title, const QString& text) {
        QMessageBox::warning(parent, title, text);
    };
    host.write_csv = [](const std::filesystem::path& path, const std::string& bytes) {
        credit_history::write_csv(path, bytes);
    };
    // The return type has to be spelled out. Without it the lambda would return a copy, and the
    // reference handed on by std::function would point to a destroyed temporary.
    host.workflow_names = []() -> const credit_history::WorkflowNames& {
        return credit_history::workflow_names();
    };
    return host;
}

// Shows the last saved balance and history at once and leaves the network for later. All saved
// values come from one read of the configuration, so they belong together.
CloudTab::CloudTab(CloudTabHost host, QWidget* parent) : QWidget(parent), host_(std::move(host)) {
    const config::ConfigDocument doc = config_or_empty();
    const std::string currency =
        text::trim(config::get_string(doc, config::key::CLOUD_BALANCE_CURRENCY.name));
    currency_ = currency.empty() ? std::string(cloud_balance::DEFAULT_CURRENCY) : currency;
    balance_ = cloud_balance::member_cents(doc, config::key::CLOUD_BALANCE_CENTS.name,
                                           config::key::CLOUD_BALANCE_CENTS.fallback);
    // Starting equal to balance_ means the saved amount is shown directly, with no count-up from
    // zero.
    displayed_ = balance_;
    last_sync_ = text::trim(config::get_string(doc, config::key::CLOUD_BALANCE_UPDATED_AT.name));
    transactions_ = credit_history::cached_transactions(doc);

    // The layout must come first, because the refresh writes to labels and buttons that are null
    // until it has run.
    build_layout();
    refresh_cloud_balance_card();
    // A zero delay puts the first load off until the event loop runs, after construction is
    // complete. With this as context, the call is dropped if the page is destroyed before then.
    QTimer::singleShot(0, this, guarded([this] { load_cloud_balance(); }));
}

// Runs once, from the constructor, and creates the widgets whose pointers the refresh methods use
// without a null check. Texts that depend on state start empty or as placeholders and are set by
// the first refresh.
void CloudTab::build_layout() {
    setObjectName(QStringLiteral("cloud_tab"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("cloud_scroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    outer->addWidget(scroll);
    // Created without a parent because setWidget below hands ownership to the scroll area.
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("cloud_content"));
    scroll->setWidget(content);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(12, 16, 20, 16);
    column->setSpacing(16);

    auto* top = new QVBoxLayout;
    top->setSpacing(18);
    top->addWidget(make_label(QStringLiteral("Balance"), "cloud_title", content));
    top->addWidget(make_label(
        QStringLiteral("Use your Orvenmark balance for hosted workflows. Top up here, then spend it "
                       "across supported image and video models."),
        "cloud_intro", content, true));

    auto* card = new QFrame(content);
    card->setObjectName(QStringLiteral("balance_card"));
    auto* card_layout = new QVBoxLayout(card);
    card_layout->setContentsMargins(20, 20, 20, 20);
    card_layout->setSpacing(16);
    card_layout->addWidget(make_label(QStringLiteral("Current balance"), "card_caption", card));
    value_label_ = make_label(QStringLiteral("0,00€"), "balance_value", card);
    card_layout->addWidget(value_label_);
    status_label_ = make_label({}, "balance_status", card, true);
    card_layout->addWidget(status_label_);
    // This row stays hidden until a checkout address could not be opened. It holds the address to
    // copy and a button to press once the page has been opened by hand.
    checkout_link_ = new QWidget(card);
    auto* link_row = new QHBoxLayout(checkout_link_);
    link_row->setContentsMargins(0, 0, 0, 0);
    link_row->setSpacing(8);
    checkout_url_ = make_label({}, "checkout_url", checkout_link_, true);
    checkout_url_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // Ignoring the width hint keeps a long address from widening the card; the label takes the
    // space the button leaves and wraps within it.
    checkout_url_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    QPushButton* opened_btn = make_button(translations::tr("account.btn.checkout_opened"),
                                          "checkout_opened_button", checkout_link_);
    // Polling starts at the click, with balance_ read at that moment as the amount a payment has
    // to exceed.
    connect(opened_btn, &QPushButton::clicked, this, guarded([this] { start_checkout_poll(balance_); }));
    link_row->addWidget(checkout_url_, 1);
    link_row->addWidget(opened_btn);
    checkout_link_->hide();
    card_layout->addWidget(checkout_link_);
    card_layout->addWidget(make_label(QStringLiteral("Top up"), "card_caption", card));
    auto* packs = new QHBoxLayout;
    packs->setSpacing(10);
    for (const cloud_balance::TopUpPack& pack : cloud_balance::TOP_UP_PACKS) {
        QPushButton* button = make_button(QString::fromUtf8(pack.label), "pack_button", card);
        button->setProperty("pack_id", QString::fromLatin1(pack.id));
        button->setMinimumHeight(74);
        // The slot keeps its own copy of the id, as it runs long after this loop has ended.
        const std::string id = pack.id;
        connect(button, &QPushButton::clicked, this, guarded([this, id] { start_pack_checkout(id); }));
        packs->addWidget(button, 1);
        pack_buttons_.push_back(button);
    }
    card_layout->addLayout(packs);
    card_layout->addWidget(
        make_label(QStringLiteral("Balance top-ups are non-refundable."), "refund_notice", card, true));
    auto* actions = new QHBoxLayout;
    actions->setSpacing(8);
    account_btn_ = make_button(QStringLiteral("Account"), "account_button", card);
    refresh_btn_ = make_button(QStringLiteral("Refresh"), "refresh_button", card);
    connect(account_btn_, &QPushButton::clicked, this, guarded([this] { open_account_portal(); }));
    connect(refresh_btn_, &QPushButton::clicked, this, guarded([this] { load_cloud_balance(); }));
    actions->addWidget(account_btn_);
    actions->addWidget(refresh_btn_);
    actions->addStretch(1);
    card_layout->addLayout(actions);
    top->addWidget(card);
    column->addLayout(top);
    column->addWidget(build_history_card());
    column->addStretch(1);
}

// The card has no parent here; it gets one when build_layout adds it to the column, so the
// returned pointer must go into a layout. Its rows are not made here but on demand by history_row.
QFrame* CloudTab::build_history_card() {
    auto* card = new QFrame;
    card->setObjectName(QStringLiteral("history_card"));
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(14);

    auto* head = new QHBoxLayout;
    head->setSpacing(12);
    auto* words = new QVBoxLayout;
    words->setSpacing(3);
    words->addWidget(make_label(QStringLiteral("Billing history"), "history_title", card));
    words->addWidget(
        make_label(QStringLiteral("Recent balance activity for the current Orvenmark account, including "
                                  "reservations, final charges, and releases."),
                   "history_intro", card, true));
    head->addLayout(words, 1);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    export_btn_ = make_button(QStringLiteral("Export CSV"), "export_button", card);
    invoices_btn_ = make_button(QStringLiteral("Invoices"), "invoices_button", card);
    connect(export_btn_, &QPushButton::clicked, this, guarded([this] { export_history_csv(); }));
    connect(invoices_btn_, &QPushButton::clicked, this, guarded([this] { open_invoice_orders(); }));
    buttons->addWidget(export_btn_);
    buttons->addWidget(invoices_btn_);
    head->addLayout(buttons);
    layout->addLayout(head);

    history_status_ = make_label({}, "history_status", card, true);
    layout->addWidget(history_status_);
    history_empty_ = make_label(QStringLiteral("No balance activity yet."), "history_empty", card);
    layout->addWidget(history_empty_);
    // Rows live in their own container, so an empty history can hide them all with one call and
    // show the empty text instead.
    history_rows_ = new QWidget(card);
    history_rows_->setObjectName(QStringLiteral("history_rows"));
    history_rows_layout_ = new QVBoxLayout(history_rows_);
    history_rows_layout_->setContentsMargins(0, 0, 0, 0);
    history_rows_layout_->setSpacing(8);
    layout->addWidget(history_rows_);

    auto* paging = new QHBoxLayout;
    paging->setSpacing(8);
    prev_btn_ = make_button(QStringLiteral("Previous"), "prev_button", card);
    page_label_ = make_label({}, "page_label", card);
    next_btn_ = make_button(QStringLiteral("Next"), "next_button", card);
    connect(prev_btn_, &QPushButton::clicked, this, guarded([this] { history_prev_page(); }));
    connect(next_btn_, &QPushButton::clicked, this, guarded([this] { history_next_page(); }));
    paging->addWidget(prev_btn_);
    paging->addWidget(page_label_);
    paging->addStretch(1);
    paging->addWidget(next_btn_);
    layout->addLayout(paging);
    layout->addWidget(
        make_label(QStringLiteral("Invoices and receipts for top-ups open in Lemon Squeezy. Sign in there "
                                  "with the same checkout email if needed."),
                   "history_hint", card, true));
    return card;
}

// Passes no handler for missing credentials. If the worker finds no password after this returned
// true, the completion does not run, so a caller must not wait for it as the one sign of the end.
bool CloudTab::load_cloud_balance(bool animate, Completion completion, bool preserve_status) {
    return start_load(animate, std::move(completion), preserve_status, {});
}

// Returns false when a load or checkout is running, when the inputs cannot be read, or when there
// is no way to sign in. The last two also update the card. True means a worker was started, and
// its finisher later calls either completion or no_credentials, where given.
bool CloudTab::start_load(bool animate, Completion completion, bool preserve_status,
                          std::function<void()> no_credentials) {
    if (loading_) return false;
    cloud_balance::LoadInputs inputs;
    try {
        // The inputs are read here and copied into the worker, which therefore does not touch the
        // page's fields.
        inputs = cloud_balance::read_load_inputs();
    } catch (const std::exception& e) {
        qCWarning(lcGui, "Cloud balance refresh failed: %s", e.what());
        error_ = cloud_balance::TEXT_LOAD_FAILED;
        refresh_cloud_balance_card();
        return false;
    }
    // Having nothing to sign in with is a state and not an error: error_ is cleared and the status
    // line goes blank.
    if (cloud_balance::load_route(inputs) == cloud_balance::LoadRoute::None) {
        requires_saved_login_ = true;
        error_.clear();
        refresh_cloud_balance_card();
        return false;
    }
    loading_ = true;
    requires_saved_login_ = false;
    error_.clear();
    // Poll loads keep the override, so the payment message returns once the loading text is gone.
    // Other loads drop it together with the checkout link.
    if (!preserve_status) {
        status_override_.clear();
        checkout_link_->hide();  // its explaining line goes with the status
    }
    refresh_cloud_balance_card();

    // The function is copied so the worker does not reach into host_; an unset member falls back
    // to the real machine id.
    auto machine_id = host_.machine_id ? host_.machine_id : [] { return account::generate_machine_id(); };
    auto finish = [this, animate, completion, no_credentials](const cloud_balance::Outcome& outcome) {
        // Has to be cleared before the refreshes below, which would otherwise keep drawing the
        // loading text and disabled buttons.
        loading_ = false;
        if (outcome.no_credentials) {
            // The store had no password after all: as if the load had not started.
            requires_saved_login_ = true;
            error_.clear();
            refresh_cloud_balance_card();
            if (no_credentials) no_credentials();
            return;
        }
        if (outcome.ok) {
            error_.clear();
            requires_saved_login_ = false;
            // Looked up for the log line alone; a missing or odd list counts as 0 there.
            // apply_reply does its own reading.
            const support::Json* list = json_text::member(outcome.reply, "transactions");
            qCInfo(lcGui, "Cloud balance refreshed: %d transactions, balance=%s %s",
                   list && list->is_array() ? static_cast<int>(list->size()) : 0,
                   json_text::member_text(outcome.reply, "balanceCents").c_str(),
                   json_text::member_text(outcome.reply, "currency").c_str());
            // No refresh is needed in this branch, because apply_reply redraws the card on each of
            // its paths.
            apply_reply(outcome.reply, animate);
        } else {
            qCWarning(lcGui, "Cloud balance refresh failed: %s",
                      outcome.error.empty() ? "unknown error" : outcome.error.c_str());
            error_ = outcome.shown.empty() ? std::string(cloud_balance::TEXT_LOAD_FAILED) : outcome.shown;
            refresh_cloud_balance_card();
        }
        // Runs last, so a completion sees the new balance_ and currency_ and loading_ already
        // false. poll_step relies on this when it formats the amount with currency_.
        if (completion) completion(outcome);
    };
    tasks::run_in_thread([inputs, machine_id] { return cloud_balance::load_balance(inputs, machine_id); },
                         finish, failure_to(finish), this);
    return true;
}

// Takes over a good reply, saves it, then shows it. The old balance is read first because it
// decides whether there is a change to count up to.
void CloudTab::apply_reply(const support::Json& reply, bool animate) {
    const long long previous = balance_;
    const std::string currency = json_text::member_text(reply, "currency");
    currency_ = currency.empty() ? std::string(cloud_balance::DEFAULT_CURRENCY) : currency;
    balance_ = cloud_balance::member_cents(reply, "balanceCents", 0);
    const support::Json* list = json_text::member(reply, "transactions");
    transactions_ = credit_history::normalize_transactions(list ? *list : support::Json());
    // The new version makes the next refresh filter the list again and refill the rows, even if
    // the content is the same as before.
    ++transactions_version_;
    // An offset into the old list means nothing in the new one, so paging returns to the newest
    // reply's first page.
    history_offset_ = 0;
    last_sync_ = QTime::currentTime().toString(QStringLiteral("HH:mm")).toStdString();
    // Saves balance_, the real amount, before any count-up begins; displayed_ may still be on its
    // way there.
    save_reply_to_config();
    if (animate && balance_ != previous) {
        animate_to(balance_);
        return;
    }
    // A count-up still running would overwrite displayed_ on its next tick, so it is stopped
    // before the amount is set.
    stop_animation();
    displayed_ = balance_;
    refresh_cloud_balance_card();
}

// Balance, currency, sync time and history go into one update, so the next start does not pair a
// new balance with an old list. A failed write is logged and does not undo the load.
void CloudTab::save_reply_to_config() {
    try {
        config::update_config([this](config::ConfigDocument& doc) {
            doc[config::key::CLOUD_BALANCE_CURRENCY.name] = currency_;
            doc[config::key::CLOUD_BALANCE_CENTS.name] = balance_;
            doc[config::key::CLOUD_BALANCE_UPDATED_AT.name] = last_sync_;
            credit_history::put_cache_entry(doc, transactions_, currency_, last_sync_);
        });
    } catch (const std::exception& e) {
        // The page still shows the new balance; the next start shows the last one that was saved.
        qCWarning(lcGui, "Could not save the cloud balance: %s", e.what());
    }
}

// Uses deleteLater because animation_tick calls this from the timer's own timeout signal, where
// deleting the sender at once would be unsafe. The pointer is cleared by hand, since QPointer
// would clear itself only after the actual deletion.
void CloudTab::stop_animation() {
    if (animation_timer_) {
        animation_timer_->stop();
        animation_timer_->deleteLater();
    }
    animation_timer_ = nullptr;
}

// Counts from the amount on screen, not from the previous balance. If a count from 100 to 500 has
// reached 300 when a balance of 800 arrives, it goes on from 300 to 800 without jumping. If the
// new balance is exactly 300, it just stops there.
void CloudTab::animate_to(long long target) {
    if (displayed_ == target) {
        stop_animation();
        refresh_cloud_balance_card();
        return;
    }
    stop_animation();
    animation_start_ = displayed_;
    animation_target_ = target;
    animation_clock_.start();
    auto* timer = new QTimer(this);
    timer->setInterval(static_cast<int>(host_.count_up_interval.count()));
    connect(timer, &QTimer::timeout, this, guarded([this] { animation_tick(); }));
    animation_timer_ = timer;
    // The first tick runs at once and may already finish, for example with a duration of zero. It
    // then clears animation_timer_, and the check below keeps the discarded timer from starting.
    animation_tick();
    if (animation_timer_ == timer) timer->start();
}

// Works out the amount from the elapsed time and not from the number of ticks, so a delayed tick
// catches up. With the default 900 ms and 33 ms, a count-up takes about 28 ticks.
void CloudTab::animation_tick() {
    const std::chrono::milliseconds elapsed(animation_clock_.elapsed());
    displayed_ =
        cloud_balance::count_up_value(animation_start_, animation_target_, elapsed, host_.count_up_duration);
    if (elapsed >= host_.count_up_duration) {
        stop_animation();
        // Sets the target itself at the end, so the last amount shown does not depend on rounding
        // in the interpolation.
        displayed_ = animation_target_;
    }
    refresh_cloud_balance_card();
}

// Skips values that have not changed, because this runs on each tick of a count-up. status_tone_
// starts empty, so the first call does set the tone property.
void CloudTab::set_status(const QString& text, const char* tone) {
    if (status_tone_ != tone) {
        status_tone_ = tone;
        set_style_property(status_label_, "tone", QString::fromLatin1(tone));
    }
    if (status_label_->text() != text) status_label_->setText(text);
}

// Redraws the balance card and the history card from the current state; it can be called at any
// time after the layout is built. The status line shows the first that applies: loading, error,
// missing login, override, last sync, general hint.
void CloudTab::refresh_cloud_balance_card() {
    const QString money = q(cloud_balance::money_text(displayed_, currency_));
    if (value_label_->text() != money) value_label_->setText(money);
    // Gets the displayed amount, so the label outside the page counts up in step with the card.
    if (host_.set_balance_label) host_.set_balance_label(money);
    if (loading_) {
        // A checkout sets loading_ as well; checkout_running_ does no more than choose the
        // wording.
        set_status(checkout_running_ ? QStringLiteral("Opening checkout…")
                                     : QStringLiteral("Loading your latest balance…"),
                   kMutedTone);
        refresh_btn_->setEnabled(false);
    } else {
        refresh_btn_->setEnabled(true);
        if (!error_.empty())
            set_status(q(error_), kErrorTone);
        else if (requires_saved_login_)
            set_status({}, kMutedTone);
        else if (!status_override_.empty())
            set_status(q(status_override_), kMutedTone);
        else if (!last_sync_.empty())
            set_status(QStringLiteral("Last sync: ") + q(last_sync_), kMutedTone);
        else
            set_status(QStringLiteral("Top up or refresh your balance here."), kMutedTone);
    }
    // Off during loads too, since start_pack_checkout would ignore the click while loading_ is
    // set.
    for (QPushButton* button : pack_buttons_) button->setEnabled(!loading_);
    refresh_history_card();
}

// Runs on each count-up tick, so the costly parts are skipped when nothing changed: filtering
// depends on the list's version, refilling the rows on rows_key_.
void CloudTab::refresh_history_card() {
    if (displayable_version_ != transactions_version_) {
        displayable_ = credit_history::displayable_transactions(transactions_);
        displayable_version_ = transactions_version_;
    }
    const credit_history::Page page = credit_history::page_at(displayable_.size(), history_offset_);
    // Storing the offset page_at settled on keeps history_offset_ in line with the rows shown,
    // which the paging methods build on.
    history_offset_ = page.offset;
    QString status;
    if (loading_) {
        status = QStringLiteral("Refreshing recent activity…");
    } else {
        // Offsets count from 0 and the text from 1: 50 rows at offset 50 of 120 read "Showing
        // 51-100 of 120". An empty list reads "0-0 of 0".
        status = QStringLiteral("Showing %1-%2 of %3")
                     .arg(page.total == 0 ? 0 : page.offset + 1)
                     .arg(page.offset + page.count)
                     .arg(page.total);
        if (!last_sync_.empty()) status += QStringLiteral(" • synced ") + q(last_sync_);
    }
    history_status_->setText(status);
    export_btn_->setEnabled(page.count > 0);
    prev_btn_->setEnabled(!loading_ && page.has_previous());
    next_btn_->setEnabled(!loading_ && page.has_next());
    page_label_->setText(QStringLiteral("Page %1 of %2").arg(page.number()).arg(page.pages()));
    history_empty_->setVisible(page.count == 0);
    history_rows_->setVisible(page.count > 0);

    const RowsKey key{transactions_version_, page.offset, currency_};
    // The currency is part of the key because the amounts are formatted with it. rows_key_ starts
    // without a value, so the first call goes on to fill the rows.
    if (rows_key_ == key) return;
    rows_key_ = key;
    // The slice relies on page_at keeping offset plus count within the list's size.
    const auto first = displayable_.begin() + static_cast<std::ptrdiff_t>(page.offset);
    rebuild_history_rows(
        credit_history::Transactions(first, first + static_cast<std::ptrdiff_t>(page.count)));
}

// Holds plain pointers to one row's widgets. Qt's parent chain from history_rows_ owns them, so
// destroying this struct deletes no widget.
struct CloudTab::HistoryRow {
    QFrame* frame = nullptr;
    QLabel* label = nullptr;
    QLabel* time = nullptr;
    QLabel* detail = nullptr;
    QLabel* amount = nullptr;
    QLabel* after = nullptr;
};

// Makes rows until index exists, then returns that one. The reference stays valid when the pool
// grows, because the vector moves the unique_ptrs and not the rows.
CloudTab::HistoryRow& CloudTab::history_row(std::size_t index) {
    while (row_pool_.size() <= index) {
        auto row = std::make_unique<HistoryRow>();
        row->frame = new QFrame(history_rows_);
        row->frame->setObjectName(QStringLiteral("history_row"));
        auto* layout = new QHBoxLayout(row->frame);
        layout->setContentsMargins(12, 10, 12, 10);
        layout->setSpacing(12);
        auto* text_column = new QVBoxLayout;
        text_column->setSpacing(3);
        row->label = make_label({}, "row_label", row->frame);
        row->time = make_label({}, "row_time", row->frame);
        row->detail = make_label({}, "row_detail", row->frame, true);
        text_column->addWidget(row->label);
        text_column->addWidget(row->time);
        text_column->addWidget(row->detail);
        layout->addLayout(text_column, 1);
        auto* amount_column = new QVBoxLayout;
        amount_column->setSpacing(3);
        row->amount = make_label({}, "row_amount", row->frame);
        row->amount->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        row->after = make_label({}, "row_balance", row->frame);
        row->after->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        amount_column->addStretch(1);
        amount_column->addWidget(row->amount);
        amount_column->addWidget(row->after);
        amount_column->addStretch(1);
        layout->addLayout(amount_column);
        // Rows stay in order; the stretch after them stays last.
        history_rows_layout_->insertWidget(static_cast<int>(row_pool_.size()), row->frame);
        row_pool_.push_back(std::move(row));
    }
    return *row_pool_[index];
}

// Defined here, where HistoryRow is complete; the unique_ptrs in row_pool_ could not be destroyed
// from the header, which only declares the type.
CloudTab::~CloudTab() = default;

// Refills pooled rows from the first on, makes more if the page needs them and hides the rest.
void CloudTab::rebuild_history_rows(const credit_history::Transactions& rows) {
    ++row_builds_;
    // The stretch is added once, before any row exists. Inserting at the pool's size then pushes
    // it down: the first row takes index 0 and the stretch moves to 1.
    if (history_rows_layout_->count() == 0) history_rows_layout_->addStretch(1);
    const credit_history::WorkflowNames empty_names;
    // Both sides are const references, so the names are not copied; with no rows to label, the
    // host is not asked at all.
    const credit_history::WorkflowNames& names =
        rows.empty() || !host_.workflow_names ? empty_names : host_.workflow_names();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const credit_history::Transaction& t = rows[i];
        HistoryRow& row = history_row(i);
        row.label->setText(q(credit_history::label(t, names)));
        row.time->setText(q(credit_history::time_text(t.created_at, host_.zone)));
        const QString detail = q(credit_history::detail_text(t));
        row.detail->setText(detail);
        // An empty detail label would still take up a line in the row.
        row.detail->setVisible(!detail.isEmpty());
        const long long effective = credit_history::effective_amount(t);
        row.amount->setText(q(cloud_balance::signed_money_text(effective, currency_)));
        // A style sheet rule on a property is not applied again when the property changes, hence
        // the unpolish and polish. Doing so only on a change of sign saves restyling. A fresh row
        // has no such property, which reads as false and suits amounts of zero or less.
        if (row.amount->property("positive").toBool() != (effective > 0)) {
            row.amount->setProperty("positive", effective > 0);
            row.amount->style()->unpolish(row.amount);
            row.amount->style()->polish(row.amount);
        }
        row.after->setText(QStringLiteral("Balance ") +
                           q(cloud_balance::money_text(t.balance_after, currency_)));
        row.frame->setVisible(true);
    }
    // With 50 rows in the pool and 20 to show, rows 20 to 49 are hidden and kept for a later page.
    for (std::size_t i = rows.size(); i < row_pool_.size(); ++i) row_pool_[i]->frame->setVisible(false);
}

// The offset is unsigned, so subtracting a whole page from a smaller offset would wrap to a huge
// number; such an offset goes to 0.
void CloudTab::history_prev_page() {
    if (history_offset_ == 0) return;
    history_offset_ =
        history_offset_ >= credit_history::PAGE_SIZE ? history_offset_ - credit_history::PAGE_SIZE : 0;
    refresh_cloud_balance_card();
}

// Asks page_at again before moving, so a call on the last page changes nothing, even when it does
// not come from the button.
void CloudTab::history_next_page() {
    const credit_history::Page page = credit_history::page_at(displayable_.size(), history_offset_);
    if (!page.has_next()) return;
    history_offset_ += credit_history::PAGE_SIZE;
    refresh_cloud_balance_card();
}

// Exports the whole displayable history, not just the page on screen. The rows and the currency
// are the ones in memory; no load is started.
void CloudTab::export_history_csv() {
    const QString title = QStringLiteral("Billing history");
    const credit_history::Transactions rows = credit_history::displayable_transactions(transactions_);
    if (rows.empty()) {
        if (host_.inform)
            host_.inform(this, title, QStringLiteral("No balance activity available to export yet."));
        return;
    }
    const std::string key = credit_history::cache_key(config_or_empty());
    const QString proposed = QDir::home().filePath(
        QStringLiteral("Desktop/") + q(credit_history::csv_file_name(key, QDate::currentDate())));
    const QString path = host_.choose_export_path ? host_.choose_export_path(this, proposed) : QString();
    // An empty path means the dialog was cancelled, or that the host offers none; both end the
    // export without a message.
    if (path.isEmpty()) return;
    const credit_history::WorkflowNames empty_names;
    const std::string bytes = credit_history::csv_text(
        rows, currency_, host_.workflow_names ? host_.workflow_names() : empty_names, host_.zone);
    try {
        host_.write_csv(std::filesystem::path(path.toStdString()), bytes);
    } catch (const std::exception& e) {
        if (host_.warn)
            host_.warn(this, title,
                       QStringLiteral("Could not export CSV.\n\n") + QString::fromUtf8(e.what()));
        return;
    }
    // Written straight to the label and kept in no field, so the next refresh replaces it with the
    // usual range text.
    history_status_->setText(QStringLiteral("Exported CSV to ") + path);
}

void CloudTab::open_account_portal() {
    if (host_.open_url) host_.open_url(q(account::account_portal_address()));
}

void CloudTab::open_invoice_orders() {
    if (host_.open_url) host_.open_url(QString::fromLatin1(credit_history::LEMON_ORDERS_URL));
}

// Asks for a checkout address on a worker and opens it in the browser. Needs complete credentials
// from the account record; without them an error is shown and no request is made.
void CloudTab::start_pack_checkout(const std::string& pack_id) {
    if (loading_) return;
    cloud_balance::RecordCredentials record;
    try {
        record = cloud_balance::record_credentials(account::load_account_record());
    } catch (const std::exception& e) {
        // Not a return: record keeps its default value and goes through the same completeness
        // check as one that was read.
        qCWarning(lcGui, "Could not read the account record: %s", e.what());
    }
    if (!record.complete()) {
        error_ = cloud_balance::TEXT_CHECKOUT_NEEDS_RECORD;
        refresh_cloud_balance_card();
        return;
    }
    // Blocks balance loads until the finisher runs. A poll of an earlier checkout that comes due
    // meanwhile cannot start its load and ends.
    loading_ = true;
    checkout_running_ = true;
    checkout_link_->hide();
    error_.clear();
    requires_saved_login_ = false;
    refresh_cloud_balance_card();
    auto machine_id = host_.machine_id ? host_.machine_id : [] { return account::generate_machine_id(); };
    auto finish = [this](const cloud_balance::Outcome& outcome) {
        loading_ = false;
        checkout_running_ = false;
        if (!outcome.ok) {
            error_ =
                outcome.shown.empty() ? std::string("Could not open checkout right now.") : outcome.shown;
            refresh_cloud_balance_card();
            return;
        }
        error_.clear();
        const QString url = q(outcome.checkout_url);
        // No load could run during the request, so balance_ is still the amount from before the
        // payment and serves as the baseline.
        if (host_.open_url && host_.open_url(url))
            start_checkout_poll(balance_);
        else
            show_unopened_checkout(url);
    };
    // The worker gets copies of the credentials, the pack id and the machine id function, and
    // nothing that belongs to the page.
    tasks::run_in_thread(
        [record, pack_id, machine_id] {
            return cloud_balance::request_checkout(record, pack_id, machine_id);
        },
        finish, failure_to(finish), this);
}

// Polling for a payment nobody could start would read as waiting for it.
void CloudTab::show_unopened_checkout(const QString& url) {
    // Retires any earlier poll: its pending timer or running load still carries the old number and
    // will be ignored.
    ++poll_generation_;
    poll_running_ = false;
    status_override_ = translations::tr("account.checkout.not_opened").toStdString();
    checkout_url_->setText(url);
    checkout_url_->setToolTip(url);
    checkout_link_->show();
    refresh_cloud_balance_card();
}

// Begins a new poll and outdates the previous one. If the first poll has generation 1 and a second
// checkout makes it 2, callbacks carrying 1 return at once. start_balance is passed along from
// step to step, because each good load overwrites balance_.
void CloudTab::start_checkout_poll(long long start_balance) {
    checkout_link_->hide();
    const int generation = ++poll_generation_;
    poll_attempt_ = 0;
    poll_running_ = true;
    status_override_ = "Complete payment in your browser. We’ll update this balance automatically.";
    refresh_cloud_balance_card();
    QTimer::singleShot(host_.poll_first_delay, this,
                       guarded([this, generation, start_balance] { poll_load(generation, start_balance); }));
}

// Starts one load with count-up and with the status override kept; its completion leads to
// poll_step. If another load or a checkout is running when the poll comes due, start_load returns
// false and polling is over.
void CloudTab::poll_load(int generation, long long start_balance) {
    if (generation != poll_generation_) return;
    const bool started = start_load(
        true,
        [this, generation, start_balance](const cloud_balance::Outcome& o) {
            poll_step(generation, start_balance, o);
        },
        true,
        [this, generation] {
            if (generation == poll_generation_) poll_running_ = false;
        });
    // A poll load that cannot start ends the polling; its status text stays until the next load.
    if (!started) poll_running_ = false;
}

// Decides after a poll load whether to stop or wait again. Any rise above start_balance counts as
// the payment: from 500, a reply of 1500 ends the poll, while 480, after some spending, does not.
void CloudTab::poll_step(int generation, long long start_balance, const cloud_balance::Outcome& outcome) {
    if (generation != poll_generation_) return;
    // A failed load, or a reply without a balance, counts as unchanged, so it uses up an attempt
    // but does not end the poll by itself.
    const long long now = outcome.ok
                              ? cloud_balance::member_cents(outcome.reply, "balanceCents", start_balance)
                              : start_balance;
    if (outcome.ok && now > start_balance) {
        status_override_ = "Balance updated to " + cloud_balance::money_text(now, currency_) + ".";
        poll_running_ = false;
        refresh_cloud_balance_card();
        return;
    }
    // With the defaults, the 20th load without a rise gives up. That is 2.5 s plus 19 waits of 3
    // s, 59.5 s in all, plus the time the loads take.
    if (++poll_attempt_ >= host_.poll_attempts) {
        status_override_ =
            "Payment may already be complete. Press Refresh if your balance has not updated yet.";
        poll_running_ = false;
        refresh_cloud_balance_card();
        return;
    }
    status_override_ = "Waiting for payment confirmation…";
    refresh_cloud_balance_card();
    // The next wait starts after this result has been handled, so a slow load stretches the
    // interval and a poll's loads do not overlap.
    QTimer::singleShot(host_.poll_interval, this,
                       guarded([this, generation, start_balance] { poll_load(generation, start_balance); }));
}

}  // namespace orvenmark::gui
