// The window on Windows with its real worker over the system's IP Helper:
// the rows of a program of our own (tarvex_probe.exe beside this one, which
// holds a listener, an established loopback pair and a UDP socket) with its
// name, PID, addresses, ports, states and icon; the listen-only filter, the
// sort by header clicks, the freeze, and the ageing of rows whose sockets
// the probe has closed while it runs on. Then the row actions on those rows:
// the context menu's items, copying, closing the probe's connection through
// the system's SetTcpEntry, and ending the probe.
//
// Under Wine the IP Helper names the owner of the connecting end and of the
// UDP socket only; the listener and the accepted end come with PID 0, so
// they show no name and the fallback picture. On Windows all four rows
// are the probe's.
//
// Other programs' sockets are in the table too (under Wine every socket of
// the machine, with PID 0), so every wait is generous: under Wine a cycle
// over thousands of sockets takes seconds.
#include "connection.h"
#include "conninfo.h"
#include "gui_wait.h"
#include "pingsink.h"
#include "platform.h"
#include "rowaction_cases.h"
#include "rowactions.h"
#include "tarvex.h"
#include "windowboxes.h"
#include "wine.h"
#include "worker_boxes.h"

#include <QApplication>
#include <QClipboard>
#include <QFileInfo>
#include <QHeaderView>
#include <QImage>
#include <QProcess>
#include <QTimer>
#include <QtTest>

#include <memory>
#include <optional>

namespace {

const int kColName = 0;
const int kColPid = 1;
const int kColLocalPort = 4;
const int kColState = 7;

// A cycle over the machine's sockets, a row's age limit and the ageing tick,
// with room for a machine that is busy with other work.
const int kRowsTimeoutMs = 180000;

// What the system's SetTcpEntry was handed and what it answered. The
// recorder calls it and hands its answer on, or another code in its place
// where a case asks for one.
struct SetTcpEntryCall {
    int nCalls = 0;
    MIB_TCPROW row{};
    DWORD dwAnswer = 0;
};
SetTcpEntryCall g_setTcpEntry;
PFN_SetTcpEntry g_pfnSystemSetTcpEntry = nullptr;
std::optional<DWORD> g_answerInstead;

DWORD WINAPI RecordSetTcpEntry(PMIB_TCPROW pRow) {
    ++g_setTcpEntry.nCalls;
    g_setTcpEntry.row = *pRow;
    g_setTcpEntry.dwAnswer = g_pfnSystemSetTcpEntry(pRow);
    return g_answerInstead.value_or(g_setTcpEntry.dwAnswer);
}

} // namespace

class TarvexTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void probeRows_data();
    void probeRows();
    void listenOnlyFilterKeepsTheListener();
    void headerClicksSortTheRealRows();
    void menuOnProbeRows_data();
    void menuOnProbeRows();
    void copyProbeRows();
    void freezeHoldsRowsThenClosedSocketsAgeOut();
    void endProcessRefusals_data();
    void endProcessRefusals();
    void endProcessCancelled();
    void closeProbeConnection_data();
    void closeProbeConnection();
    void endProbeProcess();

