/*
 * Lays out the sign-in form and carries each attempt from a button press to stored account data or
 * a status message. A password login runs on a worker and comes back through on_login_result; a
 * browser login starts a local callback server whose sink emits signals that are queued to the GUI
 * thread. Both share busy_, which locks the three buttons, and both end by saving the session,
 * then the account record, then emitting activated. callback_server_ doubles as the mark that a
 * browser login is pending: the web handlers return early when it is null, and
 * stop_callback_server clears it.
 */
#include "gui/account/sign_in_screen.h"

#include "gui/widgets/icons.h"
#include "gui/widgets/style_hooks.h"
#include "gui/widgets/theme_colors.h"
#include "gui/widgets/web_link.h"
#include "gui/widgets/wrapping_label.h"
#include "manager/account/credential_store.h"
#include "manager/account/sign_in_callback.h"
#include "manager/app/config.h"
#include "manager/app/exception_hooks.h"
#include "manager/app/translations.h"
#include "support/log.h"
#include "support/qt_text.h"

#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>

namespace orvenmark::gui {

namespace {

using text::q;

using exception_hooks::guarded;

// The status line's tones, which the theme colours.
constexpr const char* kErrorTone = "error";
constexpr const char* kOkTone = "ok";
constexpr const char* kMutedTone = "muted";

QString t(const char* key) {
    return translations::tr(key);
}

// The labels share one object name, so a single style rule can reach them all; the parent owns the
// label.
QLabel* field_label(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QStringLiteral("field_label"));
    return label;
}

}  // namespace

DotIndicatorCheckBox::DotIndicatorCheckBox(const QString& text, QWidget* parent) : QCheckBox(text, parent) {
    setCursor(Qt::PointingHandCursor);
    setMinimumHeight(22);
    QFont f = font();
    f.setPixelSize(12);
    setFont(f);
}

// Reserves what paintEvent draws: the text starts at x = 26 (a 16 px box and a 10 px gap) and gets
// 8 px of room after it. Text 100 px wide therefore asks for at least 26 + 100 + 8 = 134 px.
QSize DotIndicatorCheckBox::sizeHint() const {
    const QSize base = QCheckBox::sizeHint();
    return {std::max(base.width(), 26 + fontMetrics().horizontalAdvance(text()) + 8),
            std::max(base.height(), 22)};
}

// The hover flag only changes the border colour, so a repaint is all that is needed; the base
// class still gets the event for its own hover handling.
void DotIndicatorCheckBox::enterEvent(QEnterEvent* event) {
    hovered_ = true;
    update();
    QCheckBox::enterEvent(event);
}

void DotIndicatorCheckBox::leaveEvent(QEvent* event) {
    hovered_ = false;
    update();
    QCheckBox::leaveEvent(event);
}

// Draws the whole control without calling the base class, so no native indicator or focus frame
// appears. Any change to the offset 26 must be made in sizeHint too, or long texts are cut off.
void DotIndicatorCheckBox::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor ground(theme_colors::DOT_BOX_GROUND);
    painter.fillRect(rect(), ground);
    // Centres the box vertically: at the minimum height of 22 it starts at (22 - 16) / 2 = 3. The
    // lower bound keeps it from starting above the widget when the height is under 16.
    const int top = std::max(0, (height() - 16) / 2);
    const QRectF box(0, top, 16, 16);
    // The checked state wins over hovering, so a ticked box keeps its border colour under the
    // mouse.
    const QColor border(isChecked() ? theme_colors::DOT_BOX_BORDER_CHECKED
                        : hovered_  ? theme_colors::DOT_BOX_BORDER_HOVER
                                    : theme_colors::DOT_BOX_BORDER);
    painter.setPen(QPen(border, 1));
    painter.setBrush(ground);
    // A 1 px pen is centred on its path, so the half-pixel inset puts the line on whole pixels and
    // keeps it inside the 16 px box.
    painter.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), 3, 3);
    if (isChecked()) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(theme_colors::ACCENT));
        painter.drawEllipse(box.center(), 3.0, 3.0);
    }
    painter.setPen(QColor(theme_colors::DOT_BOX_TEXT));
    painter.drawText(QRect(26, 0, std::max(0, width() - 26), height()), Qt::AlignLeft | Qt::AlignVCenter,
                     text());
}

