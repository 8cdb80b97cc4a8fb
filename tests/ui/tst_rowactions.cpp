// The row actions of the main window on the offscreen platform: the context
// menu and its shortcuts, copying rows, closing real loopback connections and
// ending child processes the test starts. The window's boxes are answered by
// the test; the bound SetTcpEntry is replaced where Windows' codes are wanted.
#include "child_process.h"
#include "connection.h"
#include "conninfo.h"
#include "pingsink.h"
#include "platform.h"
#include "rowaction_cases.h"
#include "rowactions.h"
#include "tarvex.h"
#include "testhooks.h"
#include "windowboxes.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QFileInfo>
#include <QMenu>
#include <QPushButton>
#include <QtTest>

#include <arpa/inet.h>
#include <cerrno>
#include <fstream>
#include <grp.h>
#include <linux/capability.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef SLEEPER_PROGRAM
#error "SLEEPER_PROGRAM names the program the children are started from"
#endif

namespace {

using EndResult = RowActions::EndResult;
using rowcases::OwnName;

// The file name alone, without the directory of SLEEPER_PROGRAM; the end-process tests put it in
// the row's name cell and expect it again in the confirmation text.
QString SleeperName() {
    return QFileInfo(QStringLiteral(SLEEPER_PROGRAM)).fileName();
}

// What the bound SetTcpEntry was handed, and the code it gives back.
struct SetTcpEntryRecord {
    // Counts the calls, so a test can check that a refused row never reached SetTcpEntry.
    int nCalls = 0;
    // A copy of the last row handed over, which the test reads after the call has returned.
    MIB_TCPROW row{};
    // The code RecordSetTcpEntry answers with; closeCodes sets it per data row, and init resets
    // the whole record so it starts at NO_ERROR.
    DWORD dwCode = NO_ERROR;
};
// Global because RecordSetTcpEntry is stored as a plain function pointer and so can carry no
// captured state.
SetTcpEntryRecord g_setTcpEntry;

// Put into g_Connection.m_pfnSetTcpEntry in place of the bound function. It copies the row instead
// of acting on any connection and returns the preset code, so every Windows code can be tried
// without a real connection.
DWORD WINAPI RecordSetTcpEntry(PMIB_TCPROW pRow) {
    ++g_setTcpEntry.nCalls;
    g_setTcpEntry.row = *pRow;
    return g_setTcpEntry.dwCode;
}

// A loopback connection made by the test: a listener, the client's end and
// the server's end.
class Loopback {
public:
    // Makes a connected pair over loopback. The listener binds port 0 (addr is value-initialised),
    // so the kernel picks a free port; getsockname writes that port back into addr, and the client
    // connects to the same addr. With a backlog of 4 the blocking connect completes before accept4
    // takes the server's end. Any failure returns false, and the destructor closes whatever was
    // opened.
    bool Open() {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // Short-circuit order: a failed socket skips bind, and each later call runs only if every
        // one before it succeeded.
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(m_listener, 4) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return false;
        m_client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_client < 0 || ::connect(m_client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            return false;
        // SOCK_CLOEXEC here and on the other two sockets keeps the descriptors out of programs
        // started with exec, such as the children of the end-process tests.
        m_server = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        return m_server >= 0;
    }
    // Closes whichever of the three descriptors were opened; -1 marks one that never was, so a
    // half-finished Open is cleaned up as well.
    ~Loopback() {
        for (int fd : {m_client, m_server, m_listener})
            if (fd >= 0)
                ::close(fd);
    }
    // The client's end as the worker delivers it.
    ConnInfo ClientRecord() const {
        // Reads both ends of the client's socket. Addresses are copied in network order, as s_addr
        // holds them, while ports are turned into host order, so local port 40000 becomes
        // wLocalPort 40000.
        sockaddr_in local{}, remote{};
        socklen_t len = sizeof local;
        ::getsockname(m_client, reinterpret_cast<sockaddr*>(&local), &len);
        len = sizeof remote;
        ::getpeername(m_client, reinterpret_cast<sockaddr*>(&remote), &len);
        ConnInfo info{};
        // 6 is the IP protocol number of TCP.
        info.byProtocol = 6;
        info.byState = MIB_TCP_STATE_ESTAB;
        info.dwLocalAddr = local.sin_addr.s_addr;
        info.dwRemoteAddr = remote.sin_addr.s_addr;
        info.wLocalPort = ntohs(local.sin_port);
        info.wRemotePort = ntohs(remote.sin_port);
        // This test process owns the socket, so the row carries its PID.
        info.dwPid = static_cast<DWORD>(getpid());
        return info;
    }
    // The error the client's end reports, waiting up to 10 s for one.
    int ClientError() const {
        // Waits for the socket to become readable: a reset connection makes it so, and recv then
        // fails and leaves its reason in errno. A timeout, a poll error, arriving data or an
        // orderly end all give 0.
        pollfd p{m_client, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1)
            return 0;
        char c;
        return ::recv(m_client, &c, 1, 0) < 0 ? errno : 0;
    }

private:
    // -1 while the socket has not been made; the destructor skips these.
    int m_listener = -1;
    int m_client = -1;
    int m_server = -1;
};

// The actions act the same whether the table follows the worker or not.
void FrozenOrNot() {
    // One data column, frozen, and two rows; the close and end-process tests feed it to
    // checkBoxAutoUpdate, so each action is tried with records taken and with them dropped.
    QTest::addColumn<bool>("frozen");
    QTest::newRow("following") << false;
    QTest::newRow("frozen") << true;
}

// Reads the effective capability mask of this process, a hex number after "CapEff:", and tests bit
// CAP_NET_ADMIN. Example: a mask of 0000000000001000 is 0x1000, bit 12, which is CAP_NET_ADMIN, so
// the result is true. No such line gives false.
bool HasNetAdmin() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // substr(7) skips the seven characters of "CapEff:"; stoull skips the whitespace that
        // follows and reads base 16.
        if (line.rfind("CapEff:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> CAP_NET_ADMIN) & 1;
    }
    return false;
}

// Root without CAP_KILL in this thread, for as long as it lives: it may
// signal its own user's processes only, as the kernel decides.
class WithoutCapKill {
public:
    // Reads this thread's capability sets (pid 0 means the caller) into m_saved, then writes them
    // back with CAP_KILL cleared from the effective set only. CAP_KILL is below 32, so it sits in
    // the first of the two words version 3 uses. If capget fails nothing changes and Dropped stays
    // false, which the test checks.
    WithoutCapKill() {
        m_header.version = _LINUX_CAPABILITY_VERSION_3;
        m_header.pid = 0;
        if (syscall(SYS_capget, &m_header, m_saved) != 0)
            return;
        __user_cap_data_struct reduced[2] = {m_saved[0], m_saved[1]};
        reduced[0].effective &= ~(1u << CAP_KILL);
        m_bDropped = syscall(SYS_capset, &m_header, reduced) == 0;
    }
    // Restores the saved sets only when they were changed; raising the bit again is allowed
    // because the permitted set was never touched.
    ~WithoutCapKill() {
        if (m_bDropped)
            syscall(SYS_capset, &m_header, m_saved);
    }
    bool Dropped() const { return m_bDropped; }

private:
    // Filled in by the constructor; the same header serves capget, capset and the restore.
    __user_cap_header_struct m_header{};
    // Two words for 64 capability bits, as version 3 needs.
    __user_cap_data_struct m_saved[2]{};
    bool m_bDropped = false;
};

} // namespace

// One window per test function: init makes it and cleanup destroys it, so no rows, boxes or
// replaced functions pass from one test to the next.
class TarvexTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void menuItems_data();
    void menuItems();
    void shortcuts();

