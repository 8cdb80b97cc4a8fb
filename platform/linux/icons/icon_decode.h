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

// A PNG or XPM file (through QImage), scaled down when it is larger than
// kMaxIconSide.
bool LoadPictureFile(const std::string& path, RgbaImage& out);

} // namespace platform::icons

namespace platform::icons {

// The icons of a PE file in memory: how many group icons it has, and the
// image chosen from group `index` (icons.cpp).
std::size_t CountPeIcons(const std::uint8_t* data, std::size_t size);
bool ExtractPeIcon(const std::uint8_t* data, std::size_t size, std::size_t index, RgbaImage& out);

// The size an extracted icon is chosen for: Windows' large icon.
constexpr int kWantedIconSize = 32;

} // namespace platform::icons
