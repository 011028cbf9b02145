#pragma once
// The sign-in view, shown in place of the main view: e-mail and password checked on a worker, or
// the account portal in the browser with a loopback callback; either way the session and the
// account record are stored and `activated` is emitted once. Reset Password and Sign Up open the
// maker's pages; the remember box keeps the e-mail and password for next time. The credential
// store is read and written on its own queue (account::post_credential_job), never here.
#include "manager/account/account.h"
#include "manager/app/tasks.h"

#include <QCheckBox>
#include <QMetaType>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

namespace orvenmark::sign_in_callback {
class CallbackServer;
class CallbackSink;
}  // namespace orvenmark::sign_in_callback

namespace orvenmark::gui {

// A check box whose indicator is painted here: a dark rounded square with a red dot when checked.
class DotIndicatorCheckBox : public QCheckBox {
    Q_OBJECT
public:
    explicit DotIndicatorCheckBox(const QString& text, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    bool hovered_ = false;
};

struct SignInHost {
    std::function<bool(const QString&)> open_url;  // the default browser
    // A browser sign-in nobody finishes ends after this; the callback server closes with it.
    std::chrono::milliseconds web_timeout{std::chrono::minutes(10)};
    static SignInHost defaults();
};

class SignInScreen : public QWidget, public tasks::AsyncCallbackOwner {
    Q_OBJECT
public:
    SignInScreen();
    explicit SignInScreen(SignInHost host, QWidget* parent = nullptr);
    ~SignInScreen() override;

    QLabel* status_label() const { return status_label_; }
    QLineEdit* email_field() const { return email_; }
    QLineEdit* password_field() const { return password_; }
    DotIndicatorCheckBox* remember_box() const { return remember_; }
    QPushButton* login_button() const { return login_btn_; }
    QPushButton* web_button() const { return web_btn_; }
    QPushButton* reset_button() const { return reset_btn_; }
    QLabel* sign_up_link() const { return sign_up_; }
    bool busy() const { return busy_; }
    // The port of the running callback server, 0 when none runs.
    int callback_port() const;

    void login();
    void connect_via_web();
    void reset_password();
    void stop_callback_server();

    bool accept_async_callback() override { return true; }
    std::vector<tasks::WorkerSignalsPtr>* active_signals() override { return &active_signals_; }

signals:
    void activated();
    void web_login_received(const QString& email, const QString& license_key, const QString& access_token,
                            const QString& refresh_token);
    void web_login_error(const QString& message);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void build_layout();
    void set_busy(bool busy);
    void show_status(const QString& text, const char* tone);
    void on_login_result(const account::SignInResult& result, const std::string& email,
                         const std::string& password);
    void on_web_login_received(const QString& email, const QString& license_key, const QString& access_token,
                               const QString& refresh_token);
    void on_web_login_error(const QString& message);
    void on_web_timeout();
    void apply_remembered(const account::RememberedCredentials& remembered);

    SignInHost host_;
    std::vector<tasks::WorkerSignalsPtr> active_signals_;
    std::unique_ptr<sign_in_callback::CallbackServer> callback_server_;
    std::shared_ptr<sign_in_callback::CallbackSink> callback_sink_;
    std::string desktop_state_;
    QTimer* web_timer_ = nullptr;
    tasks::UICallbackBridge* bridge_ = nullptr;
    bool busy_ = false;
    bool remember_touched_ = false;

    QLineEdit* email_ = nullptr;
    QLineEdit* password_ = nullptr;
    DotIndicatorCheckBox* remember_ = nullptr;
    QPushButton* login_btn_ = nullptr;
    QPushButton* web_btn_ = nullptr;
    QPushButton* reset_btn_ = nullptr;
    QLabel* sign_up_ = nullptr;
    QLabel* status_label_ = nullptr;
};

}  // namespace orvenmark::gui

Q_DECLARE_METATYPE(orvenmark::account::SignInResult)