// Sets only the browser hook; web_timeout keeps the default from its declaration. A host may also
// leave open_url empty, as its callers test it before the call.
SignInHost SignInHost::defaults() {
    SignInHost host;
    host.open_url = [](const QString& url) { return open_web_url(url); };
    return host;
}

SignInScreen::SignInScreen() : SignInScreen(SignInHost::defaults()) {}

SignInScreen::SignInScreen(SignInHost host, QWidget* parent) : QWidget(parent), host_(std::move(host)) {
    // The layout comes first because the connections below need remember_ to exist.
    build_layout();
    web_timer_ = new QTimer(this);
    web_timer_->setSingleShot(true);
    connect(web_timer_, &QTimer::timeout, this, guarded([this] { on_web_timeout(); }));
    // The callback server's threads only emit; the handlers run here, on the GUI thread.
    connect(this, &SignInScreen::web_login_received, this,
            guarded([this](const QString& e, const QString& k, const QString& a, const QString& r) {
                // Being queued, this call can arrive after the attempt it belongs to has been
                // stopped; the handler checks for that itself.
                on_web_login_received(e, k, a, r);
            }),
            Qt::QueuedConnection);
    connect(this, &SignInScreen::web_login_error, this,
            guarded([this](const QString& message) { on_web_login_error(message); }), Qt::QueuedConnection);

    // The credential store can take seconds (or wait for an unlock prompt): the view is usable at
    // once and fills in what was remembered when the answer comes.
    bridge_ = new tasks::UICallbackBridge(this);
    const tasks::UICallbackBridge::Handle handle = bridge_->handle();
    // The job may finish after the view has been destroyed. The job only carries this pointer
    // along; it is tested inside the invoked handler, right before use.
    QPointer<SignInScreen> self(this);
    account::post_credential_job([handle, self] {
        account::RememberedCredentials remembered;
        try {
            remembered = account::load_remembered_credentials();
        } catch (const std::exception& e) {
            // A failed read only costs the prefill: the form stays empty and the user can still
            // sign in by hand.
            qCWarning(lcGui, "Could not read the remembered sign-in: %s", e.what());
            return;
        }
        handle.invoke([self, remembered] {
            if (self) self->apply_remembered(remembered);
        });
    });
    // Connected after the load was posted, and apply_remembered blocks the signal, so this handler
    // sees changes made through the box and not the stored flag being shown. Each toggle posts its
    // own job with the value copied.
    connect(remember_, &QCheckBox::toggled, this, guarded([this](bool on) {
                remember_touched_ = true;
                account::post_credential_job([on] { account::set_remember_login(on); });
            }));
}

void SignInScreen::apply_remembered(const account::RememberedCredentials& remembered) {
    // What the user did meanwhile stays: the box once clicked, a field once typed into.
    if (!remember_touched_) {
        const QSignalBlocker quiet(remember_);  // showing the stored flag is no toggle
        remember_->setChecked(remembered.remember);
    }
    // Both the stored flag and the box as it now stands must be on. If the flag was stored as on
    // but the user cleared the box while the store was being read, nothing is filled in.
    if (!remembered.remember || !remember_->isChecked()) return;
    if (!remembered.email.empty() && email_->text().isEmpty()) email_->setText(q(remembered.email));
    if (!remembered.password.empty() && password_->text().isEmpty())
        password_->setText(q(remembered.password));
}

// The sink's callback captures this, so it has to be closed while the object is still whole.
SignInScreen::~SignInScreen() {
    stop_callback_server();
}

