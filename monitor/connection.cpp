#include "connection.h"

#include "tarvex.h"

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#ifdef TARVEX_MONITOR_HAS_QT
#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#endif

// The monitor binds the IP Helper functions while the program's static
// objects are built, and a failure must show its box before anything else of
// the program exists (the resource bundle registers after it). Order across
// files is otherwise unspecified, so it takes the first priority there is.
#if defined(__GNUC__) || defined(__clang__)
CConnection g_Connection __attribute__((init_priority(101)));
#else
CConnection g_Connection;
#endif

namespace {

// The shortest wait between two looks at the worker while the GUI thread
// serves its events during the stop.
constexpr auto kStopPoll = std::chrono::milliseconds(5);

// Trivially destructible, so it is still there for a worker at any time.
std::atomic<monitor_testing::LookupHook> g_lookupHook{nullptr};

// A table as the module returned it, read only as far as the buffer reaches.
template <class TABLE, class ROW> bool TableFits(const void* buffer, std::size_t allocated) {
    if (buffer == nullptr || allocated < sizeof(DWORD))
        return false;
    const DWORD count = static_cast<const TABLE*>(buffer)->dwNumEntries;
    const std::size_t head = offsetof(TABLE, table);
    if (allocated < head)
        return count == 0;
    return count <= (allocated - head) / sizeof(ROW);
}

// Reads a table the way the system asks for it: a first buffer with room for
// the count and one row, then a second call, into a buffer of the size the
// first one named when it was too small. The caller frees *ppBuffer.
template <class TABLE, class ROW, class READ> DWORD ReadSystemTable(READ read, void** ppBuffer) {
    monitor_testing::RunLookupHook("table");
    DWORD dwSize = sizeof(TABLE);
    std::size_t allocated = dwSize;
    void* pBuffer = std::malloc(allocated);
    DWORD dwRet = ERROR_NOT_ENOUGH_MEMORY;
    if (pBuffer != nullptr) {
        dwRet = read(pBuffer, &dwSize);
        if (dwRet == ERROR_INSUFFICIENT_BUFFER) {
            std::free(pBuffer);
            allocated = dwSize;
            pBuffer = allocated != 0 ? std::malloc(allocated) : nullptr;
        }
        dwRet = ERROR_NOT_ENOUGH_MEMORY;
        if (pBuffer != nullptr)
            dwRet = read(pBuffer, &dwSize);
    }
    // A count that runs past the buffer is a failed read, not rows to guess at.
    if (dwRet == NO_ERROR && !TableFits<TABLE, ROW>(pBuffer, allocated))
        dwRet = ERROR_INVALID_PARAMETER;
    *ppBuffer = pBuffer;
    return dwRet;
}

// GetProcAddress hands out every function under one generic type.
template <class PFN> PFN BindAs(FARPROC proc) {
    return reinterpret_cast<PFN>(reinterpret_cast<void (*)()>(proc));
}

} // namespace

// The lookups of the rows of one table, for as long as that table is
// delivered (see GetIconOfPid).
class TableLookups {
public:
    explicit TableLookups(CConnection& connection) : m_connection(connection) {
        m_connection.m_pTableIcons = &m_icons;
    }
    ~TableLookups() { m_connection.m_pTableIcons = nullptr; }
    TableLookups(const TableLookups&) = delete;
    TableLookups& operator=(const TableLookups&) = delete;

private:
    CConnection& m_connection;
    std::unordered_map<DWORD, HICON> m_icons;
};

namespace monitor_testing {
void SetLookupHook(LookupHook hook) {
    g_lookupHook.store(hook);
}
void RunLookupHook(const char* what) {
    if (const LookupHook hook = g_lookupHook.load())
        hook(what);
}
} // namespace monitor_testing

