// A stand-in IP Helper module linked with the classic ELF hash table only
// (DT_HASH, no DT_GNU_HASH), so the export walk's other way of counting the
// dynamic symbols is run too. Its calls answer "not supported".
#include <cstdint>

namespace {
constexpr std::uint32_t kNotSupported = 50;
}

extern "C" {

std::uint32_t GetExtendedTcpTable(void*, std::uint32_t*, int, std::uint32_t, int, std::uint32_t) {
    return kNotSupported;
}

std::uint32_t GetExtendedUdpTable(void*, std::uint32_t*, int, std::uint32_t, int, std::uint32_t) {
    return kNotSupported;
}

std::uint32_t SetTcpEntry(void*) {
    return kNotSupported;
}
}
