#include "gui/setup/setup_wizard.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace orvenmark::gui {

SetupWizard::SetupWizard(DaroveZoverid*, QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("setup_wizard"));
    setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(this);
    layout->addStretch(1);
    auto* notice = new QLabel(QStringLiteral("The setup wizard is not available in this build yet."), this);
    notice->setTextFormat(Qt::PlainText);
    notice->setAlignment(Qt::AlignHCenter);
    close_btn_ = new QPushButton(QStringLiteral("Close"), this);
    layout->addWidget(notice);
    layout->addWidget(close_btn_, 0, Qt::AlignHCenter);
    layout->addStretch(1);
    connect(close_btn_, &QPushButton::clicked, this, &SetupWizard::finished);
}

}  // namespace orvenmark::gui
