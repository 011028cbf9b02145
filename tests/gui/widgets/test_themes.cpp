// The two application style sheets: lookup by name, that Qt accepts them, and that the hooks
// (object names and dynamic properties) give the colours they promise, including after a change.
#include "gui/shell/main_window.h"
#include "gui/shell/theme_sheets.h"
#include "gui/widgets/status_label.h"
#include "gui/widgets/style_hooks.h"
#include "testkit/quiet_window.h"
#include "testkit/temp_home.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStatusBar>
#include <QTabWidget>
#include <QTextEdit>
#include <QVBoxLayout>
#include <QtTest>

using namespace orvenmark;
using gui::ButtonRole;

// Lets the enum travel through addColumn and QFETCH, which keep their values by meta-type. The
// macro has to stand outside any namespace and before the type's first use in a test table.
Q_DECLARE_METATYPE(gui::ButtonRole)

namespace {

// Shared with the message handler below, which is a plain function pointer and can't capture
// anything. The test that installs the handler clears the list first, so one theme's warnings
// don't count against the next.
QStringList style_warnings;

// Keeps messages above debug level that mention "style" in any letter case. While it is installed
// it replaces Qt's own output, so other messages are dropped, not printed.
void collect_style_warnings(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type != QtDebugMsg && message.contains(QLatin1String("style"), Qt::CaseInsensitive)) {
        style_warnings << message;
    }
}

// Renders the widget with its children off screen and reads one pixel. The position counts image
// pixels, which match widget coordinates at a device pixel ratio of 1.
QColor pixel(QWidget* widget, QPoint at) {
    return QColor(widget->grab().toImage().pixel(at));
}

}  // namespace

