// The PE resource reader and the icon decoders on arbitrary bytes: every
// group is counted and extracted, and each image decoded on its own too.
#include "icon_decode.h"
#include "pe_resources.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto groups = platform::pe::ReadGroupIcons(data, size);
    for (std::size_t g = 0; g < groups.size() && g < 8; ++g) {
        for (const auto& entry : groups[g].entries) {
            if (entry.image.data != nullptr) {
                // The image must lie inside the input.
                if (entry.image.data < data || entry.image.data + entry.image.size > data + size) {
                    std::abort();
                }
                platform::icons::RgbaImage img;
                if (platform::icons::DecodeIconImage(entry.image.data, entry.image.size, img) &&
                    img.rgba.size() != std::size_t(img.width) * std::size_t(img.height) * 4) {
                    std::abort();
                }
            }
        }
        platform::icons::RgbaImage img;
        platform::icons::ExtractPeIcon(data, size, g, img);
    }
    // The bytes as one icon image, too.
    platform::icons::RgbaImage img;
    platform::icons::DecodeIconImage(data, size, img);
    return 0;
}
