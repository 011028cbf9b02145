/*
 * Builds the first-run setup overlay: a card whose stack holds a welcome, a consent, an engine, a
 * plugin and an account page, with one navigation row and one status line shared by them.
 * show_step switches the page and ends in apply_navigation, which derives the buttons from the
 * page, from verified_ and from whether an engine or plugin run is going. The two kinds of run
 * exclude each other; their callbacks end the run's state first and then refresh the buttons, even
 * when the user has moved to another page. Outside effects such as quitting, restarting, questions
 * and opening addresses go through SetupWizardHost, whose callbacks may be empty. Finishing stores
 * the setup flag and the key, hides the overlay and counts down to a restart, which waits for
 * running installs.
 */
#include "gui/setup/setup_wizard.h"

#include "gui/setup/plugin_rows.h"
#include "gui/setup/setup_tab.h"
#include "gui/widgets/icons.h"
#include "gui/widgets/language_chooser.h"
#include "gui/widgets/path_picker.h"
#include "gui/widgets/status_label.h"
#include "gui/widgets/style_hooks.h"
#include "gui/widgets/theme_colors.h"
#include "gui/widgets/web_link.h"
#include "gui/widgets/wrapping_check_box.h"
#include "gui/widgets/wrapping_label.h"
#include "manager/account/account.h"
#include "manager/app/bridge_dir.h"
#include "manager/app/config.h"
#include "manager/app/config_keys.h"
#include "manager/app/exception_hooks.h"
#include "manager/app/restart.h"
#include "manager/app/translations.h"
#include "manager/engine/comfyui_paths.h"
#include "manager/installer/engine_install_run.h"
#include "manager/installer/install_runs.h"
#include "manager/installer/plugin_names.h"
#include "manager/installer/softlaunch.h"
#include "manager/service/state.h"
#include "manager/updates/plugin_releases.h"
#include "support/log.h"
#include "support/qt_text.h"
#include "support/text.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTextCursor>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

namespace fs = std::filesystem;

