// The icon cache: one icon per executable path, extracted once per run as
// long as the path yields one. The key is the path as the system holds it,
// so two programs whose names the code page cannot tell apart keep their own
// icons.
#include "connection.h"
#include "processidentity.h"

HICON CConnection::GetIconOfPid(DWORD dwPid) {
    monitor_testing::RunLookupHook("icon");
    const char* path = GetProcessPathByPid(dwPid, 1);
    // The key is taken at once: the result buffer is shared.
    const CStringW key(platform::ExecutablePathKey(path));
    HICON hIcon = nullptr;
    if (m_mapPathIcon.Lookup(key, hIcon) && hIcon != nullptr) {
        return hIcon;
    }
    hIcon = GetExeIcon(path, 0);
    m_mapPathIcon.SetAt(key, hIcon);
    return hIcon;
}
