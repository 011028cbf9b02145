// The shared widgets: the path picker's field, locking and Browse; the flow layout's rows; the
// hint button's popup and where it opens; the icon loaders.
#include "gui/widgets/flow_layout.h"
#include "gui/widgets/hint_button.h"
#include "gui/widgets/icons.h"
#include "gui/widgets/language_chooser.h"
#include "gui/widgets/path_picker.h"
#include "gui/widgets/status_label.h"
#include "gui/widgets/wrapping_check_box.h"
#include "gui/widgets/wrapping_label.h"
#include "manager/app/translations.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QtTest>

using namespace orvenmark;

namespace {

// Red on the left half of a 10 x 10 view box and nothing on the right. The colour shows whether a
// loader repaints the drawing, and the halves show how it was scaled.
const char* const SQUARE_SVG =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 10 10\"><rect x=\"0\" y=\"0\" width=\"5\" "
    "height=\"10\" fill=\"#ff0000\"/></svg>";

// Creates missing parent folders and replaces an existing file. QVERIFY returns from this helper
// alone, so after a failed open the test is marked failed but its body carries on.
void write(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

// The parent owns the button. Its fixed size makes the layout tests exact, since no style or font
// can change what the button asks for.
QPushButton* fixed_button(QWidget* parent, int w, int h) {
    auto* button = new QPushButton(parent);
    button->setFixedSize(w, h);
    return button;
}

}  // namespace

// Widgets are built and driven directly, with clicks and keys sent through Qt Test and choosers
// replaced by lambdas, so no dialog waits for a user. The layout and popup tests compare exact
// pixels worked out from fixed sizes, while the tests that depend on a font compare against that
// widget's own metrics.
class TestWidgets : public QObject {
    Q_OBJECT

private slots:
    // --- PathPicker -----------------------------------------------------------------------------

    void picker_builds_its_row_in_order() {
        gui::PathPicker picker(QStringLiteral("Houdini <prefs>"), QStringLiteral("/opt/x"), true,
                               QStringLiteral("Where the packages folder is"), QStringLiteral("houdini"));
        QHBoxLayout* row = picker.row();
        // Four items because this picker was given both an icon and a hint; without them the row
        // has two, as the next test shows.
        QCOMPARE(row->count(), 4);
        QCOMPARE(row->itemAt(0)->widget(), picker.icon_label());
        QCOMPARE(row->itemAt(1)->widget(), picker.line());
        QCOMPARE(row->itemAt(2)->widget(), picker.hint_btn());
        QCOMPARE(row->itemAt(3)->widget(), picker.browse_btn());
        QCOMPARE(picker.line()->text(), QStringLiteral("/opt/x"));
        QCOMPARE(picker.line()->placeholderText(), translations::tr("common.placeholder.path"));
        QCOMPARE(picker.browse_btn()->text(), QStringLiteral("Browse"));
        QCOMPARE(picker.browse_btn()->size(), QSize(92, 32));
        QCOMPARE(picker.icon_label()->size(), QSize(18, 18));
        // Plain text is what lets "<prefs>" show in the caption instead of being taken for a tag.
        QCOMPARE(picker.caption()->textFormat(), Qt::PlainText);
        QCOMPARE(picker.caption()->text(), QStringLiteral("Houdini <prefs>"));
        QCOMPARE(picker.hint_btn()->hint(), QStringLiteral("Where the packages folder is"));
        // The first item of the picker's own layout is the row, where pages append their buttons.
        QCOMPARE(picker.layout()->itemAt(0)->layout(), row);
    }

    void picker_leaves_out_what_it_was_not_given() {
        gui::PathPicker bare(QStringLiteral("Folder"));
        QCOMPARE(bare.row()->count(), 2);
        QVERIFY(bare.icon_label() == nullptr && bare.hint_btn() == nullptr);
        // Choosing a folder is the default when the argument is left out.
        QVERIFY(bare.pick_dir());
        QVERIFY(!bare.caption()->property("indented").toBool());
        // An icon name without a drawing: no icon label, but the caption still lines up with the field.
        gui::PathPicker missing(QStringLiteral("Folder"), {}, true, {}, QStringLiteral("no_such_icon"));
        QCOMPARE(missing.row()->count(), 2);
        QVERIFY(missing.caption()->property("indented").toBool());
    }