private:
    QTableWidget* Table() const { return m_pWnd->ui.tableWidget; }
    RowActions* Actions() const { return m_pWnd->m_pRowActions.get(); }
    QString Cell(int nRow, int nCol) const {
        const QTableWidgetItem* pItem = Table()->item(nRow, nCol);
        return pItem != nullptr ? pItem->text() : QString();
    }
    QStringList RowTexts(int nRow) const {
        QStringList texts;
        for (int nCol = 0; nCol < 8; ++nCol)
            texts << Cell(nRow, nCol);
        return texts;
    }
    // The row with these texts in columns 2 to 7, or -1.
    int FindRow(const QStringList& identity) const {
        for (int nRow = 0; nRow < Table()->rowCount(); ++nRow) {
            if (RowTexts(nRow).mid(2) == identity)
                return nRow;
        }
        return -1;
    }
    QStringList Identity(const QString& strSocket) const {
        if (strSocket == QLatin1String("listener"))
            return {"TCP", "127.0.0.1", m_strListen, "0.0.0.0", "0", "LISTEN"};
        if (strSocket == QLatin1String("client end"))
            return {"TCP", "127.0.0.1", m_strClient, "127.0.0.1", m_strListen, "ESTAB"};
        if (strSocket == QLatin1String("accepted end"))
            return {"TCP", "127.0.0.1", m_strListen, "127.0.0.1", m_strClient, "ESTAB"};
        return {"UDP", "127.0.0.1", m_strUdp, "*", "*", ""};
    }
    bool Present(const QString& strSocket) const { return FindRow(Identity(strSocket)) >= 0; }
    QList<int> IntColumn(int nCol) const {
        QList<int> values;
        for (int nRow = 0; nRow < Table()->rowCount(); ++nRow)
            values << Table()->item(nRow, nCol)->data(Qt::DisplayRole).toInt();
        return values;
    }
    void ClickHeader(int nCol) {
        QHeaderView* pHeader = Table()->horizontalHeader();
        const QPoint at(pHeader->sectionViewportPosition(nCol) + pHeader->sectionSize(nCol) / 2,
                        pHeader->height() / 2);
        QTest::mouseClick(pHeader->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    }
    void Freeze(bool bFrozen) { m_pWnd->ui.checkBoxAutoUpdate->setChecked(bFrozen); }
    // Waits for the socket's row and freezes the table with it; -1 when it
    // did not come.
    int FrozenRowOf(const QString& strSocket) {
        if (!QTest::qWaitFor([&] { return Present(strSocket); }, kRowsTimeoutMs))
            return -1;
        Freeze(true);
        return FindRow(Identity(strSocket));
    }
    // Sends a command to the probe and waits for its answer.
    bool Ask(const char* pszCommand, const char* pszAnswer) {
        m_probe.write(pszCommand);
        m_probe.write("\n");
        return ServeUntil([this] { return m_probe.canReadLine(); }, 30000) &&
               m_probe.readLine().trimmed() == QByteArray(pszAnswer);
    }
    bool Tell(const char* pszCommand) { return Ask(pszCommand, "closed"); }
    bool ProbeRuns() { return Ask("alive", "alive"); }

    QProcess m_probe;
    QString m_strProbeName;
    QString m_strProbePid;
    QString m_strListen, m_strClient, m_strUdp;
    std::unique_ptr<Tarvex> m_pWnd;
    LoopbackPingSink m_pingSink;
    WorkerBoxAnswerer m_workerBoxes;
    // The window's own boxes, answered in place of a person: go ahead while
    // m_bConfirm says so.
    QList<WindowBox> m_boxes;
    bool m_bConfirm = false;
};

void TarvexTest::initTestCase() {
    QVERIFY(m_pingSink.Listen());
    m_workerBoxes.Start();
    windowboxes::testing::SetAnswerer([this](const WindowBox& box) {
        m_boxes << box;
        return box.acceptText.isEmpty() || m_bConfirm;
    });

    const QString strProbe = QCoreApplication::applicationDirPath() + QStringLiteral("/tarvex_probe.exe");
    QVERIFY2(QFileInfo::exists(strProbe), qPrintable(strProbe));
    m_strProbeName = QFileInfo(strProbe).fileName();
    m_probe.start(strProbe, QStringList());
    QVERIFY(m_probe.waitForStarted(30000));
    QVERIFY(
        ServeUntil([this] { return m_probe.canReadLine() || m_probe.state() != QProcess::Running; }, 30000));
    const QStringList ports = QString::fromLatin1(m_probe.readLine()).trimmed().split(QLatin1Char(' '));
    QVERIFY2(ports.size() == 4 && ports.at(0) == QLatin1String("ports"), qPrintable(ports.join(' ')));
    m_strListen = ports.at(1);
    m_strClient = ports.at(2);
    m_strUdp = ports.at(3);
    m_strProbePid = QString::number(m_probe.processId());
    qInfo("probe %s, PID %s: listener %s, client end %s, UDP %s%s", qPrintable(m_strProbeName),
          qPrintable(m_strProbePid), qPrintable(m_strListen), qPrintable(m_strClient), qPrintable(m_strUdp),
          RunningUnderWine() ? " (under Wine)" : "");

    // The window as the program makes it, worker and timer running.
    m_pWnd.reset(new Tarvex());
    m_pWnd->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_pWnd.get()));
    // Bound from the system's IP Helper as the program started.
    g_pfnSystemSetTcpEntry = g_Connection.m_pfnSetTcpEntry;
    QVERIFY(g_pfnSystemSetTcpEntry != nullptr);
}