// The sheets are set on the whole application, as the program's themes need, so each test sets the
// one it wants and cleanup() takes it away again. Colours are read in two ways: from a grabbed
// pixel where a background or border is painted, and from the palette for text, where
// anti-aliasing would blur a sampled pixel.
class TestThemes : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this after each test function and each data row, even a failed one, so no
    // sheet leaks into the next.
    void cleanup() { qApp->setStyleSheet({}); }

    void get_theme_matches_the_name_exactly_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("mono");
        QTest::newRow("Dark") << "Dark" << false;
        QTest::newRow("Mono") << "Mono" << true;
        // The lookup neither folds case nor trims, and a name it doesn't find gives the dark
        // sheet, as the four rows from here on show.
        QTest::newRow("lower case") << "mono" << false;
        QTest::newRow("padded") << " Mono" << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("unknown") << "Light" << false;
    }
    void get_theme_matches_the_name_exactly() {
        QFETCH(QString, name);
        QFETCH(bool, mono);
        QCOMPARE(themes::get_theme(name), mono ? themes::MONO_STYLE() : themes::DARK_STYLE());
        // If the two sheets were equal, the comparison above would pass whichever one was
        // returned.
        QVERIFY(themes::DARK_STYLE() != themes::MONO_STYLE());
        QCOMPARE(themes::THEMES().front().first, QStringLiteral("Dark"));
    }

    void qt_accepts_every_rule_data() {
        QTest::addColumn<QString>("theme");
        QTest::newRow("Dark") << "Dark";
        QTest::newRow("Mono") << "Mono";
    }
    void qt_accepts_every_rule() {
        QFETCH(QString, theme);
        style_warnings.clear();
        // Installed before the sheet is set, so complaints raised while Qt takes it in are caught
        // along with those that come up when widgets are styled.
        const auto previous = qInstallMessageHandler(collect_style_warnings);
        qApp->setStyleSheet(themes::get_theme(theme));
        QWidget root;
        auto* layout = new QVBoxLayout(&root);
        auto* group = new QGroupBox(QStringLiteral("Group"));
        new QVBoxLayout(group);
        group->layout()->addWidget(new QCheckBox(QStringLiteral("Check")));
        layout->addWidget(group);
        auto* combo = new QComboBox;
        combo->addItems({"One", "Two"});
        layout->addWidget(combo);
        layout->addWidget(new QLineEdit);
        layout->addWidget(new QTextEdit);
        layout->addWidget(new QProgressBar);
        layout->addWidget(new QTabWidget);
        layout->addWidget(new QScrollArea);
        layout->addWidget(new QStatusBar);
        root.show();
        // Showing and grabbing make Qt polish and paint the widgets, which brings out warnings
        // about rules that are not looked at before then.
        root.grab();
        // Put back before the check, because a failing QVERIFY2 returns at once and would leave
        // the collecting handler in place for later tests.
        qInstallMessageHandler(previous);
        QVERIFY2(style_warnings.isEmpty(), qPrintable(style_warnings.join('\n')));
    }

    void button_roles_take_their_look_when_changed_after_showing_data() {
        QTest::addColumn<QString>("theme");
        QTest::addColumn<ButtonRole>("role");
        QTest::addColumn<bool>("at_edge");  // sample the border instead of the face
        QTest::addColumn<QColor>("colour");
        QTest::newRow("Dark normal") << "Dark" << ButtonRole::Normal << false << QColor("#252525");
        QTest::newRow("Dark primary") << "Dark" << ButtonRole::Primary << false << QColor("#d0d0d0");
        QTest::newRow("Dark danger") << "Dark" << ButtonRole::Danger << false << QColor("#aa3333");
        QTest::newRow("Mono normal face") << "Mono" << ButtonRole::Normal << false << QColor("#080808");
        // The face colour above, #080808, is also what Mono gives app_root, so the border is the
        // part that sets this button apart from such a page.
        QTest::newRow("Mono normal border") << "Mono" << ButtonRole::Normal << true << QColor("#2c2c2c");
        QTest::newRow("Mono primary") << "Mono" << ButtonRole::Primary << false << QColor("#f0f0f0");
        QTest::newRow("Mono danger border") << "Mono" << ButtonRole::Danger << true << QColor("#5a2020");
    }
    void button_roles_take_their_look_when_changed_after_showing() {
        QFETCH(QString, theme);
        QFETCH(ButtonRole, role);
        QFETCH(bool, at_edge);
        QFETCH(QColor, colour);
        qApp->setStyleSheet(themes::get_theme(theme));
        QWidget root;
        auto* layout = new QVBoxLayout(&root);
        auto* button = new QPushButton(QStringLiteral("Go"));
        button->setFixedSize(120, 36);
        layout->addWidget(button);
        root.show();
        // Start from the opposite role, so the test sees a change rather than an initial look.
        gui::set_button_role(button, role == ButtonRole::Primary ? ButtonRole::Danger : ButtonRole::Primary);
        // Paints the opposite role once, so its look is settled before the role changes.
        root.grab();
        gui::set_button_role(button, role);
        // Both points depend on the fixed 120 x 36 size. (0, 18) is halfway down the left border,
        // and (8, 4) is on the face near the top left corner, clear of the centred text.
        const QPoint at = button->geometry().topLeft() + (at_edge ? QPoint(0, 18) : QPoint(8, 4));
        // Compared as "#rrggbb" text, because two QColor values can differ in how they store a
        // colour that looks the same.
        QCOMPARE(pixel(&root, at).name(), colour.name());
        // A role is held as two dynamic properties that the sheets can select on. Normal leaves
        // both false, and changing from Primary to Danger has to clear one as well as set the
        // other.
        QCOMPARE(button->property("primary").toBool(), role == ButtonRole::Primary);
        QCOMPARE(button->property("danger").toBool(), role == ButtonRole::Danger);
    }

    void status_labels_use_the_theme_colours_at_once_data() {
        QTest::addColumn<QString>("theme");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QColor>("colour");
        // A null status leaves the label untouched, so these rows check the look it has when
        // built.
        QTest::newRow("Dark default") << "Dark" << QString() << QColor("#666666");
        QTest::newRow("Dark ok") << "Dark"
                                 << "ok" << QColor("#66bb66");
        QTest::newRow("Dark error") << "Dark"
                                    << "error" << QColor("#cc5555");
        QTest::newRow("Dark warn") << "Dark"
                                   << "warn" << QColor("#cc9944");
        // A status without a rule of its own gives #d0d0d0, not the #666666 of an untouched label.
        QTest::newRow("Dark unknown status") << "Dark"
                                             << "bogus" << QColor("#d0d0d0");
        QTest::newRow("Mono default") << "Mono" << QString() << QColor("#6a6a6a");
        QTest::newRow("Mono error") << "Mono"
                                    << "error" << QColor("#bb4444");
        QTest::newRow("Mono warn") << "Mono"
                                   << "warn" << QColor("#887744");
        QTest::newRow("Mono unknown status") << "Mono"
                                             << "bogus" << QColor("#f0f0f0");
    }
    void status_labels_use_the_theme_colours_at_once() {
        QFETCH(QString, theme);
        QFETCH(QString, status);
        QFETCH(QColor, colour);
        qApp->setStyleSheet(themes::get_theme(theme));
        gui::StatusLabel label(QStringLiteral("Ready"));
        label.show();
        // The error rows go through set_error(), which changes text and status together; the
        // others use set_status() and keep the text.
        if (status == QLatin1String("error")) {
            label.set_error(QStringLiteral("Failed"));
            QCOMPARE(label.text(), QStringLiteral("Failed"));
        } else if (!status.isEmpty()) {
            label.set_status(status);
        }
        // The event loop doesn't run between the change and this read, so the setter itself must
        // make Qt apply the sheet again. Setting the property alone would leave the old colour in
        // the palette.
        QCOMPARE(label.palette().color(QPalette::WindowText).name(), colour.name());
    }

    void object_name_hooks_paint_their_backgrounds_data() {
        QTest::addColumn<QString>("theme");
        QTest::addColumn<QString>("object_name");
        QTest::addColumn<QColor>("colour");
        QTest::newRow("Dark app_root") << "Dark"
                                       << "app_root" << QColor("#111111");
        QTest::newRow("Dark sidebar_col") << "Dark"
                                          << "sidebar_col" << QColor("#111111");
        QTest::newRow("Mono app_root") << "Mono"
                                       << "app_root" << QColor("#080808");
        QTest::newRow("Mono sidebar_col") << "Mono"
                                          << "sidebar_col" << QColor("#040404");
        QTest::newRow("Mono titlebar") << "Mono"
                                       << "titlebar" << QColor("#040404");
    }
    void object_name_hooks_paint_their_backgrounds() {
        QFETCH(QString, theme);
        QFETCH(QString, object_name);
        QFETCH(QColor, colour);
        qApp->setStyleSheet(themes::get_theme(theme));
        QWidget hooked;
        hooked.setObjectName(object_name);
        hooked.setAttribute(Qt::WA_StyledBackground);
        hooked.resize(60, 40);
        hooked.show();
        // (20, 20) lies well inside the 60 x 40 widget, away from its edges.
        QCOMPARE(pixel(&hooked, {20, 20}).name(), colour.name());
    }

    // The pages' rules come after each theme's own, scoped by the page's object name; a tone set
    // after showing takes effect at once.
    void page_rules_reach_their_widgets_in_both_themes_data() {
        QTest::addColumn<QString>("theme");
        QTest::addColumn<QString>("scope");
        QTest::addColumn<QString>("object_name");
        QTest::addColumn<QString>("tone");
        QTest::addColumn<QColor>("colour");
        for (const QString& theme : {QStringLiteral("Dark"), QStringLiteral("Mono")}) {
            // Starts a row with the theme already filled in, so the calls below stream the
            // remaining four columns. The theme is part of the row name too, which keeps names
            // apart between the two passes, as in "Dark note" and "Mono note".
            const auto row = [&](const char* name) -> QTestData& {
                return QTest::newRow(qPrintable(theme + ' ' + name)) << theme;
            };
            // With no scope and no tone, this row checks a rule that needs just the label's own
            // object name.
            row("note") << QString() << "workflows_note" << QString() << QColor("#888888");
            row("sign-in error") << "sign_in_view"
                                 << "sign_in_status"
                                 << "error" << QColor("#ef4444");
            row("sign-in notice") << "sign_in_view"
                                  << "sign_in_status"
                                  << "notice" << QColor("#f59e0b");
            // Same label name and tone as the sign-in error row, but on another page. The invalid
            // QColor tells the test to expect the theme's own text colour.
            row("tone outside its page") << "account_tab"
                                         << "sign_in_status"
                                         << "error" << QColor();
            row("update look") << "UpdateTab"
                               << "status"
                               << "good" << QColor("#4CAF50");
        }
    }
    void page_rules_reach_their_widgets_in_both_themes() {
        QFETCH(QString, theme);
        QFETCH(QString, scope);
        QFETCH(QString, object_name);
        QFETCH(QString, tone);
        QFETCH(QColor, colour);
        qApp->setStyleSheet(themes::get_theme(theme));
        QWidget page;
        page.setObjectName(scope);
        auto* label = new QLabel(QStringLiteral("Text"), &page);
        label->setObjectName(object_name);
        // A label with no object name, outside the page, gives the theme's own text colour for
        // rows that carry no colour.
        QLabel plain(QStringLiteral("Text"));
        page.show();
        plain.show();
        // The update page's rules select on "look", the sign-in page's on "tone"; with the wrong
        // property the rule would not match.
        const char* property = scope == QLatin1String("UpdateTab") ? "look" : "tone";
        if (!tone.isEmpty()) {
            // The label is first painted with a value that differs from the wanted one, so the
            // final colour shows that a later change is picked up.
            gui::set_style_property(label, property, QStringLiteral("other"));
            label->grab();
            gui::set_style_property(label, property, tone);
        }
        const QColor shown = label->palette().color(QPalette::WindowText);
        // No colour: the rule belongs to another page, so the label keeps the theme's own.
        QCOMPARE(shown.name(),
                 (colour.isValid() ? colour : plain.palette().color(QPalette::WindowText)).name());
    }

    // Pages set no sheets of their own (the theme could not reach what they style): every widget
    // of the main window, with the setup wizard over it and then the sign-in view, has none.
    void no_widget_of_the_main_window_carries_its_own_sheet() {
        // Declared before the window, so the temporary home is still there while the window is
        // being destroyed.
        testkit::TempHome home;
        qApp->setStyleSheet(themes::DARK_STYLE());
        gui::DaroveZoverid window(testkit::quiet_services());
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Searches all descendants each time it is called, so it also sees widgets created since
        // the last call. Object name and class go into the result so that a failure tells which
        // widget to look at.
        const auto own_sheets = [&window] {
            QStringList found;
            for (QWidget* widget : window.findChildren<QWidget*>())
                if (!widget->styleSheet().isEmpty())
                    found << QStringLiteral("%1 (%2)").arg(
                        widget->objectName(), QString::fromLatin1(widget->metaObject()->className()));
            return found;
        };
        // The window may already have opened the wizard by itself; it is asked for one only when
        // there is none.
        if (!window.wizard()) window.show_setup_wizard();
        QVERIFY(window.wizard());
        QVERIFY2(own_sheets().isEmpty(), qPrintable(own_sheets().join(", ")));
        window.show_sign_in_screen();
        QVERIFY2(own_sheets().isEmpty(), qPrintable(own_sheets().join(", ")));
    }

    void mono_group_titles_are_spaced_capitals() {
        qApp->setStyleSheet(themes::MONO_STYLE());
        QGroupBox group(QStringLiteral("Connection"));
        group.show();
        // The capitals come from the font, so the title text itself stays "Connection".
        QCOMPARE(group.font().capitalization(), QFont::AllUppercase);
        QCOMPARE(group.font().pixelSize(), 10);
    }
};

QTEST_MAIN(TestThemes)
#include "test_themes.moc"
