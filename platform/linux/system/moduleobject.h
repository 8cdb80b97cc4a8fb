// What an HMODULE is on Linux: either our own shared library, opened with
// dlopen, or a file mapped read-only as data, which is never run.
#pragma once

#include "win32.h"

#include <cstddef>
#include <cstdint>
#include <string>

struct HINSTANCE__ {
    void* dl = nullptr; // set for a real module only
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::string path; // the file as it was asked for
    // What the mapped file was when mapped (device, inode, size, change
    // times), so a later load of the unchanged file can reuse the mapping.
    std::uint64_t fileId[6] = {0, 0, 0, 0, 0, 0};

    bool IsData() const { return dl == nullptr; }
};

namespace platform {
// Largest file mapped as data. The mapping is lazy, so only the pages a
// reader touches cost memory.
constexpr std::size_t kMaxDataModuleSize = std::size_t(1) << 30;
} // namespace platform