void TarvexTest::cleanupTestCase() {
    m_pWnd.reset();
    windowboxes::testing::SetAnswerer(nullptr);
    if (m_probe.state() == QProcess::Running) {
        m_probe.closeWriteChannel();
        if (!m_probe.waitForFinished(30000))
            m_probe.kill();
    }
}

void TarvexTest::probeRows_data() {
    QTest::addColumn<QString>("socket");
    QTest::addColumn<bool>("ownerNamed"); // by the system's IP Helper
    const bool bWine = RunningUnderWine();
    QTest::newRow("listener") << "listener" << !bWine;
    QTest::newRow("client end") << "client end" << true;
    QTest::newRow("accepted end") << "accepted end" << !bWine;
    QTest::newRow("udp") << "udp" << true;
}

void TarvexTest::probeRows() {
    QFETCH(QString, socket);
    QFETCH(bool, ownerNamed);
    QTRY_VERIFY_WITH_TIMEOUT(Present(socket), kRowsTimeoutMs);
    const int nRow = FindRow(Identity(socket));
    const QStringList owner = ownerNamed ? QStringList{m_strProbeName, m_strProbePid} : QStringList{"", "0"};
    QCOMPARE(RowTexts(nRow), owner + Identity(socket));

    // The probe's own icon (its first group is red); the fallback picture
    // for a row without an owner.
    const QImage fallback =
        QImage(QStringLiteral(":/Resources/shell32_3.png")).convertToFormat(QImage::Format_ARGB32);
    const QIcon icon = Table()->item(nRow, kColName)->data(Qt::DecorationRole).value<QIcon>();
    QVERIFY(!icon.isNull());
    const QImage image = icon.pixmap(16, 16).toImage().convertToFormat(QImage::Format_ARGB32);
    if (ownerNamed) {
        QVERIFY(image != fallback);
        QCOMPARE(image.pixelColor(8, 8), QColor(255, 0, 0));
    } else {
        QCOMPARE(image, fallback);
    }
}

void TarvexTest::listenOnlyFilterKeepsTheListener() {
    // Frozen the moment the listener's row is there, so the rows checked are
    // the rows the filter saw.
    QTRY_VERIFY_WITH_TIMEOUT(Present("listener") && Present("client end"), kRowsTimeoutMs);
    Freeze(true);
    m_pWnd->ui.checkBoxViewListen->setChecked(true);
    for (int nRow = 0; nRow < Table()->rowCount(); ++nRow)
        QCOMPARE(Table()->isRowHidden(nRow), Cell(nRow, kColState) != QLatin1String("LISTEN"));
    QVERIFY(!Table()->isRowHidden(FindRow(Identity("listener"))));
    QVERIFY(Table()->isRowHidden(FindRow(Identity("client end"))));
    m_pWnd->ui.checkBoxViewListen->setChecked(false);
    for (int nRow = 0; nRow < Table()->rowCount(); ++nRow)
        QVERIFY(!Table()->isRowHidden(nRow));
    Freeze(false);
}

void TarvexTest::headerClicksSortTheRealRows() {
    QTRY_VERIFY_WITH_TIMEOUT(Present("client end") && Present("udp"), kRowsTimeoutMs);
    Freeze(true);
    QHeaderView* pHeader = Table()->horizontalHeader();
    ClickHeader(kColPid); // the first click: descending, by value
    const QList<int> pids = IntColumn(kColPid);
    QVERIFY(std::is_sorted(pids.rbegin(), pids.rend()));
    QCOMPARE(pHeader->sortIndicatorSection(), kColPid);
    QCOMPARE(pHeader->sortIndicatorOrder(), Qt::DescendingOrder);
    ClickHeader(kColLocalPort); // the next one ascending, whichever column
    const QList<int> ports = IntColumn(kColLocalPort);
    QVERIFY(std::is_sorted(ports.begin(), ports.end()));
    QCOMPARE(pHeader->sortIndicatorSection(), kColLocalPort);
    QCOMPARE(pHeader->sortIndicatorOrder(), Qt::AscendingOrder);
    QVERIFY(Present("client end") && Present("udp"));
    Freeze(false);
}

