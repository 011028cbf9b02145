/*
 * Stands in for the system caption of a frameless window and turns mouse input on the strip into
 * moves and state changes of that window. A left press records where the window was grabbed, moves
 * shift the window by it, and the release forgets it. On macOS the middle button works with full
 * screen, elsewhere with maximising, and its glyph and tooltip are read back from the window. When
 * the window changes state by another route, update_maximize_button has to be called for the
 * button to follow.
 */
#include "gui/shell/title_bar.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPushButton>

namespace orvenmark::gui {

namespace {
QPushButton* make_button(QWidget* parent, const QString& glyph, const char* object_name,
                         const QString& tooltip) {
    auto* b = new QPushButton(glyph, parent);
    b->setObjectName(QString::fromLatin1(object_name));
    b->setFixedSize(30, 30);
    b->setToolTip(tooltip);
    b->setAccessibleName(tooltip);  // the glyph alone reads as "minus" or "times"
    b->setCursor(Qt::PointingHandCursor);
    // A click leaves the keyboard focus on the page control that had it.
    b->setFocusPolicy(Qt::NoFocus);
    return b;
}
}  // namespace

TitleBar::TitleBar(QWidget* window, support::Platform platform)
    : QWidget(window), window_(window), platform_(platform) {
    setObjectName(QStringLiteral("titlebar"));
    setFixedHeight(44);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(14, 0, 10, 0);
    layout->setSpacing(8);
    layout->addStretch(1);
    min_btn_ = make_button(this, QString(QChar(0x2212)), "titlebar_btn", QStringLiteral("Minimize"));
    max_btn_ = make_button(this, maximize_glyph(false), "titlebar_btn", maximize_tooltip(platform_, false));
    close_btn_ = make_button(this, QString(QChar(0x00D7)), "titlebar_close", QStringLiteral("Close"));
    layout->addWidget(min_btn_);
    layout->addWidget(max_btn_);
    layout->addWidget(close_btn_);

    connect(min_btn_, &QPushButton::clicked, this, [this] {
        if (window_) window_->showMinimized();
    });
    connect(max_btn_, &QPushButton::clicked, this, &TitleBar::toggle_maximize_restore);
    connect(close_btn_, &QPushButton::clicked, this, [this] {
        if (window_) window_->close();
    });
    // The button was built for the normal state; this corrects it if the window is already
    // maximised.
    update_maximize_button();
}

// U+2752, a shadowed square, offers to restore; U+25A1, an empty square, offers to enlarge.
QString TitleBar::maximize_glyph(bool maximized) {
    return QString(QChar(maximized ? 0x2752 : 0x25A1));
}

QString TitleBar::maximize_tooltip(support::Platform platform, bool maximized) {
    if (maximized) return QStringLiteral("Restore");
    return platform == support::Platform::MacOS ? QStringLiteral("Fullscreen") : QStringLiteral("Maximize");
}

bool TitleBar::window_is_maximized() const {
    if (!window_) return false;
    return platform_ == support::Platform::MacOS ? window_->isFullScreen() : window_->isMaximized();
}

void TitleBar::toggle_maximize_restore() {
    if (!window_) return;
    if (platform_ == support::Platform::MacOS) {
        if (window_->isFullScreen())
            window_->showNormal();
        else
            window_->showFullScreen();
    } else {
        if (window_->isMaximized())
            window_->showNormal();
        else
            window_->showMaximized();
    }
    // The button shows what the window now reports, not what was requested.
    update_maximize_button();
}

void TitleBar::update_maximize_button() {
    const bool maximized = window_is_maximized();
    max_btn_->setText(maximize_glyph(maximized));
    max_btn_->setToolTip(maximize_tooltip(platform_, maximized));
    max_btn_->setAccessibleName(max_btn_->toolTip());
}

void TitleBar::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && window_) {
        // The offset is measured from the frame's corner because move() places the frame too. A
        // press at (500, 310) on a window at (400, 300) stores (100, 10); a move to (520, 330)
        // then puts the window at (420, 320).
        drag_offset_ = event->globalPosition().toPoint() - window_->frameGeometry().topLeft();
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

void TitleBar::mouseMoveEvent(QMouseEvent* event) {
    // The second press of a double-click arrives as a double-click event and stores no offset, so
    // moving with it held does not drag the window that was just maximised.
    if ((event->buttons() & Qt::LeftButton) && drag_offset_ && window_) {
        window_->move(event->globalPosition().toPoint() - *drag_offset_);
        event->accept();
        return;
    }
    QWidget::mouseMoveEvent(event);
}

void TitleBar::mouseReleaseEvent(QMouseEvent* event) {
    drag_offset_.reset();
    QWidget::mouseReleaseEvent(event);
}

void TitleBar::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        toggle_maximize_restore();
        event->accept();
        return;
    }
    QWidget::mouseDoubleClickEvent(event);
}

}  // namespace orvenmark::gui
