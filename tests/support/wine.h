// Whether a Windows test program runs under Wine, whose IP Helper names the
// owner of a socket only while the owning process itself holds the socket's
// descriptor: never for a listener or an accepted connection.
#pragma once

#include "platform.h"

inline bool RunningUnderWine() {
#ifdef _WIN32
    const HMODULE hNtdll = GetModuleHandleW(L"ntdll.dll");
    return hNtdll != nullptr && GetProcAddress(hNtdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}
