#include "gui/account/sign_in_screen.h"

#include "manager/app/config.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace orvenmark::gui {

SignInScreen::SignInScreen() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(48, 48, 48, 48);
    layout->setSpacing(12);
    layout->addStretch(1);
    auto* title = new QLabel(QString::fromUtf8(config::APP_NAME), this);
    title->setTextFormat(Qt::PlainText);
    QFont f = title->font();
    f.setPointSize(20);
    f.setBold(true);
    title->setFont(f);
    title->setAlignment(Qt::AlignHCenter);
    auto* notice = new QLabel(QStringLiteral("Signing in to your account is not available in this build yet."), this);
    notice->setTextFormat(Qt::PlainText);
    notice->setAlignment(Qt::AlignHCenter);
    notice->setWordWrap(true);
    back_btn_ = new QPushButton(QStringLiteral("Back to the Manager"), this);
    status_label_ = new QLabel(this);
    status_label_->setTextFormat(Qt::PlainText);
    status_label_->setAlignment(Qt::AlignHCenter);
    status_label_->setWordWrap(true);
    layout->addWidget(title);
    layout->addWidget(notice);
    layout->addWidget(back_btn_, 0, Qt::AlignHCenter);
    layout->addWidget(status_label_);
    layout->addStretch(1);
    connect(back_btn_, &QPushButton::clicked, this, &SignInScreen::dismissed);
}

}  // namespace orvenmark::gui