namespace orvenmark::gui {

namespace {

using text::q;
using text::u;

using exception_hooks::guarded;

// Texts that go into rich text pass through here, so a "<" or "&" in a translation, path or error
// message shows as that character and cannot turn into markup.
QString esc(const QString& text) {
    return text.toHtmlEscaped();
}
// A button reads "&" as the mark of its shortcut letter; translated texts mean the character.
QString literal_amp(QString text) {
    // "Terms & Privacy" becomes "Terms && Privacy", which the button draws with one ampersand and
    // without a shortcut.
    return text.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

const char* const kDocsUrl = "https://orvenmark.com/docs";
const char* const kPrivacyUrl = "https://orvenmark.com/privacy";
const char* const kAccountUrl = "https://orvenmark.com/account";
// Shown in two places: in the status line when a declined consent waits to quit, and in the
// success dialog when the restart is held back.
const char* const kWaiting = "Waiting for running installs to finish...";
// The name the plugin run is registered under, which keeps it apart from an engine run in the same
// registry.
const char* const kPluginRunName = "Setup wizard plugin install";
// The navigation row has no room for "Installing plugins…" beside Skip, the language box and Back
// in the card's width; the install status line above says it in full.
const char* const kPluginRunButtonKey = "setup.status.installing";

// The install logs' colours (their lines are rich text).
const char* const kRed = "#ef4444";
const char* const kGreen = "#22c55e";
// The status line's tones, which the theme colours.
const char* const kErrorTone = "error";
const char* const kOkTone = "ok";
// The tones are values of the "tone" property that set_status puts on the label; the theme's rules
// have to know the same words.
const char* const kMutedTone = "muted";

// `name` is the label's object name, which the theme's rules select on.
QLabel* plain_label(const QString& text, QWidget* parent, const char* name = nullptr) {
    // Plain text format is set explicitly because QLabel otherwise guesses, and a text that looks
    // like markup would be rendered as such.
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    if (name) label->setObjectName(QString::fromLatin1(name));
    return label;
}

QLabel* info_label(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::RichText);
    label->setWordWrap(true);
    label->setObjectName(QStringLiteral("wizard_info"));
    // Escaping comes before the line breaks are replaced; the other way round the inserted <br>
    // tags would be escaped too and show as text.
    QString html = esc(text);
    html.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    label->setText(QStringLiteral("<div style='line-height: 150%;'>%1</div>").arg(html));
    return label;
}

// Rich text of a description with line breaks and a line height, every character literal.
QString paragraph_html(const QString& text, int line_height_percent) {
    QString html = esc(text);
    html.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    // The text is filled in last, after the line height, so a "%1" inside a translation is not
    // mistaken for a place marker. With 150 and "a\nb" the result is a div of line-height 150%
    // holding "a<br>b".
    return QStringLiteral("<div style='line-height: %1%;'>%2</div>").arg(line_height_percent).arg(html);
}

// Gives the row's buttons one height and cursor; their colours come separately, through set_look.
QPushButton* nav_button(const QString& text, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setMinimumHeight(40);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

// A clickable card with a title, an optional detail and an arrow: a press opens the address.
class LinkCard : public QFrame {
public:
    LinkCard(const QString& title, const QString& detail, std::function<void()> on_press, QWidget* parent)
        : QFrame(parent), on_press_(std::move(on_press)) {
        setObjectName(QStringLiteral("link_card"));
        // Makes Qt repaint the frame when the mouse enters or leaves, which a hover rule in the
        // theme needs to take effect on a plain frame.
        setAttribute(Qt::WA_Hover);
        setCursor(Qt::PointingHandCursor);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(14, 10, 14, 10);
        row->setSpacing(10);
        auto* column = new QVBoxLayout;
        column->setSpacing(2);
        title_ = plain_label(title, this, "link_card_title");
        column->addWidget(title_);
        // Without a detail no label is added, so the title sits centred in the row and not above
        // an empty line.
        if (!detail.isEmpty()) column->addWidget(plain_label(detail, this, "link_card_detail"));
        row->addLayout(column, 1);
        row->addWidget(plain_label(QStringLiteral("\u2197"), this, "link_card_arrow"));
    }
    QLabel* title() const { return title_; }

protected:
    void mousePressEvent(QMouseEvent* event) override {
        // The action runs on the press itself, not on the release, and an empty callback makes the
        // card inert.
        QFrame::mousePressEvent(event);
        if (on_press_) on_press_();
    }

private:
    std::function<void()> on_press_;
    QLabel* title_ = nullptr;
};

// The card's width less both side margins, 620 - 2 * 48 = 524 pixels, is the room for a page and
// for the navigation row. PageScroll::sizeHint and fit_navigation both compute with it, so the
// layout in build_card must use these same constants.
constexpr int kCardWidth = 620;
constexpr int kCardSideMargin = 48;
constexpr int kNavSpacing = 10;

// A page of the stack. It asks for the height of its whole column, so the card grows to show the
// page without scrolling while the window has room, and scrolls only when it has not.
class PageScroll : public QScrollArea {
public:
    explicit PageScroll(QWidget* parent) : QScrollArea(parent) {}
    // Wrapped labels have no fixed height, so the column is asked for its height at the 524 pixels
    // it will really get. Its plain size hint serves only when no item in it depends on the width.
    QSize sizeHint() const override {
        const QWidget* body = widget();
        if (!body) return QScrollArea::sizeHint();
        const int width = kCardWidth - 2 * kCardSideMargin;
        const int height =
            body->hasHeightForWidth() ? body->heightForWidth(width) : body->sizeHint().height();
        return {width, height};
    }

protected:
    // A log or a status line shown later changes the column's height: the card follows.
    bool eventFilter(QObject* watched, QEvent* event) override {
        // QScrollArea already installs itself as the event filter of the widget given to
        // setWidget, so no installEventFilter call is needed here. The column posts a
        // LayoutRequest when a child appears or changes size, and updateGeometry passes that on to
        // the layouts around the page.
        if (watched == widget() && event->type() == QEvent::LayoutRequest) updateGeometry();
        return QScrollArea::eventFilter(watched, event);
    }
};

// A page of the stack: a transparent scroll area around a column.
std::pair<QScrollArea*, QVBoxLayout*> make_page(QWidget* parent, int spacing) {
    // Returns the scroll area for the stack and the column for the caller to fill. The scroll area
    // owns the body widget and the body owns the column, so callers delete neither.
    auto* scroll = new PageScroll(parent);
    scroll->setObjectName(QStringLiteral("wizard_page"));
    scroll->setFrameShape(QFrame::NoFrame);
    // The body follows the viewport's width, which makes its labels wrap there; together with the
    // switched-off horizontal bar a page scrolls in one direction only.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* body = new QWidget(scroll);
    body->setObjectName(QStringLiteral("wizard_page_body"));
    scroll->setWidget(body);
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(spacing);
    return {scroll, column};
}

// The log starts hidden and is shown by the run that first writes to it. Lines are not wrapped, so
// long command output keeps its shape and scrolls sideways inside the fixed height.
QTextEdit* make_log(QWidget* parent) {
    auto* log = new QTextEdit(parent);
    log->setObjectName(QStringLiteral("wizard_log"));
    log->setReadOnly(true);
    log->setAcceptRichText(true);
    log->setLineWrapMode(QTextEdit::NoWrap);
    log->setFixedHeight(180);
    QFont mono(QStringLiteral("monospace"));
    mono.setStyleHint(QFont::Monospace);
    mono.setPixelSize(11);
    log->setFont(mono);
    log->setVisible(false);
    return log;
}

// Always inserted as HTML: QTextEdit::append guesses the format and takes an escaped line without
// a tag (a pip line "numpy&gt;=1.25") for plain text, so the entities would show.
void append_html(QTextEdit* log, const QString& html) {
    // A cursor of its own on the document leaves the widget's cursor, and with it a selection the
    // user has made for copying, in place.
    QTextCursor cursor(log->document());
    cursor.movePosition(QTextCursor::End);
    // An empty document already has one empty block, so the first line goes straight into it; a
    // new block there would leave a blank line on top. The default formats keep the colour of the
    // previous line from running on. An empty `html` on a filled log gives a blank line.
    if (!log->document()->isEmpty()) cursor.insertBlock(QTextBlockFormat(), QTextCharFormat());
    cursor.insertHtml(html);
    // Set after the insertion, because the maximum grows with the new line; the log thus follows
    // its newest output.
    log->verticalScrollBar()->setValue(log->verticalScrollBar()->maximum());
}

QString colored(const QString& text, const char* color) {
    // Both values are filled in by one call, so a "%2" or "%1" inside a message stays as it is.
    // The text is escaped here, so callers pass it raw; a caller that escapes first would show the
    // entities.
    return QStringLiteral("<span style='color:%1;'>%2</span>").arg(QString::fromLatin1(color), esc(text));
}

// Asks the shared registry, so the list names runs started outside the wizard as well. Callers
// check install_runs_active() before they build a sentence with it, as the result is empty when
// nothing runs.
QString running_installs_text() {
    QStringList names;
    for (const std::string& name : installer::install_runs().running()) names << q(name);
    return names.join(QStringLiteral(", "));
}

// Only these plugins are installed by the wizard; Photoshop and Figma rows just show a folder.
bool wizard_installs(const std::string& dcc_id) {
    return dcc_id != "photoshop" && dcc_id != "figma";
}

}  // namespace

// ---- host ----

SetupWizardHost SetupWizardHost::defaults() {
    SetupWizardHost host;
    host.refresh_release_states = [] { updater::refresh_plugin_release_states_for_ui(); };
    host.restart = [] { restart::restart_manager(); };
    host.quit = [] { QCoreApplication::quit(); };
    host.open_url = [](const QString& url) { return open_web_url(url); };
    host.show_warning = [](QWidget* parent, const QString& title, const QString& text) {
        QMessageBox::warning(parent, title, text);
    };
    // No is the preselected button and the result is true on Yes alone, so pressing Enter by habit
    // does not approve anything.
    host.ask = [](QWidget* parent, const QString& title, const QString& text) {
        return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No,
                                     QMessageBox::No) == QMessageBox::Yes;
    };
    host.confirm_reinstall = &ask_engine_reinstall;
    // getExistingDirectory gives an empty string when the user cancels, which
    // choose_wizard_comfyui_dir treats as "keep the folder".
    host.choose_comfyui_dir = [](QWidget* parent, const QString& start_dir) {
        return QFileDialog::getExistingDirectory(parent, QStringLiteral("Choose ComfyUI install location"),
                                                 start_dir);
    };
    host.bridge_dir = [] { return bridge::BRIDGE_DIR(); };
    return host;
}

// ---- step dots ----

StepDots::StepDots(int total, QWidget* parent) : QWidget(parent), total_(total) {
    // High enough for dots of 8 pixels across, so the row keeps its place whatever the card's
    // width.
    setFixedHeight(12);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void StepDots::set_current(int index) {
    // The index counts from zero among the dots, not among the wizard's pages. One that is out of
    // range highlights no dot.
    current_ = index;
    update();
}

void StepDots::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    constexpr int radius = 4;
    constexpr int gap = 10;
    // Each dot is 8 pixels wide with 10 between neighbours. Three dots need 3 * 8 + 2 * 10 = 44
    // pixels; on a width of 524 the row starts at x = 240, and the dots' centres lie at 244, 262
    // and 280. The std::max keeps the gap count from going negative when there are no dots.
    const int width_of_row = total_ * radius * 2 + std::max(0, total_ - 1) * gap;
    int x = (width() - width_of_row) / 2;
    const int y = height() / 2;
    for (int i = 0; i < total_; ++i) {
        painter.setBrush(QColor(i == current_ ? theme_colors::STEP_DOT_CURRENT : theme_colors::STEP_DOT));
        painter.drawEllipse(QPoint(x + radius, y), radius, radius);
        x += radius * 2 + gap;
    }
}

// ---- construction ----

SetupWizard::SetupWizard(SetupWizardHost host, QWidget* parent) : QWidget(parent), host_(std::move(host)) {
    setObjectName(QStringLiteral("setup_wizard"));
    // A QWidget subclass does not paint a style sheet background by itself; this attribute makes
    // it do so.
    setAttribute(Qt::WA_StyledBackground);
    // One interval from the host drives the elapsed-time display, the wait before quitting and,
    // later, the restart countdown.
    install_timer_.setInterval(host_.tick_ms);
    connect(&install_timer_, &QTimer::timeout, this, guarded([this] { update_install_timer(); }));
    quit_wait_timer_.setInterval(host_.tick_ms);
    connect(&quit_wait_timer_, &QTimer::timeout, this, guarded([this] { wait_for_runs_then_quit(); }));

    // Loaded once and handed down, so the language box, the plugin folders, the key field and the
    // detection start from the same stored values.
    const config::ConfigDocument stored = config::load_config();
    build_card(stored);
    build_steps(stored);
    show_step(Welcome);
    // The update service can take seconds to answer: the gate is applied when it does, and every
    // plugin run asks the gate again anyway.
    start_release_refresh();
    start_detection(stored);
}

SetupWizard::~SetupWizard() = default;

// A page without an entry counts as not verified. The lookup uses find because operator[] would
// add an entry and is not available on a const map.
bool SetupWizard::verified(int page) const {
    const auto it = verified_.find(page);
    return it != verified_.end() && it->second;
}

// The look is a dynamic property that the theme's rules select on; this file uses "primary",
// "secondary", "success" and "retry".
void SetupWizard::set_look(QPushButton* button, const char* look) {
    set_style_property(button, "look", QString::fromLatin1(look));
}

void SetupWizard::build_card(const config::ConfigDocument& stored) {
    // Stretches on all four sides keep the card in the middle of the overlay. The card has a fixed
    // width but takes its height from its content, so it grows with the page shown.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 12, 0, 12);
    outer->addStretch(1);
    auto* centre = new QHBoxLayout;
    outer->addLayout(centre);
    outer->addStretch(1);

    card_ = new QFrame(this);
    card_->setObjectName(QStringLiteral("wizard_card"));
    card_->setFixedWidth(kCardWidth);
    centre->addStretch(1);
    centre->addWidget(card_);
    centre->addStretch(1);

    auto* column = new QVBoxLayout(card_);
    column->setContentsMargins(kCardSideMargin, 36, kCardSideMargin, 32);
    column->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->addStretch(1);
    close_btn_ = new QPushButton(QStringLiteral("x"), card_);
    close_btn_->setObjectName(QStringLiteral("wizard_close"));
    close_btn_->setFixedSize(32, 32);
    close_btn_->setToolTip(QStringLiteral("Close wizard"));
    close_btn_->setCursor(Qt::PointingHandCursor);
    header->addWidget(close_btn_);
    column->addLayout(header);
    column->addSpacing(6);
    dots_ = new StepDots(TOTAL_STEPS, card_);
    column->addWidget(dots_);
    column->addSpacing(24);

    title_ = plain_label(QString(), card_, "wizard_title");
    title_->setAlignment(Qt::AlignHCenter);
    column->addWidget(title_);
    column->addSpacing(8);
    subtitle_ = plain_label(QString(), card_);
    subtitle_->setObjectName(QStringLiteral("wizard_subtitle"));
    subtitle_->setAlignment(Qt::AlignHCenter);
    subtitle_->setWordWrap(true);
    column->addWidget(subtitle_);
    column->addSpacing(28);
    divider_ = new QFrame(card_);
    divider_->setObjectName(QStringLiteral("wizard_divider"));
    divider_->setFixedHeight(1);
    column->addWidget(divider_);
    column->addSpacing(24);

    stack_ = new QStackedWidget(card_);
    stack_->setObjectName(QStringLiteral("wizard_stack"));
    // The stack takes the height that is left over, so the header stays at the top and the status
    // and navigation rows at the bottom.
    column->addWidget(stack_, 1);
    column->addSpacing(12);

    status_ = new WrappingLabel(QString(), card_);
    status_->setObjectName(QStringLiteral("wizard_status"));
    status_->setAlignment(Qt::AlignHCenter);
    status_->setWordWrap(true);
    // Keeps a line free while the status is empty, so a short message does not push the navigation
    // row down when it appears.
    status_->setMinimumHeight(20);
    column->addWidget(status_);
    column->addSpacing(16);

    auto* nav = new QHBoxLayout;
    nav->setSpacing(kNavSpacing);
    skip_btn_ = nav_button(translations::tr("wizard.btn.skip"), card_);
    set_look(skip_btn_, "secondary");
    lang_label_ = plain_label(translations::tr("wizard.lang.label"), card_);
    lang_label_->setObjectName(QStringLiteral("wizard_lang_label"));
    lang_combo_ = new QComboBox(card_);
    lang_combo_->setObjectName(QStringLiteral("wizard_lang"));
    // A fixed width, so the row does not shift with the length of the language's name;
    // fit_navigation counts on it as well.
    lang_combo_->setFixedWidth(130);
    lang_combo_->setView(new QListView(lang_combo_));  // lets the style sheet draw the list
    fill_language_chooser(lang_combo_, q(config::get(stored, config::key::LANGUAGE)));
    back_btn_ = nav_button(translations::tr("wizard.btn.back"), card_);
    set_look(back_btn_, "secondary");
    // This button and the next one share a place: apply_navigation shows one of them at a time.
    // This one starts the current page's run through on_verify, the other moves on.
    install_btn_ = nav_button(translations::tr("wizard.btn.install"), card_);
    set_look(install_btn_, "primary");
    next_btn_ = nav_button(translations::tr("wizard.btn.get_started"), card_);
    set_look(next_btn_, "primary");
    nav->addWidget(skip_btn_);
    nav->addWidget(lang_label_);
    nav->addWidget(lang_combo_);
    nav->addStretch(1);
    nav->addWidget(back_btn_);
    nav->addWidget(install_btn_);
    nav->addWidget(next_btn_);
    column->addLayout(nav);

    connect(close_btn_, &QPushButton::clicked, this, guarded([this] { dismiss_wizard(); }));
    connect(skip_btn_, &QPushButton::clicked, this, guarded([this] { on_skip(); }));
    connect(back_btn_, &QPushButton::clicked, this, guarded([this] { on_back(); }));
    connect(install_btn_, &QPushButton::clicked, this, guarded([this] { on_verify(); }));
    connect(next_btn_, &QPushButton::clicked, this, guarded([this] { on_next(); }));
    // Connected after the chooser was filled; otherwise filling it would already run
    // on_lang_changed, which writes the config and calls show_step on a stack without pages.
    connect(lang_combo_, &QComboBox::currentIndexChanged, this,
            guarded([this](int index) { on_lang_changed(index); }));
}

// The pages are found by their position, so this order has to match the step constants and the
// header table in show_step.
void SetupWizard::build_steps(const config::ConfigDocument& stored) {
    stack_->addWidget(build_welcome_page());
    stack_->addWidget(build_privacy_page());
    stack_->addWidget(build_engine_page());
    stack_->addWidget(build_plugin_page(stored));
    stack_->addWidget(build_account_page(stored));
}

QWidget* SetupWizard::build_welcome_page() {
    auto [page, column] = make_page(stack_, 16);
    QWidget* body = page->widget();
    const QPixmap icon = load_icon_pixmap(72);
    // When no icon can be loaded the page is built without the picture and its spacing.
    if (!icon.isNull()) {
        auto* picture = new QLabel(body);
        picture->setPixmap(icon);
        picture->setAlignment(Qt::AlignHCenter);
        column->addWidget(picture);
        column->addSpacing(4);
    }
    welcome_desc_ = new QLabel(body);
    welcome_desc_->setTextFormat(Qt::RichText);
    welcome_desc_->setWordWrap(true);
    welcome_desc_->setAlignment(Qt::AlignHCenter);
    welcome_desc_->setObjectName(QStringLiteral("wizard_desc"));
    column->addWidget(welcome_desc_);
    column->addSpacing(8);

    auto* steps = new QVBoxLayout;
    steps->setSpacing(14);
    // The labels are created empty and kept in welcome_steps_; renew_language_texts at the end of
    // this method gives them their texts.
    for (int i = 0; i < 3; ++i) {
        auto* row = new QHBoxLayout;
        row->addStretch(1);
        auto* number = plain_label(QString::number(i + 1), body, "wizard_step_number");
        number->setFixedSize(26, 26);
        number->setAlignment(Qt::AlignCenter);
        auto* label = plain_label(QString(), body, "wizard_step_label");
        label->setFixedWidth(200);
        welcome_steps_.push_back(label);
        row->addWidget(number);
        row->addSpacing(10);
        row->addWidget(label);
        row->addStretch(1);
        steps->addLayout(row);
    }
    column->addLayout(steps);
    column->addSpacing(12);
    docs_link_ = new QLabel(body);
    docs_link_->setTextFormat(Qt::RichText);
    docs_link_->setAlignment(Qt::AlignHCenter);
    docs_link_->setCursor(Qt::PointingHandCursor);
    // The label does not open links itself unless told to, so the click arrives here as a signal
    // and goes through the host's callback.
    connect(docs_link_, &QLabel::linkActivated, this, guarded([this](const QString&) {
                if (host_.open_url) host_.open_url(QString::fromLatin1(kDocsUrl));
            }));
    column->addWidget(docs_link_);
    column->addStretch(1);
    renew_language_texts();
    return page;
}

// Holds the consent that gates the rest of the wizard: Continue follows the check box through
// on_privacy_toggled, and declining ends in quitting the application.
QWidget* SetupWizard::build_privacy_page() {
    auto [page, column] = make_page(stack_, 12);
    QWidget* body = page->widget();
    privacy_desc_ = new QLabel(body);
    privacy_desc_->setTextFormat(Qt::RichText);
    privacy_desc_->setWordWrap(true);
    privacy_desc_->setObjectName(QStringLiteral("wizard_desc"));
    column->addWidget(privacy_desc_);
    column->addSpacing(8);
    column->addWidget(new LinkCard(
        translations::tr("wizard.privacy.policy_link"), QString(),
        [this] {
            if (host_.open_url) host_.open_url(QString::fromLatin1(kPrivacyUrl));
        },
        body));
    column->addSpacing(12);
    privacy_check_ = new WrappingCheckBox(QString(), body);
    privacy_check_->setObjectName(QStringLiteral("privacy_check"));
    // The box starts empty each time the wizard is built, and no stored value is read, so consent
    // is an act of the user in this run.
    privacy_check_->setChecked(false);
    connect(privacy_check_, &QCheckBox::toggled, this,
            guarded([this](bool checked) { on_privacy_toggled(checked); }));
    column->addWidget(privacy_check_);
    column->addSpacing(16);
    decline_btn_ = new QPushButton(body);
    decline_btn_->setObjectName(QStringLiteral("privacy_decline"));
    decline_btn_->setFlat(true);
    decline_btn_->setCursor(Qt::PointingHandCursor);
    connect(decline_btn_, &QPushButton::clicked, this, guarded([this] { on_privacy_decline(); }));
    column->addWidget(decline_btn_, 0, Qt::AlignHCenter);
    column->addStretch(1);
    renew_language_texts();
    return page;
}

// Sets the texts of the first two pages, both when they are built and when the language changes.
// It first runs at the end of the welcome page, before the privacy widgets exist, hence the null
// checks. Titles and navigation texts are not set here: show_step and apply_navigation read those
// again on each call.
void SetupWizard::renew_language_texts() {
    if (welcome_desc_) welcome_desc_->setText(paragraph_html(translations::tr("wizard.welcome.desc"), 150));
    // In the order of the numbered rows of the welcome page: key 0 belongs to the row marked 1.
    const char* const step_keys[] = {"wizard.step.setup_comfyui", "wizard.step.install_dcc",
                                     "wizard.step.cloud_nodes"};
    for (std::size_t i = 0; i < welcome_steps_.size() && i < 3; ++i)
        welcome_steps_[i]->setText(translations::tr(step_keys[i]));
    if (docs_link_) {
        docs_link_->setText(
            QStringLiteral("<a href='%1' style='color:#555555; text-decoration:none;'>%2 \u2197</a>")
                .arg(QString::fromLatin1(kDocsUrl), esc(translations::tr("wizard.welcome.docs"))));
    }
    if (privacy_desc_) privacy_desc_->setText(paragraph_html(translations::tr("wizard.privacy.desc"), 160));
    if (privacy_check_) privacy_check_->setText(translations::tr("wizard.privacy.checkbox"));
    if (decline_btn_) decline_btn_->setText(literal_amp(translations::tr("wizard.privacy.btn_decline")));
}

// Builds the controls of the engine install and then checks whether the configured folder already
// holds an engine. The progress bar, the stage line and the logs stay hidden until a run needs
// them.
QWidget* SetupWizard::build_engine_page() {
    auto [page, column] = make_page(stack_, 12);
    QWidget* body = page->widget();
    column->addWidget(info_label(translations::tr("wizard.step1.desc"), body));
    column->addSpacing(4);
    comfy_status_ = new StatusLabel(QString(), QStringLiteral("info"), body);
    comfy_status_->setObjectName(QStringLiteral("wizard_status_line"));
    column->addWidget(comfy_status_);
    comfy_picker_ = new PathPicker(QStringLiteral("ComfyUI Directory"),
                                   q(comfyui_paths::get_configured_comfyui_dir().string()), true,
                                   translations::tr("setup.info.comfyui"), QStringLiteral("comfyui"), body);
    // Browse stores the choice at once, so the picker never holds a folder the engine page does not know.
    comfy_picker_->set_chooser([this](QWidget*, bool) {
        choose_wizard_comfyui_dir();
        // choose_wizard_comfyui_dir has already put the folder into the picker, so there is no
        // choice left to hand back here.
        return QString();
    });
    column->addWidget(comfy_picker_);
    comfy_install_btn_ = nav_button(translations::tr("setup.btn.install_comfyui"), body);
    set_look(comfy_install_btn_, "primary");
    comfy_reinstall_btn_ = nav_button(translations::tr("setup.btn.reinstall"), body);
    set_look(comfy_reinstall_btn_, "secondary");
    comfy_reinstall_btn_->setVisible(false);
    column->addWidget(comfy_install_btn_);
    column->addWidget(comfy_reinstall_btn_);
    comfy_bar_ = new QProgressBar(body);
    // A first guess at the range; each stage report from the run brings its own total and sets the
    // maximum again.
    comfy_bar_->setRange(0, comfyui_setup::INSTALL_TOTAL_STAGES);
    comfy_bar_->setValue(0);
    comfy_bar_->setTextVisible(false);
    comfy_bar_->setFixedHeight(6);
    comfy_bar_->setObjectName(QStringLiteral("comfy_progress"));
    comfy_bar_->setVisible(false);
    column->addWidget(comfy_bar_);
    comfy_stage_ = new WrappingLabel(QString(), body);
    comfy_stage_->setObjectName(QStringLiteral("comfy_stage"));
    comfy_stage_->setVisible(false);
    column->addWidget(comfy_stage_);
    comfy_log_ = make_log(body);
    column->addWidget(comfy_log_);
    comfy_copy_btn_ = new QPushButton(QStringLiteral("Copy Log"), body);
    comfy_copy_btn_->setVisible(false);
    column->addWidget(comfy_copy_btn_, 0, Qt::AlignLeft);
    auto* note = plain_label(
        QStringLiteral(
            "The installer may open a terminal window to install dependencies like Git or Python."),
        body, "wizard_fine_print");
    note->setWordWrap(true);
    column->addWidget(note);
    column->addStretch(1);

    // `false` means that a log left from an earlier attempt is cleared.
    connect(comfy_install_btn_, &QPushButton::clicked, this, guarded([this] { wiz_install_comfyui(false); }));
    connect(comfy_reinstall_btn_, &QPushButton::clicked, this, guarded([this] { wiz_reinstall_comfyui(); }));
    connect(comfy_copy_btn_, &QPushButton::clicked, this, guarded([this] { copy_comfy_log(); }));

    const fs::path configured = comfyui_paths::get_configured_comfyui_dir();
    // The host may adapt the options to the folder; without that callback the defaults apply. Only
    // the platform is used here, as the check for an installed engine depends on it.
    const comfyui_setup::InstallOptions options =
        host_.engine_options ? host_.engine_options(configured) : comfyui_setup::InstallOptions{};
    if (comfyui_setup::is_installed_at(configured, options.platform)) {
        comfy_status_->set_ok(translations::tr("wizard.comfyui.already_installed"));
        comfy_install_btn_->setVisible(false);
        comfy_reinstall_btn_->setVisible(true);
        comfy_reinstall_btn_->setEnabled(true);
        // With the engine already in place the page counts as done from the start, so the
        // navigation offers Next at once instead of Install.
        verified_[Engine] = true;
    }
    return page;
}

// Makes one row per entry of PLUGIN_ROWS and remembers its keys beside the picker. The pickers
// belong to the page's body; rows_ holds plain pointers to them, which stay valid as long as the
// page does.
QWidget* SetupWizard::build_plugin_page(const config::ConfigDocument& stored) {
    auto [page, column] = make_page(stack_, 8);
    QWidget* body = page->widget();
    column->addWidget(info_label(translations::tr("wizard.step2.desc"), body));
    column->addWidget(info_label(translations::tr("setup.info.plugin_install_eta"), body));
    column->addSpacing(2);
    for (const PluginRowSpec& row_spec : PLUGIN_ROWS) {
        PluginRow row;
        row.dcc_id = row_spec.dcc_id;
        // The detection reports found folders under this key, while the config stores them under
        // config_key; a row needs both to be matched in each place.
        row.validation_key = validation_key_of(row_spec.dcc_id);
        row.config_key = row_spec.config_key;
        row.picker = make_plugin_picker(row_spec, true, stored, body);
        column->addWidget(row.picker);
        rows_.push_back(row);
    }
    // Applies what is known about the releases right now, so the rows do not stand open until the
    // refresh started by the constructor has ended.
    apply_release_gate();
    install_status_ = new StatusLabel(QString(), QStringLiteral("info"), body);
    install_status_->setObjectName(QStringLiteral("wizard_status_line"));
    column->addWidget(install_status_);
    install_log_ = make_log(body);
    column->addWidget(install_log_);
    install_copy_btn_ = new QPushButton(QStringLiteral("Copy Log"), body);
    install_copy_btn_->setVisible(false);
    column->addWidget(install_copy_btn_, 0, Qt::AlignLeft);
    column->addStretch(1);
    connect(install_copy_btn_, &QPushButton::clicked, this, guarded([this] { copy_install_log(); }));
    return page;
}

QWidget* SetupWizard::build_account_page(const config::ConfigDocument& stored) {
    auto [page, column] = make_page(stack_, 12);
    QWidget* body = page->widget();
    column->addWidget(info_label(translations::tr("wizard.step3.desc"), body));
    // Shared by the sign-up card and the link in the note below, so both lead to the same address.
    const auto open_account = [this] {
        if (host_.open_url) host_.open_url(QString::fromLatin1(kAccountUrl));
    };
    auto* signup = new LinkCard(translations::tr("wizard.step3.signup_title"),
                                translations::tr("wizard.step3.signup_sub"), open_account, body);
    signup->setObjectName(QStringLiteral("signup_card"));
    column->addWidget(signup);
    auto* note = new QLabel(body);
    note->setTextFormat(Qt::RichText);
    note->setWordWrap(true);
    note->setObjectName(QStringLiteral("wizard_account_note"));
    note->setText(QStringLiteral("Sign in with your <a href='%1' style='color:#FE2E09;'>Orvenmark "
                                 "account</a> on the Account page.")
                      .arg(QString::fromLatin1(kAccountUrl)));
    connect(note, &QLabel::linkActivated, this, guarded([open_account](const QString&) { open_account(); }));
    column->addWidget(note);
    auto* key_row = new QHBoxLayout;
    key_row->addWidget(plain_label(translations::tr("wizard.step3.api_step2"), body, "wizard_key_step"));
    api_badge_ = plain_label(QStringLiteral("Optional"), body);
    api_badge_->setObjectName(QStringLiteral("api_badge"));
    key_row->addWidget(api_badge_);
    key_row->addStretch(1);
    column->addLayout(key_row);
    column->addWidget(
        plain_label(QStringLiteral("Optional. Add a key only if your ComfyUI API service is protected."),
                    body, "wizard_key_hint"));
    api_status_ = new WrappingLabel(QString(), body);
    api_status_->setObjectName(QStringLiteral("wizard_api_status"));
    api_status_->setWordWrap(true);
    column->addWidget(api_status_);
    api_key_field_ = new QLineEdit(body);
    api_key_field_->setObjectName(QStringLiteral("api_key_field"));
    api_key_field_->setEchoMode(QLineEdit::Password);
    api_key_field_->setPlaceholderText(translations::tr("wizard.step3.api_placeholder"));
    // The stored key is filled in before textChanged is connected, so the badge and the hint are
    // brought in line by the explicit update_api_status call at the end.
    api_key_field_->setText(q(config::get_string(stored, config::key::COMFYUI_API_KEY.name)));
    column->addWidget(api_key_field_);
    connect(api_key_field_, &QLineEdit::textChanged, this,
            guarded([this](const QString&) { update_api_status(); }));
    column->addWidget(new LinkCard(
        translations::tr("wizard.step3.api_link_title"), translations::tr("wizard.step3.api_link_sub"),
        [this] {
            // The address is asked for at the press, not when the page is built.
            if (host_.open_url) host_.open_url(q(account::account_portal_address()));
        },
        body));
    column->addStretch(1);
    update_api_status();
    return page;
}

// Needs the badge, the status label and the field, so build_account_page creates all three before
// it calls this. A field with nothing but spaces counts as empty, which agrees with the trimming
// in complete_setup_with_restart.
void SetupWizard::update_api_status() {
    const bool has_key = !api_key_field_->text().trimmed().isEmpty();
    api_badge_->setVisible(!has_key);
    api_status_->setText(
        has_key ? QStringLiteral("API key added. Orvenmark can authenticate against ComfyUI API services.")
                : QStringLiteral(
                      "Optional. Leave this empty unless your ComfyUI API service requires an API key."));
    set_style_property(api_status_, "tone", has_key ? QStringLiteral("ok") : QStringLiteral("muted"));
}

// ---- release gate and detection ----

void SetupWizard::apply_release_gate() {
    for (PluginRow& row : rows_) {
        const bool locked = !wizard_installs(row.dcc_id) || !config::is_plugin_softlaunch_enabled(row.dcc_id);
        row.picker->set_locked(locked);
    }
}

// The refresh may end long after the constructor has returned; the wizard is passed along as the
// context of the callback.
void SetupWizard::start_release_refresh() {
    refresh_release_states_then(
        host_.refresh_release_states,
        [this] {
            apply_release_gate();
            release_refresh_applied_ = true;
        },
        this);
}

// Looks for folders only where a row has none yet, and leaves Figma out. The result arrives later
// through the callback, and until then the plugin run is held back by detection_applied_.
void SetupWizard::start_detection(const config::ConfigDocument& stored) {
    std::vector<std::string> keys;
    for (const PluginRow& row : rows_)
        if (row.dcc_id != "figma" && row.picker->path().isEmpty()) keys.push_back(row.validation_key);
    // The stored Houdini folder is handed to the search along with the keys.
    const std::string houdini = text::trim(config::get_string(stored, config::key::HOUDINI_PREF_DIR.name));
    detect_folders_then(
        houdini, keys, host_.probes,
        [this](const FoundFolders& found) {
            // Set even when nothing was found: it says that the search has ended, which is what
            // the Install button waits for.
            detection_applied_ = true;
            for (PluginRow& row : rows_) {
                const auto it = found.find(row.validation_key);
                // The row is tested for emptiness a second time, because the user may have entered
                // a folder while the search was going; that one wins over the found one.
                if (it != found.end() && row.picker->path().isEmpty()) row.picker->set_path(q(it->second));
            }
            // On another page nothing needs refreshing, as show_step calls apply_navigation on
            // arrival at the plugin page.
            if (current_step_ == Plugins && !plugins_running_) apply_navigation();
        },
        this);
}

PathPicker* SetupWizard::plugin_picker(const std::string& dcc_id) const {
    for (const PluginRow& row : rows_)
        if (row.dcc_id == dcc_id) return row.picker;
    // An unknown id gives null, so callers have to test the result.
    return nullptr;
}

// ---- navigation ----

void SetupWizard::set_status(const QString& text, const QString& tone) {
    status_->setText(text);
    set_style_property(status_, "tone", tone);
}

void SetupWizard::show_step(int index) {
    // Clamped to the existing pages: -1 gives the welcome page, and anything past the last one
    // gives the account page.
    current_step_ = std::clamp(index, 0, static_cast<int>(Account));
    stack_->setCurrentIndex(current_step_);
    // Only the page shown sizes the card.
    for (int i = 0; i < stack_->count(); ++i) {
        // QStackedWidget normally takes the largest size hint among its pages. A page with the
        // Ignored policy counts as zero there, so a tall hidden page does not stretch the card.
        const QSizePolicy::Policy policy = i == current_step_ ? QSizePolicy::Preferred : QSizePolicy::Ignored;
        stack_->widget(i)->setSizePolicy(policy, policy);
    }
    stack_->updateGeometry();
    // Removes the message of the page being left; with an empty text the tone has no visible
    // effect. Callers that want a message on the new page must set it after show_step.
    set_status(QString(), QString::fromLatin1(kErrorTone));
    struct Header {
        const char* title;
        const char* subtitle;
    };
    static constexpr Header headers[] = {
        {"wizard.welcome.title", "wizard.welcome.subtitle"},
        {"wizard.privacy.title", "wizard.privacy.subtitle"},
        {"wizard.step1.title", "wizard.step1.subtitle"},
        {"wizard.step2.title", "wizard.step2.subtitle"},
        {"wizard.step3.title", "wizard.step3.subtitle"},
    };
    // The table is indexed by the step, so a new or moved page needs its entry at the same
    // position.
    const Header& header = headers[current_step_];
    title_->setText(translations::tr(header.title));
    set_style_property(title_, "welcome", current_step_ == Welcome);
    subtitle_->setText(translations::tr(header.subtitle));
    const bool with_dots = current_step_ >= Engine;
    dots_->setVisible(with_dots);
    divider_->setVisible(with_dots);
    // The dots cover the pages from Engine on: Engine is dot 0, Plugins dot 1 and Account dot 2.
    if (with_dots) dots_->set_current(current_step_ - Engine);
    if (current_step_ == Account) update_api_status();
    apply_navigation();
    if (current_step_ == Privacy) {
        // In a small window the consent box can sit below the page's fold while Continue waits for
        // it: once the page has its size, it scrolls the box and Decline into view.
        QTimer::singleShot(0, this, guarded([this] {
                               auto* scroll = qobject_cast<QScrollArea*>(stack_->widget(Privacy));
                               // The user may have moved on before the timer fires, so the page is
                               // checked again.
                               if (current_step_ != Privacy || !scroll || !decline_btn_) return;
                               // Decline comes first and the check box second, so in a window too
                               // low for both it is the box that ends up in view.
                               scroll->ensureWidgetVisible(decline_btn_, 0, 8);
                               scroll->ensureWidgetVisible(privacy_check_, 0, 8);
                           }));
    }
}

// Resets the whole row to a common state and then adapts it to the page, so it can be called at
// any time and does not depend on what was shown before. It also overwrites the button texts: a
// caller that wants "retry" on the Install button has to set it after this call.
void SetupWizard::apply_navigation() {
    const int page = current_step_;
    back_btn_->setText(translations::tr("wizard.btn.back"));
    skip_btn_->setText(translations::tr("wizard.btn.skip"));
    back_btn_->setVisible(page != Welcome);
    skip_btn_->setVisible(page != Privacy);
    install_btn_->setVisible(false);
    next_btn_->setVisible(true);
    next_btn_->setEnabled(true);
    set_look(next_btn_, "primary");
    switch (page) {
        case Welcome:
            next_btn_->setText(translations::tr("wizard.btn.get_started"));
            break;
        case Privacy:
            next_btn_->setText(translations::tr("wizard.privacy.btn_continue"));
            // Read from the box itself, so coming back to this page with the consent already given
            // leaves Continue enabled.
            next_btn_->setEnabled(privacy_check_->isChecked());
            break;
        case Engine:
        case Plugins: {
            // A verified page has its work done, so Next takes the place of Install. Without it
            // Next stays hidden, which is why on_next does not test verified() for these pages.
            if (verified(page)) {
                next_btn_->setText(translations::tr("wizard.btn.next"));
                set_look(next_btn_, "success");
                break;
            }
            next_btn_->setVisible(false);
            install_btn_->setVisible(true);
            set_look(install_btn_, "primary");
            // own_run is the run this page starts, other_run the one of the neighbouring page. If
            // an engine run goes on while the plugin page is open, Install keeps its normal text
            // but is disabled, and the end of the engine run calls this method again to enable it.
            const bool own_run = page == Engine ? engine_run_going() : plugins_running_;
            // The engine run and the full run exclude each other: the full run links into the
            // engine folder that a reinstall is removing.
            const bool other_run = page == Engine ? plugins_running_ : engine_run_going();
            install_btn_->setText(own_run && page == Plugins ? translations::tr(kPluginRunButtonKey)
                                                             : translations::tr("wizard.btn.install"));
            // Until the detection has filled the folders, a run would store an empty Houdini
            // folder over the stored one and skip the plugin.
            const bool folders_ready = page != Plugins || detection_applied_;
            install_btn_->setEnabled(!own_run && !other_run && folders_ready);
            break;
        }
        case Account:
            next_btn_->setText(translations::tr("wizard.btn.finish"));
            break;
        default:
            break;
    }
    // Comes last, because the width of the row depends on the texts and on which buttons are
    // shown.
    fit_navigation();
}

void SetupWizard::fit_navigation() {
    // A long translation can make the row wider than the card and squeeze its buttons' texts; the
    // chooser still names the language, so its caption gives way first.
    lang_label_->setVisible(true);
    int row = 0;
    int shown = 0;
    for (QWidget* item : {static_cast<QWidget*>(skip_btn_), static_cast<QWidget*>(lang_label_),
                          static_cast<QWidget*>(lang_combo_), static_cast<QWidget*>(back_btn_),
                          static_cast<QWidget*>(install_btn_), static_cast<QWidget*>(next_btn_)}) {
        // isHidden() tells whether an item was hidden explicitly. isVisible() would be false for
        // each of them during the constructor's show_step, since the wizard itself is not on
        // screen yet.
        if (item->isHidden()) continue;
        // Applies the style sheet now, so that its fonts and padding are already part of the size
        // hint.
        item->ensurePolished();
        row += std::max(item->sizeHint().width(), item->minimumWidth());
        ++shown;
    }
    row += kNavSpacing * std::max(shown - 1, 0);
    // On the engine page with Install shown, five items have four gaps of 10 pixels, which leaves
    // 524 - 40 = 484 pixels for the items themselves. One pixel more hides the caption; exactly
    // 524 in total still fits.
    lang_label_->setVisible(row <= kCardWidth - 2 * kCardSideMargin);
}

void SetupWizard::on_next() {
    switch (current_step_) {
        case Welcome:
            show_step(Privacy);
            break;
        case Privacy:
            // Checks the box once more, so the step into the install pages depends on the consent
            // itself and not just on the state of the button.
            if (privacy_check_->isChecked()) show_step(Engine);
            break;
        case Engine:
            show_step(Plugins);
            break;
        // Plugins and Account both end here: Next on the plugin page appears after a successful
        // run, and on the account page it is the Finish button.
        default:
            complete_setup_with_restart();
            break;
    }
}

void SetupWizard::on_back() {
    if (current_step_ > Welcome) show_step(current_step_ - 1);
}

// True means the caller may go ahead. Nothing running needs no question; with something running
// and no way to ask, the answer is false and the wizard stays open. `action` completes the
// sentence "if you ...".
bool SetupWizard::leave_running_installs(const QString& action) {
    if (!installer::install_runs_active()) return true;
    if (!host_.ask) return false;
    return host_.ask(this, QStringLiteral("Installation running"),
                     QStringLiteral("%1 is still running. It goes on in the background if you %2. Continue?")
                         .arg(running_installs_text(), action));
}

void SetupWizard::on_skip() {
    // On the last page skipping equals finishing, so a key already typed is stored and the restart
    // follows.
    if (current_step_ == Account) {
        complete_setup_with_restart();
        return;
    }
    if (!leave_running_installs(QStringLiteral("skip the setup"))) return;
    // Marks the setup as complete without a restart; a key or folder typed but not yet stored is
    // not written here.
    config::update_config([](config::ConfigDocument& doc) { doc[config::key::SETUP_COMPLETE.name] = true; });
    emit finished();
}

// Unlike on_skip this leaves the setup flag untouched: the overlay goes away, but the setup is not
// recorded as complete.
void SetupWizard::dismiss_wizard() {
    if (!leave_running_installs(QStringLiteral("close the wizard"))) return;
    emit finished();
}

void SetupWizard::on_verify() {
    // Storing a folder or starting a run can throw; the message then appears in the wizard's own
    // status line, next to the button that was pressed.
    try {
        if (current_step_ == Engine)
            verify_comfyui();
        else if (current_step_ == Plugins)
            verify_plugins();
    } catch (...) {
        set_status(QStringLiteral("Wizard error: %1").arg(exception_hooks::current_exception_message()),
                   QString::fromLatin1(kErrorTone));
    }
}

void SetupWizard::on_lang_changed(int index) {
    // A combo box reports index -1 when it has no current item, and there is no language code to
    // read then.
    if (index < 0) return;
    const QString code = lang_combo_->itemData(index).toString();
    config::update_config([&](config::ConfigDocument& doc) { doc[config::key::LANGUAGE.name] = u(code); });
    // The new language has to be loaded before the two calls below, as they fetch their texts from
    // it. show_step with the same index refreshes the title and the buttons, and also clears the
    // status line.
    translations::init_language(code);
    renew_language_texts();
    show_step(current_step_);
}

void SetupWizard::on_privacy_toggled(bool checked) {
    if (current_step_ == Privacy) next_btn_->setEnabled(checked);
}

// Warns first and then quits. With installs running it asks whether to quit after them; a No, or
// no way to ask, leaves the user on the page with nothing changed.
void SetupWizard::on_privacy_decline() {
    if (host_.show_warning)
        host_.show_warning(this, translations::tr("wizard.privacy.title"),
                           translations::tr("wizard.privacy.decline_msg"));
    if (installer::install_runs_active()) {
        const bool wait =
            host_.ask &&
            host_.ask(this, translations::tr("wizard.privacy.title"),
                      QStringLiteral("%1 is still running. Orvenmark will quit once it has ended. Quit then?")
                          .arg(running_installs_text()));
        if (!wait) return;
        // From here on the wizard merely waits, so the controls that could start a run, change the
        // page or take back the decision are switched off.
        for (QWidget* control :
             std::initializer_list<QWidget*>{skip_btn_, back_btn_, install_btn_, next_btn_, lang_combo_,
                                             decline_btn_, privacy_check_, close_btn_})
            control->setEnabled(false);
        set_status(QString::fromLatin1(kWaiting), QString::fromLatin1(kMutedTone));
        quit_wait_timer_.start();
        return;
    }
    if (host_.quit) host_.quit();
}

// Called on each tick of quit_wait_timer_ until the registry is empty. The timer is stopped before
// quitting, so the quit is requested once.
void SetupWizard::wait_for_runs_then_quit() {
    if (installer::install_runs_active()) return;
    quit_wait_timer_.stop();
    if (host_.quit) host_.quit();
}

// ---- overlay ----

void SetupWizard::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (QWidget* parent = parentWidget()) {
        // The wizard is an overlay on its parent: it takes the parent's full area now and, through
        // the event filter, after each resize. Installing the same filter again on a later show
        // does not double it, as Qt keeps one entry per filter object.
        setGeometry(parent->rect());
        parent->installEventFilter(this);
    }
    // Key presses go to the widget with the focus, so without this Escape would not reach
    // keyPressEvent after the overlay appears.
    setFocusPolicy(Qt::StrongFocus);
    setFocus(Qt::OtherFocusReason);
}