CConnection::CConnection() {
    HMODULE hModule = LoadLibraryW(L"Iphlpapi.dll");
    if (hModule == nullptr) {
        MessageBoxW(nullptr, L"加载Iphlpapi.dll出错", L"error", MB_ICONINFORMATION);
        return;
    }
    // The handle is not kept: the library stays loaded for the life of the
    // process, which is what keeps the bound addresses valid.
    m_pfnGetExtendedTcpTable =
        BindAs<PFN_GetExtendedTcpTable>(GetProcAddress(hModule, "GetExtendedTcpTable"));
    m_pfnGetExtendedUdpTable =
        BindAs<PFN_GetExtendedUdpTable>(GetProcAddress(hModule, "GetExtendedUdpTable"));
    m_pfnSetTcpEntry = reinterpret_cast<PFN_SetTcpEntry>(GetExportAddress("Iphlpapi.dll", "SetTcpEntry", 0));
    m_bLoaded = 1;
}

CConnection::~CConnection() {
    // A worker still running here would use the map while it goes; a
    // joinable std::thread would end the process. (The window has joined it
    // already; this is for monitors that never had one.)
    StopThread();
    // The icons belong to the cache and stay with the system.
    m_mapPathIcon.RemoveAll();
}

void CConnection::SetWnd(Tarvex* pWnd) {
    m_pWnd = pWnd;
}

void CConnection::StartThread() {
    if (m_thread.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(m_stopMutex);
        m_bStop.store(false, std::memory_order_release);
        m_bWorkerDone = false;
    }
    m_dwWndThreadId = GetCurrentThreadId();
    m_thread = std::thread([this] {
        ThreadProc(this);
        {
            std::lock_guard<std::mutex> lock(m_stopMutex);
            m_bWorkerDone = true;
        }
        m_stopCv.notify_all();
    });
}

// The worker is always joined here, before the window goes, so it never
// outlives the window nor anything else of the program it uses (the lookup
// layer's caches, which go at exit, included). The wait is bounded because
// everything the worker can be in is: a delivery or a box is answered below,
// the sleep ends at the flag, a table read's work is bounded by the sockets
// and processes there are, and an icon lookup's by the lookup's own budget.
void CConnection::StopThread() {
    {
        std::lock_guard<std::mutex> lock(m_stopMutex);
        m_bStop.store(true, std::memory_order_release);
    }
    m_stopCv.notify_all();
    if (!m_thread.joinable())
        return;
    if (m_thread.get_id() == std::this_thread::get_id()) {
        // Only reachable if a delivery's receiver stopped the monitor from
        // the worker itself; it ends at its next look at the flag.
        m_thread.detach();
        return;
    }

#ifdef TARVEX_MONITOR_HAS_QT
    QCoreApplication* app = QCoreApplication::instance();
    const bool onGuiThread = app != nullptr && QThread::currentThread() == app->thread();
#endif
    // The worker may wait for this very thread: in a blocking delivery, or in
    // a message box the GUI thread shows for it. Serve both until it is out;
    // it starts neither again once the flag is set.
    for (;;) {
        platform::CloseMessageBoxesOfOtherThreads();
#ifdef TARVEX_MONITOR_HAS_QT
        if (onGuiThread)
            QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
#endif
        std::unique_lock<std::mutex> lock(m_stopMutex);
        if (m_stopCv.wait_for(lock, kStopPoll, [this] { return m_bWorkerDone; }))
            break;
    }
    m_thread.join();
}

bool CConnection::WaitCycle() {
    std::unique_lock<std::mutex> lock(m_stopMutex);
    return !m_stopCv.wait_for(lock, std::chrono::milliseconds(m_dwCycleMs),
                              [this] { return StopRequested(); });
}

DWORD WINAPI CConnection::ThreadProc(LPVOID lpParameter) {
    CConnection* pThis = static_cast<CConnection*>(lpParameter);
    if (pThis->m_pWnd == nullptr)
        return 0;
    while (!pThis->StopRequested()) {
        pThis->RefreshTcpTable();
        if (pThis->m_bLoaded != 0 && !pThis->StopRequested())
            pThis->RefreshUdpTable();
        if (!pThis->WaitCycle())
            break;
    }
    return 0;
}

