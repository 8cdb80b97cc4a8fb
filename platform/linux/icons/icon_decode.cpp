/*
 * Turns icon bytes into RgbaImage values with top-down, non-premultiplied RGBA rows. Resource
 * images go through DecodeIconImage: data with the PNG signature gets header and chunk checks
 * before Qt decodes it, and anything else goes to a hand-written DIB decoder that applies the AND
 * mask. Theme pictures go through LoadPictureFile and DecodePicture, which admit only PNG and XPM
 * and have Qt decode oversized ones straight at kMaxKeptIconSide. Every Qt result passes
 * FromQImage, which enforces kMaxIconSide and copies the pixels out, and ShrinkToKeptSize scales a
 * result down afterwards.
 */
#include "icon_decode.h"
#include "files.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <QString>

#include <cstring>
#include <utility>

namespace platform::icons {

namespace {

// Little-endian reads, as the DIB header stores its fields.
std::uint16_t U16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t U32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
// PNG stores its chunk lengths and image sizes big-endian.
std::uint32_t U32BigEndian(const std::uint8_t* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

// The side checks come before conversion, so no oversized RGBA copy is ever made.
bool FromQImage(const QImage& image, RgbaImage& out) {
    if (image.isNull() || image.width() <= 0 || image.height() <= 0 || image.width() > kMaxIconSide ||
        image.height() > kMaxIconSide) {
        return false;
    }
    const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
    if (rgba.isNull()) {
        return false;
    }
    out.width = rgba.width();
    out.height = rgba.height();
    // out.rgba holds exactly width*4 bytes per row with no gap, whatever stride QImage uses, so
    // each row is copied from its own scan line.
    const std::size_t rowBytes = static_cast<std::size_t>(out.width) * 4;
    out.rgba.resize(rowBytes * static_cast<std::size_t>(out.height));
    for (int y = 0; y < out.height; ++y) {
        std::memcpy(out.rgba.data() + rowBytes * static_cast<std::size_t>(y), rgba.constScanLine(y),
                    rowBytes);
    }
    return true;
}

bool DecodePng(const std::uint8_t* data, std::size_t size, RgbaImage& out) {
    // The size from the header first, so a crafted image never makes the
    // decoder allocate a huge picture.
    if (size < 24 || std::memcmp(data + 12, "IHDR", 4) != 0) {
        return false;
    }
    // IHDR follows the 8-byte signature, its 4-byte length and its 4-byte type, so the width sits
    // at offset 16 and the height at 20. The 24-byte minimum covers both.
    const std::uint32_t w = U32BigEndian(data + 16);
    const std::uint32_t h = U32BigEndian(data + 20);
    if (w == 0 || h == 0 || w > kMaxIconSide || h > kMaxIconSide) {
        return false;
    }
    // Every chunk must lie within the data, up to IEND: the image decoder
    // then never meets a cut file (and never complains about one).
    std::size_t pos = 8;
    bool ended = false;
    // Each chunk is 4 length bytes, 4 type bytes, the data and 4 CRC bytes, hence 12 plus len. The
    // 100000 cap bounds the walk over a run of empty chunks.
    for (int chunks = 0; pos + 12 <= size && chunks < 100000 && !ended; ++chunks) {
        const std::uint32_t len = U32BigEndian(data + pos);
        // Written as a subtraction so pos + len cannot overflow, since the loop condition
        // guarantees size - pos >= 12. With size 100 and pos 8, len may be at most 80.
        if (len > size - pos - 12) {
            return false;
        }
        ended = std::memcmp(data + pos + 4, "IEND", 4) == 0;
        pos += 12 + std::size_t(len);
    }
    // Data that ends before an IEND chunk, or reaches 100000 chunks without one, is refused.
    if (!ended) {
        return false;
    }
    // fromRawData wraps the caller's bytes without copying them, and they stay alive for the whole
    // decode within this call.
    const QByteArray bytes =
        QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<int>(size));
    QImage image;
    if (!image.loadFromData(bytes, "PNG")) {
        return false;
    }
    return FromQImage(image, out);
}

} // namespace

bool IsPng(const std::uint8_t* data, std::size_t size) {
    static const std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    return data != nullptr && size >= 8 && std::memcmp(data, kSignature, 8) == 0;
}

bool DecodeDib(const std::uint8_t* data, std::size_t size, RgbaImage& out) {
    if (data == nullptr || size < 40) {
        return false;
    }
    // These are BITMAPINFOHEADER fields: header size at offset 0, width at 4, height at 8, planes
    // at 12, bit count at 14, compression at 16 and colours used at 32.
    const std::uint32_t headerSize = U32(data);
    const std::int32_t width = static_cast<std::int32_t>(U32(data + 4));
    const std::int32_t doubleHeight = static_cast<std::int32_t>(U32(data + 8));
    const std::uint16_t planes = U16(data + 12);
    const std::uint16_t bpp = U16(data + 14);
    const std::uint32_t compression = U32(data + 16);
    const std::uint32_t colorsUsed = U32(data + 32);
    // The height counts the colour rows and the mask rows.
    if (headerSize < 40 || headerSize > size || width <= 0 || width > kMaxIconSide || doubleHeight <= 0 ||
        doubleHeight % 2 != 0 || doubleHeight / 2 > kMaxIconSide || planes != 1 || compression != 0) {
        return false;
    }
    if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24 && bpp != 32) {
        return false;
    }
    const std::size_t w = static_cast<std::size_t>(width);
    // This is half the stored height: a 32x32 icon stores 64, with its colour rows first and its
    // mask rows after them.
    const std::size_t h = static_cast<std::size_t>(doubleHeight / 2);
    std::size_t paletteCount = 0;
    if (bpp <= 8) {
        const std::size_t maxColors = std::size_t(1) << bpp;
        // A colour count of zero, or one above what the bit depth can index, means the full
        // palette. For example, 8 bits with colorsUsed 0 gives 256 four-byte entries.
        paletteCount = (colorsUsed == 0 || colorsUsed > maxColors) ? maxColors : colorsUsed;
    }
    // The palette follows the header at whatever size the header claims. headerSize <= size was
    // checked, so size - paletteOffset cannot wrap.
    const std::size_t paletteOffset = headerSize;
    if (paletteCount * 4 > size - paletteOffset) {
        return false;
    }
    const std::size_t pixelOffset = paletteOffset + paletteCount * 4;
    // Rows are padded to 4 bytes: width 5 at 4 bits gives 20 bits, and (20+31)/32*4 = 4 bytes.
    const std::size_t stride = ((w * bpp + 31) / 32) * 4;
    // Dividing instead of multiplying keeps stride * h from overflowing while checking that the
    // colour rows fit.
    if (h > 0 && stride > (size - pixelOffset) / h) {
        return false;
    }
    const std::size_t maskOffset = pixelOffset + stride * h;
    // The mask uses 1 bit per pixel with rows padded to 4 bytes, so width 32 needs 4 bytes and
    // width 33 needs 8.
    const std::size_t maskStride = ((w + 31) / 32) * 4;
    // Some writers leave the mask out of 32-bit images, whose alpha does
    // the same work; then every pixel keeps its own alpha, or is opaque.
    const bool haveMask = maskStride * h <= size - maskOffset;
    const std::uint8_t* palette = data + paletteOffset;