bool SetupWizard::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
    return QWidget::eventFilter(watched, event);
}

void SetupWizard::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        // Qt calls this handler directly and not through guarded(), and an exception must not
        // travel through Qt's event loop, so it is caught and reported here.
        try {
            dismiss_wizard();
        } catch (...) {
            exception_hooks::report_unhandled(exception_hooks::describe_current_exception());
        }
        return;
    }
    QWidget::keyPressEvent(event);
}

// ---- engine page ----

void SetupWizard::choose_wizard_comfyui_dir() {
    const QString chosen = prompt_for_comfyui_dir(this, comfy_picker_->path(), host_.choose_comfyui_dir);
    // An empty answer means the choice was cancelled; the picker and the stored folder stay as
    // they were.
    if (chosen.isEmpty()) return;
    comfy_picker_->set_path(chosen);
    try {
        // Stored after the picker shows the folder. If storing fails, the picker keeps the choice
        // and the status label gives the reason.
        comfyui_paths::set_configured_comfyui_dir(fs::path(u(chosen)));
    } catch (...) {
        comfy_status_->set_error(QStringLiteral("Could not store the ComfyUI folder: %1")
                                     .arg(exception_hooks::current_exception_message()));
    }
}

void SetupWizard::comfy_log_line(const QString& html) {
    append_html(comfy_log_, html);
}