    void picker_path_is_trimmed_and_set_path_is_verbatim() {
        gui::PathPicker picker(QStringLiteral("Folder"));
        picker.set_path(QStringLiteral("  /home/me/My Stuff \t"));
        QCOMPARE(picker.line()->text(), QStringLiteral("  /home/me/My Stuff \t"));
        // Trimming happens when the path is read, not when it is set, and it spares the space
        // inside "My Stuff". Code that reads line()->text() directly gets the untrimmed text.
        QCOMPARE(picker.path(), QStringLiteral("/home/me/My Stuff"));
    }

    void locking_keeps_the_text_but_blocks_editing_and_browse() {
        gui::PathPicker picker(QStringLiteral("Folder"), QStringLiteral("/opt/tool"));
        int chooser_calls = 0;
        picker.set_chooser([&](QWidget*, bool) {
            ++chooser_calls;
            return QStringLiteral("/elsewhere");
        });
        picker.show();
        picker.set_locked(true);
        QVERIFY(picker.line()->isReadOnly());
        QVERIFY(!picker.browse_btn()->isEnabled());
        QTest::keyClicks(picker.line(), QStringLiteral("typed"));
        QTest::mouseClick(picker.browse_btn(), Qt::LeftButton);
        QCOMPARE(picker.path(), QStringLiteral("/opt/tool"));
        QCOMPARE(chooser_calls, 0);
        // Locking makes the field read-only instead of disabling it, so a user can still select
        // the path and copy it.
        picker.line()->selectAll();
        QCOMPARE(picker.line()->selectedText(), QStringLiteral("/opt/tool"));

        picker.set_locked(false);
        QVERIFY(!picker.line()->isReadOnly());
        QVERIFY(picker.browse_btn()->isEnabled());
        QTest::mouseClick(picker.browse_btn(), Qt::LeftButton);
        QCOMPARE(chooser_calls, 1);
        QCOMPARE(picker.path(), QStringLiteral("/elsewhere"));
    }

    void browse_replaces_the_text_only_with_a_choice_data() {
        QTest::addColumn<bool>("pick_dir");
        QTest::addColumn<QString>("choice");
        QTest::addColumn<QString>("result");
        QTest::newRow("folder chosen") << true << "/data/models"
                                       << "/data/models";
        QTest::newRow("file chosen") << false << "/data/a.json"
                                     << "/data/a.json";
        // An empty string from the chooser means the user cancelled, and the old text stays.
        QTest::newRow("cancelled") << true << ""
                                   << "/old";
    }
    void browse_replaces_the_text_only_with_a_choice() {
        QFETCH(bool, pick_dir);
        QFETCH(QString, choice);
        QFETCH(QString, result);
        gui::PathPicker picker(QStringLiteral("Folder"), QStringLiteral("/old"), pick_dir);
        // Stays empty until the chooser is called, which tells "never asked" apart from "asked for
        // a file".
        std::optional<bool> asked_for_dir;
        QWidget* dialog_parent = nullptr;
        picker.set_chooser([&](QWidget* parent, bool dir) {
            asked_for_dir = dir;
            dialog_parent = parent;
            return choice;
        });
        // Counts text changes, so a choice must arrive as one edit, without clearing the field
        // first, and a cancelled dialog must cause none.
        QSignalSpy edits(picker.line(), &QLineEdit::textChanged);
        QTest::mouseClick(picker.browse_btn(), Qt::LeftButton);
        QCOMPARE(asked_for_dir, std::optional<bool>(pick_dir));
        // The dialog gets the picker itself as its parent, not the button that was clicked.
        QCOMPARE(dialog_parent, &picker);
        QCOMPARE(picker.path(), result);
        QCOMPARE(edits.count(), choice.isEmpty() ? 0 : 1);
    }

    void a_page_can_replace_the_built_in_chooser() {
        gui::PathPicker picker(QStringLiteral("ComfyUI"));
        int built_in = 0;
        int own = 0;
        picker.set_chooser([&](QWidget*, bool) {
            ++built_in;
            return QString();
        });
        // The null method means every connection from clicked to this picker is cut. That works as
        // long as the picker connects its Browse handler with itself as the receiver or context; a
        // handler tied to another object would survive and run beside the page's own.
        QObject::disconnect(picker.browse_btn(), &QPushButton::clicked, &picker, nullptr);
        QObject::connect(picker.browse_btn(), &QPushButton::clicked, [&] { ++own; });
        QTest::mouseClick(picker.browse_btn(), Qt::LeftButton);
        QCOMPARE(built_in, 0);
        QCOMPARE(own, 1);
    }