    out.width = static_cast<int>(w);
    out.height = static_cast<int>(h);
    // The buffer is zero-filled first. Every pixel is written below, and alpha is overwritten
    // again if the mask decides.
    out.rgba.assign(w * h * 4, 0);
    bool anyAlpha = false;
    for (std::size_t row = 0; row < h; ++row) {
        const std::uint8_t* src = data + pixelOffset + (h - 1 - row) * stride; // rows are stored bottom-up
        std::uint8_t* dst = out.rgba.data() + row * w * 4;
        for (std::size_t x = 0; x < w; ++x) {
            std::uint8_t r = 0, g = 0, b = 0, a = 255;
            if (bpp == 32) {
                b = src[x * 4], g = src[x * 4 + 1], r = src[x * 4 + 2], a = src[x * 4 + 3];
                // Records whether any 32-bit pixel carries a nonzero alpha.
                anyAlpha = anyAlpha || a != 0;
            } else if (bpp == 24) {
                b = src[x * 3], g = src[x * 3 + 1], r = src[x * 3 + 2];
            } else {
                std::size_t index;
                if (bpp == 8) {
                    index = src[x];
                } else if (bpp == 4) {
                    // The high nibble holds the left pixel of each pair.
                    index = (x % 2 == 0) ? (src[x / 2] >> 4) : (src[x / 2] & 0x0F);
                } else {
                    // The most significant bit holds the leftmost of the eight pixels.
                    index = (src[x / 8] >> (7 - x % 8)) & 1;
                }
                if (index < paletteCount) {
                    b = palette[index * 4], g = palette[index * 4 + 1], r = palette[index * 4 + 2];
                } // an index past the palette stays black
            }
            dst[x * 4] = r, dst[x * 4 + 1] = g, dst[x * 4 + 2] = b, dst[x * 4 + 3] = a;
        }
    }
    // 32-bit images with all alpha zero are old-style: the mask decides.
    const bool maskDecides = bpp != 32 || !anyAlpha;
    // A set mask bit makes a pixel transparent and a clear one opaque. Without a mask, every pixel
    // becomes opaque, including 32-bit images whose alpha was all zero.
    if (maskDecides) {
        for (std::size_t row = 0; row < h; ++row) {
            const std::uint8_t* mask = haveMask ? data + maskOffset + (h - 1 - row) * maskStride : nullptr;
            std::uint8_t* dst = out.rgba.data() + row * w * 4;
            for (std::size_t x = 0; x < w; ++x) {
                const bool transparent = mask != nullptr && ((mask[x / 8] >> (7 - x % 8)) & 1) != 0;
                dst[x * 4 + 3] = transparent ? 0 : 255;
            }
        }
    }
    return true;
}