// Brings the engine controls in line with the plugin run. During an engine run it does nothing,
// since that run has set its own locks; therefore callers that end a run set comfy_state_ or
// plugins_running_ before they call this.
void SetupWizard::refresh_engine_buttons() {
    if (engine_run_going()) return;
    // The plugin run links into the engine folder it was given: another one chosen meanwhile would
    // be stored behind its back.
    comfy_picker_->set_locked(plugins_running_);
    comfy_install_btn_->setEnabled(!plugins_running_);
    comfy_reinstall_btn_->setEnabled(!plugins_running_);
}

void SetupWizard::verify_comfyui() {
    if (engine_run_going()) return;
    // The folder the picker stands for, so a typed folder that already holds the engine counts too.
    const fs::path folder = comfyui_paths::resolve_selected_comfyui_dir(u(comfy_picker_->path()));
    const comfyui_setup::InstallOptions options =
        host_.engine_options ? host_.engine_options(folder) : comfyui_setup::InstallOptions{};
    if (comfyui_setup::is_installed_at(folder, options.platform)) {
        // Must come before comfy_done, which reads the configured folder back into the picker; in
        // the other order the picker would jump to the old folder.
        comfyui_paths::set_configured_comfyui_dir(folder);
        comfy_done();
        return;
    }
    wiz_install_comfyui(false);
}

