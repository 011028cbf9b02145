#pragma once
// Readable QCOMPARE failures for standard-library values.
#include <QtTest>

#include <filesystem>
#include <string>

namespace QTest {
template <>
inline char* toString(const std::string& text) {
    return QTest::toString(QString::fromStdString(text));
}
template <>
inline char* toString(const std::filesystem::path& path) {
    return QTest::toString(QString::fromStdString(path.string()));
}
}  // namespace QTest
