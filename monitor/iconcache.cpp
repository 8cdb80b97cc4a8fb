// The icon cache: one icon per executable path, extracted once per run as
// long as the path yields one.
#include "connection.h"
#include "processidentity.h"

HICON CConnection::GetIconOfPid(DWORD dwPid) {
    monitor_testing::RunLookupHook("icon");
    const char* path = GetProcessPathByPid(dwPid, 1);
    // The key is taken at once: the result buffer is shared.
    const CStringW key(path != nullptr ? path : "");
    HICON hIcon = nullptr;
    if (m_mapPathIcon.Lookup(key, hIcon) && hIcon != nullptr) {
        return hIcon;
    }
    hIcon = GetExeIcon(path, 0);
    m_mapPathIcon.SetAt(key, hIcon);
    return hIcon;
}