// The callbacks through which a running install reports to this page. An install ends in done or
// install_failed; a reinstall first reports removed or removal_failed, and after removed it goes
// on like an install.
EngineRunView SetupWizard::comfy_run_view() {
    EngineRunView view;
    view.log = [this](const QString& line) { comfy_log_line(esc(line)); };
    view.stage = [this](int step, const QString& label, int total) {
        // A total of zero would give the bar the range 0 to 0, which Qt draws as an endless busy
        // bar, so the maximum is at least 1.
        comfy_bar_->setMaximum(std::max(1, total));
        // The bar counts finished stages, while `step` is the one just starting: step 3 of 5 sets
        // the bar to 2 and the text to "Step 3/5". The last stage fills up when done is called.
        comfy_bar_->setValue(std::max(0, step - 1));
        comfy_stage_->setText(QStringLiteral("Step %1/%2: %3").arg(step).arg(total).arg(label));
    };
    view.done = [this] {
        comfy_bar_->setValue(comfy_bar_->maximum());
        comfy_stage_->setText(translations::tr("setup.status.done"));
        comfy_done();
    };
    view.removed = [this] {
        comfy_log_line(esc(QStringLiteral("Removed existing install. Starting clean reinstall...")));
        // The install part of a reinstall starts here. The log is kept so the lines about the
        // removal stay above those of the install.
        begin_engine_install_view(true);
    };
    view.install_failed = [this](const QString& text) { comfy_install_failed(text); };
    view.removal_failed = [this](const QString& text) { comfy_removal_failed(text); };
    return view;
}

