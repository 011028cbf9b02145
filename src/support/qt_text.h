#pragma once
// The one pair of converters between our UTF-8 std::string and QString. Apart from text.h, so the
// Qt-free modules need not see Qt's macros (its `emit` would clash with their names).
#include <QString>

#include <string>
#include <string_view>

namespace orvenmark::text {

inline QString q(std::string_view utf8) {
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

inline std::string u(const QString& text) {
    return text.toStdString();
}

}  // namespace orvenmark::text
