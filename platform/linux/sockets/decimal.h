// Unsigned decimal fields of kernel text.
#pragma once

#include <cstdint>

// Reads [p, end) as an unsigned decimal number of 1 to 20 digits; false for
// an empty field, any other character, or a value past 64 bits.
inline bool ReadDecimal(const char* p, const char* end, std::uint64_t& value) {
    if (p == end || end - p > 20) {
        return false;
    }
    value = 0;
    for (; p < end; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        const std::uint64_t digit = static_cast<std::uint64_t>(*p - '0');
        if (value > (UINT64_MAX - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
    }
    return true;
}
