/*
 * Builds a settings page in code and writes its edits straight to the configuration, with no
 * separate apply step. The constructor loads the stored values, hands them to the layout step,
 * then refreshes the key status. From there the slots drive everything: finishing a key edit saves
 * it to the configuration, then to the in-memory state and its file, then tells the host, while a
 * language pick goes to the configuration alone. Host callbacks are tested before each call, so
 * the page also works with an empty host.
 */
#include "gui/account/account_tab.h"

#include "gui/widgets/language_chooser.h"
#include "gui/widgets/style_hooks.h"
#include "gui/widgets/web_link.h"
#include "manager/account/account.h"
#include "manager/app/config.h"
#include "manager/app/config_keys.h"
#include "manager/app/exception_hooks.h"
#include "manager/app/translations.h"
#include "manager/service/state.h"
#include "support/log.h"
#include "support/text.h"

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace orvenmark::gui {

namespace {

using exception_hooks::guarded;

// This name is only ever erased here, when a key is saved; the page reads and writes the key under
// kKeyName.
constexpr const char* kOldKeyName = config::key::COMFY_ORG_API_KEY.name;
constexpr const char* kKeyName = config::key::COMFYUI_API_KEY.name;

// Gives a right-pointing triangle when collapsed and a down-pointing one when expanded, followed
// by the translated label.
QString toggle_text(bool collapsed) {
    return QString(QChar(collapsed ? 0x25B8 : 0x25BE)) + QStringLiteral("  ") +
           translations::tr("settings.api_key.label");
}

}  // namespace

// A failed read is logged and the page still opens. If the configuration cannot be read, doc stays
// an empty object; if only the account record fails, the loaded settings are kept. In both cases
// signed_in stays false, so the sign-in button is shown.
AccountTab::AccountTab(AccountTabHost host, QWidget* parent) : QWidget(parent), host_(std::move(host)) {
    config::ConfigDocument doc = config::ConfigDocument::object();
    bool signed_in = false;
    try {
        doc = config::load_config();
        signed_in = account::load_account_record().has_value();
    } catch (const std::exception& e) {
        qCWarning(lcGui, "Could not read the configuration: %s", e.what());
    }
    build_layout(QString::fromStdString(config::get_string(doc, kKeyName)),
                 QString::fromStdString(config::get(doc, config::key::LANGUAGE)), signed_in);
    // Must follow build_layout, since it uses the key field and the status label. It also calls
    // the host's reload_workflows, so that callback has to be ready to run before this constructor
    // returns.
    refresh_api_key_status();
}

// Meant to run once, from the constructor. Each widget ends up with a Qt parent, so the member
// pointers do not own what they point to.
void AccountTab::build_layout(const QString& stored_key, const QString& stored_language, bool signed_in) {
    setObjectName(QStringLiteral("account_tab"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("account_scroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    outer->addWidget(scroll);
    // Created without a parent because setWidget below hands its ownership to the scroll area.
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("account_content"));
    scroll->setWidget(content);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(12, 16, 20, 16);
    column->setSpacing(16);

    auto* title = new QLabel(QStringLiteral("Account"), content);
    title->setObjectName(QStringLiteral("account_title"));
    column->addWidget(title);

    auto* group = new QFrame(content);
    group->setObjectName(QStringLiteral("settings_group"));
    auto* group_layout = new QVBoxLayout(group);
    group_layout->setContentsMargins(20, 20, 20, 20);
    group_layout->setSpacing(12);
    auto* heading = new QLabel(translations::tr("settings.group"), group);
    heading->setObjectName(QStringLiteral("settings_heading"));
    group_layout->addWidget(heading);

    // The collapsed arrow here and the hidden section further down must both match the initial
    // value of api_key_collapsed_, which is true; otherwise the first click would leave arrow and
    // section out of step.
    toggle_btn_ = new QPushButton(toggle_text(true), group);
    toggle_btn_->setObjectName(QStringLiteral("api_key_toggle"));
    toggle_btn_->setCursor(Qt::PointingHandCursor);
    toggle_btn_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(toggle_btn_, &QPushButton::clicked, this, guarded([this] { toggle_api_key_section(); }));
    group_layout->addWidget(toggle_btn_);

    key_section_ = new QWidget(group);
    key_section_->setObjectName(QStringLiteral("api_key_section"));
    auto* section = new QVBoxLayout(key_section_);
    section->setContentsMargins(8, 2, 0, 0);
    section->setSpacing(8);
    auto* note = new QLabel(
        QStringLiteral("Mandatory for your personal API nodes, NOT required for our API workflows. For "
                       "Orvenmark API Workflows please visit Balance Tab."),
        key_section_);
    note->setObjectName(QStringLiteral("api_key_note"));
    note->setWordWrap(true);
    section->addWidget(note);
    auto* key_row = new QHBoxLayout;
    key_row->setSpacing(6);
    key_field_ = new QLineEdit(stored_key, key_section_);
    key_field_->setObjectName(QStringLiteral("api_key_field"));
    key_field_->setEchoMode(QLineEdit::Password);
    key_field_->setPlaceholderText(translations::tr("settings.api_key.placeholder"));
    // A stored key starts out locked against accidental typing. A blank or whitespace-only one
    // counts as no key and leaves the field open for entry at once.
    key_field_->setReadOnly(!stored_key.trimmed().isEmpty());
    connect(key_field_, &QLineEdit::editingFinished, this, guarded([this] { save_api_key(); }));
    edit_btn_ = new QToolButton(key_section_);
    edit_btn_->setObjectName(QStringLiteral("edit_key_button"));
    edit_btn_->setText(QString(QChar(0x270E)));
    edit_btn_->setToolTip(translations::tr("account.tooltip.edit_key"));
    edit_btn_->setAccessibleName(edit_btn_->toolTip());
    edit_btn_->setFixedSize(32, 32);
    edit_btn_->setCursor(Qt::PointingHandCursor);
    connect(edit_btn_, &QToolButton::clicked, this, guarded([this] { unlock_key_field(); }));
    key_row->addWidget(key_field_, 1);
    key_row->addWidget(edit_btn_);
    section->addLayout(key_row);
    key_status_ = new QLabel(key_section_);
    key_status_->setObjectName(QStringLiteral("api_key_status"));
    key_status_->setWordWrap(true);
    key_status_->setTextFormat(Qt::RichText);
    connect(key_status_, &QLabel::linkActivated, this, guarded([this](const QString& link) {
                if (host_.open_url) host_.open_url(link);
            }));
    section->addWidget(key_status_);
    key_section_->setVisible(false);
    group_layout->addWidget(key_section_);

    group_layout->addSpacing(12);
    auto* language_label = new QLabel(translations::tr("settings.language.label"), group);
    language_label->setObjectName(QStringLiteral("language_label"));
    group_layout->addWidget(language_label);
    group_layout->addSpacing(4);
    language_combo_ = new QComboBox(group);
    language_combo_->setObjectName(QStringLiteral("language_combo"));
    language_combo_->setFixedWidth(160);
    fill_language_chooser(language_combo_, stored_language);
    // Connected after the chooser has been filled, so selecting the stored language during set-up
    // does not trigger a save.
    connect(language_combo_, &QComboBox::currentIndexChanged, this,
            guarded([this](int index) { save_language(index); }));
    group_layout->addWidget(language_combo_, 0, Qt::AlignLeft);
    restart_note_ = new QLabel(translations::tr("settings.language.restart"), group);
    restart_note_->setObjectName(QStringLiteral("restart_note"));
    restart_note_->setVisible(false);
    group_layout->addWidget(restart_note_);
    column->addWidget(group);
    // Takes up the spare height, which keeps the button row at the bottom of the page.
    column->addStretch(1);

    auto* buttons = new QHBoxLayout;
    wizard_btn_ = new QPushButton(QStringLiteral("Installation Wizard"), content);
    wizard_btn_->setObjectName(QStringLiteral("wizard_button"));
    wizard_btn_->setCursor(Qt::PointingHandCursor);
    connect(wizard_btn_, &QPushButton::clicked, this, guarded([this] { rerun_setup_wizard(); }));
    buttons->addWidget(wizard_btn_);
    // Decided once, at construction. With a stored record sign_in_btn_ stays null, so callers of
    // its accessor must check it.
    if (!signed_in) {
        sign_in_btn_ = new QPushButton(translations::tr("activation.btn.login"), content);
        sign_in_btn_->setObjectName(QStringLiteral("sign_in_button"));
        sign_in_btn_->setProperty("primary", true);
        sign_in_btn_->setCursor(Qt::PointingHandCursor);
        connect(sign_in_btn_, &QPushButton::clicked, this, guarded([this] {
                    if (host_.show_sign_in_screen) host_.show_sign_in_screen();
                }));
        buttons->addWidget(sign_in_btn_);
    }
    buttons->addStretch(1);
    column->addLayout(buttons);
}

void AccountTab::toggle_api_key_section() {
    api_key_collapsed_ = !api_key_collapsed_;
    key_section_->setVisible(!api_key_collapsed_);
    toggle_btn_->setText(toggle_text(api_key_collapsed_));
}

// The edit button stays disabled until save_api_key stores a non-empty key and locks the field
// again. Selecting the whole text lets a pasted key replace the old one.
void AccountTab::unlock_key_field() {
    key_field_->setReadOnly(false);
    key_field_->setFocus();
    key_field_->selectAll();
    edit_btn_->setEnabled(false);
}

// The configuration is written first: if that throws, the state, the host and the field's lock are
// left untouched. An empty key is stored too, which is how a key is removed.
void AccountTab::save_api_key() {
    const std::string key = text::trim(key_field_->text().toStdString());
    config::update_config([&](config::ConfigDocument& doc) {
        doc[kKeyName] = key;
        doc.erase(kOldKeyName);
    });
    if (host_.state) {
        // Set before saving, because save writes out the whole state object.
        host_.state->comfyui_api_key = key;
        service::state_writer().save(*host_.state);
    }
    if (host_.sync_account_state) host_.sync_account_state();
    // Typing " abc " stores "abc" and locks the field; typing only spaces stores an empty key and
    // leaves the field writable for another try.
    if (!key.empty()) {
        key_field_->setReadOnly(true);
        edit_btn_->setEnabled(true);
    }
    refresh_api_key_status();
}

// Judges by the text now in the field, not by the stored configuration, so call it after a save.
// Every call also asks the host to reload the workflows, whether or not a key is present.
void AccountTab::refresh_api_key_status() {
    const bool has_key = !key_field_->text().trimmed().isEmpty();
    const QString text =
        has_key ? QStringLiteral("API key saved. Orvenmark can authenticate against ComfyUI API services.")
                : QStringLiteral(
                      "No API key set. Personal API nodes that require authentication may fail; "
                      "Orvenmark API workflows are not affected.");
    set_style_property(key_status_, "tone", has_key ? QStringLiteral("ok") : QStringLiteral("muted"));
    // The label renders rich text, so the message is escaped to show its characters literally.
    key_status_->setText(text.toHtmlEscaped());
    key_status_->setVisible(true);
    if (host_.reload_workflows) host_.reload_workflows();
}

void AccountTab::save_language(int index) {
    // Qt reports index -1 when a combo box has no current item, and there is no language code to
    // store then.
    if (index < 0) return;
    const std::string code = language_combo_->itemData(index).toString().toStdString();
    // Picking the language already stored writes nothing and does not bring up the restart note.
    if (config::get(config::load_config(), config::key::LANGUAGE) == code) return;
    config::update_config([&](config::ConfigDocument& doc) { doc[config::key::LANGUAGE.name] = code; });
    restart_note_->setVisible(true);
}

void AccountTab::rerun_setup_wizard() {
    if (host_.show_setup_wizard) host_.show_setup_wizard();
}

void AccountTab::open_account_portal() {
    if (host_.open_url) host_.open_url(QString::fromStdString(account::account_portal_address()));
}

}  // namespace orvenmark::gui
