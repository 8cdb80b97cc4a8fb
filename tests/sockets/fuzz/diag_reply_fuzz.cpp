// One datagram of a sock_diag dump, as the kernel (or anything else) sends it.
#include "sockettable.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<sockets::Endpoint> rows;
    int code = 0;
    const sockets::DiagStatus status = sockets::ParseDiagReply(data, size, rows, &code);
    // Every row costs a 16-byte header and a 72-byte inet_diag_msg.
    if (rows.size() > size / 88 || code < 0 || (status != sockets::DiagStatus::Error && code != 0)) {
        __builtin_trap();
    }
    // Taking unflagged [::] sockets as v6-only can only drop rows.
    std::vector<sockets::Endpoint> v6OnlyRows;
    if (sockets::ParseDiagReply(data, size, v6OnlyRows, nullptr, true) != status ||
        v6OnlyRows.size() > rows.size()) {
        __builtin_trap();
    }
    return 0;
}