    // --- StatusLabel ----------------------------------------------------------------------------

    void status_label_setters_pair_text_and_status() {
        gui::StatusLabel label;
        QCOMPARE(label.status(), QStringLiteral("info"));
        QCOMPARE(label.textFormat(), Qt::PlainText);
        // Pairs each setter with the status name it must leave behind, so a new setter needs just
        // one more line here.
        const std::pair<void (gui::StatusLabel::*)(const QString&), const char*> setters[] = {
            {&gui::StatusLabel::set_ok, "ok"},
            {&gui::StatusLabel::set_error, "error"},
            {&gui::StatusLabel::set_warn, "warn"},
            {&gui::StatusLabel::set_info, "info"},
        };
        // The text carries tags on purpose: it must come back from text() exactly as it was set.
        // All four setters run on one label, so each also has to replace the status left by the
        // one before.
        for (const auto& [setter, status] : setters) {
            (label.*setter)(QStringLiteral("<b>%1</b>").arg(QLatin1String(status)));
            QCOMPARE(label.status(), QLatin1String(status));
            QCOMPARE(label.text(), QStringLiteral("<b>%1</b>").arg(QLatin1String(status)));
        }
    }

    // --- WrappingLabel, WrappingCheckBox ---------------------------------------------------------

    // A long path with no spaces in a 300 px column: the label wraps inside it, taller, with its
    // text as set; the same text in an eliding label stays one line and tells that it elided.
    void wrapping_label_holds_a_long_path_in_its_column() {
        // The path is 243 characters long, and the 200 letters in the middle offer no place to
        // break, so the label has to be able to wrap inside a word.
        const QString path = QStringLiteral("/home/artist/") + QString(200, QLatin1Char('a')) +
                             QStringLiteral("/orvenmark_comfyui_bridge.json");
        QWidget host;
        auto* column = new QVBoxLayout(&host);
        auto* label = new gui::StatusLabel;
        label->set_error(path);
        auto* check = new gui::WrappingCheckBox(QStringLiteral("I agree ") + path);
        auto* elided = new gui::WrappingLabel(path);
        // Choosing an elide mode switches the label from wrapping to a single shortened line.
        elided->set_elide_mode(Qt::ElideMiddle);
        for (QWidget* w :
             {static_cast<QWidget*>(label), static_cast<QWidget*>(check), static_cast<QWidget*>(elided)}) {
            column->addWidget(w);
            // A widget that asked for the full width of its text would push the host past 300 px.
            // The small minimum is what lets the column stay narrow.
            QVERIFY2(w->minimumSizeHint().width() < 100, w->metaObject()->className());
        }
        host.resize(300, 400);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        QCOMPARE(host.width(), 300);
        QCOMPARE(label->text(), path);
        QVERIFY(label->wordWrap());
        QVERIFY(label->height() >= 3 * label->fontMetrics().height());
        QVERIFY(check->height() >= 3 * check->fontMetrics().height());
        // An eliding label is one line at any width, so it must not tell the layout that its
        // height depends on the width.
        QVERIFY(!elided->hasHeightForWidth());
        QCOMPARE(elided->sizeHint().height(), elided->fontMetrics().height());
        QVERIFY(elided->elided());
        elided->setText(QStringLiteral("v1.2"));
        // The answer follows the current text: "v1.2" fits, so the earlier elision must not
        // linger.
        QVERIFY(!elided->elided());

        // The whole check box answers a click, its wrapped text too.
        QTest::mouseClick(check, Qt::LeftButton, {}, QPoint(check->width() / 2, check->height() - 4));
        QVERIFY(check->isChecked());
    }

    // Short text keeps QLabel's own one-line size; a wrapped label never asks for more than about
    // eighty characters, so a dialog built around it keeps its size.
    void wrapping_label_sizes() {
        gui::WrappingLabel short_label(QStringLiteral("Idle"));
        QCOMPARE(short_label.sizeHint().width(),
                 short_label.fontMetrics().horizontalAdvance(QStringLiteral("Idle")));
        gui::WrappingLabel long_label(QString(400, QLatin1Char('x')));
        // 400 characters would ask for about five times this width. The bound is 81 average
        // characters, one more than the eighty named above, to leave room for rounding.
        QVERIFY(long_label.sizeHint().width() <= 81 * long_label.fontMetrics().averageCharWidth());
        // The size hint must agree with itself: its height is the one needed at its own width, or
        // a layout that uses the hint would cut off lines.
        QCOMPARE(long_label.heightForWidth(long_label.sizeHint().width()), long_label.sizeHint().height());
    }