void CConnection::RefreshTcpTable() {
    ConnInfo info;
    std::memset(&info, 0, sizeof(info));
    info.byProtocol = 6;
    // Without the library or without this function there is nothing to read.
    if (m_pfnGetExtendedTcpTable == nullptr)
        return;

    void* pBuffer = nullptr;
    const DWORD dwRet = ReadSystemTable<MIB_TCPTABLE_OWNER_PID, MIB_TCPROW_OWNER_PID>(
        [this](void* pTable, DWORD* pdwSize) {
            return m_pfnGetExtendedTcpTable(pTable, pdwSize, TRUE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
        },
        &pBuffer);
    if (dwRet != NO_ERROR) {
        if (!StopRequested())
            MessageBoxW(nullptr, L"获取TCP连接出错", L"error", MB_ICONINFORMATION);
        std::free(pBuffer);
        return;
    }

    const auto* pTable = static_cast<const MIB_TCPTABLE_OWNER_PID*>(pBuffer);
    // The worker and the window take turns for every row; see SharedCpu.
    const platform::SharedCpu sharedCpu(m_dwWndThreadId);
    const TableLookups lookups(*this);
    for (DWORD i = 0; i < pTable->dwNumEntries; ++i) {
        if (StopRequested())
            break;
        const MIB_TCPROW_OWNER_PID& row = pTable->table[i];
        if (row.dwState == MIB_TCP_STATE_TIME_WAIT)
            continue;
        info.byState = static_cast<BYTE>(row.dwState);
        info.dwLocalAddr = row.dwLocalAddr;
        info.dwRemoteAddr = row.dwRemoteAddr;
        info.wLocalPort = ntohs(static_cast<WORD>(row.dwLocalPort & 0xFFFFu));
        info.wRemotePort = ntohs(static_cast<WORD>(row.dwRemotePort & 0xFFFFu));
        info.dwPid = row.dwOwningPid;
        info.hIcon = GetIconOfPid(info.dwPid);
        if (StopRequested() || m_pWnd == nullptr)
            break;
        m_pWnd->NotifyConn(MSG_ADD_TCP_CONN, 0, &info);
    }
    std::free(pBuffer);
}

void CConnection::RefreshUdpTable() {
    ConnInfo info;
    std::memset(&info, 0, sizeof(info));
    info.byProtocol = 17;
    if (m_pfnGetExtendedUdpTable == nullptr)
        return;

    void* pBuffer = nullptr;
    const DWORD dwRet = ReadSystemTable<MIB_UDPTABLE_OWNER_PID, MIB_UDPROW_OWNER_PID>(
        [this](void* pTable, DWORD* pdwSize) {
            return m_pfnGetExtendedUdpTable(pTable, pdwSize, TRUE, AF_INET, UDP_TABLE_OWNER_PID, 0);
        },
        &pBuffer);
    if (dwRet != NO_ERROR) {
        if (!StopRequested())
            MessageBoxW(nullptr, L"获取UDP连接出错", L"error", MB_ICONINFORMATION);
        std::free(pBuffer);
        return;
    }

    const auto* pTable = static_cast<const MIB_UDPTABLE_OWNER_PID*>(pBuffer);
    const platform::SharedCpu sharedCpu(m_dwWndThreadId);
    const TableLookups lookups(*this);
    for (DWORD i = 0; i < pTable->dwNumEntries; ++i) {
        if (StopRequested())
            break;
        const MIB_UDPROW_OWNER_PID& row = pTable->table[i];
        info.dwLocalAddr = row.dwLocalAddr;
        info.wLocalPort = ntohs(static_cast<WORD>(row.dwLocalPort & 0xFFFFu));
        info.dwPid = row.dwOwningPid;
        info.hIcon = GetIconOfPid(info.dwPid);
        if (StopRequested() || m_pWnd == nullptr)
            break;
        m_pWnd->NotifyConn(MSG_ADD_UDP_CONN, 0, &info);
    }
    std::free(pBuffer);
}