    void copyRow_data();
    void copyRow();
    void copyVisibleRows();
    void copyShowsNumbersAsTheTableDoes();

    void closeLoopbackConnection_data();
    void closeLoopbackConnection();
    void closeCodes_data();
    void closeCodes();
    void closeRefusesRowsThatAreNoConnection();

    void endProcess_data();
    void endProcess();
    void endProcessCancelled();
    void endProcessRefusals_data();
    void endProcessRefusals();
    void endProcessThatEndedMeanwhile();
    void endProcessWithoutTheRightToSignal();
    void confirmationDefaultsToCancel();

private:
    QTableWidget* Table() const { return m_pWnd->ui.tableWidget; }
    // m_pRowActions is a smart pointer held by the window, so this pointer is valid only until
    // cleanup resets m_pWnd.
    RowActions* Actions() const { return m_pWnd->m_pRowActions.get(); }
    void AddTcp(const QString& strName, const QString& strPid, const QString& strLocalPort,
                const QString& strRemoteAddr, const QString& strRemotePort, const QString& strState) {
        m_pWnd->InsertConnRow(QIcon(), strName, strPid, QStringLiteral("TCP"), QStringLiteral("127.0.0.1"),
                              strLocalPort, strRemoteAddr, strRemotePort, strState);
    }
    // A UDP row as the table shows one: remote address and port "*" and an empty state cell.
    void AddUdp(const QString& strName, const QString& strPid, const QString& strLocalPort) {
        m_pWnd->InsertConnRow(QIcon(), strName, strPid, QStringLiteral("UDP"), QStringLiteral("127.0.0.1"),
                              strLocalPort, QStringLiteral("*"), QStringLiteral("*"), QString());
    }
    // One row of each kind: a connection, a listener, a UDP endpoint.
    void AddThreeKinds() {
        // The three PIDs differ, so each row goes to the end and the rows stay 0, 1, 2 in this
        // order, which menuItems and copyRow_data rely on.
        AddTcp(QStringLiteral("web"), QStringLiteral("42"), QStringLiteral("5000"),
               QStringLiteral("127.0.0.2"), QStringLiteral("80"), QStringLiteral("ESTAB"));
        AddTcp(QStringLiteral("srv"), QStringLiteral("7"), QStringLiteral("8080"), QStringLiteral("0.0.0.0"),
               QStringLiteral("0"), QStringLiteral("LISTEN"));
        AddUdp(QStringLiteral("dns"), QStringLiteral("9"), QStringLiteral("53"));
    }
    // One established TCP row with local port 6000; the name and PID cells are what the
    // end-process tests vary.
    void AddProcessRow(const QString& strName, DWORD dwPid) {
        AddTcp(strName, QString::number(dwPid), QStringLiteral("6000"), QStringLiteral("127.0.0.2"),
               QStringLiteral("80"), QStringLiteral("ESTAB"));
    }
    // Shortcuts and the context menu need an active window with the table focused, since key
    // clicks go to the focus widget; focus arrives through events, hence QTRY_VERIFY.
    void ShowWindow() {
        m_pWnd->show();
        QVERIFY(QTest::qWaitForWindowActive(m_pWnd.get()));
        Table()->setFocus();
        QTRY_VERIFY(Table()->hasFocus());
    }
    // Joined into the failure message when a test expects no box.
    QStringList BoxTexts() const {
        QStringList texts;
        for (const WindowBox& box : m_boxes)
            texts << box.text;
        return texts;
    }

