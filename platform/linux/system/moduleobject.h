// What an HMODULE is on Linux: either our own shared library, opened with
// dlopen, or a file opened as data, which is never run and never mapped: its
// bytes are read in bounded ranges, so a file cut short meanwhile gives a
// failed read, never a signal.
#pragma once

#include "files.h"
#include "win32.h"

#include <cstddef>
#include <cstdint>
#include <string>

struct HINSTANCE__ {
    void* dl = nullptr; // set for a real module only
    std::string path;   // the file as it was asked for
    // What the data file was when loaded; a read finds the same file or fails.
    platform::files::FileIdentity file;
    // The process whose running file this is (read through /proc/<pid>/exe),
    // or 0 for a file opened by its name through pathFd.
    std::uint32_t processId = 0;
    // The file's name as the kernel gave it (a process's file), or the path
    // it was opened by; a name only, never opened again.
    std::string fileName;
    platform::files::Fd pathFd; // O_PATH; for a process's file, opened at the first read
    platform::files::Fd readFd; // opened at the first read

    bool IsData() const { return dl == nullptr; }
};

namespace platform {
// Largest file opened as data.
constexpr std::size_t kMaxDataModuleSize = std::size_t(1) << 30;

// Exactly len bytes of a data module's file at offset; false when the file
// is no longer the one loaded, was cut short, or cannot be read.
bool ReadDataModule(HINSTANCE__& module, std::uint64_t offset, std::size_t len, void* out);
} // namespace platform
