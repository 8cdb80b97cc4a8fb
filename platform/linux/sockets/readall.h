// Reading a descriptor to its end into memory, within a bound.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <unistd.h>
#include <vector>

// Reads fd to its end into out, which holds what was read on success. The
// buffer starts at initialSize bytes and doubles up to maxSize; false on a
// read error, or when there is maxSize bytes or more to read.
template <typename Byte>
bool ReadToEnd(int fd, std::vector<Byte>& out, std::size_t initialSize, std::size_t maxSize) {
    static_assert(sizeof(Byte) == 1, "a byte buffer");
    out.assign(std::max<std::size_t>(std::min(initialSize, maxSize), 1), Byte{});
    std::size_t used = 0;
    for (;;) {
        if (used == out.size()) {
            if (out.size() >= maxSize) {
                return false;
            }
            out.resize(std::min(out.size() * 2, maxSize));
        }
        const ssize_t got = ::read(fd, out.data() + used, out.size() - used);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return false;
        }
        if (got == 0) {
            break;
        }
        used += static_cast<std::size_t>(got);
    }
    out.resize(used);
    return true;
}
