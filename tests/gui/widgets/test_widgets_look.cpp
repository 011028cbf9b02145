// One picture of the shared widgets in each theme, saved beside the test binary (look/*.png) so a
// person can judge how they read. The assertions only guard that a picture was produced.
#include "gui/shell/theme_sheets.h"
#include "gui/widgets/flow_layout.h"
#include "gui/widgets/hint_button.h"
#include "gui/widgets/icons.h"
#include "gui/widgets/path_picker.h"
#include "gui/widgets/status_label.h"
#include "gui/widgets/style_hooks.h"
#include "gui/widgets/text_helpers.h"
#include "manager/app/translations.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <QtTest>

using namespace orvenmark;

namespace {

// Creates the folder on first use and returns its path. The result of mkpath is not looked at, so
// a folder that cannot be made shows up later, when saving the image fails its check.
// applicationDirPath needs the application object, so call this only from inside a test.
QString look_dir() {
    const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/look");
    QDir().mkpath(dir);
    return dir;
}

// The button comes back without a parent. Each caller adds it to a layout at once, and the widget
// that holds the layout then owns it.
QPushButton* button(const QString& text, gui::ButtonRole role, bool enabled = true) {
    auto* b = new QPushButton(text);
    gui::set_button_role(b, role);
    b->setEnabled(enabled);
    return b;
}

// A sample page: the pickers and status lines of the Applications page, a card's button row and
// notes, and the common controls under the theme.
QWidget* build_gallery() {
    auto* root = new QWidget;
    root->setObjectName(QStringLiteral("app_root"));
    // Has Qt draw this plain widget's background through the style, so a sheet's background rule
    // can show in the grabbed picture.
    root->setAttribute(Qt::WA_StyledBackground);
    // The same 640 is used when the test asks for the height, so change both together.
    root->setFixedWidth(640);
    auto* layout = new QVBoxLayout(root);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(14);

    auto* pickers = new QGroupBox(QStringLiteral("DCC Applications"));
    auto* pickers_layout = new QVBoxLayout(pickers);
    pickers_layout->addWidget(new gui::PathPicker(
        translations::tr("setup.label.houdini"), QStringLiteral("/home/artist/houdini20.5"), true,
        translations::tr("setup.hint.houdini"), QStringLiteral("houdini")));
    auto* locked =
        new gui::PathPicker(translations::tr("setup.label.blender"),
                            QStringLiteral("/home/artist/.config/blender/4.2/scripts/addons"), true,
                            translations::tr("setup.hint.blender"), QStringLiteral("blender"));
    locked->set_locked(true);
    pickers_layout->addWidget(locked);
    // Built with an empty path and an empty hint, so the picture also covers a picker with nothing
    // filled in and an extra button in its row.
    auto* comfy = new gui::PathPicker(QStringLiteral("ComfyUI"), {}, true, {}, QStringLiteral("comfyui"));
    comfy->row()->addWidget(button(translations::tr("setup.btn.install_comfyui"), gui::ButtonRole::Primary));
    pickers_layout->addWidget(comfy);
    layout->addWidget(pickers);

    auto* statuses = new QHBoxLayout;
    auto* ok = new gui::StatusLabel;
    ok->set_ok(translations::tr("setup.status.installed"));
    auto* error = new gui::StatusLabel;
    error->set_error(translations::tr("setup.status.dir_not_exist"));
    auto* warn = new gui::StatusLabel;
    warn->set_warn(translations::tr("setup.status.skipped"));
    auto* info = new gui::StatusLabel(translations::tr("engine.status.checking"));
    // The list compiles only while all four pointers have the same type, so a label of another
    // class needs its own addWidget call.
    for (auto* label : {ok, error, warn, info}) {
        statuses->addWidget(label);
    }
    statuses->addStretch();
    layout->addLayout(statuses);

    auto* card = new QGroupBox(QStringLiteral("Workflow card"));
    auto* card_layout = new QVBoxLayout(card);
    auto* name = new QLabel;
    name->setWordWrap(true);
    // The name has a part that looks like a tag and a long stretch without spaces, so the picture
    // shows how the label deals with both.
    gui::set_wrapping_label_text(name, QStringLiteral("<img src=x> hosted_upscale_workflow_v2_(final).json"));
    card_layout->addWidget(name);
    auto* note = new QLabel;
    note->setTextFormat(Qt::RichText);
    note->setWordWrap(true);
    note->setText(gui::format_callout_html(
        QStringLiteral("Prompt: not mapped\nSeed: <b>random</b>\n\u2022 Two models missing"),
        QStringLiteral("warn")));
    card_layout->addWidget(note);
    auto* ready = new QLabel;
    ready->setTextFormat(Qt::RichText);
    ready->setText(
        gui::format_callout_html(QStringLiteral("Ready: every control is mapped"), QStringLiteral("ok")));
    card_layout->addWidget(ready);
    auto* buttons_host = new QWidget;
    // As a card does: a plain container would paint the window colour over the group's face.
    buttons_host->setObjectName(QStringLiteral("card_actions"));
    // The id selector keeps the rule to this container. A bare background rule would also apply to
    // the buttons inside it and strip their own look.
    buttons_host->setStyleSheet(QStringLiteral("#card_actions { background: transparent; }"));
    auto* flow = new gui::FlowLayout(buttons_host);
    flow->addWidget(button(QStringLiteral("Open in ComfyUI"), gui::ButtonRole::Normal));
    flow->addWidget(button(QStringLiteral("Map"), gui::ButtonRole::Primary));
    flow->addWidget(button(QStringLiteral("Unload"), gui::ButtonRole::Danger));
    flow->addWidget(button(QStringLiteral("Reveal"), gui::ButtonRole::Normal, false));
    flow->addWidget(button(QStringLiteral("Install"), gui::ButtonRole::Primary, false));
    card_layout->addWidget(buttons_host);

    auto* engine = new QGroupBox(translations::tr("engine.group.connection"));
    auto* engine_layout = new QVBoxLayout(engine);
    auto* combo = new QComboBox;
    combo->addItems({QStringLiteral("Orvenmark engine"), QStringLiteral("Local ComfyUI")});
    engine_layout->addWidget(combo);
    auto* port = new QLineEdit(QStringLiteral("8288"));
    engine_layout->addWidget(port);
    auto* autostart = new QCheckBox(translations::tr("engine.chk.autostart"));
    autostart->setChecked(true);
    engine_layout->addWidget(autostart);
    auto* progress = new QProgressBar;
    // With the default range of 0 to 100, this fills two fifths of the bar, so both the filled and
    // the empty part can be seen.
    progress->setValue(40);
    progress->setTextVisible(false);
    engine_layout->addWidget(progress);
    engine_layout->addStretch();

    // Side by side, so the card is narrow enough for its name and buttons to wrap.
    auto* columns = new QHBoxLayout;
    // The factors split the row three to two: of the 600 pixels inside the margins, the card gets
    // roughly 350, unless a minimum size pushes the split.
    columns->addWidget(card, 3);
    columns->addWidget(engine, 2);
    layout->addLayout(columns);

    auto* icons = new QHBoxLayout;
    for (const char* icon : {"comfyui", "houdini", "blender", "cinema4d", "unrealengine", "maya", "nuke",
                             "aftereffects", "photoshop", "figma"}) {
        auto* label = new QLabel;
        label->setPixmap(gui::load_dcc_icon(QLatin1String(icon), 16));
        icons->addWidget(label);
    }
    auto* app_icon = new QLabel;
    app_icon->setPixmap(gui::load_icon_pixmap(36));
    icons->addStretch();
    icons->addWidget(app_icon);
    layout->addLayout(icons);
    return root;
}

// Compares every seventh pixel in both directions with the top left corner and stops at the first
// difference. A picture of one flat colour gives false, and a detail that falls between the
// samples is missed. The image needs at least one pixel, because the corner is read before the
// size is looked at.
bool has_content(const QImage& image) {
    const QRgb first = image.pixel(0, 0);
    for (int y = 0; y < image.height(); y += 7) {
        for (int x = 0; x < image.width(); x += 7) {
            if (image.pixel(x, y) != first) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

class TestWidgetsLook : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this after each test function and each data row, also when a check failed and
    // returned early. The sheet belongs to the whole application, so it would otherwise carry over
    // into the next test.
    void cleanup() { qApp->setStyleSheet({}); }

    void gallery_in_each_theme_data() {
        QTest::addColumn<QString>("theme");
        // A row holds only the theme's name, and the test looks the sheet up by it. A theme added
        // to the map gets its own picture without a change here.
        for (const auto& [name, sheet] : themes::THEMES()) {
            QTest::newRow(qPrintable(name)) << name;
        }
    }
    void gallery_in_each_theme() {
        QFETCH(QString, theme);
        // Set before the page is measured, so paddings and fonts from the sheet count towards the
        // height computed below.
        qApp->setStyleSheet(themes::get_theme(theme));
        std::unique_ptr<QWidget> gallery(build_gallery());
        gallery->adjustSize();
        // adjustSize limits a window to a part of the screen, which could cut the page short. The
        // wrapped labels make the height depend on the width, so it is asked for at exactly 640.
        gallery->resize(640, gallery->heightForWidth(640));
        gallery->show();
        QVERIFY(QTest::qWaitForWindowExposed(gallery.get()));
        const QImage image = gallery->grab().toImage();
        QVERIFY(has_content(image));
        const QString file = look_dir() + QStringLiteral("/widgets_%1.png").arg(theme.toLower());
        QVERIFY(image.save(file));
        qInfo("saved %s", qPrintable(file));
    }

    void hint_popup() {
        qApp->setStyleSheet(themes::DARK_STYLE());
        gui::HintButton hint(translations::tr("setup.hint.houdini"));
        hint.show();
        hint.click();
        // Checked straight after click with no waiting, so the popup has to open within the click
        // itself. The null test also guards the grab below.
        QVERIFY(hint.popup() && hint.popup()->isVisible());
        const QImage image = hint.popup()->grab().toImage();
        QVERIFY(has_content(image));
        const QString file = look_dir() + QStringLiteral("/hint_popup.png");
        QVERIFY(image.save(file));
        qInfo("saved %s", qPrintable(file));
    }
};

QTEST_MAIN(TestWidgetsLook)
#include "test_widgets_look.moc"
