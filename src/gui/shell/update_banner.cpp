/*
 * Builds the two widgets that offer a new version of the Manager: a one-line bar the user can
 * dismiss and an overlay over the whole window. Neither connects its update button; the owner
 * takes the button from its getter and does that. The overlay belongs to no layout of the window,
 * so it sizes itself once in the constructor and afterwards from an event filter on the window.
 */
#include "gui/shell/update_banner.h"

#include "gui/widgets/style_hooks.h"
#include "gui/widgets/wrapping_label.h"
#include "manager/app/translations.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace orvenmark::gui {

namespace {

// QLabel by default guesses whether a text is rich text and would render tags in it; the plain
// format shows them as they are.
QLabel* plain(const QString& text, const char* name, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setObjectName(QString::fromLatin1(name));
    return label;
}

}  // namespace

UpdateBanner::UpdateBanner(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("update_banner"));
    setFixedHeight(42);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 4, 12, 4);
    layout->setSpacing(8);
    // One line in a bar of fixed height: a long service text elides and shows whole in the tooltip.
    auto* label = new WrappingLabel(QString(), this);
    label->set_elide_mode(Qt::ElideMiddle);
    label_ = label;
    label_->setObjectName(QStringLiteral("update_label"));
    layout->addWidget(label_, 1);
    button_ = new QPushButton(translations::tr("main.btn.update_now"), this);
    button_->setObjectName(QStringLiteral("update_btn"));
    button_->setFixedHeight(30);
    button_->setMinimumWidth(132);
    layout->addWidget(button_);
    dismiss_ = new QPushButton(QStringLiteral("x"), this);
    dismiss_->setObjectName(QStringLiteral("update_dismiss_btn"));
    dismiss_->setFixedSize(30, 30);
    layout->addWidget(dismiss_);
    // Dismissing only hides the bar; the object stays and can be shown again.
    connect(dismiss_, &QPushButton::clicked, this, &QWidget::hide);
}

ForceUpdateOverlay::ForceUpdateOverlay(const QString& latest, const QString& running, const QString& reason,
                                       QWidget* window)
    : QFrame(window) {
    setObjectName(QStringLiteral("ForceUpdateOverlay"));
    setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(this);
    layout->setAlignment(Qt::AlignCenter);
    layout->setSpacing(16);
    auto* icon = plain(QStringLiteral("\u26A0"), "force_update_icon", this);
    icon->setAlignment(Qt::AlignCenter);
    layout->addWidget(icon);
    auto* title = plain(QStringLiteral("Update Required — v") + latest, "force_update_title", this);
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);
    reason_ = plain(reason, "force_update_reason", this);
    reason_->setWordWrap(true);
    // A wrapping label in a centred column gets only its narrowest width: give it the full 440 px,
    // or what a narrower window leaves (fit_reason_width).
    reason_->setAlignment(Qt::AlignCenter);
    layout->addWidget(reason_, 0, Qt::AlignHCenter);
    auto* versions = plain(QStringLiteral("Your version: %1  →  Required: %2").arg(running, latest),
                           "force_update_versions", this);
    versions->setAlignment(Qt::AlignCenter);
    layout->addWidget(versions);
    layout->addSpacing(8);
    // "&&": a lone "&" would make the next letter a keyboard mnemonic instead of showing.
    button_text_ = QStringLiteral("Download && Install v") +
                   QString(latest).replace(QLatin1Char('&'), QStringLiteral("&&"));
    button_ = new QPushButton(button_text_, this);
    button_->setObjectName(QStringLiteral("force_update_btn"));
    button_->setFixedHeight(40);
    keep_width_as_minimum(button_, 260);
    layout->addWidget(button_, 0, Qt::AlignHCenter);
    // The window must not be null, since its size is read here. The order matters:
    // fit_reason_width measures the overlay's own width, so the geometry has to be set before it.
    // From then on the filter repeats both steps.
    setGeometry(window->rect());
    fit_reason_width();
    window->installEventFilter(this);
}

// With side margins of 10 each, an 800 px window leaves 780 and the label gets its full 440; a 400
// px window leaves 380 and the label gets that. The outer max keeps the width from going negative
// when the margins exceed the window.
void ForceUpdateOverlay::fit_reason_width() {
    constexpr int kReasonWidth = 440;
    const QMargins margins = layout()->contentsMargins();
    const int room = width() - margins.left() - margins.right();
    reason_->setFixedWidth(std::max(0, std::min(kReasonWidth, room)));
}

// Reacts to the window's resize and still passes the event on, so the window handles it as usual.
// raise() puts the overlay back above siblings that were added or raised since the last resize.
bool ForceUpdateOverlay::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
        setGeometry(parentWidget()->rect());
        fit_reason_width();
        raise();
    }
    return QFrame::eventFilter(watched, event);
}

}  // namespace orvenmark::gui
