// Decoders of icon images: the PNG form and the DIB form (a BITMAPINFOHEADER,
// an optional palette, the colour rows and the 1-bit AND mask) that icon
// resources hold, and picture files of the icon themes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::icons {

// Larger pictures are refused; nothing shows an icon that big.
constexpr int kMaxIconSide = 1024;

// What is kept of a picture once decoded: the window shows 32x32, so a few
// times that is enough for any screen; larger ones are scaled down.
constexpr int kMaxKeptIconSide = 128;

// Budget of one lookup of a picture file: larger files are refused unread.
constexpr std::size_t kMaxPictureFileBytes = std::size_t(4) << 20;

struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba; // top-down rows, not premultiplied
};

bool IsPng(const std::uint8_t* data, std::size_t size);

// An icon resource image (PNG or DIB); false when it is malformed.
bool DecodeIconImage(const std::uint8_t* data, std::size_t size, RgbaImage& out);

// A DIB with its AND mask; false when any length or field is wrong.
bool DecodeDib(const std::uint8_t* data, std::size_t size, RgbaImage& out);

// Scales a picture larger than kMaxKeptIconSide down to fit it, keeping its
// proportions.
void ShrinkToKeptSize(RgbaImage& image);

// A PNG or XPM picture held in memory (through QImage), read at most at
// kMaxKeptIconSide; any other format is refused.
bool DecodePicture(const std::uint8_t* data, std::size_t size, RgbaImage& out);

// A PNG or XPM file: opened without following it anywhere but to a regular
// file, never blocking, read whole when it holds at most
// kMaxPictureFileBytes, then decoded.
bool LoadPictureFile(const std::string& path, RgbaImage& out);

} // namespace platform::icons

namespace platform::pe {
class Source;
}

namespace platform::icons {

// Budget of one PE icon lookup: distinct images tried, and the bytes handed
// to the decoders for them.
constexpr std::size_t kMaxImagesTried = 8;
constexpr std::size_t kMaxBytesDecoded = std::size_t(4) << 20;

// The icons of a PE file: how many group icons it has, and the image chosen
// from group `index` (pe_icons.cpp).
std::size_t CountPeIcons(pe::Source& source);
std::size_t CountPeIcons(const std::uint8_t* data, std::size_t size);
bool ExtractPeIcon(pe::Source& source, std::size_t index, RgbaImage& out);
bool ExtractPeIcon(const std::uint8_t* data, std::size_t size, std::size_t index, RgbaImage& out);

// The size an extracted icon is chosen for: Windows' large icon.
constexpr int kWantedIconSize = 32;

} // namespace platform::icons
