// The icon cache: one icon per executable path, extracted once per run as
// long as the path yields one. The key is the path as the system holds it,
// so two programs whose names the code page cannot tell apart keep their own
// icons.
//
// The rows of one table are the sockets of one moment, and a busy process
// has thousands of them. While a table is delivered, a process's rows take
// what the lookup found at its first row in that table; the next table looks
// again. Each lookup of a process costs system calls, and its answer can only
// differ from the first one's if the process ran another program or ended
// after the table was read, which the next table shows.
#include "connection.h"
#include "processidentity.h"

HICON CConnection::GetIconOfPid(DWORD dwPid) {
    monitor_testing::RunLookupHook("icon");
    if (m_pTableIcons != nullptr) {
        const auto it = m_pTableIcons->find(dwPid);
        if (it != m_pTableIcons->end())
            return it->second;
    }
    HICON hIcon = LookUpIcon(dwPid);
    if (m_pTableIcons != nullptr)
        m_pTableIcons->emplace(dwPid, hIcon);
    return hIcon;
}

HICON CConnection::LookUpIcon(DWORD dwPid) {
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