    // --- FlowLayout -----------------------------------------------------------------------------

    void flow_rows_wrap_at_the_last_pixel_column_data() {
        QTest::addColumn<int>("items");
        QTest::addColumn<int>("width");
        QTest::addColumn<QList<QPoint>>("positions");
        QTest::addColumn<int>("height");
        QTest::newRow("three at 220") << 3 << 220 << QList<QPoint>{{0, 0}, {108, 0}, {0, 38}} << 68;
        // Width 0 doesn't wrap at all: the items sit side by side at 0, 108 and 216, as if the
        // width were not known yet.
        QTest::newRow("three at 0: one row") << 3 << 0 << QList<QPoint>{{0, 0}, {108, 0}, {216, 0}} << 30;
        // With a gap of 8 the second item starts at 108 and ends at 208. It stays on the row when
        // that end is less than the width, so 209 is the smallest width that holds both.
        QTest::newRow("two at 209 share") << 2 << 209 << QList<QPoint>{{0, 0}, {108, 0}} << 30;
        // One pixel less and the end equals the width, which already wraps. The second row starts
        // at 30 + 8 = 38, for a height of 38 + 30 = 68.
        QTest::newRow("two at 208 wrap") << 2 << 208 << QList<QPoint>{{0, 0}, {0, 38}} << 68;
        // An item wider than the row still gets placed, and the first one doesn't leave an empty
        // row above it: 3 x 30 + 2 x 8 = 106.
        QTest::newRow("three at 99: each alone") << 3 << 99 << QList<QPoint>{{0, 0}, {0, 38}, {0, 76}} << 106;
    }
    void flow_rows_wrap_at_the_last_pixel_column() {
        QFETCH(int, items);
        QFETCH(int, width);
        QFETCH(QList<QPoint>, positions);
        QFETCH(int, height);
        QWidget host;
        // Built without a parent, the layout isn't installed on the host. The test sets its
        // geometry by hand and has to delete it.
        auto* flow = new gui::FlowLayout(nullptr);
        QList<QPushButton*> buttons;
        for (int i = 0; i < items; ++i) {
            buttons << fixed_button(&host, 100, 30);
            flow->addWidget(buttons.back());
        }
        // Asked before any geometry is set, so the height must come from the width alone;
        // setGeometry() below then has to place the items to match.
        QCOMPARE(flow->heightForWidth(width), height);
        flow->setGeometry(QRect(0, 0, width, height));
        for (int i = 0; i < items; ++i) {
            QCOMPARE(buttons[i]->geometry(), QRect(positions[i], QSize(100, 30)));
        }
        delete flow;
        // The layout lets go of its items; the buttons stay with their parent.
        QCOMPARE(host.findChildren<QPushButton*>().size(), items);
    }

    void flow_margins_and_wide_items() {
        QWidget host;
        // Margin 5 on every side and a gap of 8 between items, both across and down.
        auto* flow = new gui::FlowLayout(nullptr, 5, 8);
        auto* wide = fixed_button(&host, 300, 40);
        auto* small = fixed_button(&host, 50, 20);
        flow->addWidget(wide);
        flow->addWidget(small);
        // The wide item fills the first row alone and the small one goes below it, which makes 78
        // in all.
        QCOMPARE(flow->heightForWidth(200), 5 + 40 + 8 + 20 + 5);
        flow->setGeometry(QRect(0, 0, 200, 100));
        QCOMPARE(wide->geometry(), QRect(5, 5, 300, 40));  // overflows, never shrunk
        // The second row starts at 5 + 40 + 8 = 53.
        QCOMPARE(small->geometry(), QRect(5, 53, 50, 20));
        // Large enough for the widest and the tallest item plus margins: 300 + 2 x 5 by 40 + 2 x
        // 5. It doesn't promise that all items fit, which is what heightForWidth() is for.
        QCOMPARE(flow->minimumSize(), QSize(310, 50));
        QCOMPARE(flow->sizeHint(), flow->minimumSize());
        QCOMPARE(flow->expandingDirections(), Qt::Orientations());
        // Qt walks a layout by index until it gets null, so an index out of range must give null
        // and not fail.
        QVERIFY(flow->itemAt(2) == nullptr && flow->itemAt(-1) == nullptr && flow->takeAt(7) == nullptr);
        delete flow;
    }

