#pragma once
// Small pictures for image tests: a PNG of one colour, as bytes.
#include <QByteArray>
#include <QColor>

namespace orvenmark::testkit {

QByteArray png_bytes(int width, int height, const QColor& color = Qt::red);

}  // namespace orvenmark::testkit