    std::unique_ptr<Tarvex> m_pWnd;
    // Must be listening before the first window is made, since the window pings at start-up.
    LoopbackPingSink m_pingSink;
    // Every box the window showed in this test, in order; init clears it.
    QList<WindowBox> m_boxes;
    // The answer for a box that has an accept button; init sets it back to true.
    bool m_bConfirm = true;
    // Runs just before a confirmation is answered, so a test can change things while the box is
    // open.
    std::function<void()> m_onConfirm;
    // The function g_Connection had bound before any test replaced it; cleanup puts it back after
    // every test.
    PFN_SetTcpEntry m_pfnBoundSetTcpEntry = nullptr;
};

// Runs once before all tests. Platform message boxes are answered IDOK at once, so none blocks the
// run; the bound SetTcpEntry must exist, or the loopback close test could not reach a real one.
void TarvexTest::initTestCase() {
    QVERIFY(m_pingSink.Listen());
    platform::testing::SetMessageBoxRecorder(
        [](const std::wstring&, const std::wstring&, unsigned int) { return IDOK; });
    m_pfnBoundSetTcpEntry = g_Connection.m_pfnSetTcpEntry;
    QVERIFY(m_pfnBoundSetTcpEntry != nullptr);
}

void TarvexTest::init() {
    m_boxes.clear();
    m_bConfirm = true;
    m_onConfirm = nullptr;
    // Records each box. One without accept text is a notice and is answered true at once; one with
    // accept text is a confirmation, which runs m_onConfirm first and then answers m_bConfirm.
    windowboxes::testing::SetAnswerer([this](const WindowBox& box) {
        m_boxes << box;
        if (box.acceptText.isEmpty())
            return true;
        if (m_onConfirm)
            m_onConfirm();
        return m_bConfirm;
    });
    m_pWnd.reset(new Tarvex());
    // The rows come from the test.
    g_Connection.StopThread();
    m_pWnd->m_pUpdateTimer->stop();
    Table()->setRowCount(0);
    // A fresh record, so the call count starts at zero and the code is NO_ERROR.
    g_setTcpEntry = SetTcpEntryRecord();
    // A copy that copies nothing leaves the clipboard empty, which copyVisibleRows checks.
    QGuiApplication::clipboard()->clear();
    // Numbers as plain digits; how a locale with digit groups shows them has
    // a test of its own.
    Table()->setLocale(QLocale::c());
}