// The menu over the probe's rows: closing only for the connection.
void TarvexTest::menuOnProbeRows_data() {
    // Below the rows is the Linux test's: here the machine's sockets fill the
    // table.
    rowcases::MenuCases(false);
}

void TarvexTest::menuOnProbeRows() {
    QFETCH(int, kind);
    QFETCH(QList<bool>, enabled);
    const QString strSocket = kind == int(rowcases::RowKind::Connection) ? QStringLiteral("client end")
                              : kind == int(rowcases::RowKind::Listener) ? QStringLiteral("listener")
                                                                         : QStringLiteral("udp");
    const int nRow = FrozenRowOf(strSocket);
    auto follow = qScopeGuard([this] { Freeze(false); });
    QVERIFY(nRow >= 0);
    QVERIFY(rowcases::OpenMenu(Table(), Actions(), nRow));
    const QStringList texts = rowcases::MenuItemTexts(Actions()->Menu());
    const QList<bool> actual = rowcases::MenuItemsEnabled(Actions()->Menu());
    Actions()->Menu()->hide();
    QCOMPARE(texts, rowcases::MenuTexts());
    QCOMPARE(actual, enabled);
    QCOMPARE(Actions()->CurrentRow(), nRow);
}

// The menu's copy items put the rows on the clipboard as shown, with
// Windows' line ends.
void TarvexTest::copyProbeRows() {
    const int nRow = FrozenRowOf("client end");
    auto follow = qScopeGuard([this] { Freeze(false); });
    QVERIFY(nRow >= 0);
    QClipboard* pClipboard = QGuiApplication::clipboard();
    QVERIFY(rowcases::OpenMenu(Table(), Actions(), nRow));
    rowcases::ClickMenuItem(Actions()->Menu(), Actions()->CopyAction());
    const QString strLine =
        (QStringList{m_strProbeName, m_strProbePid} + Identity("client end")).join('\t') + "\r\n";
    QTRY_COMPARE(pClipboard->text(), strLine);

    QVERIFY(rowcases::OpenMenu(Table(), Actions(), nRow));
    rowcases::ClickMenuItem(Actions()->Menu(), Actions()->CopyAllAction());
    QTRY_VERIFY(pClipboard->text() != strLine);
    const QString strAll = pClipboard->text();
    QVERIFY(strAll.startsWith(
        QStringLiteral("进 程\tPID\t协议\t本地地址\t本地端口\t远程地址\t远程端口\t状态\r\n")));
    QVERIFY(strAll.contains("\r\n" + strLine));
    // A line for the header and each row, every one ended with CRLF.
    QCOMPARE(strAll.count(QStringLiteral("\r\n")), Table()->rowCount() + 1);
    QCOMPARE(strAll.count(QLatin1Char('\n')), Table()->rowCount() + 1);
    QVERIFY(strAll.endsWith(QStringLiteral("\r\n")));
}