// Puts the page into its running state, either after a start that succeeded or after the removal
// step of a reinstall. The matching way out is comfy_done or comfy_install_failed, which unlock
// the picker and stop the timer again.
void SetupWizard::begin_engine_install_view(bool preserve_log) {
    comfy_state_ = EngineRun::Installing;
    // The run works on the folder it started with: another one chosen now would be stored as the
    // engine folder and shown as installed when the run ends.
    comfy_picker_->set_locked(true);
    comfy_install_btn_->setEnabled(false);
    comfy_install_btn_->setText(translations::tr("setup.status.installing"));
    set_look(comfy_install_btn_, "primary");
    comfy_reinstall_btn_->setEnabled(false);
    if (!preserve_log) comfy_log_->clear();
    comfy_log_->setVisible(true);
    comfy_copy_btn_->setVisible(true);
    comfy_bar_->setMaximum(comfyui_setup::INSTALL_TOTAL_STAGES);
    comfy_bar_->setValue(0);
    comfy_bar_->setVisible(true);
    comfy_stage_->setText(translations::tr("setup.status.starting"));
    comfy_stage_->setVisible(true);
    comfy_status_->set_info(QStringLiteral("Installing ComfyUI (this may take a few minutes)..."));
    // On another page the shared status line is left alone; this page's own label and log show the
    // progress when the user comes back.
    if (current_step_ == Engine) {
        set_status(QStringLiteral("Starting ComfyUI installation..."), QString::fromLatin1(kMutedTone));
        apply_navigation();
    }
    // The clock starts with the install itself, so time spent on removing an old engine is not
    // counted.
    install_started_.start();
    install_timer_.start();
}