// The window goes first, while the answerer still records any box it shows; then the answerer and
// the bound SetTcpEntry are put back, so a swap made in one test does not reach the next.
void TarvexTest::cleanup() {
    m_pWnd.reset();
    windowboxes::testing::SetAnswerer(nullptr);
    g_Connection.m_pfnSetTcpEntry = m_pfnBoundSetTcpEntry;
}

// ---------------------------------------------------------------- menu

void TarvexTest::menuItems_data() {
    rowcases::MenuCases(true);
}

// Opens the context menu on one row kind and checks the item texts, which items are enabled and
// which row the actions hold; Below opens it beneath the rows, where the current row is -1.
void TarvexTest::menuItems() {
    QFETCH(int, kind);
    QFETCH(QList<bool>, enabled);
    AddThreeKinds();
    ShowWindow();
    // The rows AddThreeKinds makes, in the order of the kinds.
    const int row = kind == int(rowcases::RowKind::Below) ? -1 : kind;
    QVERIFY(rowcases::OpenMenu(Table(), Actions(), row));
    const QStringList texts = rowcases::MenuItemTexts(Actions()->Menu());
    const QList<bool> actual = rowcases::MenuItemsEnabled(Actions()->Menu());
    QCOMPARE(texts, rowcases::MenuTexts());
    QCOMPARE(actual, enabled);
    QCOMPARE(Actions()->CurrentRow(), row);
    // Hidden before cleanup destroys the window.
    Actions()->Menu()->hide();
    // The window keeps its one table and its layout.
    QCOMPARE(Table()->rowCount(), 3);
}

// The copy and close actions carry the platform's standard Copy and Delete keys and act on the
// selected row; the end action carries none.
void TarvexTest::shortcuts() {
    g_Connection.m_pfnSetTcpEntry = RecordSetTcpEntry;
    AddThreeKinds();
    ShowWindow();
    QCOMPARE(Actions()->CopyAction()->shortcut(), QKeySequence(QKeySequence::Copy));
    QCOMPARE(Actions()->CloseAction()->shortcut(), QKeySequence(QKeySequence::Delete));

    Table()->selectRow(2);
    QTest::keyClick(Table(), Qt::Key_C, Qt::ControlModifier);
    // Eight cells joined by tabs and ended by a newline; the UDP state cell is empty, so a tab
    // stands right before the newline.
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("dns\t9\tUDP\t127.0.0.1\t53\t*\t*\t\n"));
    // Not a connection: the key does nothing.
    QTest::keyClick(Table(), Qt::Key_Delete);
    QCOMPARE(g_setTcpEntry.nCalls, 0);

    Table()->selectRow(0);
    QTest::keyClick(Table(), Qt::Key_Delete);
    QCOMPARE(g_setTcpEntry.nCalls, 1);
    // SetTcpEntry gets the port in network order in the low 16 bits of a DWORD, so the cast keeps
    // those bits and ntohs gives back 5000.
    QCOMPARE(ntohs(static_cast<WORD>(g_setTcpEntry.row.dwLocalPort)), WORD(5000));
    // A success code shows no box.
    QVERIFY(m_boxes.isEmpty());
    // Ending a process has no key; a slip of the finger must not do it.
    QVERIFY(Actions()->EndAction()->shortcut().isEmpty());
}

// ---------------------------------------------------------------- copy

void TarvexTest::copyRow_data() {
    // One row per kind from AddThreeKinds, with the text Copy puts on the clipboard for it.
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("text");
    QTest::newRow("connection") << 0
                                << QStringLiteral("web\t42\tTCP\t127.0.0.1\t5000\t127.0.0.2\t80\tESTAB\n");
    QTest::newRow("listener") << 1 << QStringLiteral("srv\t7\tTCP\t127.0.0.1\t8080\t0.0.0.0\t0\tLISTEN\n");
    QTest::newRow("udp") << 2 << QStringLiteral("dns\t9\tUDP\t127.0.0.1\t53\t*\t*\t\n");
}

void TarvexTest::copyRow() {
    QFETCH(int, row);
    QFETCH(QString, text);
    AddThreeKinds();
    Table()->selectRow(row);
    Actions()->CopyAction()->trigger();
    QCOMPARE(QGuiApplication::clipboard()->text(), text);
}