// Runs once, from the constructor. The widgets get the card as parent and the card gets this view,
// so Qt deletes them and the member pointers own nothing.
void SignInScreen::build_layout() {
    setObjectName(QStringLiteral("sign_in_view"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    // The stretches above and below share the spare height equally, and the fixed 8 px is added on
    // top. With 100 px to spare, the card has 46 + 8 = 54 px above it and 46 px below.
    outer->addStretch(1);
    outer->addSpacing(8);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    auto* card = new QFrame(this);
    card->setObjectName(QStringLiteral("sign_in_card"));
    card->setFixedWidth(400);
    row->addWidget(card);
    row->addStretch(1);
    outer->addLayout(row);
    outer->addStretch(1);

    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(36, 32, 36, 32);
    layout->setSpacing(0);
    const QPixmap logo = load_icon_pixmap(72);
    // Without a logo its gap is left out as well, so the title moves up to the card's margin.
    if (!logo.isNull()) {
        auto* logo_label = new QLabel(card);
        logo_label->setPixmap(logo);
        logo_label->setAlignment(Qt::AlignHCenter);
        layout->addWidget(logo_label);
        layout->addSpacing(16);
    }
    auto* title = new QLabel(QString::fromUtf8(config::APP_NAME), card);
    title->setObjectName(QStringLiteral("sign_in_title"));
    title->setAlignment(Qt::AlignHCenter);
    layout->addWidget(title);
    layout->addSpacing(4);
    auto* subtitle = new QLabel(t("activation.subtitle"), card);
    subtitle->setObjectName(QStringLiteral("sign_in_subtitle"));
    subtitle->setAlignment(Qt::AlignHCenter);
    layout->addWidget(subtitle);
    layout->addSpacing(24);

    layout->addWidget(field_label(t("activation.label.email"), card));
    layout->addSpacing(4);
    email_ = new QLineEdit(card);
    email_->setObjectName(QStringLiteral("email_field"));
    email_->setPlaceholderText(t("activation.placeholder.email"));
    email_->setMinimumHeight(38);
    layout->addWidget(email_);
    layout->addSpacing(14);
    layout->addWidget(field_label(t("activation.label.password"), card));
    layout->addSpacing(4);
    password_ = new QLineEdit(card);
    password_->setObjectName(QStringLiteral("password_field"));
    password_->setEchoMode(QLineEdit::Password);
    password_->setPlaceholderText(t("activation.placeholder.password"));
    password_->setMinimumHeight(38);
    layout->addWidget(password_);
    layout->addSpacing(10);
    remember_ = new DotIndicatorCheckBox(QStringLiteral("Remember login credentials"), card);
    layout->addWidget(remember_);
    layout->addSpacing(18);

    login_btn_ = new QPushButton(t("activation.btn.login"), card);
    login_btn_->setProperty("primary", true);
    login_btn_->setMinimumHeight(40);
    login_btn_->setCursor(Qt::PointingHandCursor);
    layout->addWidget(login_btn_);
    layout->addSpacing(12);
    web_btn_ = new QPushButton(t("activation.btn.web"), card);
    web_btn_->setMinimumHeight(38);
    web_btn_->setCursor(Qt::PointingHandCursor);
    layout->addWidget(web_btn_);
    layout->addSpacing(12);
    reset_btn_ = new QPushButton(t("activation.btn.reset_password"), card);
    reset_btn_->setObjectName(QStringLiteral("reset_button"));
    reset_btn_->setFlat(true);
    reset_btn_->setCursor(Qt::PointingHandCursor);
    layout->addWidget(reset_btn_);
    layout->addSpacing(20);
    sign_up_ = new QLabel(
        QStringLiteral("<a href=\"%1\" style=\"color: #ffffff; text-decoration: none; font-size: 12px;\">"
                       "Sign Up</a>")
            .arg(QString::fromLatin1(sign_in_callback::SIGN_UP_URL)),
        card);
    sign_up_->setTextFormat(Qt::RichText);
    sign_up_->setAlignment(Qt::AlignHCenter);
    sign_up_->setCursor(Qt::PointingHandCursor);
    layout->addWidget(sign_up_);
    layout->addSpacing(12);
    status_label_ = new WrappingLabel(QString(), card);
    status_label_->setObjectName(QStringLiteral("sign_in_status"));
    // Status texts can carry server or exception messages. Plain text shows any markup in them
    // literally, where the default format would try to detect rich text.
    status_label_->setTextFormat(Qt::PlainText);
    status_label_->setAlignment(Qt::AlignHCenter);
    status_label_->setWordWrap(true);
    show_status({}, kErrorTone);
    layout->addWidget(status_label_);

    connect(login_btn_, &QPushButton::clicked, this, guarded([this] { login(); }));
    // Return in the password field still fires while the login button is disabled, which is why
    // login() tests busy_ itself.
    connect(password_, &QLineEdit::returnPressed, this, guarded([this] { login(); }));
    connect(email_, &QLineEdit::returnPressed, this, [this] { password_->setFocus(); });
    connect(web_btn_, &QPushButton::clicked, this, guarded([this] { connect_via_web(); }));
    connect(reset_btn_, &QPushButton::clicked, this, guarded([this] { reset_password(); }));
    // The label does not open links on its own unless told to, so the click goes through the same
    // host hook as the other pages.
    connect(sign_up_, &QLabel::linkActivated, this, guarded([this](const QString& link) {
                if (host_.open_url) host_.open_url(link);
            }));
}

int SignInScreen::callback_port() const {
    return callback_server_ ? callback_server_->port() : 0;
}

void SignInScreen::show_status(const QString& text, const char* tone) {
    set_style_property(status_label_, "tone", QString::fromLatin1(tone));
    status_label_->setText(text);
}

// Going busy changes no caption: the caller sets its own afterwards, on the button that was used.
// Going idle restores both captions, as either may have been changed. The text fields and the
// remember box stay enabled throughout.
void SignInScreen::set_busy(bool busy) {
    busy_ = busy;
    login_btn_->setEnabled(!busy);
    web_btn_->setEnabled(!busy);
    reset_btn_->setEnabled(!busy);
    if (!busy) {
        login_btn_->setText(t("activation.btn.login"));
        web_btn_->setText(t("activation.btn.web"));
    }
}

void SignInScreen::login() {
    if (busy_) return;
    // Only the e-mail is trimmed. Spaces around a password may belong to it, so it is sent exactly
    // as typed.
    const std::string email = email_->text().trimmed().toStdString();
    const std::string password = password_->text().toStdString();
    if (email.empty() || password.empty()) {
        show_status(t("activation.status.enter_both"), kErrorTone);
        return;
    }
    set_busy(true);
    login_btn_->setText(t("activation.status.logging_in"));
    show_status({}, kErrorTone);
    // The e-mail and password are copied into the callbacks because the fields can be edited while
    // the worker runs; what gets remembered later is what was actually submitted.
    tasks::run_in_thread(
        [email, password] { return account::authenticate_account_remote(email, password); },
        tasks::ResultCallback<account::SignInResult>(
            [this, email, password](const account::SignInResult& r) { on_login_result(r, email, password); }),
        [this](const QString& error) {
            set_busy(false);
            show_status(QStringLiteral("Error: ") + error, kErrorTone);
        },
        this);
}

void SignInScreen::on_login_result(const account::SignInResult& result, const std::string& email,
                                   const std::string& password) {
    // Comes before the outcome is examined, so each return below leaves the form ready for another
    // try.
    set_busy(false);
    if (!result.success) {
        show_status(
            result.error.empty()
                ? QStringLiteral("Login failed. Use Reset Password if this account needs a password set.")
                : q(result.error),
            kErrorTone);
        return;
    }
    // The account was accepted, so a failure from here on is a local one and is worded that way.
    // The credential jobs run on their own queue; this catch covers posting them and the two
    // account saves.
    try {
        // Queued behind any change of the remember box, and run after this view is gone too.
        if (remember_->isChecked())
            account::post_credential_job(
                [email, password] { account::store_remembered_credentials(email, password); });
        else
            account::post_credential_job([] { account::clear_remembered_credentials(); });
        account::save_account_session(result.access_token, result.refresh_token);
        // The address the server returned is preferred, and the typed one fills in when the server
        // sent none.
        account::save_account_record(result.email.empty() ? email : result.email, result.account_key);
    } catch (const std::exception& e) {
        show_status(QStringLiteral("Login failed due to a local app error: ") + QString::fromUtf8(e.what()) +
                        QStringLiteral(". Please update Manager or contact support."),
                    kErrorTone);
        return;
    }
    show_status(t("activation.status.success"), kOkTone);
    // Emitted only after both saves have returned, so a listener can count on the stored session
    // and record.
    emit activated();
}

// Starts a fresh browser attempt. The state must be made after the old server is stopped, because
// stopping clears desktop_state_, and before the new server and the address are built, because
// both take the same value.
void SignInScreen::connect_via_web() {
    stop_callback_server();
    desktop_state_ = sign_in_callback::new_desktop_state();
    // One sink per server: stopping a server closes its sink, so a late callback of an old server
    // can never reach a newer sign-in.
    auto sink = std::make_shared<sign_in_callback::CallbackSink>(
        [this](const sign_in_callback::CallbackEvent& event) {
            if (event.kind == sign_in_callback::CallbackEvent::Kind::Received)
                emit web_login_received(q(event.email), q(event.license_key), q(event.access_token),
                                        q(event.refresh_token));
            else if (event.kind == sign_in_callback::CallbackEvent::Kind::Refused)
                emit web_login_error(q(event.error));
        });
    auto server = std::make_unique<sign_in_callback::CallbackServer>(desktop_state_, sink);
    std::string error;
    // Nothing has been stored in the members yet, so on failure the local server and sink simply
    // go out of scope and the form stays without a pending attempt.
    if (!server->start(&error)) {
        desktop_state_.clear();
        show_status(QStringLiteral("Could not start desktop callback server: ") + q(error), kErrorTone);
        return;
    }
    // Built after the start, since the address needs the port of the running server.
    const std::string address = sign_in_callback::sign_in_address(
        config::ACCOUNT_PORTAL_URL(), desktop_state_, server->port(), email_->text().trimmed().toStdString());
    // From here on an attempt counts as pending. A callback that arrived since the start is not
    // lost: its signal is queued and is handled only after this function has returned to the event
    // loop, when the members are set.
    callback_sink_ = std::move(sink);
    callback_server_ = std::move(server);
    set_busy(true);
    web_btn_->setText(t("activation.status.waiting"));
    show_status(t("activation.status.browser_opened"), kMutedTone);
    // Armed before the browser opens, so an attempt that is abandoned there still ends.
    web_timer_->start(host_.web_timeout);
    if (host_.open_url) host_.open_url(q(address));
}

// Can be called at any time and repeatedly, as each part is tested first. The sink is closed
// before the server stops, so callbacks made during the shutdown go nowhere. Ending the busy state
// is left to the caller.
void SignInScreen::stop_callback_server() {
    if (web_timer_) web_timer_->stop();
    if (callback_sink_) callback_sink_->close();
    callback_sink_.reset();
    // Moving the server out makes callback_server_ null before stop() runs, so callback_port()
    // already gives 0 and the web handlers already see no pending attempt.
    std::unique_ptr<sign_in_callback::CallbackServer> server = std::move(callback_server_);
    desktop_state_.clear();
    if (server) server->stop();
}

void SignInScreen::on_web_login_received(const QString& email, const QString& license_key,
                                         const QString& access_token, const QString& refresh_token) {
    if (!callback_server_) return;  // no browser sign-in is waiting
    // Ends the attempt before anything is saved: a second callback already in the queue then finds
    // no server and is dropped.
    stop_callback_server();
    // The user is in the browser at this point, so the window asks to come to the front.
    if (QWidget* top = window()) {
        top->raise();
        top->activateWindow();
    }
    set_busy(false);
    try {
        account::save_account_session(access_token.toStdString(), refresh_token.toStdString());
        account::save_account_record(email.toStdString(), license_key.toStdString());
    } catch (const std::exception& e) {
        show_status(QStringLiteral("Web login failed due to a local app error: ") +
                        QString::fromUtf8(e.what()) +
                        QStringLiteral(". Please update Manager or contact support."),
                    kErrorTone);
        return;
    }
    show_status(t("activation.status.connected"), kOkTone);
    emit activated();
}

// A refusal ends the whole attempt. The server is gone afterwards, and another try needs the web
// button again.
void SignInScreen::on_web_login_error(const QString& message) {
    if (!callback_server_) return;
    stop_callback_server();
    set_busy(false);
    show_status(message, kErrorTone);
}

// The null test covers an expiry that is delivered when the attempt has already ended.
void SignInScreen::on_web_timeout() {
    if (!callback_server_) return;
    stop_callback_server();
    set_busy(false);
    show_status(t("activation.status.web_timeout"), kErrorTone);
}

void SignInScreen::reset_password() {
    const std::string portal = account::account_portal_address();
    const std::string address =
        sign_in_callback::reset_password_address(portal, email_->text().trimmed().toStdString());
    // A successful open leaves the status line as it was. The message below appears when there is
    // no hook or when the hook returns false.
    if (host_.open_url && host_.open_url(q(address))) return;
    show_status(QStringLiteral("Could not open the account portal. Please open %1 in your web browser.")
                    .arg(q(portal)),
                kErrorTone);
}

// Closing a widget may only hide it, so the server is stopped here and does not wait for the
// destructor, which repeats the call without effect.
void SignInScreen::closeEvent(QCloseEvent* event) {
    stop_callback_server();
    QWidget::closeEvent(event);
}

}  // namespace orvenmark::gui
