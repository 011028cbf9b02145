#pragma once
// A label with four looks (ok, error, warn, info) that the theme colours through the dynamic
// property `status`. Its text is always plain: status lines often carry server messages and paths,
// so it wraps like WrappingLabel.
#include "gui/widgets/wrapping_label.h"

#include <QString>

namespace orvenmark::gui {

class StatusLabel : public WrappingLabel {
    Q_OBJECT

public:
    explicit StatusLabel(const QString& text = {}, const QString& status = QStringLiteral("info"),
                         QWidget* parent = nullptr);

    QString status() const;
    void set_status(const QString& status);

    void set_ok(const QString& text);
    void set_error(const QString& text);
    void set_warn(const QString& text);
    void set_info(const QString& text);
};

}  // namespace orvenmark::gui