// Copy All writes a header line and then every visible row in table order; hidden rows are left
// out.
void TarvexTest::copyVisibleRows() {
    AddThreeKinds();
    // The rows that arrive after the filter was set stay visible, as ever.
    m_pWnd->ui.checkBoxViewListen->setChecked(true);
    AddTcp(QStringLiteral("late"), QStringLiteral("5"), QStringLiteral("443"), QStringLiteral("127.0.0.3"),
           QStringLiteral("9999"), QStringLiteral("SYN_SENT"));
    m_pWnd->sortTableByCol(1); // by PID, descending
    // The header cells, tab-separated and ended by a newline like each row.
    const QString strHeader =
        QStringLiteral("进 程\tPID\t协议\t本地地址\t本地端口\t远程地址\t远程端口\t状态\n");
    Actions()->CopyAllAction()->trigger();
    // With the filter on, only the LISTEN row and the row added after the check are visible: srv
    // and late. Sorted by PID descending the order is web 42, dns 9, srv 7, late 5, so srv comes
    // before late.
    QCOMPARE(QGuiApplication::clipboard()->text(),
             strHeader + QStringLiteral("srv\t7\tTCP\t127.0.0.1\t8080\t0.0.0.0\t0\tLISTEN\n"
                                        "late\t5\tTCP\t127.0.0.1\t443\t127.0.0.3\t9999\tSYN_SENT\n"));

    m_pWnd->ui.checkBoxViewListen->setChecked(false);
    Actions()->CopyAllAction()->trigger();
    // Filter off: the header and all four rows make five newlines, and web, PID 42, is first in
    // descending order.
    QCOMPARE(QGuiApplication::clipboard()->text().count(QLatin1Char('\n')), 5);
    QVERIFY(QGuiApplication::clipboard()->text().startsWith(strHeader + QStringLiteral("web\t42\t")));

    // A hidden row is not the row to copy, even when it is selected.
    Table()->selectRow(0);
    Table()->setRowHidden(0, true);
    QGuiApplication::clipboard()->clear();
    Actions()->CopyAction()->trigger();
    QVERIFY(QGuiApplication::clipboard()->text().isEmpty());
}

// Numbers are drawn in the table's locale, without digit groups, and
// copied as drawn; the port that is closed is read from the cell's value.
void TarvexTest::copyShowsNumbersAsTheTableDoes() {
    AddProcessRow(QStringLiteral("big"), 123456);
    Table()->setLocale(QLocale(QLocale::Arabic, QLocale::Egypt));
    Table()->selectRow(0);
    Actions()->CopyAction()->trigger();
    const QLocale arabic = Table()->locale();
    // The expected cells come from the same locale's toString with its group separator removed, so
    // 123456 and 6000 appear without grouping; 80 has no separator to remove.
    QCOMPARE(QGuiApplication::clipboard()->text(),
             QStringLiteral("big\t%1\tTCP\t127.0.0.1\t%2\t127.0.0.2\t%3\tESTAB\n")
                 .arg(arabic.toString(123456).remove(arabic.groupSeparator()),
                      arabic.toString(6000).remove(arabic.groupSeparator()), arabic.toString(80)));
    // The plain digits of the port must not appear: the cell is copied as drawn, not as its raw
    // value.
    QVERIFY(!QGuiApplication::clipboard()->text().contains(QLatin1String("6000")));

    // A locale that groups thousands with a separator; the table still shows 123456 and 6000 with
    // none.
    Table()->setLocale(QLocale(QLocale::German, QLocale::Germany));
    Actions()->CopyAction()->trigger();
    QCOMPARE(QGuiApplication::clipboard()->text(),
             QStringLiteral("big\t123456\tTCP\t127.0.0.1\t6000\t127.0.0.2\t80\tESTAB\n"));

    g_Connection.m_pfnSetTcpEntry = RecordSetTcpEntry;
    Table()->setLocale(QLocale(QLocale::Arabic, QLocale::Egypt));
    // Back under the Arabic locale, SetTcpEntry still gets 6000.
    Actions()->CloseConnection(0);
    QCOMPARE(ntohs(static_cast<WORD>(g_setTcpEntry.row.dwLocalPort)), WORD(6000));
}

// ---------------------------------------------------------------- close

void TarvexTest::closeLoopbackConnection_data() {
    FrozenOrNot();
}