void TarvexTest::freezeHoldsRowsThenClosedSocketsAgeOut() {
    QTRY_VERIFY_WITH_TIMEOUT(Present("listener") && Present("udp"), kRowsTimeoutMs);
    Freeze(true);
    auto snapshot = [this] {
        QStringList rows;
        for (int nRow = 0; nRow < Table()->rowCount(); ++nRow)
            rows << RowTexts(nRow).join('|') + '|' +
                        QString::number(Table()->item(nRow, kColState)->data(Qt::UserRole).toUInt());
        return rows;
    };
    const QStringList frozen = snapshot();
    QVERIFY(Tell("close-listener"));
    QVERIFY(Tell("close-udp"));
    // Longer than the age limit and several ticks: nothing comes, nothing goes.
    QTest::qWait(12500);
    QCOMPARE(snapshot(), frozen);

    // Following again: the closed sockets are not delivered any more, and
    // their rows go: the UDP row by its age (its process runs on), the
    // listener's as well.
    Freeze(false);
    QTRY_VERIFY_WITH_TIMEOUT(!Present("udp") && !Present("listener"), kRowsTimeoutMs);
    QCOMPARE(m_probe.state(), QProcess::Running);
    // Two TCP passes later, so a UDP pass ran between them: the probe's open
    // connection was delivered again, the closed sockets were not.
    auto clientTick = [this] {
        const int nRow = FindRow(Identity("client end"));
        return nRow < 0 ? QVariant() : Table()->item(nRow, kColState)->data(Qt::UserRole);
    };
    for (int nPass = 0; nPass < 2; ++nPass) {
        const QVariant before = clientTick();
        QTRY_VERIFY_WITH_TIMEOUT(clientTick().isValid() && clientTick() != before, kRowsTimeoutMs);
    }
    QCOMPARE(Cell(FindRow(Identity("client end")), kColPid), m_strProbePid);
    QVERIFY(!Present("udp"));
    QVERIFY(!Present("listener"));
}

// The refusals that need no more than a row: the probe's connection, its
// name and PID cells made to say what the case says, and put back after.
void TarvexTest::endProcessRefusals_data() {
    rowcases::EndRefusalCases();
}

void TarvexTest::endProcessRefusals() {
    QFETCH(QString, name);
    QFETCH(int, pid);
    QFETCH(RowActions::EndResult, result);
    QFETCH(bool, asked);
    QFETCH(QString, text);
    const int nRow = FrozenRowOf("client end");
    QVERIFY(nRow >= 0);
    QTableWidgetItem* pName = Table()->item(nRow, kColName);
    QTableWidgetItem* pPid = Table()->item(nRow, kColPid);
    const QVariant shownName = pName->data(Qt::DisplayRole);
    const QVariant shownPid = pPid->data(Qt::DisplayRole);
    auto restore = qScopeGuard([&] {
        pName->setData(Qt::DisplayRole, shownName);
        pPid->setData(Qt::DisplayRole, shownPid);
        Freeze(false);
    });
    const DWORD dwPid = pid == -1   ? DWORD(m_probe.processId())
                        : pid == -2 ? DWORD(QCoreApplication::applicationPid())
                                    : DWORD(pid);
    pName->setData(Qt::DisplayRole, name);
    pPid->setData(Qt::DisplayRole, int(dwPid));
    m_boxes.clear();
    m_bConfirm = true;
    QCOMPARE(Actions()->EndProcess(nRow), result);
    QCOMPARE(m_boxes.size(), asked ? 2 : 1);
    QVERIFY(m_boxes.first().acceptText.isEmpty() != asked);
    QCOMPARE(m_boxes.last().caption, QStringLiteral("结束进程"));
    QCOMPARE(m_boxes.last().text, QString(text).replace(QLatin1String("$pid"), QString::number(dwPid)));
    QVERIFY(ProbeRuns());
}

void TarvexTest::endProcessCancelled() {
    const int nRow = FrozenRowOf("client end");
    auto follow = qScopeGuard([this] { Freeze(false); });
    QVERIFY(nRow >= 0);
    m_boxes.clear();
    m_bConfirm = false;
    QCOMPARE(Actions()->EndProcess(nRow), RowActions::EndResult::Cancelled);
    QCOMPARE(m_boxes.size(), 1);
    QCOMPARE(m_boxes.at(0).text,
             QStringLiteral("确定要结束进程 %1（PID %2）吗？").arg(m_strProbeName, m_strProbePid));
    QVERIFY(ProbeRuns());
}

// The menu's close item on the probe's connection calls the system's
// SetTcpEntry with that row (Wine's only answers success) and the window
// tells what the answer means. Each of the window's codes is also put in
// place of the system's answer, as Windows gives them.
void TarvexTest::closeProbeConnection_data() {
    QTest::addColumn<bool>("answerInstead");
    QTest::addColumn<uint>("code");
    QTest::addColumn<QString>("reason");
    QTest::newRow("the system's answer") << false << 0u << QString();
    for (const rowcases::CloseCase& c : rowcases::CloseCases())
        QTest::newRow(QByteArray("answered as ").append(c.tag).constData())
            << true << uint(c.code) << c.reason;
}

