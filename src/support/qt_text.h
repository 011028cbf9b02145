#pragma once
// The one set of converters between our UTF-8 std::string and QString. Apart from text.h, so the
// Qt-free modules need not see Qt's macros (its `emit` would clash with their names).
#include <QString>
#include <QStringList>

#include <string>
#include <string_view>
#include <vector>

namespace orvenmark::text {

inline QString q(std::string_view utf8) {
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

inline std::string u(const QString& text) {
    return text.toStdString();
}

inline QStringList q_list(const std::vector<std::string>& texts) {
    QStringList out;
    out.reserve(static_cast<qsizetype>(texts.size()));
    for (const auto& t : texts) out << q(t);
    return out;
}

}  // namespace orvenmark::text
