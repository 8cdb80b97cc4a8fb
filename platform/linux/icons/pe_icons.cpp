// The icon of a PE file: a group icon's images ranked, the best one that
// decodes taken.
#include "icon_decode.h"
#include "pe_resources.h"

#include <algorithm>
#include <set>

namespace platform::icons {

namespace {

// Lower is better: the wanted size, else the smallest larger one, else the
// largest smaller one; at one size, more bits per pixel first.
long Rank(const pe::GroupIconEntry& e) {
    const int side = std::max(e.width, e.height);
    long sizeRank;
    if (side == kWantedIconSize) {
        sizeRank = 0;
    } else if (side > kWantedIconSize) {
        sizeRank = side - kWantedIconSize;
    } else {
        sizeRank = 100000 + (kWantedIconSize - side);
    }
    return sizeRank * 64 + (63 - std::min(e.bitCount, 63));
}

} // namespace

std::size_t CountPeIcons(pe::Source& source) {
    return pe::ReadGroupIcons(source).size();
}

std::size_t CountPeIcons(const std::uint8_t* data, std::size_t size) {
    pe::MemorySource source(data, size);
    return CountPeIcons(source);
}

bool ExtractPeIcon(pe::Source& source, std::size_t index, RgbaImage& out) {
    const std::vector<pe::GroupIcon> groups = pe::ReadGroupIcons(source);
    if (index >= groups.size()) {
        return false;
    }
    std::vector<pe::GroupIconEntry> entries = groups[index].entries;
    std::stable_sort(
        entries.begin(), entries.end(),
        [](const pe::GroupIconEntry& a, const pe::GroupIconEntry& b) { return Rank(a) < Rank(b); });
    // The best image that really decodes: a broken one gives way to the
    // next, within the lookup's budget. An image that several entries name
    // is tried once.
    std::set<const std::uint8_t*> tried;
    std::size_t bytesDecoded = 0;
    for (const pe::GroupIconEntry& e : entries) {
        if (e.image.data == nullptr || !tried.insert(e.image.data).second) {
            continue;
        }
        if (tried.size() > kMaxImagesTried || e.image.size > kMaxBytesDecoded - bytesDecoded) {
            return false;
        }
        bytesDecoded += e.image.size;
        if (DecodeIconImage(e.image.data, e.image.size, out)) {
            return true;
        }
    }
    return false;
}

bool ExtractPeIcon(const std::uint8_t* data, std::size_t size, std::size_t index, RgbaImage& out) {
    pe::MemorySource source(data, size);
    return ExtractPeIcon(source, index, out);
}

} // namespace platform::icons
