// Code-page conversion: UTF-8 and the locale's character set, the size
// protocol, zero-terminated lengths and the default character.
#include "platform.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <langinfo.h>
#include <locale.h>
#include <string>

namespace {

// Asks for the size first with no buffer; with length -1 that size includes the terminator, so
// "ab" gives 3 before the second call fills the buffer.
std::string ToNarrow(UINT cp, const std::wstring& w, BOOL* usedDefault = nullptr) {
    const int n = WideCharToMultiByte(cp, 0, w.c_str(), -1, nullptr, 0, nullptr, usedDefault);
    if (n <= 0) {
        return "<fail>";
    }
    // Filled with 'x' so that bytes the conversion fails to write show up in the comparison;
    // "<fail>" above makes a failed size query visible the same way.
    std::string out(std::size_t(n), 'x');
    EXPECT_EQ(WideCharToMultiByte(cp, 0, w.c_str(), -1, &out[0], n, nullptr, usedDefault), n);
    EXPECT_EQ(out.back(), '\0') << "a -1 length converts the terminator too";
    out.pop_back();
    return out;
}

// The same two-call protocol the other way round, counted in wide characters.
std::wstring ToWide(UINT cp, const std::string& s) {
    const int n = MultiByteToWideChar(cp, 0, s.c_str(), -1, nullptr, 0);
    if (n <= 0) {
        return L"<fail>";
    }
    std::wstring out(std::size_t(n), L'x');
    EXPECT_EQ(MultiByteToWideChar(cp, 0, s.c_str(), -1, &out[0], n), n);
    EXPECT_EQ(out.back(), L'\0');
    out.pop_back();
    return out;
}

// Runs f with the calling thread's locale set to name; false when the
// machine lacks that locale.
template <class F> bool WithThreadLocale(const char* name, F&& f) {
    // uselocale changes only the calling thread; the old locale is restored before freelocale,
    // since freeing the locale still in use is not allowed.
    locale_t loc = newlocale(LC_ALL_MASK, name, static_cast<locale_t>(0));
    if (loc == static_cast<locale_t>(0)) {
        return false;
    }
    const locale_t old = uselocale(loc);
    f();
    uselocale(old);
    freelocale(loc);
    return true;
}

struct RoundTrip {
    const char* label;
    std::wstring wide;
    std::string utf8;
};

class Utf8RoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(Utf8RoundTrip, BothWaysInUtf8AndTheThreadCodePage) {
    const RoundTrip& c = GetParam();
    EXPECT_EQ(ToNarrow(CP_UTF8, c.wide), c.utf8);
    EXPECT_EQ(ToWide(CP_UTF8, c.utf8), c.wide);
    // Under a UTF-8 locale the thread code page must give exactly the UTF-8 results; CP_ACP is
    // checked in the narrowing direction only.
    const bool have = WithThreadLocale("C.UTF-8", [&] {
        EXPECT_EQ(ToNarrow(CP_THREAD_ACP, c.wide), c.utf8);
        EXPECT_EQ(ToWide(CP_THREAD_ACP, c.utf8), c.wide);
        EXPECT_EQ(ToNarrow(CP_ACP, c.wide), c.utf8);
    });
    EXPECT_TRUE(have) << "the C.UTF-8 locale is part of the C library";
}

// The name generator turns each label into the test's name, so labels must be unique and valid as
// test names.
INSTANTIATE_TEST_SUITE_P(Texts, Utf8RoundTrip,
                         ::testing::Values(RoundTrip{"empty", L"", ""},
                                           RoundTrip{"ascii", L"svchost.exe", "svchost.exe"},
                                           RoundTrip{"latin", L"pr\u00FCfung",
                                                     "pr\xC3\xBC"
                                                     "fung"},
                                           RoundTrip{"cjk", L"\u8FDB\u7A0B\u5FEB\u7167",
                                                     "\xE8\xBF\x9B\xE7\xA8\x8B\xE5\xBF\xAB\xE7\x85\xA7"},
                                           RoundTrip{"astral", L"\U0001F600x", "\xF0\x9F\x98\x80x"}),
                         [](const ::testing::TestParamInfo<RoundTrip>& i) {
                             return std::string(i.param.label);
                         });

TEST(CodePage, CharactersTheLocaleCannotHoldBecomeTheDefaultCharacter) {
    ASSERT_TRUE(WithThreadLocale("C", [] {
        // In the C locale only ASCII survives, so each non-ASCII character becomes one '?' and
        // used is set; it is preset to TRUE before the second call to show the call clears it.
        BOOL used = FALSE;
        EXPECT_EQ(ToNarrow(CP_THREAD_ACP, L"a\u00FCb\u8FDBc", &used), "a?b?c");
        EXPECT_TRUE(used);
        used = TRUE;
        EXPECT_EQ(ToNarrow(CP_THREAD_ACP, L"plain", &used), "plain");
        EXPECT_FALSE(used);
        // A default character of the caller's own.
        wchar_t in[] = L"x\u00FC";
        char out[8] = {0};
        // An explicit length of 2 writes no terminator; out was zeroed, so the two characters
        // still read as a string.
        EXPECT_EQ(WideCharToMultiByte(CP_THREAD_ACP, 0, in, 2, out, sizeof(out), "#", nullptr), 2);
        EXPECT_STREQ(out, "x#");
    }));
}

TEST(CodePage, MalformedUtf8BecomesReplacementCharacters) {
    // A stray continuation byte, a truncated sequence, an overlong form, a
    // surrogate and a lead byte that no UTF-8 has.
    EXPECT_EQ(ToWide(CP_UTF8, "a\x80z"), L"a\uFFFDz");
    // A truncated sequence becomes one replacement character, not one per byte.
    EXPECT_EQ(ToWide(CP_UTF8, "a\xE8\xBF"), L"a\uFFFD");
    EXPECT_EQ(ToWide(CP_UTF8, "\xC0\xAF"), L"\uFFFD");
    EXPECT_EQ(ToWide(CP_UTF8, "\xED\xA0\x80"), L"\uFFFD");
    EXPECT_EQ(ToWide(CP_UTF8, "\xFFq"), L"\uFFFDq");
    // Wide values that are no characters are written as U+FFFD.
    const wchar_t bad[] = {0xD800, 0x110000, 0};
    // Two bad values give two replacements, three bytes each.
    EXPECT_EQ(ToNarrow(CP_UTF8, bad), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(CodePage, SizeProtocolAndArguments) {
    const wchar_t text[] = L"\u8FDBab";
    // Explicit length: no terminator is added.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, 3, nullptr, 0, nullptr, nullptr), 5);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr), 6);
    char small[4];
    // Cleared first so that the error checked comes from this call; a 4-byte buffer is short of
    // the 6 bytes needed.
    SetLastError(0);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, -1, small, sizeof(small), nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    wchar_t wsmall[2];
    // "abc" with its terminator needs 4 wide characters, more than 2.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", -1, wsmall, 2), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", 2, nullptr, 0), 2);

    struct Bad {
        const char* what;
        int result;
    };
    BOOL used = FALSE;
    // Each call runs as the array is built and must return 0: bad lengths, null input, a default
    // character or usedDefault flag with UTF-8, unsupported code pages and flags, and a null
    // buffer with a nonzero size.
    const Bad cases[] = {
        {"zero length", WideCharToMultiByte(CP_UTF8, 0, text, 0, nullptr, 0, nullptr, nullptr)},
        {"null input", WideCharToMultiByte(CP_UTF8, 0, nullptr, -1, nullptr, 0, nullptr, nullptr)},
        {"length below -1", WideCharToMultiByte(CP_UTF8, 0, text, -2, nullptr, 0, nullptr, nullptr)},
        {"UTF-8 takes no default", WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, "?", nullptr)},
        {"UTF-8 reports no default", WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, &used)},
        {"unknown code page", WideCharToMultiByte(1252, 0, text, -1, nullptr, 0, nullptr, nullptr)},
        {"flags", MultiByteToWideChar(CP_UTF8, 8, "a", -1, nullptr, 0)},
        {"null narrow input", MultiByteToWideChar(CP_UTF8, 0, nullptr, -1, nullptr, 0)},
        {"buffer without room", MultiByteToWideChar(CP_UTF8, 0, "a", -1, nullptr, 4)},
    };
    for (const Bad& c : cases) {
        EXPECT_EQ(c.result, 0) << c.what;
    }
}

TEST(CodePage, EmbeddedZerosAreKeptWithExplicitLengths) {
    const char in[] = {'a', '\0', 'b'};
    // Preset to 1 so that a written zero can be told from an untouched slot.
    wchar_t out[3] = {1, 1, 1};
    ASSERT_EQ(MultiByteToWideChar(CP_UTF8, 0, in, 3, out, 3), 3);
    EXPECT_EQ(out[0], L'a');
    EXPECT_EQ(out[1], L'\0');
    EXPECT_EQ(out[2], L'b');
}

} // namespace
