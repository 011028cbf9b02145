#pragma once
// The Account page: the ComfyUI API key (always masked, saved on every finished edit and published
// into state.json), the interface language for the next start, the setup wizard, and, while no
// account record is stored, the way to the sign-in view.
#include <QWidget>

#include <functional>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class QWidget;

namespace orvenmark::service {
struct ServiceState;
}

namespace orvenmark::gui {

// What the page uses of the main window; a missing member skips its step.
struct AccountTabHost {
    service::ServiceState* state = nullptr;
    std::function<void()> sync_account_state;
    std::function<void()> reload_workflows;
    std::function<void()> show_setup_wizard;
    std::function<void()> show_sign_in_screen;
    std::function<bool(const QString&)> open_url;
};

class AccountTab : public QWidget {
    Q_OBJECT
public:
    explicit AccountTab(AccountTabHost host, QWidget* parent = nullptr);

    void toggle_api_key_section();
    void unlock_key_field();
    // Throws when config.json or state.json cannot be written; the slots report that as unhandled.
    void save_api_key();
    void refresh_api_key_status();
    void save_language(int index);
    void rerun_setup_wizard();
    void open_account_portal();

    bool api_key_collapsed() const { return api_key_collapsed_; }
    QLineEdit* key_field() const { return key_field_; }
    QToolButton* edit_button() const { return edit_btn_; }
    QPushButton* toggle_button() const { return toggle_btn_; }
    QWidget* api_key_section() const { return key_section_; }
    QLabel* key_status() const { return key_status_; }
    QComboBox* language_combo() const { return language_combo_; }
    QLabel* restart_note() const { return restart_note_; }
    QPushButton* wizard_button() const { return wizard_btn_; }
    QPushButton* sign_in_button() const { return sign_in_btn_; }  // nullptr with a stored record

private:
    void build_layout(const QString& stored_key, const QString& stored_language, bool signed_in);

    AccountTabHost host_;
    bool api_key_collapsed_ = true;
    QPushButton* toggle_btn_ = nullptr;
    QWidget* key_section_ = nullptr;
    QLineEdit* key_field_ = nullptr;
    QToolButton* edit_btn_ = nullptr;
    QLabel* key_status_ = nullptr;
    QComboBox* language_combo_ = nullptr;
    QLabel* restart_note_ = nullptr;
    QPushButton* wizard_btn_ = nullptr;
    QPushButton* sign_in_btn_ = nullptr;
};

}  // namespace orvenmark::gui
