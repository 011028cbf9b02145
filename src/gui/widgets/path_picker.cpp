/*
 * Builds the row and its caption, and keeps the line edit as the one place where the path lives.
 * Typing, set_path and Browse all write to that field, and path() reads it back, so no second copy
 * can fall out of step. Browse goes through a replaceable function, which is the system dialog
 * until a page sets another.
 */
#include "gui/widgets/path_picker.h"

#include "gui/widgets/hint_button.h"
#include "gui/widgets/icons.h"
#include "gui/widgets/style_hooks.h"
#include "manager/app/translations.h"

#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace orvenmark::gui {

PathPicker::PathPicker(const QString& label, const QString& default_path, bool pick_dir, const QString& hint,
                       const QString& icon, QWidget* parent)
    : QWidget(parent), pick_dir_(pick_dir), chooser_(&PathPicker::system_chooser) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(2);

    // Created without a parent; addLayout hands it to the outer layout, which then owns it.
    row_ = new QHBoxLayout();
    row_->setSpacing(8);
    outer->addLayout(row_);

    if (!icon.isEmpty()) {
        const QPixmap pixmap = load_dcc_icon(icon, 16);
        // With no icon name, or a drawing that doesn't load, no label is made and icon_label()
        // stays null. hint_btn() is likewise null for an empty hint, so callers must check both.
        if (!pixmap.isNull()) {
            icon_label_ = new QLabel(this);
            icon_label_->setPixmap(pixmap);
            icon_label_->setFixedSize(18, 18);
            icon_label_->setAlignment(Qt::AlignCenter);
            icon_label_->setObjectName(QStringLiteral("path_icon"));
            row_->addWidget(icon_label_);
        }
    }

    line_ = new QLineEdit(default_path, this);
    line_->setPlaceholderText(translations::tr("common.placeholder.path"));
    line_->setMinimumHeight(36);
    line_->setObjectName(QStringLiteral("path_field"));
    // The stretch of 1 gives the field the spare width; the other widgets in the row have none.
    row_->addWidget(line_, 1);

    if (!hint.isEmpty()) {
        hint_btn_ = new HintButton(hint, this);
        row_->addWidget(hint_btn_);
    }

    browse_btn_ = new QPushButton(translations::tr("common.btn.browse"), this);
    browse_btn_->setCursor(Qt::PointingHandCursor);
    browse_btn_->setFixedHeight(32);
    browse_btn_->setObjectName(QStringLiteral("path_browse"));
    // Comes after the text is set, because the width is measured from the button's current text.
    keep_width_as_minimum(browse_btn_, 92);
    connect(browse_btn_, &QPushButton::clicked, this, &PathPicker::browse);
    row_->addWidget(browse_btn_);

    caption_ = new QLabel(this);
    caption_->setObjectName(QStringLiteral("path_caption"));
    // Plain format keeps a caption that looks like markup from being rendered as such.
    caption_->setTextFormat(Qt::PlainText);
    caption_->setText(label);
    // Lines the caption up with the field when the row starts with an icon.
    caption_->setProperty("indented", !icon.isEmpty());
    outer->addWidget(caption_);
}

QString PathPicker::path() const {
    return line_->text().trimmed();
}

void PathPicker::set_path(const QString& path) {
    line_->setText(path);
}

// Only user input is blocked: set_path still changes a locked field, and the hint button stays
// usable.
void PathPicker::set_locked(bool locked) {
    line_->setReadOnly(locked);
    browse_btn_->setEnabled(!locked);
}

void PathPicker::set_chooser(Chooser chooser) {
    // An empty function restores the system dialog, so browse() can call chooser_ without testing
    // it.
    chooser_ = chooser ? std::move(chooser) : Chooser(&PathPicker::system_chooser);
}

QString PathPicker::system_chooser(QWidget* parent, bool pick_dir) {
    if (pick_dir) {
        return QFileDialog::getExistingDirectory(parent, QStringLiteral("Select directory"));
    }
    return QFileDialog::getOpenFileName(parent, QStringLiteral("Select file"));
}

void PathPicker::browse() {
    const QString chosen = chooser_(this, pick_dir_);
    if (!chosen.isEmpty()) {
        // setText emits textChanged but not textEdited, so code that must notice a browsed path
        // has to listen to the former.
        line_->setText(chosen);
    }
}

}  // namespace orvenmark::gui
