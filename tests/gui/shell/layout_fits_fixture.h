/*
 * Each check builds a Window, brings one page, wizard step or dialog to the front, overwrites its
 * text with fill_lines, lets the layout react in settle, and asks misfits for a list of problems
 * that has to be empty. The order matters: misfits measures real geometry and skips hidden
 * widgets, so it means something only after the widgets are shown, filled and settled. The rows
 * from add_theme_language_rows supply the thing, theme and language, and for pages and wizard
 * steps the thing's position in its name list selects what is shown.
 */
#pragma once
// What the layout tests share. Every page and dialog at the first window size, in each theme and
// language, with every status and log line holding a long installer message: nothing grows wider
// than the window and no button's text is cut. OM_LAYOUT_GRABS=<folder> saves a picture of each
// case there. The cases are split by theme over several executables so that ctest runs them side
// by side; each builds a whole main window.
#include "gui/account/account_tab.h"
#include "gui/setup/live_log_dialog.h"
#include "gui/setup/setup_wizard.h"
#include "gui/shell/main_window.h"
#include "gui/shell/theme_sheets.h"
#include "gui/shell/update_banner.h"
#include "gui/widgets/wrapping_label.h"
#include "manager/app/translations.h"
#include "testkit/quiet_window.h"
#include "testkit/temp_home.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTextEdit>
#include <QToolButton>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <optional>

namespace layout_fits {

using namespace orvenmark;
using orvenmark::gui::DaroveZoverid;
using orvenmark::testkit::TempHome;

// Both the size each main window is given and the limit misfits holds it to, so a window that its
// content has pushed wider shows up as a difference.
inline constexpr int kWidth = 1100;
inline constexpr int kHeight = 720;

// 400 characters: an installer line with a long path and address, few spaces.
inline QString long_text() {
    QString text = QStringLiteral(
        "Written Houdini package | target=/home/artist/houdini20.5/packages/orvenmark_comfyui_bridge_package/"
        "very_long_folder_name_without_any_spaces_at_all/and/deeper/still/orvenmark.json | bridge=https://"
        "downloads.example.com/orvenmark/bridge/releases/v1.5.162/orvenmark-bridge-linux-x86_64.tar.gz | "
        "verify=ok | [WARN] ");
    // Padding followed by the cut fixes the length at exactly 400, whatever the length of the
    // literal above.
    while (text.size() < 400) {
        text += QStringLiteral("x");
    }
    return text.left(400);
}

// Reaches descendants at any depth, hidden ones included, but not root itself.
inline void fill_lines(QWidget* root) {
    const QString text = long_text();
    // Status and error lines, and every other line of outside text, are wrapping labels.
    for (auto* label : root->findChildren<gui::WrappingLabel*>()) {
        label->setText(text);
    }
    for (auto* log : root->findChildren<QPlainTextEdit*>()) {
        log->setPlainText(text + QLatin1Char('\n') + text);
    }
    for (auto* log : root->findChildren<QTextEdit*>()) {
        // Editable text boxes keep their content; only read-only ones are treated as output.
        if (log->isReadOnly()) {
            log->setPlainText(text);
        }
    }
}

// Changing a label's text can post layout requests that in turn change a parent's layout, so one
// pass may leave stale sizes. Three rounds let such changes travel upwards; timers and background
// work are not waited for.
inline void settle(QWidget* window) {
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents();
        if (window->layout()) {
            window->layout()->activate();
        }
    }
}

inline QString shown_text(const QAbstractButton* button) {
    QString text = button->text();
    // In Qt button text a single & marks the shortcut letter and && draws one ampersand. Pairs are
    // parked as \x01 first, otherwise removing the single marks would eat them too: "&Save &&
    // Close" becomes "Save & Close".
    text.replace(QLatin1String("&&"), QStringLiteral("\x01"));
    text.remove(QLatin1Char('&'));
    text.replace(QStringLiteral("\x01"), QStringLiteral("&"));
    return text;
}

// The width a button's text may use: inside a style sheet's border and padding too, and beside
// its icon.
inline int text_room(QAbstractButton* button) {
    int room = button->contentsRect().width();
    if (auto* push = qobject_cast<QPushButton*>(button)) {
        // initFrom copies only general widget state such as the rectangle and font metrics, so the
        // button's own text and icon are added by hand before the style is asked. Tool buttons
        // skip this and keep the contentsRect width.
        QStyleOptionButton option;
        option.initFrom(push);
        option.text = push->text();
        option.icon = push->icon();
        option.iconSize = push->iconSize();
        room = std::min(room,
                        push->style()->subElementRect(QStyle::SE_PushButtonContents, &option, push).width());
    }
    if (!button->icon().isNull()) {
        // Takes off the icon and a 4 px gap: 100 px with a 16 px icon leaves 80. The result may be
        // negative, which the caller then reports as too little room.
        room -= button->iconSize().width() + 4;
    }
    return room;
}