    void flow_height_follows_the_host_width() {
        QWidget host;
        // This layout is installed on the host, which then owns it, so there is no delete here.
        auto* flow = new gui::FlowLayout(&host);
        for (int i = 0; i < 4; ++i) {
            flow->addWidget(fixed_button(&host, 100, 30));
        }
        QVERIFY(host.layout()->hasHeightForWidth());
        // Four items need 4 x 100 + 3 x 8 = 424 px and fit in one row.
        QCOMPARE(host.heightForWidth(440), 30);
        // The third item would end at 316, so the rows hold two and two: 30 + 8 + 30 = 68.
        QCOMPARE(host.heightForWidth(300), 68);
        // One item per row: 4 x 30 + 3 x 8 = 144.
        QCOMPARE(host.heightForWidth(150), 144);
    }

    void hidden_items_take_no_room() {
        QWidget host;
        auto* flow = new gui::FlowLayout(nullptr);
        auto* first = fixed_button(&host, 100, 30);
        auto* hidden = fixed_button(&host, 100, 30);
        auto* last = fixed_button(&host, 100, 30);
        for (auto* b : {first, hidden, last}) {
            flow->addWidget(b);
        }
        // The host is never shown, so isVisible() is false for all three buttons. The layout has
        // to go by the explicit hide().
        hidden->hide();
        flow->setGeometry(QRect(0, 0, 220, 30));
        // The last button takes the second place. If the hidden one kept its room, this one would
        // end at 316, past the 220 px width, and wrap.
        QCOMPARE(last->pos(), QPoint(108, 0));
        delete flow;
    }

    // --- HintButton and TooltipPopup ------------------------------------------------------------

    void popup_stays_inside_the_available_area_data() {
        QTest::addColumn<QRect>("button");
        QTest::addColumn<QPoint>("position");
        // A 300 x 100 popup for a 16 x 16 button on a 1000 x 800 screen.
        QTest::newRow("room below") << QRect(500, 100, 16, 16) << QPoint(500 - 300 + 16, 115 + 6);
        // Lining up the right edges would put the popup at 10 + 16 - 300 = -274, so it is held 8
        // px from the left edge. The button's bottom is 115, as QRect counts the last pixel, and
        // the popup starts 6 px below it.
        QTest::newRow("left edge") << QRect(10, 100, 16, 16) << QPoint(8, 121);
        // Lining up would give 706, which is past the limit of 999 - 300 - 8 = 691.
        QTest::newRow("right edge") << QRect(990, 100, 16, 16) << QPoint(999 - 300 - 8, 121);
        // Below the button the popup would start at 771 and run past the bottom of the screen at
        // 799, so it goes above: 765 - 16 - 100 - 4 = 645.
        QTest::newRow("bottom edge") << QRect(500, 750, 16, 16) << QPoint(216, 765 - 16 - 100 - 4);
    }
    void popup_stays_inside_the_available_area() {
        QFETCH(QRect, button);
        QFETCH(QPoint, position);
        // The area is passed in, so the result doesn't depend on the screen the test runs on.
        QCOMPARE(gui::popup_position(button, QSize(300, 100), QRect(0, 0, 1000, 800)), position);
    }

