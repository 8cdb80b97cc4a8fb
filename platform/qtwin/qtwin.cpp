/*
 * Turns the RGBA image behind an HICON into a QPixmap. The handle's size and buffer are checked
 * first, then the image is copied row by row into a QImage, which is converted.
 */
#include "qtwin.h"

#include "linux/icons/iconimage.h"

#include <QImage>

#include <cstring>

namespace QtWin {

QPixmap fromHICON(HICON icon) {
    // Accepts only sizes from 1 to 4096 with exactly width*height*4 bytes, so 16x16 needs 1024,
    // and no copy below can read past the buffer.
    if (icon == nullptr || icon->width <= 0 || icon->height <= 0 || icon->width > 4096 ||
        icon->height > 4096 ||
        icon->rgba.size() !=
            static_cast<std::size_t>(icon->width) * static_cast<std::size_t>(icon->height) * 4) {
        return QPixmap();
    }
    QImage image(icon->width, icon->height, QImage::Format_RGBA8888);
    if (image.isNull()) {
        return QPixmap();
    }
    const std::size_t rowBytes = static_cast<std::size_t>(icon->width) * 4;
    for (int y = 0; y < icon->height; ++y) {
        std::memcpy(image.scanLine(y), icon->rgba.data() + rowBytes * static_cast<std::size_t>(y), rowBytes);
    }
    return QPixmap::fromImage(image);
}

} // namespace QtWin
