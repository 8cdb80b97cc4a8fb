// The connection monitor: binds the IP Helper table functions at run time,
// runs the polling worker and keeps the icon cache.
#pragma once

#include "conninfo.h"
#include "mfc.h"
#include "platform.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

class Tarvex;

typedef DWORD(WINAPI* PFN_GetExtendedTcpTable)(PVOID pTcpTable, PDWORD pdwSize, BOOL bOrder, ULONG ulAf,
                                               TCP_TABLE_CLASS TableClass, ULONG Reserved);
typedef DWORD(WINAPI* PFN_GetExtendedUdpTable)(PVOID pUdpTable, PDWORD pdwSize, BOOL bOrder, ULONG ulAf,
                                               UDP_TABLE_CLASS TableClass, ULONG Reserved);
typedef DWORD(WINAPI* PFN_SetTcpEntry)(PMIB_TCPROW pTcpRow);

class CConnection {
public:
    CConnection();
    virtual ~CConnection();

    void SetWnd(Tarvex* pWnd);
    void StartThread();
    // Tells the worker to stop, releases it from any delivery or message box
    // it waits in, and joins it. Called on the GUI thread before the window
    // goes. A worker inside a table read or an icon lookup is waited for:
    // those end by themselves, and the worker stops right after.
    void StopThread();

    void RefreshTcpTable();
    void RefreshUdpTable();

    // The icon of the executable that runs dwPid, through m_mapPathIcon;
    // while a table is delivered, what the process's first row in it found.
    HICON GetIconOfPid(DWORD dwPid);

    // Deletes one TCP connection through m_pfnSetTcpEntry (addresses in
    // network order, ports in host order) and returns what it returned;
    // ERROR_PROC_NOT_FOUND when nothing is bound.
    DWORD CloseTcpConnection(DWORD dwLocalAddr, WORD wLocalPort, DWORD dwRemoteAddr, WORD wRemotePort);

    int m_bLoaded = 0;
    PFN_GetExtendedTcpTable m_pfnGetExtendedTcpTable = nullptr;
    PFN_GetExtendedUdpTable m_pfnGetExtendedUdpTable = nullptr;
    PFN_SetTcpEntry m_pfnSetTcpEntry = nullptr;
    Tarvex* m_pWnd = nullptr;
    CMap<CStringW, LPCWSTR, HICON, HICON> m_mapPathIcon;

private:
    friend struct ConnectionTestPeer;

    friend class TableLookups;

    static DWORD WINAPI ThreadProc(LPVOID lpParameter);
    HICON LookUpIcon(DWORD dwPid);
    bool StopRequested() const { return m_bStop.load(std::memory_order_acquire); }
    // Waits one poll period; false when the stop came first.
    bool WaitCycle();

    std::thread m_thread;
    std::mutex m_stopMutex;
    std::condition_variable m_stopCv;
    std::atomic<bool> m_bStop{false};
    bool m_bWorkerDone = true; // guarded by m_stopMutex
    DWORD m_dwCycleMs = 3000;
    // The window's thread, which takes every delivery: the one that starts
    // the worker.
    DWORD m_dwWndThreadId = 0;
    // The icons found for the table being delivered, by PID; null between
    // tables. The worker's own.
    std::unordered_map<DWORD, HICON>* m_pTableIcons = nullptr;
};

namespace monitor_testing {
// Called on the worker's thread at the start of every table read ("table")
// and icon lookup ("icon"): lets a test hold the worker there, as a slow disk
// or a busy machine would. No hook (the default) costs one atomic load.
using LookupHook = void (*)(const char* what);
void SetLookupHook(LookupHook hook);
void RunLookupHook(const char* what);
} // namespace monitor_testing

// Looks up an exported function by walking the loaded module's export table
// (the ELF dynamic symbols on Linux, the PE export directory on Windows).
void* GetExportAddress(const char* pszDllName, const char* pszFuncName, int nOrdinal);

#ifdef _WIN32
// The walk itself, over a module image at pImage: loaded as code, or mapped
// as an image resource (a module of the other bitness). *pbByOrdinal tells
// whether the result came from the ordinal walk.
void* WalkExportDirectory(const void* pImage, const char* pszFuncName, int nOrdinal, bool* pbByOrdinal);
#endif

extern CConnection g_Connection;
