// /proc/net/tcp and /proc/net/udp text (and their IPv6 forms) of any shape.
#include "sockettable.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    std::vector<sockets::Endpoint> rows;
    const std::size_t added = sockets::ParseProcNet(text, size, rows);
    // A row needs a whole line of at least ten fields.
    if (added != rows.size() || added > size / 20 + 1) {
        __builtin_trap();
    }
    // Taking every [::] socket as v6-only can only drop rows.
    std::vector<sockets::Endpoint> v6OnlyRows;
    if (sockets::ParseProcNet(text, size, v6OnlyRows, true) > added) {
        __builtin_trap();
    }
    return 0;
}
