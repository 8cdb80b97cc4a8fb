// Prints what the window's row work costs for a large table: one delivery
// cycle that inserts every row, one that only refreshes, an ageing pass, a
// sort and the filter; with the row index and with the plain scans.
// Usage: tarvex_rows_bench [rows] [rows for the scans]
#include "connection.h"
#include "conninfo.h"
#include "pingsink.h"
#include "platform.h"
#include "tarvex.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTableWidget>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <vector>

class TarvexTest {
public:
    static void Run(int nRows, bool bUseIndex);
};

namespace {

// Eight processes, each with listeners and clients, in the order the system
// reports them (by local address and port), so the PIDs interleave.
std::vector<ConnInfo> MakeRecords(int nRows) {
    std::vector<ConnInfo> records;
    records.reserve(static_cast<std::size_t>(nRows));
    // Beyond any real PID: no such process exists, so the ageing pass removes them.
    const DWORD kFirstPid = 0x40000000u;
    for (int i = 0; i < nRows; ++i) {
        ConnInfo info{};
        info.byProtocol = 6;
        info.byState = (i % 10 == 0) ? MIB_TCP_STATE_LISTEN : MIB_TCP_STATE_ESTAB;
        info.dwLocalAddr = htonl(0x7F000100u + static_cast<DWORD>(i / 50000) + 1);
        info.wLocalPort = static_cast<WORD>(1024 + i % 50000);
        info.dwRemoteAddr = info.byState == MIB_TCP_STATE_LISTEN ? 0 : htonl(0x7F000001u);
        info.wRemotePort = static_cast<WORD>(40000 + i % 20000);
        info.dwPid = kFirstPid + static_cast<DWORD>((i * 7) % 8);
        records.push_back(info);
    }
    return records;
}

double Ms(QElapsedTimer& timer) {
    const double ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
    timer.restart();
    return ms;
}

} // namespace

void TarvexTest::Run(int nRows, bool bUseIndex) {
    Tarvex wnd;
    g_Connection.StopThread();
    wnd.m_pUpdateTimer->stop();
    wnd.ui.tableWidget->setRowCount(0);
    wnd.m_bUseRowIndex = bUseIndex;

    std::vector<ConnInfo> records = MakeRecords(nRows);
    QElapsedTimer timer;
    timer.start();
    for (ConnInfo& info : records)
        wnd.OnAddTcpConn(&info);
    const double insertMs = Ms(timer);
    for (ConnInfo& info : records)
        wnd.OnAddTcpConn(&info);
    const double refreshMs = Ms(timer);
    wnd.OnTimeOut(); // the made-up PIDs name no process: most rows go
    const double ageMs = Ms(timer);
    const int nLeft = wnd.ui.tableWidget->rowCount();
    for (ConnInfo& info : records)
        wnd.OnAddTcpConn(&info);
    const double reinsertMs = Ms(timer);
    wnd.sortTableByCol(4);
    const double sortMs = Ms(timer);
    for (ConnInfo& info : records)
        wnd.OnAddTcpConn(&info);
    const double refreshSortedMs = Ms(timer);
    wnd.ui.checkBoxViewListen->setChecked(true);
    const double filterOnMs = Ms(timer);
    wnd.ui.checkBoxViewListen->setChecked(false);
    const double filterOffMs = Ms(timer);

    // The window's own share of an insertion, without the process lookups.
    wnd.ui.tableWidget->setRowCount(0);
    timer.restart();
    const QIcon icon;
    // This process, so the ageing pass keeps the rows that are not too old.
    const QString strOwnPid = QString::number(QCoreApplication::applicationPid());
    for (int i = 0; i < nRows; ++i) {
        wnd.InsertConnRow(icon, QStringLiteral("proc.exe"), strOwnPid, QStringLiteral("TCP"),
                          QStringLiteral("127.0.0.1"), QString::number(i % 65536),
                          QStringLiteral("127.0.0.1"), QString::number(i / 65536), QStringLiteral("ESTAB"));
    }
    const double insertOnlyMs = Ms(timer);

    // Churn: every tenth row has gone quiet; one ageing pass, then a cycle
    // that refreshes the rest.
    QTableWidget* pTable = wnd.ui.tableWidget;
    for (int nRow = 0; nRow < pTable->rowCount(); nRow += 10)
        pTable->item(nRow, 7)->setData(Qt::UserRole, QVariant(static_cast<uint>(GetTickCount() - 60000u)));
    timer.restart();
    wnd.OnTimeOut();
    const double churnAgeMs = Ms(timer);
    const int nChurnLeft = pTable->rowCount();
    for (int i = 0; i < nRows; ++i) {
        if (i % 10 == 0)
            continue;
        ConnInfo info{};
        info.byProtocol = 6;
        info.byState = MIB_TCP_STATE_ESTAB;
        info.dwLocalAddr = htonl(0x7F000001u);
        info.dwRemoteAddr = htonl(0x7F000001u);
        info.wLocalPort = static_cast<WORD>(i % 65536);
        info.wRemotePort = static_cast<WORD>(i / 65536);
        info.dwPid = static_cast<DWORD>(QCoreApplication::applicationPid());
        wnd.OnAddTcpConn(&info);
    }
    const double churnRefreshMs = Ms(timer);

    std::printf(
        "%-5s rows %6d | insert cycle %9.1f ms (%6.2f us/row) | refresh cycle %9.1f ms (%6.2f us/row)\n",
        bUseIndex ? "index" : "scan", nRows, insertMs, insertMs * 1000.0 / nRows, refreshMs,
        refreshMs * 1000.0 / nRows);
    std::printf(
        "%-5s rows %6d | ageing pass %8.1f ms (%d left) | re-insert %9.1f ms | sort %7.1f ms | refresh "
        "after sort %9.1f ms | filter on %7.1f ms, off %7.1f ms\n",
        bUseIndex ? "index" : "scan", nRows, ageMs, nLeft, reinsertMs, sortMs, refreshSortedMs, filterOnMs,
        filterOffMs);
    std::printf(
        "%-5s rows %6d | InsertConnRow alone %9.1f ms (%6.2f us/row) | ageing pass with a tenth stale "
        "%8.1f ms (%d left) | refresh cycle after it %8.1f ms\n",
        bUseIndex ? "index" : "scan", nRows, insertOnlyMs, insertOnlyMs * 1000.0 / nRows, churnAgeMs,
        nChurnLeft, churnRefreshMs);
    std::fflush(stdout);
}

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // The window's start-up ping goes to a loopback sink.
    LoopbackPingSink sink;
    if (!sink.Listen())
        return 1;

    const int nRows = argc > 1 ? std::atoi(argv[1]) : 30000;
    const int nScanRows = argc > 2 ? std::atoi(argv[2]) : 3000;
    if (nRows <= 0 || nScanRows < 0 || nRows > 1000000 || nScanRows > 1000000) {
        std::fprintf(stderr, "usage: %s [rows] [rows for the scans]\n", argv[0]);
        return 2;
    }
    TarvexTest::Run(nRows, true);
    if (nScanRows > 0) {
        TarvexTest::Run(nScanRows, true);
        TarvexTest::Run(nScanRows, false);
    }
    return 0;
}