// Starts the run first and changes the page afterwards, because a start can be refused. The picker
// takes the folder that the run settled on, which can differ from the text typed in.
void SetupWizard::wiz_install_comfyui(bool preserve_log) {
    if (engine_run_going()) return;
    installer::EngineRunStart start = engine_runs_.install(
        comfy_picker_->path(),
        engine_run_hooks(host_.confirm_reinstall, host_.engine_running_from, host_.engine_options, this),
        comfy_run_view());
    comfy_picker_->set_path(q(start.folder.string()));
    // Nothing is running in this case, so the refusal is shown as a failed install: the log and
    // the Copy button appear and the button offers a retry.
    if (start.status != installer::EngineRunStatus::Started) {
        if (!preserve_log) comfy_log_->clear();
        comfy_log_->setVisible(true);
        comfy_copy_btn_->setVisible(true);
        comfy_install_failed(q(start.message));
        return;
    }
    begin_engine_install_view(preserve_log);
}

void SetupWizard::wiz_reinstall_comfyui() {
    if (engine_run_going()) return;
    installer::EngineRunStart start = engine_runs_.reinstall(
        comfy_picker_->path(),
        engine_run_hooks(host_.confirm_reinstall, host_.engine_running_from, host_.engine_options, this),
        comfy_run_view());
    // Tested before anything else, so after a No the picker, the log and the buttons look just as
    // before.
    if (start.status == installer::EngineRunStatus::Declined) return;  // nothing touched
    comfy_picker_->set_path(q(start.folder.string()));
    comfy_log_->clear();
    comfy_log_->setVisible(true);
    comfy_copy_btn_->setVisible(true);
    if (start.status != installer::EngineRunStatus::Started) {
        // `false` says that no removal was tried, so the reason is shown without the "Failed to
        // remove" prefix.
        comfy_removal_failed(q(start.message), false);
        return;
    }
    comfy_state_ = EngineRun::Removing;
    comfy_picker_->set_locked(true);
    comfy_reinstall_btn_->setEnabled(false);
    // The install button was hidden while the engine counted as installed. It is shown again,
    // still disabled, because begin_engine_install_view displays the progress text on it once the
    // removal has ended.
    comfy_install_btn_->setVisible(true);
    comfy_install_btn_->setEnabled(false);
    comfy_status_->set_info(QStringLiteral("Removing existing ComfyUI installation..."));
    if (current_step_ == Engine) apply_navigation();
}

void SetupWizard::stop_install_timer() {
    if (install_timer_.isActive()) install_timer_.stop();
}

void SetupWizard::update_install_timer() {
    // The clock is invalid until its first start, and there is no elapsed time to show then.
    if (!install_started_.isValid()) return;
    // Milliseconds to whole seconds: 125400 ms gives 125 s, shown as "2:05". The seconds are
    // padded to two digits with a zero; the minutes simply grow, so an hour shows as "60:00".
    const qint64 seconds = install_started_.elapsed() / 1000;
    comfy_status_->set_info(QStringLiteral("Installing ComfyUI... %1:%2 elapsed")
                                .arg(seconds / 60)
                                .arg(seconds % 60, 2, 10, QLatin1Char('0')));
}

// Ends both a run that broke off and a start that was refused. The state becomes Idle before the
// refresh calls below, which would otherwise still see a running engine and leave the controls
// locked.
void SetupWizard::comfy_install_failed(const QString& message) {
    // Stopped before the error is written; another tick would replace it with the elapsed time.
    stop_install_timer();
    comfy_state_ = EngineRun::Idle;
    comfy_picker_->set_locked(false);
    comfy_log_line(colored(QStringLiteral("[ERROR] ") + message, kRed));
    comfy_status_->set_error(message);
    comfy_install_btn_->setVisible(true);
    comfy_install_btn_->setText(translations::tr("setup.status.retry"));
    set_look(comfy_install_btn_, "retry");
    comfy_reinstall_btn_->setEnabled(true);
    // Has the last word on the two buttons: they stay disabled if a plugin run is going.
    refresh_engine_buttons();
    comfy_stage_->setText(translations::tr("setup.status.failed"));
    if (current_step_ == Engine) {
        apply_navigation();
        // After apply_navigation, which has just reset the text. If the page was verified earlier,
        // Next is shown in place of this button and nothing is renamed.
        if (install_btn_->isVisible()) install_btn_->setText(translations::tr("wizard.btn.retry"));
        set_status(QString(),
                   QString::fromLatin1(kErrorTone));  // no longer "Starting ComfyUI installation..."
    } else if (current_step_ == Plugins) {
        apply_navigation();  // the plugin run, held back while this run went, may start now
    }
}

// The counterpart of comfy_install_failed for a reinstall that did not reach its install part. No
// timer is stopped, since it is first started after the removal.
void SetupWizard::comfy_removal_failed(const QString& error, bool attempted) {
    comfy_state_ = EngineRun::Idle;
    comfy_picker_->set_locked(false);
    // A reinstall refused before anything was removed says why, not that a removal failed.
    const QString message =
        attempted ? QStringLiteral("Failed to remove existing install: %1").arg(error) : error;
    comfy_log_line(colored(QStringLiteral("[ERROR] ") + message, kRed));
    comfy_status_->set_error(message);
    comfy_install_btn_->setVisible(true);
    comfy_install_btn_->setText(translations::tr("setup.status.retry"));
    set_look(comfy_install_btn_, "retry");
    refresh_engine_buttons();
    if (current_step_ == Engine || current_step_ == Plugins) apply_navigation();
}

// Reached when a run succeeds and also from verify_comfyui when the folder already holds an
// engine, so it does not assume that a timer or a log is active.
void SetupWizard::comfy_done() {
    stop_install_timer();
    comfy_state_ = EngineRun::Idle;
    comfy_picker_->set_locked(false);
    comfy_picker_->set_path(q(comfyui_paths::get_configured_comfyui_dir().string()));
    comfy_status_->set_ok(translations::tr("wizard.comfyui.installed_success"));
    comfy_install_btn_->setVisible(false);
    comfy_reinstall_btn_->setVisible(true);
    refresh_engine_buttons();
    // Set before apply_navigation, which reads it to swap Install for Next.
    verified_[Engine] = true;
    if (current_step_ == Engine) {
        apply_navigation();
        set_status(QString(), QString::fromLatin1(kErrorTone));
    } else if (current_step_ == Plugins) {
        apply_navigation();  // the plugin run may start now
    }
}

void SetupWizard::copy_comfy_log() {
    // The plain text drops the colours and turns entities back into characters, so the copy reads
    // like the original output.
    QApplication::clipboard()->setText(comfy_log_->toPlainText());
    comfy_status_->set_info(QStringLiteral("ComfyUI install log copied to clipboard."));
}

// ---- plugin page ----

void SetupWizard::install_log_line(const QString& html) {
    append_html(install_log_, html);
}

void SetupWizard::copy_install_log() {
    QApplication::clipboard()->setText(install_log_->toPlainText());
    install_status_->set_info(QStringLiteral("Install log copied to clipboard."));
}

