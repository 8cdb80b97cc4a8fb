// Reads the real table for the comparison with ss: the window with its real
// worker and IP Helper module, shown on Qt's offscreen platform. Waits until
// the load's rows are all in the table and have lived through a number of
// ageing passes, ticks the real freeze box, reads `ss -H -tuanp` at that
// moment and prints both, with what it saw meanwhile, for table_vs_ss.py.
//
// usage: table_reader TCP_PORTS UDP_PORTS ROWS PASSES TIMEOUT_MS
//   TCP_PORTS, UDP_PORTS  comma-separated ports of the load's sockets
//   ROWS                  how many rows of the load the table must show
//   PASSES                ageing passes to wait once they all are there
//
// Prints, one per line: "complete 0|1", "waited_ms N", "passes N",
// "removed N", up to 20 "removed_row <cells> <age>", "boxes N", every row of the
// frozen table as "table <pid> <protocol> <local address> <local port>
// <remote address> <remote port> <state> <name>" (tab-separated), and every
// line of ss as "ss <line>".
#include "pingsink.h"
#include "tarvex.h"
#include "testhooks.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QSet>
#include <QTableWidget>
#include <QTimer>

#include <atomic>
#include <cstdio>

namespace {

struct Load {
    QSet<int> tcpPorts, udpPorts;
    int rows = 0;
    int passes = 0;
    int timeoutMs = 0;
};

QSet<int> Ports(const QString& list) {
    QSet<int> ports;
    for (const QString& port : list.split(QLatin1Char(','), Qt::SkipEmptyParts))
        ports.insert(port.toInt());
    return ports;
}

QString Cell(const QTableWidget* pTable, int nRow, int nCol) {
    const QTableWidgetItem* pItem = pTable->item(nRow, nCol);
    return pItem != nullptr ? pItem->text() : QString();
}

// The rule table_vs_ss.py applies to both sides: the load's listeners and
// UDP sockets by port on 0.0.0.0 or 127.0.0.1, and its clients by the
// listener they reach.
bool OfTheLoad(const QTableWidget* pTable, int nRow, const Load& load) {
    const QString strLocal = Cell(pTable, nRow, 3);
    const bool bLocalOurs = strLocal == QLatin1String("0.0.0.0") || strLocal == QLatin1String("127.0.0.1");
    const int nLocalPort = Cell(pTable, nRow, 4).toInt();
    if (Cell(pTable, nRow, 2) == QLatin1String("UDP"))
        return bLocalOurs && load.udpPorts.contains(nLocalPort);
    return (bLocalOurs && load.tcpPorts.contains(nLocalPort)) ||
           (Cell(pTable, nRow, 5) == QLatin1String("127.0.0.1") &&
            load.tcpPorts.contains(Cell(pTable, nRow, 6).toInt()));
}

QString RowLine(const QTableWidget* pTable, int nRow) {
    QStringList cells;
    for (int nCol : {1, 2, 3, 4, 5, 6, 7, 0})
        cells << Cell(pTable, nRow, nCol);
    return cells.join(QLatin1Char('\t'));
}

void Print(const QString& line) {
    std::printf("%s\n", line.toUtf8().constData());
}

} // namespace

// The window's friend, for its timer and form.
class TarvexTest {
public:
    static int Run(const Load& load);
};

