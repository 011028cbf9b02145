/*
 * Draws a column of painted buttons and turns a click into a page index. A click sets the
 * highlight first and is then reported through page_changed, so a listener already finds the new
 * index in the sidebar. A button's index is its position in buttons_, fixed by the order in which
 * the constructor adds them. Expanding and collapsing share one width animation, and the collapse
 * waits on a short timer that a new expand cancels. Buttons get no notice of this: they decide
 * from their own width whether to draw the label.
 */
#include "gui/shell/icon_sidebar.h"

#include <QCoreApplication>
#include <QDir>
#include <QEasingCurve>
#include <QFileInfo>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QSvgRenderer>
#include <QVBoxLayout>

namespace orvenmark::gui {

namespace {
const QColor kAccent(0xFE, 0x2E, 0x09);
const QColor kMuted(0x66, 0x66, 0x66);
const QColor kCheckedFill(0x1e, 0x1e, 0x1e);
const QColor kCheckedLabel(0xd0, 0xd0, 0xd0);
// Used both to create the Updates button and to recognise it in paintEvent, which draws this glyph
// smaller; the two uses have to stay the same character.
const QChar kUpdatesGlyph(0x2193);
}  // namespace

SidebarButton::SidebarButton(const QString& glyph, const QString& label, QWidget* parent,
                             IconPainter icon_painter)
    : QWidget(parent), glyph_(glyph), label_(label.trimmed()), icon_painter_(std::move(icon_painter)) {
    setFixedHeight(40);
    setCursor(Qt::PointingHandCursor);
    // Mirrors checked_ as a dynamic property, so a style sheet can select on it.
    setProperty("checked", false);
    // Painted, not a text button: a screen reader gets the page's name from here.
    setAccessibleName(label_);
}

void SidebarButton::setChecked(bool checked) {
    checked_ = checked;
    setProperty("checked", checked);
    // Qt does not re-evaluate style sheet rules when a dynamic property changes; unpolish and
    // polish make it do so.
    style()->unpolish(this);
    style()->polish(this);
    update();
}

void SidebarButton::set_icon(const QString& glyph) {
    glyph_ = glyph;
    update();
}

void SidebarButton::set_label(const QString& text) {
    label_ = text.trimmed();
    setAccessibleName(label_);
    update();
}

void SidebarButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (checked_) {
        QPainterPath path;
        // Inset by 2 px on each side, so a 40 px high button gets a 36 px high fill.
        path.addRoundedRect(QRectF(rect()).adjusted(2, 2, -2, -2), 8, 8);
        p.fillPath(path, kCheckedFill);
    }
    // A painter replaces the glyph altogether; it gets the height because it has to centre its
    // icon itself.
    if (icon_painter_) {
        icon_painter_(p, checked_, height());
    } else {
        QFont f(QStringLiteral("Arial"));
        const bool updates = glyph_.size() == 1 && glyph_.at(0) == kUpdatesGlyph;
        f.setPointSize(updates ? 15 : 21);
        p.setFont(f);
        p.setPen(checked_ ? kAccent : kMuted);
        // The box is 44 px wide whatever the button's width, so the glyph stays in place while the
        // sidebar widens.
        p.drawText(QRect(0, updates ? -2 : 0, 44, height()), Qt::AlignCenter, glyph_);
    }
    if (label_visible()) {
        QFont f = font();
        f.setPointSize(11);
        f.setWeight(QFont::DemiBold);
        p.setFont(f);
        p.setPen(checked_ ? kCheckedLabel : kMuted);
        // The text starts right of the icon box and ends 12 px before the edge: a 198 px wide
        // button leaves 138 px for it, from 48 to 186.
        p.drawText(QRect(48, 0, width() - 60, height()), Qt::AlignLeft | Qt::AlignVCenter, label_);
    }
}

void SidebarButton::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        // The click is reported on press, not on release. Accepting the event keeps it from the
        // parent; other mouse buttons take the default path below.
        event->accept();
        emit clicked();
        return;
    }
    QWidget::mousePressEvent(event);
}

QStringList default_logo_candidates() {
    const QString app_dir = QCoreApplication::applicationDirPath();
    // Order is priority: a file beside the executable wins over the one in the bundle's Resources
    // folder, and the logo compiled into the program comes last.
    return {
        QDir(app_dir).filePath(QStringLiteral("orvenmark_logo.svg")),
        QDir(app_dir).filePath(QStringLiteral("../Resources/manager/orvenmark_logo.svg")),
        QStringLiteral(":/shell/orvenmark_logo.svg"),
    };
}

std::unique_ptr<QSvgRenderer> find_orvenmark_logo_renderer(const QStringList& candidates) {
    for (const QString& path : candidates) {
        if (!QFileInfo::exists(path)) continue;
        auto renderer = std::make_unique<QSvgRenderer>(path);
        // A file that exists but does not parse as SVG is passed over and the search goes on; the
        // result is null when no candidate works.
        if (renderer->isValid()) return renderer;
    }
    return nullptr;
}

