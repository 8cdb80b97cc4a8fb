// The code-page conversions on arbitrary bytes: UTF-8 and the locale's
// character set, both ways, with the size protocol of the calls, and the
// file-name forms (wide, ANSI, key). The first byte picks the locale.
#include "filenames.h"
#include "win32.h"

#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <locale.h>
#include <string>
#include <vector>

namespace {

locale_t Locale(std::uint8_t pick) {
    static const char* const kNames[] = {"C", "C.UTF-8", "POSIX"};
    static locale_t loaded[3] = {};
    const std::size_t i = pick % 3;
    if (loaded[i] == static_cast<locale_t>(0)) {
        loaded[i] = newlocale(LC_ALL_MASK, kNames[i], static_cast<locale_t>(0));
    }
    return loaded[i];
}

void RoundTrip(UINT cp, const char* bytes, int len) {
    const int wide = MultiByteToWideChar(cp, 0, bytes, len, nullptr, 0);
    if (wide < 0) {
        std::abort();
    }
    std::vector<wchar_t> w(static_cast<std::size_t>(wide) + 1);
    const int got = MultiByteToWideChar(cp, 0, bytes, len, w.data(), wide);
    if (wide > 0 && got != wide) {
        std::abort(); // the size asked for is the size used
    }
    if (wide > 1) {
        // Too small a buffer is refused, never overrun.
        MultiByteToWideChar(cp, 0, bytes, len, w.data(), wide - 1);
    }
    const int narrow = WideCharToMultiByte(cp, 0, w.data(), got, nullptr, 0, nullptr, nullptr);
    if (narrow < 0) {
        std::abort();
    }
    std::vector<char> n(static_cast<std::size_t>(narrow) + 1);
    const int back = WideCharToMultiByte(cp, 0, w.data(), got, n.data(), narrow, nullptr, nullptr);
    if (narrow > 0 && back != narrow) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const locale_t locale = Locale(data[0]);
    const locale_t old = locale != static_cast<locale_t>(0) ? uselocale(locale) : static_cast<locale_t>(0);
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    const int len = static_cast<int>(size - 1);
    for (UINT cp : {UINT(CP_UTF8), UINT(CP_THREAD_ACP), UINT(CP_ACP)}) {
        RoundTrip(cp, bytes, len);
    }
    const std::string name(bytes, static_cast<std::size_t>(len));
    platform::FileNameToWide(name);
    platform::FileNameToAnsi(name);
    const std::wstring key = platform::FileNameToKey(name);
    // Each byte of the name gives at most one key unit.
    if (key.size() > name.size()) {
        std::abort();
    }
    if (old != static_cast<locale_t>(0)) {
        uselocale(old);
    }
    return 0;
}