// Closes a real connection through the bound SetTcpEntry, which needs CAP_NET_ADMIN; the client's
// end then fails with ECONNABORTED. The record goes through OnAddTcpConn, so the row's cells are
// those the worker would give.
void TarvexTest::closeLoopbackConnection() {
    QFETCH(bool, frozen);
    if (!HasNetAdmin())
        QSKIP("closing a connection needs CAP_NET_ADMIN");
    Loopback connection;
    QVERIFY(connection.Open());
    ConnInfo info = connection.ClientRecord();
    m_pWnd->OnAddTcpConn(&info);
    QCOMPARE(Table()->rowCount(), 1);
    // Checked means frozen: the action has to work whether or not records are being taken.
    m_pWnd->ui.checkBoxAutoUpdate->setChecked(frozen);
    Table()->selectRow(0);
    Actions()->CloseAction()->trigger();
    QCOMPARE(connection.ClientError(), ECONNABORTED);
    QVERIFY2(m_boxes.isEmpty(), qPrintable(BoxTexts().join('\n')));
    // The row goes the usual way, with the ageing pass; the action leaves it.
    QCOMPARE(Table()->rowCount(), 1);
    // Closed already: no box, the row will age out.
    QCOMPARE(Actions()->CloseConnection(0), DWORD(ERROR_NOT_FOUND));
    QVERIFY(m_boxes.isEmpty());
}

// Each case pairs a code with the reason text the box ends with; an empty reason means the code
// shows no box.
void TarvexTest::closeCodes_data() {
    QTest::addColumn<uint>("code");
    QTest::addColumn<QString>("reason"); // empty: no box
    for (const rowcases::CloseCase& c : rowcases::CloseCases())
        QTest::newRow(c.tag) << uint(c.code) << c.reason;
}

// The row's ends reach SetTcpEntry as a Windows row, and its code reaches
// the person.
void TarvexTest::closeCodes() {
    // SetTcpEntry gets a row with state MIB_TCP_STATE_DELETE_TCB, addresses in network order as
    // inet_addr gives them and ports through htons; the code it returns is what CloseConnection
    // returns.
    QFETCH(uint, code);
    QFETCH(QString, reason);
    g_Connection.m_pfnSetTcpEntry = RecordSetTcpEntry;
    g_setTcpEntry.dwCode = code;
    AddThreeKinds();
    QCOMPARE(Actions()->CloseConnection(0), DWORD(code));
    QCOMPARE(g_setTcpEntry.nCalls, 1);
    const MIB_TCPROW& row = g_setTcpEntry.row;
    QCOMPARE(row.dwState, DWORD(MIB_TCP_STATE_DELETE_TCB));
    QCOMPARE(row.dwLocalAddr, DWORD(inet_addr("127.0.0.1")));
    QCOMPARE(row.dwLocalPort, DWORD(htons(5000)));
    QCOMPARE(row.dwRemoteAddr, DWORD(inet_addr("127.0.0.2")));
    QCOMPARE(row.dwRemotePort, DWORD(htons(80)));
    if (reason.isEmpty()) {
        QVERIFY2(m_boxes.isEmpty(), qPrintable(BoxTexts().join('\n')));
    } else {
        QCOMPARE(m_boxes.size(), 1);
        QCOMPARE(m_boxes.at(0).caption, QStringLiteral("关闭连接"));
        // The box names both ends of the row and appends the case's reason.
        QCOMPARE(m_boxes.at(0).text,
                 QStringLiteral("无法关闭连接（本地 127.0.0.1:5000，远程 127.0.0.2:80）：") + reason);
    }
    // Whatever the code, all three rows stay; removal is left to the ageing pass.
    QCOMPARE(Table()->rowCount(), 3);
}

// The listener and UDP rows are refused with ERROR_INVALID_PARAMETER before SetTcpEntry is
// reached, and without a box.
void TarvexTest::closeRefusesRowsThatAreNoConnection() {
    g_Connection.m_pfnSetTcpEntry = RecordSetTcpEntry;
    AddThreeKinds();
    QCOMPARE(Actions()->CloseConnection(1), DWORD(ERROR_INVALID_PARAMETER));
    QCOMPARE(Actions()->CloseConnection(2), DWORD(ERROR_INVALID_PARAMETER));
    QCOMPARE(g_setTcpEntry.nCalls, 0);
    QVERIFY(m_boxes.isEmpty());

    // A library without SetTcpEntry: said so, nothing called.
    g_Connection.m_pfnSetTcpEntry = nullptr;
    // cleanup restores the bound pointer after this test.
    QCOMPARE(Actions()->CloseConnection(0), DWORD(ERROR_PROC_NOT_FOUND));
    QCOMPARE(BoxTexts(),
             QStringList{"无法关闭连接（本地 127.0.0.1:5000，远程 127.0.0.2:80）：系统不支持关闭连接。"});
}

