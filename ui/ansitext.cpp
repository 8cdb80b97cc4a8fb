/*
 * Widens text in the thread's ANSI code page into a QString through a zero-filled wide buffer.
 */
#include "ansitext.h"

#include "platform.h"

#include <cstring>
#include <cwchar>
#include <vector>

QString AnsiText(const char* pszText) {
    if (pszText == nullptr || *pszText == '\0')
        return QString();
    const std::size_t nLen = std::strlen(pszText);
    // One wide character per byte at most, plus the terminator.
    std::vector<WCHAR> wide(nLen + 1, L'\0');
    const int nWide =
        MultiByteToWideChar(CP_THREAD_ACP, 0, pszText, -1, wide.data(), static_cast<int>(wide.size()));
    if (nWide <= 0)
        return QString();
    // The length stops at the first wide NUL, so the terminator that the -1 input length makes the
    // conversion write is left out.
    return QString::fromWCharArray(wide.data(), static_cast<int>(wcsnlen(wide.data(), wide.size())));
}
