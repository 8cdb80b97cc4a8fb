// Figures for the worker: the cost of one blocking hand-over to the GUI
// thread (bare, and with the window's own slot doing its work), and how long
// the stop takes in each place the worker can be. Prints; asserts nothing.
#include "connection.h"
#include "pingsink.h"
#include "tarvex.h"

#include <QApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <unistd.h>
#include <vector>

struct ConnectionTestPeer {
    static void SetCyclePeriod(CConnection& c, DWORD ms) { c.m_dwCycleMs = ms; }
};

namespace {

std::vector<MIB_TCPROW_OWNER_PID> g_rows;
std::atomic<int> g_calls{0};

DWORD WINAPI FakeTcp(PVOID buffer, PDWORD pdwSize, BOOL, ULONG, TCP_TABLE_CLASS, ULONG) {
    ++g_calls;
    const DWORD need = static_cast<DWORD>(sizeof(DWORD) + std::max<std::size_t>(1, g_rows.size()) * 24);
    if (*pdwSize < need) {
        *pdwSize = need;
        return ERROR_INSUFFICIENT_BUFFER;
    }
    const DWORD n = static_cast<DWORD>(g_rows.size());
    std::memcpy(buffer, &n, sizeof(n));
    std::memcpy(static_cast<BYTE*>(buffer) + sizeof(DWORD), g_rows.data(), g_rows.size() * 24);
    return NO_ERROR;
}

DWORD WINAPI EmptyUdp(PVOID buffer, PDWORD pdwSize, BOOL, ULONG, UDP_TABLE_CLASS, ULONG) {
    if (*pdwSize < 16) {
        *pdwSize = 16;
        return ERROR_INSUFFICIENT_BUFFER;
    }
    const DWORD n = 0;
    std::memcpy(buffer, &n, sizeof(n));
    return NO_ERROR;
}

void Serve(const std::atomic<bool>& done) {
    while (!done)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

double PassMs(CConnection& conn) {
    std::atomic<bool> done{false};
    QElapsedTimer t;
    t.start();
    std::thread worker([&] {
        conn.RefreshTcpTable();
        done = true;
    });
    Serve(done);
    worker.join();
    return static_cast<double>(t.nsecsElapsed()) / 1e6;
}

void PrintSpread(const char* what, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    std::printf("%-34s n=%zu min=%.2f ms median=%.2f ms max=%.2f ms\n", what, ms.size(), ms.front(),
                ms[ms.size() / 2], ms.back());
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    LoopbackPingSink sink;
    if (!sink.Listen())
        return 2;
    Tarvex window;
    g_Connection.StopThread();

    const DWORD pid = static_cast<DWORD>(getpid());
    for (int i = 0; i < 2000; ++i) {
        MIB_TCPROW_OWNER_PID r{};
        r.dwState = MIB_TCP_STATE_ESTAB;
        r.dwLocalAddr = htonl(INADDR_LOOPBACK);
        r.dwLocalPort = htons(static_cast<WORD>(20000 + i));
        r.dwRemoteAddr = htonl(INADDR_LOOPBACK);
        r.dwRemotePort = htons(80);
        r.dwOwningPid = pid;
        g_rows.push_back(r);
    }
    CConnection conn;
    conn.m_pfnGetExtendedTcpTable = FakeTcp;
    conn.m_pfnGetExtendedUdpTable = EmptyUdp;
    conn.SetWnd(&window);

    // With the window's own slot: the full road of a record.
    PassMs(conn); // warm: the icon cache and the rows exist afterwards
    const double full = PassMs(conn);
    std::printf("pass of %zu rows, window slot on:  %.1f ms (%.1f us per record)\n", g_rows.size(), full,
                full * 1000.0 / static_cast<double>(g_rows.size()));
    // The hand-over alone: no receiver does any work.
    QObject::disconnect(&window, &Tarvex::sigAddTcpConn, &window, &Tarvex::OnAddTcpConn);
    QObject sinkReceiver;
    QObject::connect(
        &window, &Tarvex::sigAddTcpConn, &sinkReceiver, [](void*) {}, Qt::BlockingQueuedConnection);
    const double bare = PassMs(conn);
    std::printf("pass of %zu rows, empty receiver:  %.1f ms (%.1f us per record)\n", g_rows.size(), bare,
                bare * 1000.0 / static_cast<double>(g_rows.size()));

    // The stop, in the two places the worker spends its time.
    const int rounds = 30;
    std::vector<double> inSleep, inPass;
    ConnectionTestPeer::SetCyclePeriod(conn, 3000);
    for (int i = 0; i < rounds; ++i) {
        const int before = g_calls;
        conn.StartThread();
        while (g_calls < before + 2) // the table is read; deliveries follow
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        const bool sleeping = i % 2 == 0;
        if (sleeping) {
            QElapsedTimer settle;
            settle.start();
            while (settle.elapsed() < 500) // the pass is over by then
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        QElapsedTimer t;
        t.start();
        conn.StopThread();
        (sleeping ? inSleep : inPass).push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
    }
    PrintSpread("stop during the sleep", inSleep);
    PrintSpread("stop during the deliveries", inPass);
    return 0;
}