// ---------------------------------------------------------------- end process

void TarvexTest::endProcess_data() {
    FrozenOrNot();
}

// The End item asks first: one confirmation with a question icon, whose accept button repeats the
// caption. Answered true, it goes on and the child ends by SIGTERM; the row stays, left to the
// ageing pass as a closed connection is.
void TarvexTest::endProcess() {
    QFETCH(bool, frozen);
    testchild::Child child;
    QVERIFY(child.Start(SLEEPER_PROGRAM));
    const DWORD dwPid = DWORD(child.pid());
    AddProcessRow(SleeperName(), dwPid);
    m_pWnd->ui.checkBoxAutoUpdate->setChecked(frozen);
    Table()->selectRow(0);
    // The menu's item; it acts on the selected row and returns nothing.
    Actions()->EndAction()->trigger();
    QCOMPARE(m_boxes.size(), 1);
    const WindowBox& confirm = m_boxes.at(0);
    QCOMPARE(confirm.icon, QMessageBox::Question);
    QCOMPARE(confirm.caption, QStringLiteral("结束进程"));
    QCOMPARE(confirm.text, QStringLiteral("确定要结束进程 %1（PID %2）吗？").arg(SleeperName()).arg(dwPid));
    QCOMPARE(confirm.acceptText, QStringLiteral("结束进程"));
    int status = 0;
    QVERIFY(child.Reap(&status, 30000));
    // The child died of a signal, SIGTERM, rather than exiting on its own.
    QVERIFY(WIFSIGNALED(status));
    QCOMPARE(WTERMSIG(status), SIGTERM);
    QCOMPARE(Table()->rowCount(), 1);
}

// Cancelling the confirmation returns Cancelled and sends nothing: the child is not reaped and
// still runs.
void TarvexTest::endProcessCancelled() {
    testchild::Child child;
    QVERIFY(child.Start(SLEEPER_PROGRAM));
    AddProcessRow(SleeperName(), DWORD(child.pid()));
    m_bConfirm = false;
    QCOMPARE(Actions()->EndProcess(0), EndResult::Cancelled);
    QCOMPARE(m_boxes.size(), 1);
    int status = 0;
    QVERIFY(!child.Reap(&status, 500));
    QVERIFY(child.Running());
}

void TarvexTest::endProcessRefusals_data() {
    rowcases::EndRefusalCases();
}

void TarvexTest::endProcessRefusals() {
    QFETCH(QString, name);
    QFETCH(int, pid);
    QFETCH(EndResult, result);
    QFETCH(bool, asked);
    QFETCH(QString, text);
    testchild::Child child;
    QVERIFY(child.Start(SLEEPER_PROGRAM));
    // -1 stands for the child just started and -2 for this test process; any other value is used
    // as given.
    const DWORD dwPid = pid == -1   ? DWORD(child.pid())
                        : pid == -2 ? DWORD(QCoreApplication::applicationPid())
                                    : DWORD(pid);
    AddProcessRow(name, dwPid);
    QCOMPARE(Actions()->EndProcess(0), result);
    // When asked, a confirmation comes first and then the refusal; otherwise the refusal is the
    // only box.
    QCOMPARE(m_boxes.size(), asked ? 2 : 1);
    // Only a confirmation has accept text, so the first box has it exactly when asked.
    QVERIFY(m_boxes.first().acceptText.isEmpty() != asked);
    QCOMPARE(m_boxes.last().caption, QStringLiteral("结束进程"));
    // The case's text marks the PID as "$pid", filled in here with the number used.
    QCOMPARE(m_boxes.last().text, QString(text).replace(QLatin1String("$pid"), QString::number(dwPid)));
    if (asked) {
        QCOMPARE(m_boxes.first().text,
                 QStringLiteral("确定要结束进程 ") + name + QStringLiteral("（PID %1）吗？").arg(dwPid));
    }
    // No refusal sends a signal, so the child runs on in every case.
    QVERIFY(child.Running());
}

// The process ended while the box was open: nothing to do, nothing to say.
void TarvexTest::endProcessThatEndedMeanwhile() {
    testchild::Child child;
    QVERIFY(child.Start(SLEEPER_PROGRAM));
    AddProcessRow(SleeperName(), DWORD(child.pid()));
    // The hook ends the child after the confirmation appears and before it is answered; EndProcess
    // then finds no process, returns Gone and shows no second box.
    m_onConfirm = [&child] { child.Stop(); };
    QCOMPARE(Actions()->EndProcess(0), EndResult::Gone);
    QCOMPARE(m_boxes.size(), 1);
}