bool DecodeIconImage(const std::uint8_t* data, std::size_t size, RgbaImage& out) {
    // Anything without the PNG signature, including null or short data, is tried as a DIB, which
    // refuses it unless its header fields hold.
    if (IsPng(data, size)) {
        return DecodePng(data, size, out);
    }
    return DecodeDib(data, size, out);
}

void ShrinkToKeptSize(RgbaImage& image) {
    if (image.width <= kMaxKeptIconSide && image.height <= kMaxKeptIconSide) {
        return;
    }
    // The QImage only borrows image's pixels. scaled and FromQImage copy them into smaller before
    // image is overwritten.
    const QImage full(image.rgba.data(), image.width, image.height, image.width * 4, QImage::Format_RGBA8888);
    RgbaImage smaller;
    // KeepAspectRatio fits the longer side to 128, so 256x64 becomes 128x32. If this fails, the
    // picture stays at full size.
    if (FromQImage(
            full.scaled(kMaxKeptIconSide, kMaxKeptIconSide, Qt::KeepAspectRatio, Qt::SmoothTransformation),
            smaller)) {
        image = std::move(smaller);
    }
}

bool DecodePicture(const std::uint8_t* data, std::size_t size, RgbaImage& out) {
    // The size bound also keeps the int cast below in range.
    if (data == nullptr || size == 0 || size > kMaxPictureFileBytes) {
        return false;
    }
    QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<int>(size));
    // QBuffer gives QImageReader a device over the borrowed bytes, so it can detect the format and
    // size from the header before decoding anything.
    QBuffer buffer(&bytes);
    if (!buffer.open(QIODevice::ReadOnly)) {
        return false;
    }
    QImageReader reader(&buffer);
    // The two forms icon themes use; no other decoder sees these bytes.
    if (reader.format() != "png" && reader.format() != "xpm") {
        return false;
    }
    // When the format states no valid size, nothing is scaled and FromQImage's kMaxIconSide check
    // is the only limit. A claimed 2000x500 picture is read at 128x32.
    const QSize claimed = reader.size();
    if (claimed.isValid() && (claimed.width() > kMaxKeptIconSide || claimed.height() > kMaxKeptIconSide)) {
        // Decoded straight at the kept size, never at the size it claims.
        reader.setScaledSize(claimed.scaled(kMaxKeptIconSide, kMaxKeptIconSide, Qt::KeepAspectRatio));
    }
    QImage image;
    // Fails when the reader fails or the image has a zero or over-kMaxIconSide side.
    return reader.read(&image) && FromQImage(image, out);
}

bool LoadPictureFile(const std::string& path, RgbaImage& out) {
    std::string bytes;
    return files::ReadRegularFile(path, kMaxPictureFileBytes, bytes) &&
           DecodePicture(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), out);
}

} // namespace platform::icons
