// What an HICON is on Linux: an owned RGBA image. Only the layer and our
// Linux QtWin::fromHICON look inside.
#pragma once

#include "win32.h"

#include <cstdint>
#include <vector>

struct HICON__ {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba; // width * height * 4 bytes, rows top-down, not premultiplied
};

namespace platform {
// A new icon handle that owns the image; freed with DestroyIcon.
HICON MakeIcon(int width, int height, std::vector<std::uint8_t> rgba);
} // namespace platform
