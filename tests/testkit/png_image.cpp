#include "testkit/png_image.h"

#include <QBuffer>
#include <QImage>

namespace orvenmark::testkit {

QByteArray png_bytes(int width, int height, const QColor& color) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

}  // namespace orvenmark::testkit