// The innermost visible child asking for more than width, to name in a failure.
inline QString widest_child(QWidget* root, int width) {
    QString found;
    for (auto* child : root->findChildren<QWidget*>()) {
        // minimumSizeHint is -1 wide for a plain widget without a layout; the minimum width, at
        // least 0, then decides.
        const int wants = std::max(child->minimumSizeHint().width(), child->minimumWidth());
        if (child->isVisible() && wants > width) {
            found = QStringLiteral(" (%1 %2 wants %3 px)")
                        .arg(QString::fromLatin1(child->metaObject()->className()), child->objectName())
                        .arg(wants);
        }
    }
    return found;
}

// Empty when root fits; otherwise what does not.
inline QStringList misfits(QWidget* root, int max_width) {
    QStringList out;
    if (root->width() > max_width) {
        out << QStringLiteral("%1 is %2 px wide").arg(root->metaObject()->className()).arg(root->width());
    }
    for (auto* area : root->findChildren<QScrollArea*>()) {
        // Content wider than the viewport means the page would scroll sideways. An area may hold
        // no widget, hence the null test.
        if (area->isVisible() && area->widget() && area->widget()->width() > area->viewport()->width()) {
            out << QStringLiteral("scroll area %1: content %2 px in a %3 px viewport%4")
                       .arg(area->objectName())
                       .arg(area->widget()->width())
                       .arg(area->viewport()->width())
                       .arg(widest_child(area->widget(), area->viewport()->width()));
        }
    }
    for (auto* button : root->findChildren<QAbstractButton*>()) {
        // Buttons showing only an icon have no text to cut, and check boxes and radio buttons are
        // left out by the two casts.
        if (!button->isVisible() || button->text().isEmpty() ||
            !(qobject_cast<QPushButton*>(button) || qobject_cast<QToolButton*>(button))) {
            continue;
        }
        const QString text = shown_text(button);
        const int needed = button->fontMetrics().horizontalAdvance(text);
        const int room = text_room(button);
        if (needed > room) {
            out << QStringLiteral("button \"%1\" needs %2 px, has %3").arg(text).arg(needed).arg(room);
        }
        // Catches a button whose text fits but which is pushed past the edge: at x 1050 and 80 px
        // wide it ends at 1130 in an 1100 px root. Ending exactly at the edge passes.
        const int right = button->mapTo(root, QPoint(button->width(), 0)).x();
        if (right > root->width()) {
            out << QStringLiteral("button \"%1\" ends at %2 px").arg(text).arg(right);
        }
    }
    for (auto* combo : root->findChildren<QComboBox*>()) {
        if (!combo->isVisible() || combo->currentText().isEmpty()) {
            continue;
        }
        const QString text = combo->currentText();
        // Allows 8 px beyond the text. A picker cut shorter still passes if its tooltip holds the
        // full current text.
        const bool whole = combo->fontMetrics().horizontalAdvance(text) + 8 <= combo->width();
        if (!whole && combo->toolTip() != text) {
            out << QStringLiteral("picker \"%1\" is cut at %2 px").arg(text).arg(combo->width());
        }
    }
    return out;
}

inline void save_grab(QWidget* widget, const QString& name) {
    const QString dir = qEnvironmentVariable("OM_LAYOUT_GRABS");
    if (dir.isEmpty()) {
        return;
    }
    QDir().mkpath(dir);
    widget->grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
}

// Serves as test row name and as picture file name, for example engine_dark_de.
inline QString case_name(const QString& what, const QString& theme, const QString& language) {
    return QStringLiteral("%1_%2_%3").arg(what, theme.toLower(), language);
}

// The pages in the order the main window stacks them without Spotlight.
inline const QStringList& page_names() {
    static const QStringList names{QStringLiteral("engine"),    QStringLiteral("applications"),
                                   QStringLiteral("workflows"), QStringLiteral("updates"),
                                   QStringLiteral("balance"),   QStringLiteral("account")};
    return names;
}

// Every language in Dark; English, German and Russian (long words) in Mono too.
inline void add_theme_language_rows(const QStringList& things) {
    QTest::addColumn<QString>("thing");
    QTest::addColumn<QString>("theme");
    QTest::addColumn<QString>("language");
    for (const QString& thing : things) {
        for (const auto& [code, name] : translations::LANGUAGES()) {
            QTest::newRow(qPrintable(case_name(thing, QStringLiteral("Dark"), code)))
                << thing << QStringLiteral("Dark") << code;
        }
        for (const QString& code : {QStringLiteral("en"), QStringLiteral("de"), QStringLiteral("ru")}) {
            QTest::newRow(qPrintable(case_name(thing, QStringLiteral("Mono"), code)))
                << thing << QStringLiteral("Mono") << code;
        }
    }
}