    void hint_button_toggles_a_fresh_popup() {
        gui::HintButton button(QStringLiteral("Use the folder that holds 'packages'.\n<not html>"));
        QCOMPARE(button.text(), QStringLiteral("?"));
        QCOMPARE(button.size(), QSize(16, 16));
        QCOMPARE(button.focusPolicy(), Qt::NoFocus);
        button.show();
        QTest::mouseClick(&button, Qt::LeftButton);
        // A QPointer turns null when its object is destroyed, which lets the checks below see a
        // real deletion and not just a hidden window.
        QPointer<gui::TooltipPopup> first = button.popup();
        QVERIFY(first && first->isVisible());
        // Without a parent, no other object deletes the popup through Qt's ownership, so the
        // button has to do it.
        QVERIFY(first->parent() == nullptr);
        QCOMPARE(first->objectName(), QStringLiteral("TooltipPopup"));
        QCOMPARE(first->label()->textFormat(), Qt::PlainText);
        QCOMPARE(first->label()->text(), button.hint());
        QVERIFY(first->label()->maximumWidth() <= 420);

        button.click();  // a second click closes and forgets it
        QVERIFY(button.popup() == nullptr);
        // Checked right after the click, with no event loop in between, so the popup has to be
        // deleted at once; deleteLater() would fail here.
        QVERIFY(first.isNull());

        button.click();
        QPointer<gui::TooltipPopup> second = button.popup();
        QVERIFY(second && second->isVisible());
        second->close();  // as when the user clicks elsewhere
        // Closing from outside just hides the popup and the button still points to it. The next
        // click therefore has to ask whether it is visible, or it would take two clicks to open
        // the hint again.
        QVERIFY(button.popup() == second.data());
        button.click();  // the hidden one is replaced by a new popup
        QVERIFY(second.isNull());
        QVERIFY(button.popup() && button.popup()->isVisible());
    }

    // --- Language chooser -----------------------------------------------------------------------

    void language_chooser_preselects_the_configured_code_data() {
        QTest::addColumn<QString>("configured");
        QTest::addColumn<QString>("selected");
        QTest::addColumn<QString>("shown");
        QTest::newRow("listed") << "ja"
                                << "ja"
                                << "日本語";
        QTest::newRow("unlisted") << "xx"
                                  << "en"
                                  << "English";
        // Codes are matched with their case, so "FR" doesn't find "fr" and English is chosen, as
        // for an unlisted code.
        QTest::newRow("upper case") << "FR"
                                    << "en"
                                    << "English";
        QTest::newRow("empty") << ""
                               << "en"
                               << "English";
    }
    void language_chooser_preselects_the_configured_code() {
        QFETCH(QString, configured);
        QFETCH(QString, selected);
        QFETCH(QString, shown);
        QComboBox combo;
        combo.addItem(QStringLiteral("stale"));
        // Filling clears the box, adds the languages and moves the selection, and none of that may
        // emit a change. A page that saves on this signal would otherwise take the filling for a
        // user's choice.
        QSignalSpy changes(&combo, &QComboBox::currentIndexChanged);
        gui::fill_language_chooser(&combo, configured);
        // Twelve means the "stale" entry is gone; if it had been kept there would be thirteen.
        QCOMPARE(combo.count(), 12);
        // The code is kept as item data and the language's own name as the text, so code that
        // saves the choice must read the data.
        QCOMPARE(combo.itemData(2).toString(), QStringLiteral("fr"));
        QCOMPARE(combo.itemText(2), QStringLiteral("Français"));
        QCOMPARE(combo.currentData().toString(), selected);
        QCOMPARE(combo.currentText(), shown);
        QCOMPARE(changes.count(), 0);
    }

    // --- Icons ----------------------------------------------------------------------------------

    void every_picker_icon_ships_and_renders_white() {
        for (const char* name : {"comfyui", "houdini", "blender", "cinema4d", "unrealengine", "maya", "nuke",
                                 "aftereffects", "photoshop", "figma"}) {
            const QPixmap pixmap = gui::load_dcc_icon(QLatin1String(name), 16);
            QVERIFY2(!pixmap.isNull(), name);
            QCOMPARE(pixmap.size(), QSize(16, 16));
            const QImage image = pixmap.toImage();
            int painted = 0;
            for (int y = 0; y < 16; ++y) {
                for (int x = 0; x < 16; ++x) {
                    const QColor c = image.pixelColor(x, y);
                    // Fully transparent pixels are skipped, because their colour is never seen.
                    if (c.alpha() > 0) {
                        ++painted;
                        QVERIFY2(c.red() == 255 && c.green() == 255 && c.blue() == 255, name);
                    }
                }
            }
            // Out of 256 pixels, these bounds rule out an icon that is nearly empty and one that
            // fills its whole square.
            QVERIFY2(painted > 20 && painted < 200, name);
        }
    }

