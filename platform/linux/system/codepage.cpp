// Code-page conversion. CP_UTF8 is converted here; CP_ACP and CP_THREAD_ACP
// are the character set of the calling thread's LC_CTYPE locale, converted by
// the C library. wchar_t is UTF-32 on Linux.
#include "filenames.h"
#include "win32.h"

#include <climits>
#include <clocale>
#include <cstring>
#include <cwchar>
#include <langinfo.h>
#include <locale.h>
#include <string>

namespace {

// Stands for any character or byte sequence that cannot be converted, in both directions.
const wchar_t kReplacement = 0xFFFD;

// A Unicode scalar value is at most 0x10FFFF and outside the surrogates 0xD800..0xDFFF, so 0xD800
// fails and 0xE000 passes.
bool IsScalar(std::uint32_t c) {
    return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
}

// Appends the UTF-8 form of c; a value that is no Unicode scalar becomes U+FFFD.
void AppendUtf8(std::string& out, std::uint32_t c) {
    if (!IsScalar(c)) {
        c = kReplacement;
    }
    // The range picks the form: U+00E9 is below 0x800, so it takes two bytes, 0xC0|3 = 0xC3 and
    // 0x80|0x29 = 0xA9.
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Decodes one UTF-8 sequence at s[0..n); returns the bytes used (at least 1)
// and U+FFFD for a malformed, overlong or truncated sequence.
std::size_t DecodeUtf8(const unsigned char* s, std::size_t n, wchar_t& out) {
    const unsigned char b = s[0];
    std::size_t len;
    std::uint32_t c;
    std::uint32_t min;
    // The lead byte sets the length, its payload bits and the least value that length may encode;
    // a smaller result is overlong, as C0 80 giving 0.
    if (b < 0x80) {
        out = b;
        return 1;
    } else if ((b & 0xE0) == 0xC0) {
        len = 2, c = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        len = 3, c = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        len = 4, c = b & 0x07, min = 0x10000;
    } else {
        // A continuation byte, or a lead of 0xF8 or above, starts no sequence of its own; only
        // that byte is used.
        out = kReplacement;
        return 1;
    }
    std::size_t i = 1;
    for (; i < len; ++i) {
        // A short input, or a byte that is no continuation, ends the sequence early: for E2 41 one
        // byte is used, so 0x41 is decoded next as 'A'.
        if (i >= n || (s[i] & 0xC0) != 0x80) {
            out = kReplacement;
            return i; // the bytes so far form one bad sequence
        }
        c = (c << 6) | (s[i] & 0x3F);
    }
    // Encoded surrogates such as ED A0 80, and values above 0x10FFFF such as F4 90 80 80, are
    // replaced, using all their bytes.
    out = (c < min || !IsScalar(c)) ? kReplacement : static_cast<wchar_t>(c);
    return len;
}

bool IsLocaleCodePage(UINT cp) {
    return cp == CP_ACP || cp == CP_THREAD_ACP;
}

std::string Narrow(UINT cp, const wchar_t* in, std::size_t n, char defaultChar, bool& usedDefault) {
    std::string out;
    out.reserve(n);
    // UTF-8 is written here whatever the locale; each wchar_t is taken as one UTF-32 value.
    if (cp == CP_UTF8) {
        for (std::size_t i = 0; i < n; ++i) {
            AppendUtf8(out, static_cast<std::uint32_t>(in[i]));
        }
        return out;
    }
    std::mbstate_t state{};
    char buf[MB_LEN_MAX];
    for (std::size_t i = 0; i < n; ++i) {
        // A null character becomes one zero byte, so embedded nulls and a counted terminator pass
        // through in place.
        if (in[i] == L'\0') {
            out += '\0';
            continue;
        }
        const std::size_t k = std::wcrtomb(buf, in[i], &state);
        // The locale's character set cannot hold this character, so the default character goes out
        // instead, and the shift state restarts so the next character is encoded from the initial
        // state.
        if (k == static_cast<std::size_t>(-1)) {
            out += defaultChar;
            usedDefault = true;
            state = std::mbstate_t{};
        } else {
            out.append(buf, k);
        }
    }
    return out;
}

std::wstring Widen(UINT cp, const char* in, std::size_t n) {
    std::wstring out;
    out.reserve(n);
    const auto* s = reinterpret_cast<const unsigned char*>(in);
    std::size_t i = 0;
    std::mbstate_t state{};
    while (i < n) {
        if (s[i] == 0) {
            out += L'\0';
            ++i;
            continue;
        }
        wchar_t wc = 0;
        if (cp == CP_UTF8) {
            i += DecodeUtf8(s + i, n - i, wc);
            out += wc;
            continue;
        }
        // A result of -2 means the bytes left form only the start of a character, which at the end
        // of the input is handled like an invalid byte.
        const std::size_t k = std::mbrtowc(&wc, in + i, n - i, &state);
        if (k == static_cast<std::size_t>(-1) || k == static_cast<std::size_t>(-2) || k == 0) {
            // An undecodable byte: one replacement, go on with the next byte.
            out += kReplacement;
            ++i;
            state = std::mbstate_t{};
        } else {
            out += wc;
            i += k;
        }
    }
    return out;
}

// Hands a converted text to the caller with the size protocol both calls
// share: its length when the buffer size is 0, else the copy or
// ERROR_INSUFFICIENT_BUFFER.
template <typename Text> int Deliver(const Text& text, typename Text::value_type* out, int outSize) {
    // A length past INT_MAX cannot be returned as an int, so it is refused rather than truncated.
    if (text.size() > static_cast<std::size_t>(INT_MAX)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const int needed = static_cast<int>(text.size());
    // The length counts a terminating null only when the input did, as a -1 length does; copy adds
    // none of its own.
    if (outSize == 0) {
        return needed;
    }
    if (needed > outSize) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    text.copy(out, text.size());
    return needed;
}

} // namespace

int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                        LPWSTR lpWideCharStr, int cchWideChar) {
    // Only flags 0, CP_UTF8 and the locale code pages are taken; -1 is the only negative input
    // length, and it means null-terminated.
    if (dwFlags != 0 || lpMultiByteStr == nullptr || cbMultiByte == 0 || cbMultiByte < -1 ||
        cchWideChar < 0 || (cchWideChar > 0 && lpWideCharStr == nullptr) ||
        (CodePage != CP_UTF8 && !IsLocaleCodePage(CodePage))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::size_t n =
        cbMultiByte == -1 ? std::strlen(lpMultiByteStr) + 1 : static_cast<std::size_t>(cbMultiByte);
    return Deliver(Widen(CodePage, lpMultiByteStr, n), lpWideCharStr, cchWideChar);
}

int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                        LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                        BOOL* lpUsedDefaultChar) {
    if (dwFlags != 0 || lpWideCharStr == nullptr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
        (cbMultiByte > 0 && lpMultiByteStr == nullptr) ||
        (CodePage != CP_UTF8 && !IsLocaleCodePage(CodePage)) ||
        // As on Windows: UTF-8 holds every character, so it takes no default.
        (CodePage == CP_UTF8 && (lpDefaultChar != nullptr || lpUsedDefaultChar != nullptr))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::size_t n =
        cchWideChar == -1 ? std::wcslen(lpWideCharStr) + 1 : static_cast<std::size_t>(cchWideChar);
    bool usedDefault = false;
    // '?' stands in when the caller gives no default; a given default is one byte.
    const char defaultChar = lpDefaultChar != nullptr ? *lpDefaultChar : '?';
    const std::string narrow = Narrow(CodePage, lpWideCharStr, n, defaultChar, usedDefault);
    if (lpUsedDefaultChar != nullptr) {
        *lpUsedDefaultChar = usedDefault ? TRUE : FALSE;
    }
    return Deliver(narrow, lpMultiByteStr, cbMultiByte);
}

namespace platform {

namespace {

// Every sequence must decode to a character; a U+FFFD result counts only when its bytes really are
// EF BF BD, not a replaced bad sequence.
bool IsValidUtf8(const std::string& s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t i = 0;
    while (i < s.size()) {
        wchar_t wc = 0;
        const std::size_t n = DecodeUtf8(p + i, s.size() - i, wc);
        if (wc == kReplacement && !(n == 3 && p[i] == 0xEF && p[i + 1] == 0xBF && p[i + 2] == 0xBD)) {
            return false;
        }
        i += n;
    }
    return true;
}

bool LocaleIsUtf8() {
    // uselocale with a null locale only reports the thread's current locale and does not change
    // it.
    const locale_t current = uselocale(static_cast<locale_t>(0));
    // A thread on the global locale gets LC_GLOBAL_LOCALE, which only the
    // plain call understands.
    const char* codeset =
        current == LC_GLOBAL_LOCALE ? nl_langinfo(CODESET) : nl_langinfo_l(CODESET, current);
    return codeset != nullptr && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
}

bool IsAscii(const std::string& s) {
    for (const char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return false;
        }
    }
    return true;
}

} // namespace

std::wstring FileNameToWide(const std::string& name) {
    // Invalid UTF-8 goes through the locale's character set, where undecodable bytes become
    // U+FFFD, so distinct names may give the same text.
    if (IsValidUtf8(name)) {
        return Widen(CP_UTF8, name.data(), name.size());
    }
    return Widen(CP_THREAD_ACP, name.data(), name.size());
}

std::wstring FileNameToKey(const std::string& name) {
    std::wstring key;
    key.reserve(name.size());
    const auto* s = reinterpret_cast<const unsigned char*>(name.data());
    for (std::size_t i = 0; i < name.size();) {
        wchar_t c = 0;
        const std::size_t n = DecodeUtf8(s + i, name.size() - i, c);
        // DecodeUtf8 returns U+FFFD both for a real EF BF BD and for bad bytes; only this byte
        // check tells them apart.
        const bool replacementItself = n == 3 && s[i] == 0xEF && s[i + 1] == 0xBF && s[i + 2] == 0xBD;
        if (c == kReplacement && !replacementItself) {
            // A byte of no character: a lone surrogate no decoded text holds.
            key += static_cast<wchar_t>(0xDC00 | s[i]);
            ++i;
        } else {
            key += c;
            i += n;
        }
    }
    return key;
}

std::string FileNameToAnsi(const std::string& name) {
    // ASCII names, and every name in a UTF-8 locale, are returned byte for byte, invalid UTF-8
    // included.
    if (IsAscii(name) || LocaleIsUtf8()) {
        return name;
    }
    const std::wstring wide = FileNameToWide(name);
    bool usedDefault = false;
    return Narrow(CP_THREAD_ACP, wide.data(), wide.size(), '?', usedDefault);
}

} // namespace platform
