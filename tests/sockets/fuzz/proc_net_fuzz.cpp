// /proc/net/tcp and /proc/net/udp text of any shape.
#include "sockettable.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<sockets::Endpoint> rows;
    const std::size_t added = sockets::ParseProcNet(reinterpret_cast<const char*>(data), size, rows);
    // A row needs a whole line of at least ten fields.
    if (added != rows.size() || added > size / 20 + 1) {
        __builtin_trap();
    }
    return 0;
}
