// Reader of the icon resources of a PE file (a Windows program or library)
// held in memory. Every offset, RVA and length is checked against the bytes
// that are really there; a malformed file gives fewer icons or none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform::pe {

struct Bytes {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
};

// One image of a group icon as its directory describes it.
struct GroupIconEntry {
    int width = 0; // 256 where the directory says 0
    int height = 0;
    int bitCount = 0;
    Bytes image; // the RT_ICON resource it names; empty when that is missing
};

// One RT_GROUP_ICON resource, in the order of the resource directory.
struct GroupIcon {
    std::vector<GroupIconEntry> entries;
};

bool LooksLikePe(const std::uint8_t* data, std::size_t size);

// The group icons of the file; empty when it has none or is not a PE file.
std::vector<GroupIcon> ReadGroupIcons(const std::uint8_t* data, std::size_t size);

} // namespace platform::pe