// Root that has given up CAP_KILL may not signal another user's process,
// which the kernel decides; the window says so and signals nothing.
void TarvexTest::endProcessWithoutTheRightToSignal() {
    // Needs root and a user nobody whose uid is not 0: the child becomes that user, so signalling
    // it needs CAP_KILL.
    const passwd* pw = geteuid() == 0 ? getpwnam("nobody") : nullptr;
    if (pw == nullptr || pw->pw_uid == 0)
        QSKIP("needs root and the user nobody");
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    int ready[2];
    QVERIFY(pipe(ready) == 0);
    const pid_t pid = fork();
    if (pid == 0) {
        ::close(ready[0]);
        // In the child: supplementary groups, then gid, then uid, in this order, since after
        // setuid the others would be refused. The byte is written only after the uid changed, so
        // the parent tries against a process of the other user; any failure exits with 3 without
        // writing.
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0 ||
            write(ready[1], "r", 1) != 1)
            _exit(3);
        // Sleeps in 100 ms steps, 600 of them at most; the guard's SIGKILL ends it sooner.
        for (int i = 0; i < 600; ++i) // a minute at most
            usleep(100 * 1000);
        _exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    // The parent closed its own write end first, so a child that exits without writing gives end
    // of file and read returns 0 instead of blocking.
    const bool bReady = read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    // Set before any QVERIFY can return, so the child is killed and reaped on every path; it runs
    // after the inner block has restored CAP_KILL, so SIGKILL is allowed.
    auto reap = qScopeGuard([pid] {
        kill(pid, SIGKILL); // our own child, by its PID
        waitpid(pid, nullptr, 0);
    });
    QVERIFY(bReady);
    AddProcessRow(OwnName(), DWORD(pid));
    {
        // CAP_KILL is gone only within this block; the window's whole attempt happens inside it.
        WithoutCapKill withoutCapKill;
        QVERIFY(withoutCapKill.Dropped());
        QCOMPARE(Actions()->EndProcess(0), EndResult::NoRight);
    }
    // The confirmation, then the refusal.
    QCOMPARE(m_boxes.size(), 2);
    QCOMPARE(m_boxes.last().text,
             QStringLiteral("没有结束进程 %1（PID %2）的权限，需要管理员权限。").arg(OwnName()).arg(pid));
    int status = 0;
    // WNOHANG returns 0 while the child still runs: nothing was signalled.
    QCOMPARE(waitpid(pid, &status, WNOHANG), 0);
}

// Checks the confirmation box itself: two buttons, and the default and escape button are the same
// reject-role one.
void TarvexTest::confirmationDefaultsToCancel() {
    WindowBox box;
    box.icon = QMessageBox::Question;
    box.caption = QStringLiteral("结束进程");
    box.text = QStringLiteral("确定要结束进程 x（PID 1）吗？");
    box.acceptText = QStringLiteral("结束进程");
    // MakeWindowBox builds the box without showing it; the unique_ptr frees it at the end of the
    // test.
    std::unique_ptr<QMessageBox> pBox(MakeWindowBox(m_pWnd.get(), box));
    QCOMPARE(pBox->windowTitle(), box.caption);
    QCOMPARE(pBox->text(), box.text);
    QCOMPARE(pBox->buttons().size(), 2);
    QVERIFY(pBox->defaultButton() != nullptr);
    QCOMPARE(pBox->defaultButton()->text(), QStringLiteral("取消"));
    QCOMPARE(pBox->buttonRole(pBox->defaultButton()), QMessageBox::RejectRole);
    QCOMPARE(pBox->escapeButton(), static_cast<QAbstractButton*>(pBox->defaultButton()));

    // Shown for real, Enter answers with the default: no.
    windowboxes::testing::SetAnswerer(nullptr);
    // Without an answerer ShowWindowBox shows the box modally. This single-shot runs inside that
    // modal loop, waits until the box is the active modal widget and presses Return, which takes
    // the default button, so ShowWindowBox returns false.
    QTimer::singleShot(0, [] {
        QTRY_VERIFY(QApplication::activeModalWidget() != nullptr);
        QTest::keyClick(QApplication::activeModalWidget(), Qt::Key_Return);
    });
    QVERIFY(!ShowWindowBox(m_pWnd.get(), box));
}

// QApplication rather than a GUI-only application object, because the tests make widgets.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    TarvexTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_rowactions.moc"