int TarvexTest::Run(const Load& load) {
    std::atomic<int> nBoxes{0};
    // A table that changes between the worker's two reads makes it ask for a
    // box; it is counted, and the worker goes on with the next cycle.
    platform::testing::SetMessageBoxRecorder(
        [&nBoxes](const std::wstring&, const std::wstring&, unsigned int) {
            ++nBoxes;
            return IDOK;
        });
    // Rows of the load that go while the load stands still are rows that
    // blink.
    int nRemoved = 0;
    QStringList removedRows;
    int nPasses = 0;
    Tarvex wnd;
    wnd.show();
    QTableWidget* pTable = wnd.ui.tableWidget;
    const QMetaObject::Connection removals = QObject::connect(
        pTable->model(), &QAbstractItemModel::rowsAboutToBeRemoved,
        [&](const QModelIndex&, int nFirst, int nLast) {
            for (int nRow = nFirst; nRow <= nLast; ++nRow) {
                if (!OfTheLoad(pTable, nRow, load))
                    continue;
                ++nRemoved;
                // Older than the age limit: the worker's cycle outlasted it.
                const QTableWidgetItem* pState = pTable->item(nRow, 7);
                const DWORD dwAge =
                    GetTickCount() - (pState != nullptr ? pState->data(Qt::UserRole).toUInt() : 0u);
                if (removedRows.size() < 20)
                    removedRows << RowLine(pTable, nRow) + QStringLiteral("\tage %1 ms").arg(dwAge);
            }
        });
    QObject::connect(wnd.m_pUpdateTimer, &QTimer::timeout, [&nPasses] { ++nPasses; });

    // Checked a few times a second: the table may hold many thousands of rows.
    int nPassesAtComplete = -1;
    QEventLoop loop;
    QTimer check;
    check.setInterval(200);
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (nPassesAtComplete < 0) {
            int nOurs = 0;
            for (int nRow = 0; nRow < pTable->rowCount(); ++nRow)
                nOurs += OfTheLoad(pTable, nRow, load) ? 1 : 0;
            if (nOurs >= load.rows)
                nPassesAtComplete = nPasses;
        }
        if (nPassesAtComplete >= 0 && nPasses - nPassesAtComplete >= load.passes)
            loop.quit();
    });
    QTimer::singleShot(load.timeoutMs, &loop, &QEventLoop::quit);
    QElapsedTimer waited;
    waited.start();
    check.start();
    loop.exec();
    check.stop();

    wnd.ui.checkBoxAutoUpdate->setChecked(true);
    QObject::disconnect(removals);
    QProcess ss;
    ss.start(QStringLiteral("ss"), {QStringLiteral("-H"), QStringLiteral("-tuanp")});
    const bool bSsRan =
        ss.waitForFinished(30000) && ss.exitStatus() == QProcess::NormalExit && ss.exitCode() == 0;

    Print(QStringLiteral("complete %1").arg(nPassesAtComplete >= 0 ? 1 : 0));
    Print(QStringLiteral("waited_ms %1").arg(waited.elapsed()));
    Print(QStringLiteral("passes %1").arg(nPassesAtComplete >= 0 ? nPasses - nPassesAtComplete : 0));
    Print(QStringLiteral("removed %1").arg(nRemoved));
    for (const QString& row : removedRows)
        Print(QStringLiteral("removed_row\t") + row);
    Print(QStringLiteral("boxes %1").arg(nBoxes.load()));
    for (int nRow = 0; nRow < pTable->rowCount(); ++nRow)
        Print(QStringLiteral("table\t") + RowLine(pTable, nRow));
    for (const QByteArray& line : ss.readAllStandardOutput().split('\n')) {
        if (!line.trimmed().isEmpty())
            Print(QStringLiteral("ss ") + QString::fromUtf8(line));
    }
    std::fflush(stdout);
    platform::testing::SetMessageBoxRecorder({});
    if (!bSsRan) {
        std::fprintf(stderr, "ss did not run: %s\n", ss.errorString().toUtf8().constData());
        return 1;
    }
    return 0;
}

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() != 6) {
        std::fprintf(stderr, "usage: table_reader TCP_PORTS UDP_PORTS ROWS PASSES TIMEOUT_MS\n");
        return 2;
    }
    // The window's start-up ping goes to a loopback sink that never answers.
    LoopbackPingSink pingSink;
    if (!pingSink.Listen()) {
        std::fprintf(stderr, "no loopback port for the ping sink\n");
        return 1;
    }
    Load load;
    load.tcpPorts = Ports(args[1]);
    load.udpPorts = Ports(args[2]);
    load.rows = args[3].toInt();
    load.passes = args[4].toInt();
    load.timeoutMs = args[5].toInt();
    return TarvexTest::Run(load);
}