void TarvexTest::closeProbeConnection() {
    QFETCH(bool, answerInstead);
    QFETCH(uint, code);
    QFETCH(QString, reason);
    const int nRow = FrozenRowOf("client end");
    g_Connection.m_pfnSetTcpEntry = RecordSetTcpEntry;
    auto restore = qScopeGuard([this] {
        g_Connection.m_pfnSetTcpEntry = g_pfnSystemSetTcpEntry;
        g_answerInstead.reset();
        Freeze(false);
    });
    QVERIFY(nRow >= 0);
    g_setTcpEntry = SetTcpEntryCall();
    if (answerInstead)
        g_answerInstead = code;
    m_boxes.clear();

    QVERIFY(rowcases::OpenMenu(Table(), Actions(), nRow));
    QVERIFY(Actions()->CloseAction()->isEnabled());
    rowcases::ClickMenuItem(Actions()->Menu(), Actions()->CloseAction());
    QCOMPARE(g_setTcpEntry.nCalls, 1);
    const MIB_TCPROW row = g_setTcpEntry.row;
    QCOMPARE(row.dwState, DWORD(MIB_TCP_STATE_DELETE_TCB));
    QCOMPARE(row.dwLocalAddr, DWORD(htonl(INADDR_LOOPBACK)));
    QCOMPARE(row.dwLocalPort, DWORD(htons(m_strClient.toUShort())));
    QCOMPARE(row.dwRemoteAddr, DWORD(htonl(INADDR_LOOPBACK)));
    QCOMPARE(row.dwRemotePort, DWORD(htons(m_strListen.toUShort())));
    if (!answerInstead) {
        qInfo("the system's SetTcpEntry answered %lu", static_cast<unsigned long>(g_setTcpEntry.dwAnswer));
        reason = rowcases::CloseReason(g_setTcpEntry.dwAnswer);
    }
    if (reason.isEmpty()) {
        QCOMPARE(m_boxes.size(), 0);
    } else {
        QCOMPARE(m_boxes.size(), 1);
        QCOMPARE(m_boxes.at(0).caption, QStringLiteral("关闭连接"));
        QCOMPARE(m_boxes.at(0).text,
                 QStringLiteral("无法关闭连接（本地 127.0.0.1:%1，远程 127.0.0.1:%2）：%3")
                     .arg(m_strClient, m_strListen, reason));
    }
    // The window's own call hands the answer back as well.
    const DWORD dwReturned = Actions()->CloseConnection(nRow);
    QCOMPARE(g_setTcpEntry.nCalls, 2);
    QCOMPARE(dwReturned, answerInstead ? DWORD(code) : g_setTcpEntry.dwAnswer);
    // The action leaves the rows to the worker and the ageing pass.
    QCOMPARE(FindRow(Identity("client end")), nRow);
}

// Ending the probe through the menu, after the confirmation: the row names
// the program that runs under its PID, so it is ended.
void TarvexTest::endProbeProcess() {
    // Where SetTcpEntry really closes connections (Windows, run elevated),
    // the test before took the probe's connection and the row with it.
    if (!RunningUnderWine() && !Present("client end"))
        QSKIP("the probe's connection has been closed");
    const int nRow = FrozenRowOf("client end");
    auto follow = qScopeGuard([this] { Freeze(false); });
    QVERIFY(nRow >= 0);
    QVERIFY(ProbeRuns());
    m_boxes.clear();
    m_bConfirm = true;
    QVERIFY(rowcases::OpenMenu(Table(), Actions(), nRow));
    rowcases::ClickMenuItem(Actions()->Menu(), Actions()->EndAction());
    QCOMPARE(m_boxes.size(), 1);
    QCOMPARE(m_boxes.at(0).acceptText, QStringLiteral("结束进程"));
    QVERIFY(m_probe.waitForFinished(30000));
    // The code TerminateProcess is given.
    QCOMPARE(m_probe.exitCode(), 1);
}

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    TarvexTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_probe_rows.moc"