    void dcc_icons_are_cached_by_name_and_misses_are_retried() {
        QTemporaryDir dir;
        gui::DccIconCache cache(dir.path());
        QVERIFY(cache.get(QStringLiteral("late"), 16).isNull());
        write(dir.filePath(QStringLiteral("late.svg")), "not an svg");
        // The file exists now but can't be drawn. That too counts as a miss and isn't remembered,
        // so the valid drawing written next is picked up by the same cache.
        QVERIFY(cache.get(QStringLiteral("late"), 16).isNull());
        write(dir.filePath(QStringLiteral("late.svg")), SQUARE_SVG);
        const QPixmap first = cache.get(QStringLiteral("late"), 16);
        QVERIFY(!first.isNull());
        // The drawing is stretched over the whole square and painted white.
        const QImage image = first.toImage();
        QCOMPARE(image.pixelColor(2, 8), QColor(Qt::white));
        QCOMPARE(image.pixelColor(13, 8).alpha(), 0);
        QFile::remove(dir.filePath(QStringLiteral("late.svg")));
        // The file is gone and the size is different, yet the same pixmap comes back. The name
        // alone is the key, so the first size asked for is the one later callers get.
        QCOMPARE(cache.get(QStringLiteral("late"), 32).cacheKey(), first.cacheKey());
    }

    void app_icon_search_order_data() {
        QTest::addColumn<QStringList>("present");
        QTest::addColumn<QString>("found");
        QTest::newRow("package icon first")
            << QStringList{"pkg/icon_rounded.png", "bridge/icon.svg"} << "pkg/icon_rounded.png";
        QTest::newRow("bridge svg") << QStringList{"bridge/icon.svg", "bridge/icon.png"} << "bridge/icon.svg";
        QTest::newRow("bridge png") << QStringList{"bridge/icon.png",
                                                   "bridge/Readme_assets/houdini_bridge.png"}
                                    << "bridge/icon.png";
        QTest::newRow("readme asset") << QStringList{"bridge/Readme_assets/houdini_bridge.png"}
                                      << "bridge/Readme_assets/houdini_bridge.png";
        // write() creates "icon.svg" as a folder to hold "inner", so a check that the path merely
        // exists would wrongly accept it.
        QTest::newRow("a folder does not count") << QStringList{"bridge/icon.svg/inner"} << "";
        QTest::newRow("nothing") << QStringList{} << "";
    }
    void app_icon_search_order() {
        QFETCH(QStringList, present);
        QFETCH(QString, found);
        QTemporaryDir dir;
        for (const QString& file : present) {
            write(dir.filePath(file), "x");
        }
        // The folders need not exist: most rows never create "pkg", and the last creates neither.
        const QString result = gui::find_app_icon_path(dir.filePath("pkg"), dir.filePath("bridge"));
        QCOMPARE(result, found.isEmpty() ? QString() : dir.filePath(found));
    }

    void the_shipped_app_icon_loads() {
        QVERIFY(!gui::APP_ICON_PATH().isEmpty());
        const QPixmap icon = gui::load_icon_pixmap();
        // Called without arguments, the loader takes the shipped icon and a size of 72.
        QCOMPARE(icon.size(), QSize(72, 72));
    }

    void icon_pixmaps_keep_proportions() {
        QTemporaryDir dir;
        write(dir.filePath("tall.svg"), SQUARE_SVG);  // 10 x 10 view box, left half filled
        QImage wide(200, 100, QImage::Format_ARGB32);
        wide.fill(Qt::red);
        // The upper-case suffix is deliberate: the loader must recognise the file type whatever
        // its case.
        QVERIFY(wide.save(dir.filePath("wide.PNG")));
        write(dir.filePath("broken.svg"), "<svg");
        write(dir.filePath("broken.png"), "not a png");

        QCOMPARE(gui::load_icon_pixmap(40, dir.filePath("tall.svg")).size(), QSize(40, 40));
        // The size bounds the longer side: 200 x 100 scaled to 70 wide gives 35 high.
        QCOMPARE(gui::load_icon_pixmap(70, dir.filePath("wide.PNG")).size(), QSize(70, 35));
        // A drawing that can't be parsed gives a null pixmap, not a blank one of the right size,
        // so callers can test isNull() for broken and missing files alike.
        QVERIFY(gui::load_icon_pixmap(40, dir.filePath("broken.svg")).isNull());
        QVERIFY(gui::load_icon_pixmap(40, dir.filePath("broken.png")).isNull());
        QVERIFY(gui::load_icon_pixmap(40, dir.filePath("missing.png")).isNull());
    }
};

QTEST_MAIN(TestWidgets)
#include "test_widgets.moc"