// Members are destroyed in reverse order, so the main window goes before the temporary home it was
// built in. The optional delays building it until the constructor body has prepared config and
// style sheet.
struct Window {
    TempHome home;
    std::optional<DaroveZoverid> window;
    Window(const QString& theme, const QString& language) {
        // For German in Dark this writes {"language": "de", "theme": "Dark"}. It has to be on disk
        // before the window is built, as the language is handed over in no other way.
        home.write(
            ".config/orvenmark-comfyui-bridge/config.json",
            QStringLiteral("{\"language\": \"%1\", \"theme\": \"%2\"}").arg(language, theme).toStdString());
        // Set on the application, so it outlives this struct until the next Window replaces it.
        qApp->setStyleSheet(themes::get_theme(theme));
        auto services = testkit::quiet_services();
        services.adjust_setup_wizard = [](gui::SetupWizardHost& h) {
            // Reports nothing found for every name, so the wizard's layout does not depend on what
            // the test machine has installed.
            h.probes.find = [](const std::string&) { return std::optional<std::filesystem::path>(); };
            h.probes.finder_timeout_s = 0.3;
        };
        window.emplace(services);
        window->resize(kWidth, kHeight);
        window->show();
        settle(&*window);
    }
};

// The wizard's steps, in their order.
inline const QStringList& wizard_steps() {
    static const QStringList steps{QStringLiteral("welcome"), QStringLiteral("privacy"),
                                   QStringLiteral("engine"), QStringLiteral("plugins"),
                                   QStringLiteral("account")};
    return steps;
}

// The QVERIFY macros return from this helper only, so statements after the call in a test still
// run on failure.
inline void check_page_fits(const QString& thing, const QString& theme, const QString& language) {
    Window w(theme, language);
    QStackedWidget* pages = w.window->pages();
    // Spotlight shifts every page by one: "updates" is index 3 without it and 4 with it. The thing
    // must be in page_names, since indexOf gives -1 for anything else.
    const int offset = w.window->spotlight_enabled() ? 1 : 0;
    pages->setCurrentIndex(static_cast<int>(page_names().indexOf(thing)) + offset);
    fill_lines(pages->currentWidget());
    settle(&*w.window);
    // Saved before the check, because a failing QVERIFY2 returns and the picture is most useful
    // then.
    save_grab(&*w.window, case_name(thing, theme, language));
    const QStringList problems = misfits(&*w.window, kWidth);
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QStringLiteral("; "))));
}

inline void check_wizard_page_fits(const QString& thing, const QString& theme, const QString& language) {
    Window w(theme, language);
    QTest::mouseClick(w.window->account_tab()->wizard_button(), Qt::LeftButton);
    // QPointer turns null if the wizard is deleted while events run.
    QPointer<gui::SetupWizard> wizard = w.window->wizard();
    QVERIFY(wizard && wizard->isVisible());
    // Keeps processing events until the wizard reports settled, so that the step chosen next is
    // measured in a steady state.
    QTRY_VERIFY(wizard->settled());
    wizard->show_step(static_cast<int>(wizard_steps().indexOf(thing)));
    fill_lines(wizard);
    settle(wizard);
    settle(&*w.window);
    // The prefix keeps files apart, since "engine" and "account" name both a page and a wizard
    // step.
    save_grab(&*w.window, case_name(QStringLiteral("wizard_") + thing, theme, language));
    const QStringList problems = misfits(wizard, kWidth);
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QStringLiteral("; "))));
}

inline void check_dialog_fits(const QString& thing, const QString& theme, const QString& language) {
    Window w(theme, language);
    QWidget* shown = nullptr;
    int max_width = kWidth;
    // Declared after w, so the dialog is deleted before the main window it was given.
    std::unique_ptr<QWidget> owned;
    if (thing == QLatin1String("live_log")) {
        auto* dialog = new gui::LiveLogDialog(QStringLiteral("Plugin Install Log"), &*w.window);
        owned.reset(dialog);
        dialog->show_run(QStringLiteral("Plugin Install Log"));
        dialog->finish(false, long_text());
        shown = dialog;
        // The log dialog is measured against its own, narrower limit.
        max_width = 860;
    } else {
        auto* banner = w.window->findChild<gui::UpdateBanner*>();
        QVERIFY(banner);
        // Shown explicitly because misfits passes over anything invisible.
        banner->show();
        banner->label()->setText(long_text());
        shown = &*w.window;
    }
    // For the banner this fills the whole main window, pages that are not in front included.
    fill_lines(shown);
    settle(shown);
    settle(&*w.window);
    save_grab(shown, case_name(thing, theme, language));
    const QStringList problems = misfits(shown, max_width);
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QStringLiteral("; "))));
}

}  // namespace layout_fits