// The order of the add_button calls defines the page indexes and must match the order in which the
// main window fills its page stack. With Spotlight, Engine is 1, Updates 4, Balance 5 and Account
// 6; without it each is one lower.
IconSidebar::IconSidebar(QWidget* parent, bool enable_spotlight, QStringList logo_candidates)
    : QWidget(parent), spotlight_(enable_spotlight), logo_candidates_(std::move(logo_candidates)) {
    setObjectName(QStringLiteral("sidebar"));
    setFixedWidth(COLLAPSED_WIDTH);
    setMouseTracking(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(2, 10, 0, 10);
    layout->setSpacing(2);

    collapse_timer_.setSingleShot(true);
    // A pointer that comes back within 100 ms leaves the sidebar wide, because expand() stops this
    // timer.
    collapse_timer_.setInterval(100);
    connect(&collapse_timer_, &QTimer::timeout, this, [this] {
        expanded_ = false;
        animate_to(COLLAPSED_WIDTH);
    });
    anim_ = new QPropertyAnimation(this, "fixedWidth", this);
    anim_->setDuration(700);
    anim_->setEasingCurve(QEasingCurve::OutQuart);

    if (spotlight_) {
        spotlight_index_ = static_cast<int>(buttons_.size());
        add_button(QString(QChar(0x25CB)), QStringLiteral("Spotlight"));
    }
    engine_index_ = static_cast<int>(buttons_.size());
    engine_btn_ = add_button(QString(QChar(0x25B8)), QStringLiteral("Engine"));
    add_button(QString(QChar(0x2726)), QStringLiteral("Applications"));
    add_button(QString(QChar(0x2261)), QStringLiteral("Workflows"));
    updates_index_ = static_cast<int>(buttons_.size());
    add_button(QString(kUpdatesGlyph), QStringLiteral("Updates"));
    // The stretch pushes the buttons added after it to the bottom of the column.
    layout->addStretch(1);
    balance_index_ = static_cast<int>(buttons_.size());
    balance_btn_ = add_button(QString(QChar(0x2601)), QStringLiteral("Balance"));
    // Captured by value, so the painter does not reach back into the sidebar. The logo is looked
    // up and parsed again at each paint of the button.
    const QStringList candidates = logo_candidates_;
    add_button(QString(), QStringLiteral("Account"), [candidates](QPainter& p, bool checked, int height) {
        auto renderer = find_orvenmark_logo_renderer(candidates);
        if (!renderer) return;
        QImage image(16, 16, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        {
            // The inner scope ends this painter before the tint painter opens: an image can have
            // just one active painter at a time.
            QPainter ip(&image);
            ip.setRenderHint(QPainter::Antialiasing);
            renderer->render(&ip);
        }
        if (!checked) {
            // Keep the shape, drop the colour: the unchecked logo reads as muted like the glyphs.
            QPainter tint(&image);
            // SourceIn weights the fill by the alpha already in the image, so transparent pixels
            // stay transparent.
            tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
            tint.fillRect(image.rect(), kMuted);
        }
        // Centres the 16 px image in the 44 px icon box: x is (44 - 16) / 2 = 14, and y is 12 for
        // a height of 40.
        p.drawImage(14, (height - 16) / 2, image);
    });
    // Matches the initial current_ of 0. Set directly, so no page_changed is emitted during
    // construction.
    if (!buttons_.isEmpty() && buttons_.first()) buttons_.first()->setChecked(true);
}

// Needs the QVBoxLayout installed by the constructor, because layout() is cast to it without a
// check. The button is a child of the sidebar, which deletes it.
SidebarButton* IconSidebar::add_button(const QString& glyph, const QString& label, IconPainter painter) {
    auto* button = new SidebarButton(glyph, label, this, std::move(painter));
    // Taken before the append, so it equals the button's position in buttons_; the click handler
    // keeps this number for good.
    const int index = static_cast<int>(buttons_.size());
    buttons_.append(button);
    static_cast<QVBoxLayout*>(layout())->addWidget(button);
    connect(button, &SidebarButton::clicked, this, [this, index] { on_button_clicked(index); });
    return button;
}

// Emits also when the current button is clicked again, so a listener can treat that as a request
// to refresh.
void IconSidebar::on_button_clicked(int index) {
    set_current(index);
    emit page_changed(index);
}

// Moves the highlight without emitting page_changed. An index that matches no button leaves them
// all unchecked.
void IconSidebar::set_current(int index) {
    current_ = index;
    for (int i = 0; i < buttons_.size(); ++i) {
        if (buttons_[i]) buttons_[i]->setChecked(i == index);
    }
}

void IconSidebar::set_balance_label(const QString& text) {
    if (balance_btn_) balance_btn_->set_label(text);
}

void IconSidebar::set_engine_running(bool running) {
    Q_UNUSED(running);
    // The Engine entry keeps one glyph in both states; the Engine page shows the state itself.
    if (engine_btn_) engine_btn_->set_icon(QString(QChar(0x25B8)));
}

// The timer is stopped even when the sidebar is already expanded: that is the case where a pending
// collapse has to be cancelled.
void IconSidebar::expand() {
    collapse_timer_.stop();
    if (!expanded_) {
        expanded_ = true;
        animate_to(EXPANDED_WIDTH);
    }
}

void IconSidebar::collapse() {
    // expanded_ stays true until the timer fires, so an expand() in between finds nothing to
    // animate. Calling this again restarts the 100 ms.
    if (expanded_) collapse_timer_.start();
}

void IconSidebar::animate_to(int width) {
    anim_->stop();
    // Starts from the width of the moment, so a reversal does not jump: collapsing halfway
    // through, at 120 px, runs from 120 to 44.
    anim_->setStartValue(minimumWidth());
    anim_->setEndValue(width);
    anim_->start();
}

}  // namespace orvenmark::gui