// Registers the run, stores the folders, switches the page to its running state and only then
// starts the thread. The steps before plugins_running_ is set may refuse or throw, and the page is
// then still usable.
void SetupWizard::verify_plugins() {
    if (plugins_running_ || !detection_applied_) return;
    set_status(QStringLiteral("Starting plugin installation..."), QString::fromLatin1(kMutedTone));
    std::string refusal;
    // The registry may refuse the run and then gives an empty handle and a reason. Nothing has
    // been stored at that point, so a refusal changes no configuration.
    installer::InstallRunHandle registration =
        installer::register_install_run({installer::InstallRunKind::All, "", kPluginRunName}, &refusal);
    if (!registration) {
        install_status_->set_error(q(refusal));
        set_status(q(refusal), QString::fromLatin1(kErrorTone));
        return;
    }
    // The folder is resolved and stored before the request is made, so the request, the picker and
    // the config name the same engine.
    const fs::path engine = comfyui_paths::set_configured_comfyui_dir(
        comfyui_paths::resolve_selected_comfyui_dir(u(comfy_picker_->path())));
    comfy_picker_->set_path(q(engine.string()));

    installer::FullInstallRequest request;
    request.bridge_dir = host_.bridge_dir ? host_.bridge_dir() : bridge::BRIDGE_DIR();
    request.comfyui_dir = engine;
    std::vector<std::pair<std::string, std::string>> stored;  // config key -> folder
    for (const PluginRow& row : rows_) {
        if (!wizard_installs(row.dcc_id)) continue;
        // The gate is asked again now: a plugin that is not enabled gets no folder, whatever its row shows.
        const std::string folder = installer::enabled_plugin_path(row.dcc_id, u(row.picker->path()));
        // The empty folder of a plugin that is not enabled is stored too, and its target becomes
        // nullopt, so the request still lists the plugin but gives it no place to install to.
        stored.emplace_back(row.config_key, folder);
        request.targets.emplace_back(row.dcc_id,
                                     folder.empty() ? std::nullopt : std::optional<fs::path>(folder));
    }
    // The engine path and the plugin folders go into one update, so the config is not left with
    // half of them.
    config::update_config([&](config::ConfigDocument& doc) {
        doc[config::key::COMFYUI_PATH.name] = engine.string();
        for (const auto& [key, folder] : stored) doc[key] = folder;
    });

    plugins_running_ = true;
    refresh_engine_buttons();
    // Disabled explicitly as well, because refresh_engine_buttons returns early when an engine run
    // is going.
    comfy_install_btn_->setEnabled(false);
    comfy_reinstall_btn_->setEnabled(false);
    install_btn_->setEnabled(false);
    install_btn_->setText(translations::tr(kPluginRunButtonKey));
    install_status_->set_info(translations::tr("setup.status.plugins_installing"));
    install_log_->clear();
    install_log_->setVisible(true);
    install_copy_btn_->setVisible(true);
    install_log_line(colored(QStringLiteral("Info:"), "#999") + QLatin1Char(' ') +
                     colored(translations::tr("setup.info.plugin_install_eta"), "#666"));

    const installer::FullInstallFunction run = host_.full_install;
    using Steps = std::shared_ptr<std::vector<installer::InstallStep>>;
    // The thread works on copies of the function and the request and does not touch the wizard.
    // The copied registration travels with the task, so the run stays registered after this method
    // has returned.
    tasks::run_in_thread(
        [run, request, registration] {
            // An exception and not an empty list: apply_plugin_results finds no failure in an
            // empty list and would complete the setup.
            if (!run) throw std::runtime_error("No plugin install run is set up.");
            return std::make_shared<std::vector<installer::InstallStep>>(
                run(request, installer::InstallLog{}));
        },
        tasks::ResultCallback<Steps>(guarded([this](const Steps& steps) {
            apply_plugin_results(steps ? *steps : std::vector<installer::InstallStep>{});
        })),
        guarded([this](const QString& error) { apply_plugin_error(error); }), this);
}

// One failed step is enough to leave the page unverified and offer a retry; without failures the
// wizard goes straight on to the restart. The flag is cleared first, since the button refreshes
// below read it.
void SetupWizard::apply_plugin_results(const std::vector<installer::InstallStep>& steps) {
    plugins_running_ = false;
    QStringList failures;
    for (const installer::InstallStep& step : steps) {
        install_log_line(
            (step.ok ? colored(QStringLiteral("\u2713"), kGreen) : colored(QStringLiteral("\u2717"), kRed)) +
            QLatin1Char(' ') + colored(q(step.step) + QLatin1Char(':'), "#999") + QLatin1Char(' ') +
            colored(q(step.message), "#666"));
        // Collected as well as logged, so the failures can be repeated together at the end, below
        // a blank line, where a long log is scrolled to. Two failed steps give "2 issue(s)".
        if (!step.ok) failures << QStringLiteral("%1: %2").arg(q(step.step), q(step.message));
    }
    refresh_engine_buttons();
    if (!failures.isEmpty()) {
        const QString count = QStringLiteral("%1 issue(s)").arg(failures.size());
        install_status_->set_warn(count);
        install_log_line(QString());
        install_log_line(colored(QStringLiteral("Failures (copy log for full text):"), kRed));
        for (const QString& failure : failures)
            install_log_line(colored(QStringLiteral("- ") + failure, kRed));
        if (current_step_ == Plugins) {
            set_status(count + QStringLiteral(". See full details in the install log."),
                       QString::fromLatin1(kErrorTone));
            apply_navigation();
            // Set after apply_navigation, which has put the normal Install text back.
            install_btn_->setText(translations::tr("wizard.btn.retry"));
        }
        return;
    }
    install_status_->set_ok(translations::tr("setup.status.plugins_success"));
    verified_[Plugins] = true;
    if (current_step_ == Plugins) apply_navigation();
    set_status(QStringLiteral("Plugins installed. Completing setup."), QString::fromLatin1(kOkTone));
    // Runs whichever page is open, so a user who went back meanwhile is also taken to the success
    // dialog.
    complete_setup_with_restart();
}

// For a run that ended with an error and no list of steps. What was logged so far stays, and the
// page can start the run again.
void SetupWizard::apply_plugin_error(const QString& error) {
    plugins_running_ = false;
    install_log_line(colored(QStringLiteral("\u2717 Error:"), kRed) + QLatin1Char(' ') +
                     colored(error, "#666"));
    install_status_->set_error(error);
    refresh_engine_buttons();
    if (current_step_ == Plugins) {
        set_status(QStringLiteral("Install failed. See full details in the install log."),
                   QString::fromLatin1(kErrorTone));
        apply_navigation();
        install_btn_->setText(translations::tr("wizard.btn.retry"));
    }
}

// ---- completion ----

void SetupWizard::complete_setup_with_restart() {
    // Several paths lead here, the end of a plugin run, Next, Finish and Skip, so a second call
    // must not open a second dialog or countdown.
    if (success_dialog_) return;  // already completing
    const std::string key = text::trim(u(api_key_field_->text()));
    config::update_config([&](config::ConfigDocument& doc) {
        // An empty field leaves a stored key as it is; the setup flag is written in either case.
        if (!key.empty()) doc[config::key::COMFYUI_API_KEY.name] = key;
        doc[config::key::SETUP_COMPLETE.name] = true;
    });
    // The service state holds its own copy of the key, so that one is changed and saved along with
    // the config.
    if (!key.empty() && host_.state) {
        host_.state->comfyui_api_key = key;
        service::state_writer().save(*host_.state);
    }
    show_success_screen();
}

void SetupWizard::show_success_screen() {
    // The wizard is hidden but not finished: it has to live on because the countdown's callbacks
    // use it. The dialog is therefore owned by the surrounding window and not by the hidden
    // overlay.
    hide();
    QWidget* owner = parentWidget() ? parentWidget()->window() : nullptr;
    auto* dialog = new QDialog(owner);
    // Closing the dialog deletes it and its labels while the countdown may still run, so the
    // callbacks below test their pointers before each use.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setObjectName(QStringLiteral("setup_complete_dialog"));
    dialog->setWindowTitle(QStringLiteral("Setup Complete"));
    dialog->setWindowFlags(dialog->windowFlags() & ~Qt::WindowContextHelpButtonHint);
    dialog->setFixedSize(400, 280);
    auto* column = new QVBoxLayout(dialog);
    column->setContentsMargins(40, 30, 40, 30);
    column->setSpacing(0);
    column->addStretch(1);
    auto* check = plain_label(QStringLiteral("\u2714"), dialog, "complete_check");
    auto* heading = plain_label(QStringLiteral("Setup Complete"), dialog, "complete_heading");
    auto* message = plain_label(QStringLiteral("You're all set! Orvenmark will restart to apply setup."),
                                dialog, "complete_message");
    message->setWordWrap(true);
    const auto line = [](int left) { return QStringLiteral("Restarting in %1...").arg(left); };
    // The first text is written here and the later ones by tick, so this 5 must match
    // steps.seconds.
    auto* countdown = plain_label(line(5), dialog, "complete_countdown");
    for (QLabel* label : {check, heading, message, countdown}) label->setAlignment(Qt::AlignHCenter);
    column->addWidget(check);
    column->addSpacing(12);
    column->addWidget(heading);
    column->addSpacing(6);
    column->addWidget(message);
    column->addSpacing(16);
    column->addWidget(countdown);
    column->addStretch(1);
    success_dialog_ = dialog;
    countdown_label_ = countdown;
    dialog->show();
    RestartCountdown::Steps steps;
    steps.seconds = 5;
    // The same interval as the wizard's timers, so a host that shortens tick_ms speeds up the
    // countdown too.
    steps.interval_ms = host_.tick_ms;
    steps.tick = [this, line](int left) {
        if (countdown_label_) countdown_label_->setText(line(left));
    };
    // A restart never cuts an install (the engine's, the Applications page's) off halfway.
    steps.may_restart = [] { return !installer::install_runs_active(); };
    steps.waiting = [this] {
        if (countdown_label_) countdown_label_->setText(QString::fromLatin1(kWaiting));
    };
    // The dialog is closed after the restart was requested. If the request throws, it stays open,
    // and the failed callback has a place to show the reason.
    steps.restart = [this] {
        if (host_.restart) host_.restart();
        if (success_dialog_) success_dialog_->close();
    };
    steps.failed = [this](const QString& error) {
        qCWarning(lcGui, "Restart after setup failed: %s", qUtf8Printable(error));
        if (countdown_label_)
            countdown_label_->setText(
                QStringLiteral("Restart failed: %1. Please start Orvenmark again.").arg(error));
        // Without a restart nothing else would lift the overlay's blur.
        if (success_dialog_)
            connect(success_dialog_.data(), &QDialog::finished, this, [this](int) { emit finished(); });
    };
    countdown_.start(std::move(steps));
}

}  // namespace orvenmark::gui
