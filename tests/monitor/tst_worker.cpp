// The polling worker: its passes against test doubles of the table calls
// (tables that change between two reads cannot be made on demand), against the
// real module with sockets of this test on 127.0.0.1, and its stop.
#include "connection.h"
#include "cpu_sets.h"
#include "gui_wait.h"
#include "identity_testing.h"
#include "pingsink.h"
#include "tarvex.h"
#include "tcpstate.h"
#include "testhooks.h"

#include <QApplication>
#include <QMessageBox>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <sched.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

// Shortens the poll period so several cycles fit in a test; tells whether a
// monitor still has a worker to join.
struct ConnectionTestPeer {
    // m_dwCycleMs is the wait between the worker's cycles. A joinable m_thread means the worker
    // was started and has not been joined yet.
    static void SetCyclePeriod(CConnection& c, DWORD ms) { c.m_dwCycleMs = ms; }
    static bool HasWorker(const CConnection& c) { return c.m_thread.joinable(); }
};

namespace {

// Set by main to the one window that every monitor in these tests delivers to.
Tarvex* g_window = nullptr;

// Runs a pass on a thread of its own while the GUI thread answers its
// deliveries, as the worker does.
void RunOffGuiThread(const std::function<void()>& pass) {
    std::atomic<bool> finished{false};
    std::thread t([&] {
        pass();
        finished = true;
    });
    // The first wait reports a pass still running after 60 s as a failure.
    EXPECT_TRUE(ServeUntil([&] { return finished.load(); }, 60000)) << "the pass did not end";
    // Joining without serving would wait for a worker that waits for us.
    ServeUntil([&] { return finished.load(); }, 120000);
    if (finished)
        t.join();
    else
        t.detach();
}

// One delivered record: which signal carried it, a copy of the ConnInfo, and whether the slot ran
// on the GUI thread.
struct Delivered {
    int code;
    ConnInfo info;
    bool onGuiThread;
};

// Everything the window's two signals carry, seen on the GUI thread.
class DeliveryLog {
public:
    // Each signal gets two connections. The direct one runs on the worker's thread and only
    // counts, so a test can see a delivery has begun even while the GUI thread serves no events.
    // The blocking queued one runs Add on the GUI thread while the worker waits for it to finish.
    DeliveryLog() {
        // On the worker's thread, just before it waits for the GUI thread.
        for (auto signal : {&Tarvex::sigAddTcpConn, &Tarvex::sigAddUdpConn})
            QObject::connect(
                g_window, signal, &m_context, [this](void*) { ++entered; }, Qt::DirectConnection);
        QObject::connect(
            g_window, &Tarvex::sigAddTcpConn, &m_context, [this](void* p) { Add(MSG_ADD_TCP_CONN, p); },
            Qt::BlockingQueuedConnection);
        QObject::connect(
            g_window, &Tarvex::sigAddUdpConn, &m_context, [this](void* p) { Add(MSG_ADD_UDP_CONN, p); },
            Qt::BlockingQueuedConnection);
    }
    std::vector<Delivered> records;
    // Runs on the GUI thread while the worker is still held in its delivery, so tests can measure
    // or delay from inside a delivery.
    std::function<void()> duringDelivery; // runs inside the slot
    // Atomic because the worker's thread increments it while the GUI thread reads it.
    std::atomic<int> entered{0};          // deliveries the worker has begun

    // Filters by code and keeps the order of delivery.
    std::vector<Delivered> OfCode(int code) const {
        std::vector<Delivered> out;
        for (const Delivered& d : records)
            if (d.code == code)
                out.push_back(d);
        return out;
    }

private:
    // The record is copied while the worker is still blocked in its emit, so the pointer it passed
    // is read before the worker can go on.
    void Add(int code, void* p) {
        records.push_back(
            {code, *static_cast<const ConnInfo*>(p), QThread::currentThread() == qApp->thread()});
        if (duringDelivery)
            duringDelivery();
    }
    // Receiver of all the connections. Its GUI-thread affinity makes the queued slots run there,
    // and destroying it with the log drops every connection, so later tests do not feed an old
    // log.
    QObject m_context;
};

// ---- Test doubles of the table calls ---------------------------------------

struct CallArgs {
    // sizeIn is the buffer size the caller passed, before the double overwrites it.
    DWORD sizeIn;
    BOOL order;
    ULONG af;
    int tableClass;
    ULONG reserved;
};

// What the doubles return: the table at the first, second, ... call (the last
// one repeats), with the size protocol of the real calls.
struct Script {
    std::mutex mutex;
    // Starts with one empty table so the "last table repeats" index always has an entry to use.
    std::vector<std::vector<MIB_TCPROW_OWNER_PID>> tcpReads{{}};
    std::vector<std::vector<MIB_UDPROW_OWNER_PID>> udpReads{{}};
    std::vector<CallArgs> tcpCalls;
    std::vector<CallArgs> udpCalls;
    // When non-zero, this count is written in place of the real number of rows, while the rows
    // themselves are still copied.
    DWORD tcpClaimedCount = 0; // non-zero: a count past the rows written
    // Sleep applied to each TCP call, outside the lock, to make a table read slow.
    int tcpDelayMs = 0;
    // These counters are atomic so predicates on the GUI thread can read them without taking the
    // mutex.
    std::atomic<int> tcpCallCount{0};
    std::atomic<int> udpCallCount{0};
};
// The doubles are plain function pointers and cannot capture, so they find the script through this
// global. It must be set before a worker starts and cleared only after it has stopped.
Script* g_script = nullptr;

// Follows the size protocol of the real calls. need is the larger of the table struct's size and
// four bytes of count plus the rows. For example, five 24-byte TCP rows need 4 + 120 = 124 bytes,
// while zero or one row needs the 28-byte struct. If the buffer is smaller, the double only
// reports need and returns ERROR_INSUFFICIENT_BUFFER. Otherwise it writes the count, or the
// claimed count, then the rows, and also reports need.
template <class ROW>
DWORD Serve(PVOID buffer, PDWORD pdwSize, const std::vector<ROW>& rows, DWORD minSize, DWORD claimed = 0) {
    const DWORD need =
        std::max<DWORD>(minSize, static_cast<DWORD>(sizeof(DWORD) + rows.size() * sizeof(ROW)));
    if (*pdwSize < need) {
        *pdwSize = need;
        return ERROR_INSUFFICIENT_BUFFER;
    }
    const DWORD count = claimed != 0 ? claimed : static_cast<DWORD>(rows.size());
    std::memcpy(buffer, &count, sizeof(count));
    if (!rows.empty())
        std::memcpy(static_cast<BYTE*>(buffer) + sizeof(DWORD), rows.data(), rows.size() * sizeof(ROW));
    *pdwSize = need;
    return NO_ERROR;
}

DWORD WINAPI FakeTcp(PVOID buffer, PDWORD pdwSize, BOOL order, ULONG af, TCP_TABLE_CLASS cls,
                     ULONG reserved) {
    std::vector<MIB_TCPROW_OWNER_PID> rows;
    int delay = 0;
    DWORD claimed = 0;
    {
        std::lock_guard<std::mutex> lock(g_script->mutex);
        const std::size_t n = g_script->tcpCalls.size();
        g_script->tcpCalls.push_back({*pdwSize, order, af, static_cast<int>(cls), reserved});
        // The nth call gets table n, and any call past the end gets the last table, so {{a, b},
        // {a, b, c}} makes the table grow between the first and second read.
        rows = g_script->tcpReads[std::min(n, g_script->tcpReads.size() - 1)];
        delay = g_script->tcpDelayMs;
        claimed = g_script->tcpClaimedCount;
    }
    ++g_script->tcpCallCount;
    if (delay > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    // The TCP table struct, one row's room, is the least size the double reports, as the real call
    // does.
    return Serve(buffer, pdwSize, rows, sizeof(MIB_TCPTABLE_OWNER_PID), claimed);
}

DWORD WINAPI FakeUdp(PVOID buffer, PDWORD pdwSize, BOOL order, ULONG af, UDP_TABLE_CLASS cls,
                     ULONG reserved) {
    std::vector<MIB_UDPROW_OWNER_PID> rows;
    {
        std::lock_guard<std::mutex> lock(g_script->mutex);
        const std::size_t n = g_script->udpCalls.size();
        g_script->udpCalls.push_back({*pdwSize, order, af, static_cast<int>(cls), reserved});
        rows = g_script->udpReads[std::min(n, g_script->udpReads.size() - 1)];
    }
    ++g_script->udpCallCount;
    return Serve(buffer, pdwSize, rows, sizeof(MIB_UDPTABLE_OWNER_PID));
}

// A monitor whose table calls are the doubles and whose records go to the
// test's window.
void UseDoubles(CConnection& conn) {
    // Only the two table pointers and the window change here. m_bLoaded stays as it is, and it
    // alone decides whether the UDP pass runs.
    conn.m_pfnGetExtendedTcpTable = FakeTcp;
    conn.m_pfnGetExtendedUdpTable = FakeUdp;
    conn.SetWnd(g_window);
}

// Addresses are in network order from inet_addr, and ports are htons'd into the low 16 bits of
// their DWORD, the layout of the real table rows.
MIB_TCPROW_OWNER_PID TcpRow(DWORD state, const char* local, WORD localPort, const char* remote,
                            WORD remotePort, DWORD pid) {
    MIB_TCPROW_OWNER_PID row{};
    row.dwState = state;
    row.dwLocalAddr = inet_addr(local);
    row.dwLocalPort = htons(localPort);
    row.dwRemoteAddr = inet_addr(remote);
    row.dwRemotePort = htons(remotePort);
    row.dwOwningPid = pid;
    return row;
}

MIB_UDPROW_OWNER_PID UdpRow(const char* local, WORD localPort, DWORD pid) {
    MIB_UDPROW_OWNER_PID row{};
    row.dwLocalAddr = inet_addr(local);
    row.dwLocalPort = htons(localPort);
    row.dwOwningPid = pid;
    return row;
}

struct RecordedBox {
    std::wstring text;
    std::wstring caption;
    unsigned int type;
    bool onGuiThread;
};

// A monitor of the test's own whose table calls are the doubles; boxes are
// recorded instead of shown.
class WorkerWithDoubles : public ::testing::Test {
protected:
    void SetUp() override {
        // The script is installed before anything can call the doubles.
        g_script = &m_script;
        UseDoubles(m_conn);
        // Without this the worker skips the UDP pass.
        m_conn.m_bLoaded = 1;
        // The recorder notes which thread asked, which lets the tests show that the recorder runs
        // on the worker, not the GUI thread.
        platform::testing::SetMessageBoxRecorder(
            [this](const std::wstring& text, const std::wstring& caption, unsigned int type) {
                std::lock_guard<std::mutex> lock(m_boxMutex);
                m_boxes.push_back({text, caption, type, QThread::currentThread() == qApp->thread()});
                return IDOK;
            });
    }
    void TearDown() override {
        // The worker may still be inside a double, so it is stopped before g_script is cleared.
        m_conn.StopThread();
        platform::testing::SetMessageBoxRecorder(nullptr);
        g_script = nullptr;
    }
    std::vector<RecordedBox> Boxes() {
        std::lock_guard<std::mutex> lock(m_boxMutex);
        return m_boxes;
    }

    // Members are destroyed in reverse order, so the monitor goes before the script that its
    // doubles read.
    Script m_script;
    CConnection m_conn;
    DeliveryLog m_log;
    std::mutex m_boxMutex;
    std::vector<RecordedBox> m_boxes;
};

TEST_F(WorkerWithDoubles, FirstReadHasRoomForOneRowAndTheSecondReadIsAlwaysMadeAndUsed) {
    m_script.tcpReads = {{TcpRow(5, "127.0.0.1", 1111, "127.0.0.1", 2222, 10)},
                         {TcpRow(2, "127.0.0.1", 3333, "0.0.0.0", 0, 20)}};
    RunOffGuiThread([this] { m_conn.RefreshTcpTable(); });

    ASSERT_EQ(m_script.tcpCalls.size(), 2u);
    for (const CallArgs& a : m_script.tcpCalls) {
        // 28 is the TCP table struct, room for one row, so both calls here pass the first buffer's
        // size. The table's one row needs exactly 28 and the second call is made with the size the
        // first reported, which is again 28.
        EXPECT_EQ(a.sizeIn, 28u);
        EXPECT_EQ(a.order, TRUE);
        EXPECT_EQ(a.af, static_cast<ULONG>(AF_INET));
        EXPECT_EQ(a.tableClass, static_cast<int>(TCP_TABLE_OWNER_PID_ALL));
        EXPECT_EQ(a.reserved, 0u);
    }
    // Only the second read's row, port 3333 with pid 20, is delivered; the first read's row is
    // not.
    ASSERT_EQ(m_log.records.size(), 1u);
    EXPECT_EQ(m_log.records[0].info.wLocalPort, 3333);
    EXPECT_EQ(m_log.records[0].info.dwPid, 20u);
    EXPECT_TRUE(Boxes().empty());
}

TEST_F(WorkerWithDoubles, LargerTableIsReadAgainWithTheSizeTheFirstCallAskedFor) {
    std::vector<MIB_TCPROW_OWNER_PID> rows;
    for (WORD i = 0; i < 5; ++i)
        rows.push_back(TcpRow(5, "127.0.0.1", static_cast<WORD>(4000 + i), "127.0.0.1", 80, 7));
    m_script.tcpReads = {rows};
    m_script.udpReads = {{UdpRow("0.0.0.0", 53, 1), UdpRow("127.0.0.1", 5353, 2)}};
    RunOffGuiThread([this] {
        m_conn.RefreshTcpTable();
        m_conn.RefreshUdpTable();
    });

    ASSERT_EQ(m_script.tcpCalls.size(), 2u);
    EXPECT_EQ(m_script.tcpCalls[0].sizeIn, 28u);
    // The second call carries the size the first reported: 4 + 5 * 24 = 124.
    EXPECT_EQ(m_script.tcpCalls[1].sizeIn, 4u + 5u * 24u);
    ASSERT_EQ(m_script.udpCalls.size(), 2u);
    EXPECT_EQ(m_script.udpCalls[0].sizeIn, 16u);
    // UDP's first buffer is its 16-byte struct. The second is 4 + 2 * 12 = 28.
    EXPECT_EQ(m_script.udpCalls[1].sizeIn, 4u + 2u * 12u);
    EXPECT_EQ(m_script.udpCalls[0].tableClass, static_cast<int>(UDP_TABLE_OWNER_PID));
    EXPECT_EQ(m_script.udpCalls[0].af, static_cast<ULONG>(AF_INET));
    EXPECT_EQ(m_script.udpCalls[0].order, TRUE);

    const auto tcp = m_log.OfCode(MSG_ADD_TCP_CONN);
    const auto udp = m_log.OfCode(MSG_ADD_UDP_CONN);
    ASSERT_EQ(tcp.size(), 5u);
    for (std::size_t i = 0; i < tcp.size(); ++i)
        EXPECT_EQ(tcp[i].info.wLocalPort, 4000 + i) << "table order";
    ASSERT_EQ(udp.size(), 2u);
    EXPECT_EQ(udp[0].info.wLocalPort, 53);
    EXPECT_EQ(udp[1].info.wLocalPort, 5353);
    EXPECT_EQ(udp[1].info.byProtocol, 17);
    EXPECT_EQ(udp[1].info.dwLocalAddr, inet_addr("127.0.0.1"));
    EXPECT_EQ(udp[1].info.dwPid, 2u);
}

struct RowCase {
    DWORD state;
    bool delivered;
    const wchar_t* text;
};

class RecordFill : public WorkerWithDoubles, public ::testing::WithParamInterface<RowCase> {};

TEST_P(RecordFill, RowBecomesTheRecordAsTabled) {
    const RowCase c = GetParam();
    MIB_TCPROW_OWNER_PID row = TcpRow(c.state, "10.1.2.3", 80, "192.168.7.9", 51000, 4242);
    // Only the low 16 bits carry the port.
    row.dwLocalPort |= 0xABCD0000u;
    row.dwRemotePort |= 0x12340000u;
    m_script.tcpReads = {{row}};
    RunOffGuiThread([this] { m_conn.RefreshTcpTable(); });

    if (!c.delivered) {
        EXPECT_TRUE(m_log.records.empty());
        return;
    }
    ASSERT_EQ(m_log.records.size(), 1u);
    const Delivered& d = m_log.records[0];
    EXPECT_EQ(d.code, MSG_ADD_TCP_CONN);
    EXPECT_TRUE(d.onGuiThread);
    EXPECT_EQ(d.info.byProtocol, 6);
    EXPECT_EQ(d.info.byState, static_cast<BYTE>(c.state));
    EXPECT_EQ(d.info.dwLocalAddr, inet_addr("10.1.2.3"));
    EXPECT_EQ(d.info.dwRemoteAddr, inet_addr("192.168.7.9"));
    // 80 read without byte swapping would be 20480.
    EXPECT_EQ(d.info.wLocalPort, 80) << "host order, not 20480";
    EXPECT_EQ(d.info.wRemotePort, 51000);
    EXPECT_EQ(d.info.dwPid, 4242u);
    EXPECT_EQ(std::wstring(TcpStateToString(d.info.byState)), std::wstring(c.text));
}

// State 11 is TIME_WAIT, the only case not delivered. 0 and 13 are delivered with the error text.
INSTANTIATE_TEST_SUITE_P(States, RecordFill,
                         ::testing::Values(RowCase{1, true, L"CLOSED"}, RowCase{2, true, L"LISTEN"},
                                           RowCase{5, true, L"ESTAB"}, RowCase{8, true, L"CLOSE"},
                                           RowCase{10, true, L"LAST ACK"}, RowCase{11, false, L""},
                                           RowCase{12, true, L"DELETE TCB"}, RowCase{13, true, L"<ERR>"},
                                           RowCase{0, true, L"<ERR>"}));

TEST_F(WorkerWithDoubles, TimeWaitRowsAreSkippedAndTheOthersKeepTheirOrder) {
    m_script.tcpReads = {
        {TcpRow(5, "127.0.0.1", 1, "127.0.0.1", 9, 1), TcpRow(11, "127.0.0.1", 2, "127.0.0.1", 9, 1),
         TcpRow(11, "127.0.0.1", 3, "127.0.0.1", 9, 1), TcpRow(2, "127.0.0.1", 4, "0.0.0.0", 0, 1)}};
    RunOffGuiThread([this] { m_conn.RefreshTcpTable(); });
    ASSERT_EQ(m_log.records.size(), 2u);
    EXPECT_EQ(m_log.records[0].info.wLocalPort, 1);
    EXPECT_EQ(m_log.records[1].info.wLocalPort, 4);
}

TEST_F(WorkerWithDoubles, RecordCarriesTheIconTheCacheGivesForThePid) {
    // A pid that exists, this test's own, so the icon lookup finds a real path.
    const DWORD pid = static_cast<DWORD>(getpid());
    m_script.tcpReads = {{TcpRow(2, "127.0.0.1", 7000, "0.0.0.0", 0, pid)}};
    m_script.udpReads = {{UdpRow("127.0.0.1", 7001, pid)}};
    RunOffGuiThread([this] {
        m_conn.RefreshTcpTable();
        m_conn.RefreshUdpTable();
    });
    ASSERT_EQ(m_log.records.size(), 2u);
    // The pass filled the cache; asking again gives the very same handle.
    HICON cached = nullptr;
    RunOffGuiThread([&] { cached = m_conn.GetIconOfPid(pid); });
    EXPECT_EQ(m_log.records[0].info.hIcon, cached);
    EXPECT_EQ(m_log.records[1].info.hIcon, cached);
    // Both records share one cached path entry.
    EXPECT_EQ(m_conn.m_mapPathIcon.GetCount(), 1);
}

// A busy process has thousands of rows in one table: its rows take the
// lookup of its first row, and the next table looks again. A process that
// is not running is looked up with a process snapshot each time, which
// counts the lookups.
TEST_F(WorkerWithDoubles, RowsOfAProcessInOneTableShareOneLookupAndTheNextTableLooksAgain) {
    // Neither pid belongs to a running process, so every lookup takes a process snapshot, and
    // ProcessSnapshotCount gives the number of lookups.
    const DWORD notRunning = 0x3FFFFFF0u, alsoNotRunning = 0x3FFFFFF1u; // above any pid_max
    m_script.tcpReads = {{TcpRow(5, "127.0.0.1", 1, "127.0.0.1", 9, notRunning),
                          TcpRow(5, "127.0.0.1", 2, "127.0.0.1", 9, alsoNotRunning),
                          TcpRow(5, "127.0.0.1", 3, "127.0.0.1", 9, notRunning),
                          TcpRow(2, "127.0.0.1", 4, "0.0.0.0", 0, notRunning)}};
    m_script.udpReads = {{UdpRow("127.0.0.1", 5, notRunning), UdpRow("127.0.0.1", 6, notRunning)}};
    const std::uint64_t start = platform::testing::ProcessSnapshotCount();
    const auto lookups = [start] { return platform::testing::ProcessSnapshotCount() - start; };

    RunOffGuiThread([this] { m_conn.RefreshTcpTable(); });
    ASSERT_EQ(m_log.records.size(), 4u);
    // Two distinct pids among four rows give two lookups.
    EXPECT_EQ(lookups(), 2u) << "one lookup for each process of the table";
    RunOffGuiThread([this] { m_conn.RefreshTcpTable(); });
    // The same table read again costs two more lookups, 4 in all. The UDP table has one pid, which
    // makes 5.
    EXPECT_EQ(lookups(), 4u) << "the next table looks again";
    RunOffGuiThread([this] { m_conn.RefreshUdpTable(); });
    EXPECT_EQ(lookups(), 5u);
    // A process that is not running gets no icon.
    for (const Delivered& d : m_log.records)
        EXPECT_EQ(d.info.hIcon, nullptr);

    // Between tables every call looks afresh.
    RunOffGuiThread([this] {
        m_conn.GetIconOfPid(notRunning);
        m_conn.GetIconOfPid(notRunning);
    });
    // Two direct calls for the same pid take two snapshots, 5 + 2 = 7.
    EXPECT_EQ(lookups(), 7u);
}

TEST_F(WorkerWithDoubles, EmptyTablesDeliverNothingAndShowNoBox) {
    RunOffGuiThread([this] {
        m_conn.RefreshTcpTable();
        m_conn.RefreshUdpTable();
    });
    // Even with empty tables, each pass makes its second read.
    EXPECT_EQ(m_script.tcpCalls.size(), 2u);
    EXPECT_EQ(m_script.udpCalls.size(), 2u);
    EXPECT_TRUE(m_log.records.empty());
    EXPECT_TRUE(Boxes().empty());
}

TEST_F(WorkerWithDoubles, TableThatGrowsBetweenTheReadsShowsTheBoxOnceAndUdpStillRuns) {
    const auto a = TcpRow(5, "127.0.0.1", 1, "127.0.0.1", 9, 1);
    const auto b = TcpRow(5, "127.0.0.1", 2, "127.0.0.1", 9, 1);
    const auto c = TcpRow(5, "127.0.0.1", 3, "127.0.0.1", 9, 1);
    // The first 28-byte buffer is too small for two rows, so 52 bytes is reported. The second read
    // then has three rows, which need 76 bytes, so it fails.
    m_script.tcpReads = {{a, b}, {a, b, c}};
    m_script.udpReads = {{UdpRow("127.0.0.1", 53, 1)}};
    // A minute between cycles means only one cycle runs before the stop.
    ConnectionTestPeer::SetCyclePeriod(m_conn, 60000); // one cycle only
    m_conn.StartThread();
    ASSERT_TRUE(ServeUntil([this] { return !m_log.OfCode(MSG_ADD_UDP_CONN).empty(); }));
    m_conn.StopThread();

    const auto boxes = Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, L"获取TCP连接出错");
    EXPECT_EQ(boxes[0].caption, L"error");
    EXPECT_EQ(boxes[0].type, static_cast<unsigned int>(MB_ICONINFORMATION));
    EXPECT_FALSE(boxes[0].onGuiThread) << "the recorder runs on the thread that asked";
    EXPECT_TRUE(m_log.OfCode(MSG_ADD_TCP_CONN).empty());
    EXPECT_EQ(m_log.OfCode(MSG_ADD_UDP_CONN).size(), 1u);
    // The failed pass gives up after its two reads.
    EXPECT_EQ(m_script.tcpCalls.size(), 2u) << "no further retry";
}

TEST_F(WorkerWithDoubles, FailedUdpReadShowsItsOwnBox) {
    // The first 16-byte buffer holds one UDP row. The second read has two rows, which need 28
    // bytes, so it fails with the UDP box.
    m_script.udpReads = {{UdpRow("127.0.0.1", 1, 1)}, {UdpRow("127.0.0.1", 1, 1), UdpRow("127.0.0.1", 2, 1)}};
    RunOffGuiThread([this] { m_conn.RefreshUdpTable(); });
    const auto boxes = Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, L"获取UDP连接出错");
    EXPECT_EQ(boxes[0].caption, L"error");
    EXPECT_TRUE(m_log.records.empty());
}

TEST_F(WorkerWithDoubles, CountPastTheBufferIsAFailedReadNotRows) {
    m_script.tcpReads = {{TcpRow(5, "127.0.0.1", 1, "127.0.0.1", 9, 1)}};
    // The header claims far more rows than the buffer holds, and the pass must treat this as a
    // failed read instead of reading beyond the buffer.
    m_script.tcpClaimedCount = 100000;
    RunOffGuiThread([this] { m_conn.RefreshTcpTable(); });
    EXPECT_TRUE(m_log.records.empty());
    ASSERT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(Boxes()[0].text, L"获取TCP连接出错");
}

TEST_F(WorkerWithDoubles, WithoutTheLibraryUdpIsSkippedInEveryCycle) {
    m_conn.m_bLoaded = 0;
    m_script.udpReads = {{UdpRow("127.0.0.1", 53, 1)}};
    m_script.tcpReads = {{TcpRow(2, "127.0.0.1", 22, "0.0.0.0", 0, 1)}};
    ConnectionTestPeer::SetCyclePeriod(m_conn, 5);
    m_conn.StartThread();
    // Each cycle makes two TCP calls, so eight calls span four cycles. At least three TCP records
    // leaves room for a cycle cut short by the stop.
    ASSERT_TRUE(ServeUntil([this] { return m_script.tcpCallCount >= 8; })); // four cycles
    m_conn.StopThread();
    EXPECT_EQ(m_script.udpCallCount, 0);
    EXPECT_TRUE(m_log.OfCode(MSG_ADD_UDP_CONN).empty());
    EXPECT_GE(m_log.OfCode(MSG_ADD_TCP_CONN).size(), 3u);
}

TEST_F(WorkerWithDoubles, EveryCycleRunsTcpThenUdp) {
    m_script.udpReads = {{UdpRow("127.0.0.1", 53, 1)}};
    m_script.tcpReads = {{TcpRow(2, "127.0.0.1", 22, "0.0.0.0", 0, 1)}};
    ConnectionTestPeer::SetCyclePeriod(m_conn, 5);
    m_conn.StartThread();
    ASSERT_TRUE(ServeUntil([this] { return m_log.records.size() >= 6; }));
    m_conn.StopThread();
    // Records come in TCP, UDP pairs, one of each per cycle.
    for (std::size_t i = 0; i + 1 < m_log.records.size(); i += 2) {
        EXPECT_EQ(m_log.records[i].code, MSG_ADD_TCP_CONN) << i;
        EXPECT_EQ(m_log.records[i + 1].code, MSG_ADD_UDP_CONN) << i;
    }
}

using testcpu::CpusOf;

TEST_F(WorkerWithDoubles, WorkerAndWindowShareOneCpuForThePassesAndTheWindowGetsItsOwnBack) {
    // The affinity this GUI thread starts with, which it must have again after the passes.
    const std::set<int> before = CpusOf(0);
    if (before.size() < 2)
        GTEST_SKIP() << "needs two CPUs to choose from";
    m_script.tcpReads = {
        {TcpRow(2, "127.0.0.1", 22, "0.0.0.0", 0, 1), TcpRow(5, "127.0.0.1", 80, "127.0.0.1", 4000, 1)}};
    m_script.udpReads = {{UdpRow("127.0.0.1", 53, 1)}};
    ConnectionTestPeer::SetCyclePeriod(m_conn, 60000);
    std::vector<std::set<int>> window;
    // Taken on the GUI thread during each delivery, while the worker waits.
    m_log.duringDelivery = [&window] { window.push_back(CpusOf(0)); };
    std::mutex workerMutex;
    std::vector<std::set<int>> worker;
    QObject context;
    // Taken on the worker's thread through the direct connection, just before it blocks.
    for (auto signal : {&Tarvex::sigAddTcpConn, &Tarvex::sigAddUdpConn})
        QObject::connect(
            g_window, signal, &context,
            [&](void*) {
                std::lock_guard<std::mutex> lock(workerMutex);
                worker.push_back(CpusOf(0));
            },
            Qt::DirectConnection);
    m_conn.StartThread();
    ASSERT_TRUE(ServeUntil([this] { return m_log.records.size() >= 3; }));
    // The window gets its CPUs back once the UDP pass is over.
    EXPECT_TRUE(ServeUntil([&before] { return CpusOf(0) == before; }));
    m_conn.StopThread();
    std::lock_guard<std::mutex> lock(workerMutex);
    // Two TCP rows and one UDP row give three deliveries.
    ASSERT_EQ(window.size(), 3u);
    ASSERT_EQ(worker.size(), 3u);
    for (std::size_t i = 0; i < window.size(); ++i) {
        // During each delivery both threads are limited to the same single CPU.
        EXPECT_EQ(window[i].size(), 1u) << i;
        EXPECT_EQ(worker[i], window[i]) << i;
    }
}

TEST_F(WorkerWithDoubles, NullTcpFunctionIsNeverCalledAndUdpStillRuns) {
    // The TCP pass must check the pointer, because the module may lack the function.
    m_conn.m_pfnGetExtendedTcpTable = nullptr;
    m_script.udpReads = {{UdpRow("127.0.0.1", 53, 1)}};
    ConnectionTestPeer::SetCyclePeriod(m_conn, 60000);
    m_conn.StartThread();
    ASSERT_TRUE(ServeUntil([this] { return !m_log.records.empty(); }));
    m_conn.StopThread();
    EXPECT_EQ(m_script.tcpCallCount, 0);
    EXPECT_TRUE(Boxes().empty());
    ASSERT_EQ(m_log.records.size(), 1u);
    EXPECT_EQ(m_log.records[0].code, MSG_ADD_UDP_CONN);
}

TEST_F(WorkerWithDoubles, WithoutAWindowTheWorkerEndsAtOnce) {
    // With no window to deliver to, the worker returns before its first table read.
    m_conn.SetWnd(nullptr);
    m_conn.StartThread();
    m_conn.StopThread();
    EXPECT_EQ(m_script.tcpCallCount, 0);
}

// ---- The stop ---------------------------------------------------------------

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// The threads of this process that carry its own name: the worker does, the
// threads Qt starts for itself are named by Qt.
std::size_t ThreadCount() {
    // Counts the threads whose comm equals the process's own. Threads Qt names itself are left
    // out, so the count moves only with threads such as the worker.
    std::string self;
    std::getline(std::ifstream("/proc/self/comm"), self);
    std::size_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (const dirent* e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            std::string name;
            std::getline(std::ifstream(std::string("/proc/self/task/") + e->d_name + "/comm"), name);
            n += name == self;
        }
        closedir(d);
    }
    return n;
}

// A stop must not wait for what it can cut short (a sleep of a minute, a
// delivery or a box nobody answers). The limit only tells such a wait from a
// prompt stop on a busy machine; it is no speed figure.
constexpr long long kStopLimitMs = 20000;
// Each stop test repeats its stop this many times, so that a stop landing at a different point
// each time is also covered.
constexpr int kStopRounds = 15;

TEST_F(WorkerWithDoubles, StopDuringThePassEndsItBetweenTwoRows) {
    std::vector<MIB_TCPROW_OWNER_PID> rows;
    for (WORD i = 0; i < 200; ++i)
        rows.push_back(TcpRow(5, "127.0.0.1", static_cast<WORD>(1000 + i), "127.0.0.1", 9, 1));
    m_script.tcpReads = {rows};
    for (int round = 0; round < kStopRounds; ++round) {
        // The log keeps all rounds, so every count is measured from this start.
        const std::size_t before = m_log.records.size();
        m_conn.StartThread();
        // Some rows of the pass arrive; the worker is in the middle of it.
        ASSERT_TRUE(ServeUntil([&] { return m_log.records.size() >= before + 3; }));
        const std::size_t atStop = m_log.records.size();
        const auto t0 = Clock::now();
        m_conn.StopThread();
        EXPECT_LT(MsSince(t0), kStopLimitMs) << "round " << round;
        // No joinable thread is left, so StopThread has joined the worker.
        EXPECT_FALSE(ConnectionTestPeer::HasWorker(m_conn));
        // At most the delivery it was already in comes after the stop.
        EXPECT_LE(m_log.records.size(), atStop + 1) << "round " << round;
        const std::size_t delivered = m_log.records.size();
        // Anything still queued for the GUI thread would arrive here.
        QCoreApplication::processEvents();
        EXPECT_EQ(m_log.records.size(), delivered) << "nothing arrives after the stop";
    }
}

TEST_F(WorkerWithDoubles, StopWhileTheWorkerWaitsInADelivery) {
    const DWORD pid = static_cast<DWORD>(getpid());
    m_script.tcpReads = {
        {TcpRow(5, "127.0.0.1", 1, "127.0.0.1", 9, pid), TcpRow(5, "127.0.0.1", 2, "127.0.0.1", 9, pid)}};
    // The receiving slot takes its time, as a busy window would.
    m_log.duringDelivery = [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); };
    for (int round = 0; round < kStopRounds; ++round) {
        const std::size_t before = m_log.records.size();
        const int enteredBefore = m_log.entered;
        m_conn.StartThread();
        // Without serving events: the worker reads the table and then waits
        // in its first delivery for this thread.
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        // Only sleeps, serving no events, so the worker stays blocked in its first emit. The
        // direct-connection count shows it has begun.
        while (m_log.entered == enteredBefore && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_GT(m_log.entered, enteredBefore) << "round " << round << ": the worker never delivered";
        const auto t0 = Clock::now();
        // StopThread runs on the GUI thread that the worker waits for, so it must answer that
        // delivery to end the worker.
        m_conn.StopThread();
        EXPECT_LT(MsSince(t0), kStopLimitMs) << "round " << round;
        // The delivery it waited in was answered; the second row never came.
        EXPECT_EQ(m_log.records.size(), before + 1) << "round " << round;
    }
}

TEST_F(WorkerWithDoubles, StopDuringTheSleepDoesNotWaitForIt) {
    m_script.udpReads = {{UdpRow("127.0.0.1", 53, 1)}};
    // A minute-long sleep follows each cycle, which the stop must cut short.
    ConnectionTestPeer::SetCyclePeriod(m_conn, 60000);
    for (int round = 0; round < 3; ++round) {
        const std::size_t before = m_log.records.size();
        m_conn.StartThread();
        // The pass's one record has arrived; the worker goes to its sleep.
        ASSERT_TRUE(ServeUntil([&] { return m_log.records.size() > before; }));
        const auto t0 = Clock::now();
        m_conn.StopThread();
        EXPECT_LT(MsSince(t0), kStopLimitMs) << "round " << round;
    }
}

// A table read is not cut short: the stop waits for it, and the worker ends
// right after it without delivering anything.
TEST_F(WorkerWithDoubles, StopDuringASlowTableReadWaitsForItAndNothingArrives) {
    m_script.tcpReads = {{TcpRow(5, "127.0.0.1", 1, "127.0.0.1", 9, 1)}};
    m_script.udpReads = {{UdpRow("127.0.0.1", 53, 1)}};
    // The stop comes during the first of the two 1.5 s reads. The worker finishes that read, ends
    // without a second read, and delivers nothing.
    m_script.tcpDelayMs = 1500; // each of the two reads
    const std::size_t threadsBefore = ThreadCount();
    m_conn.StartThread();
    ASSERT_TRUE(ServeUntil([this] { return m_script.tcpCallCount >= 1; }));
    m_conn.StopThread();
    EXPECT_FALSE(ConnectionTestPeer::HasWorker(m_conn));
    // The worker thread is gone, not merely detached.
    EXPECT_EQ(ThreadCount(), threadsBefore) << "a worker is left running";
    EXPECT_TRUE(m_log.records.empty());
    EXPECT_EQ(m_script.udpCallCount, 0);
    EXPECT_TRUE(Boxes().empty());
}

TEST(WorkerStop, MonitorDestroyedDuringASlowReadJoinsItsWorker) {
    Script script;
    g_script = &script;
    script.tcpDelayMs = 300;
    const std::size_t threadsBefore = ThreadCount();
    auto* conn = new CConnection;
    UseDoubles(*conn);
    conn->StartThread();
    ASSERT_TRUE(ServeUntil([&] { return script.tcpCallCount >= 1; }));
    // The destructor stops and joins the worker, waiting out the 300 ms read.
    delete conn; // waits for the read, then the worker is gone
    EXPECT_EQ(ThreadCount(), threadsBefore) << "a worker is left running";
    g_script = nullptr;
}

TEST_F(WorkerWithDoubles, StopTwiceOrWithoutAThreadIsHarmless) {
    // Stops with no worker, and a second stop after a join, must return without effect.
    m_conn.StopThread();
    m_conn.StopThread();
    m_conn.StartThread();
    EXPECT_TRUE(ConnectionTestPeer::HasWorker(m_conn));
    m_conn.StopThread();
    m_conn.StopThread();
    EXPECT_FALSE(ConnectionTestPeer::HasWorker(m_conn));
}

TEST(WorkerStop, DestroyingARunningMonitorJoinsItsWorker) {
    Script script;
    g_script = &script;
    script.tcpReads = {{TcpRow(5, "127.0.0.1", 1, "127.0.0.1", 9, 1)}};
    const std::size_t threadsBefore = ThreadCount();
    for (int round = 0; round < kStopRounds; ++round) {
        auto* conn = new CConnection;
        UseDoubles(*conn);
        // A 1 ms period keeps the worker cycling almost without pause.
        ConnectionTestPeer::SetCyclePeriod(*conn, 1);
        conn->StartThread();
        // The script is shared across rounds, so the call count keeps growing. Round 0 waits for
        // the first call.
        ASSERT_TRUE(ServeUntil([&] { return script.tcpCallCount > round * 2; }));
        const auto t0 = Clock::now();
        delete conn;
        EXPECT_LT(MsSince(t0), kStopLimitMs) << "round " << round;
        EXPECT_EQ(ThreadCount(), threadsBefore) << "round " << round << ": a worker is left running";
    }
    g_script = nullptr;
}

// A real box, shown by the GUI thread for the worker, closed by the stop.
TEST(WorkerStop, StopClosesTheBoxTheWorkerWaitsFor) {
    Script script;
    g_script = &script;
    // One row fits the first buffer, two do not: the second read fails.
    script.tcpReads = {
        {TcpRow(5, "127.0.0.1", 1, "127.0.0.1", 9, 1)},
        {TcpRow(5, "127.0.0.1", 1, "127.0.0.1", 9, 1), TcpRow(5, "127.0.0.1", 2, "127.0.0.1", 9, 1)}};
    for (int round = 0; round < 5; ++round) {
        {
            std::lock_guard<std::mutex> lock(script.mutex);
            // Clearing the call log restarts the nth-call table choice, so in each round the first
            // read gets one row and the second gets two.
            script.tcpCalls.clear();
        }
        // Without m_bLoaded set, this monitor makes no UDP pass.
        CConnection conn;
        UseDoubles(conn);
        conn.StartThread();
        ASSERT_TRUE(ServeUntil([&] { return VisibleBoxCount() == 1; }, 10000)) << "round " << round;
        QMessageBox* box = VisibleBox();
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->text(), QString::fromUtf8("获取TCP连接出错"));
        EXPECT_EQ(box->windowTitle(), QStringLiteral("error"));
        EXPECT_EQ(box->icon(), QMessageBox::Information);
        EXPECT_EQ(box->parent(), nullptr);
        // Modeless, so the GUI thread keeps running the window's events while the worker waits for
        // the answer.
        EXPECT_FALSE(box->isModal()) << "the window keeps working meanwhile";
        const auto t0 = Clock::now();
        // StopThread closes the box and answers it for the worker before joining.
        conn.StopThread();
        EXPECT_LT(MsSince(t0), kStopLimitMs) << "round " << round;
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_EQ(VisibleBoxCount(), 0);
    }
    g_script = nullptr;
}

// A box closed by its user lets the worker go on with the cycle.
TEST(WorkerStop, ClosingTheBoxLetsTheWorkerGoOn) {
    Script script;
    g_script = &script;
    script.tcpReads = {
        {TcpRow(5, "127.0.0.1", 1, "127.0.0.1", 9, 1)},
        {TcpRow(5, "127.0.0.1", 1, "127.0.0.1", 9, 1), TcpRow(5, "127.0.0.1", 2, "127.0.0.1", 9, 1)}};
    // After the failed TCP pass, the worker goes on to UDP once the box is answered.
    script.udpReads = {{UdpRow("127.0.0.1", 53, 1)}};
    DeliveryLog log;
    CConnection conn;
    UseDoubles(conn);
    // UDP runs only with this set.
    conn.m_bLoaded = 1;
    ConnectionTestPeer::SetCyclePeriod(conn, 60000);
    conn.StartThread();
    QMessageBox* box = nullptr;
    ASSERT_TRUE(ServeUntil([&] {
        box = VisibleBox();
        return box != nullptr;
    }));
    EXPECT_TRUE(log.records.empty()) << "the worker waits while the box is open";
    // The GUI thread keeps its timers running while the box is up.
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    // Ticks while the box is up show the GUI thread's event loop still running.
    timer.start(5);
    EXPECT_TRUE(ServeUntil([&] { return ticks >= 3; }, 5000));
    EXPECT_TRUE(box->isVisible());
    EXPECT_TRUE(log.records.empty());
    box->button(QMessageBox::Ok)->click();
    EXPECT_TRUE(ServeUntil([&] { return !log.records.empty(); }));
    conn.StopThread();
    ASSERT_EQ(log.records.size(), 1u);
    // The TCP pass failed, so the only record is the UDP one that follows it.
    EXPECT_EQ(log.records[0].code, MSG_ADD_UDP_CONN);
    g_script = nullptr;
}

// ---- The real module, real sockets -----------------------------------------

struct Socket {
    // Owns one descriptor. Moving leaves -1 behind, so only one owner closes it.
    int fd = -1;
    explicit Socket(int f) : fd(f) {}
    Socket(Socket&& o) noexcept : fd(o.fd) { o.fd = -1; }
    Socket(const Socket&) = delete;
    ~Socket() {
        if (fd >= 0)
            close(fd);
    }
    // getsockname gives the kernel-chosen port in network order, returned here in host order.
    WORD Port() const {
        sockaddr_in a{};
        socklen_t len = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }
};

// Port 0 lets the kernel pick a free port at bind.
sockaddr_in Loopback(WORD port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

Socket Listener() {
    Socket s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = Loopback(0);
    // EXPECT, since ASSERT cannot return a Socket from this function.
    EXPECT_EQ(bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    EXPECT_EQ(listen(s.fd, 8), 0);
    return s;
}

Socket Connect(WORD port) {
    Socket s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = Loopback(port);
    EXPECT_EQ(connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    return s;
}

using Tuple = std::tuple<DWORD, WORD, DWORD, WORD>;

// Ports are in host order, as ConnInfo holds them. The row overload swaps the low 16 bits of its
// ports so that both keys compare.
Tuple Key(const ConnInfo& i) {
    return {i.dwLocalAddr, i.wLocalPort, i.dwRemoteAddr, i.wRemotePort};
}

Tuple Key(const MIB_TCPROW_OWNER_PID& r) {
    return {r.dwLocalAddr, ntohs(static_cast<WORD>(r.dwLocalPort)), r.dwRemoteAddr,
            ntohs(static_cast<WORD>(r.dwRemotePort))};
}

// Reads the real module's table directly, growing the buffer to each size reported, for up to five
// tries against a table that keeps growing.
std::vector<MIB_TCPROW_OWNER_PID> ReadTcpTable(const CConnection& conn) {
    std::vector<MIB_TCPROW_OWNER_PID> rows;
    DWORD size = 0;
    std::vector<BYTE> buf;
    for (int attempt = 0; attempt < 5; ++attempt) {
        buf.resize(std::max<DWORD>(size, 28));
        size = static_cast<DWORD>(buf.size());
        const DWORD rc =
            conn.m_pfnGetExtendedTcpTable(buf.data(), &size, TRUE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
        if (rc == NO_ERROR) {
            const auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
            rows.assign(t->table, t->table + t->dwNumEntries);
            return rows;
        }
        if (rc != ERROR_INSUFFICIENT_BUFFER)
            break;
    }
    ADD_FAILURE() << "cannot read the TCP table";
    return rows;
}

class WorkerWithRealModule : public ::testing::Test {
protected:
    void SetUp() override {
        // The real module is found and bound by a monitor's construction.
        ASSERT_EQ(m_conn.m_bLoaded, 1);
        ASSERT_NE(m_conn.m_pfnGetExtendedTcpTable, nullptr);
        ASSERT_NE(m_conn.m_pfnGetExtendedUdpTable, nullptr);
        m_conn.SetWnd(g_window);
        // A real table may grow between the two reads of a pass while other
        // programs open connections; that pass then fails with its box, and
        // the test reads again.
        platform::testing::SetMessageBoxRecorder(
            [this](const std::wstring&, const std::wstring&, unsigned int) {
                ++m_boxes;
                return IDOK;
            });
    }
    void TearDown() override {
        m_conn.StopThread();
        platform::testing::SetMessageBoxRecorder(nullptr);
    }
    CConnection m_conn;
    DeliveryLog m_log;
    std::atomic<int> m_boxes{0};
};

TEST_F(WorkerWithRealModule, OwnSocketsArriveOnTheGuiThreadInTableOrderWithoutTimeWait) {
    Socket listener = Listener();
    const WORD port = listener.Port();
    Socket client = Connect(port);
    Socket server(accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(server.fd, 0);

    // A connection closed from the client side first leaves the client's
    // end in TIME_WAIT.
    Socket closing = Connect(port);
    Socket closingPeer(accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
    const WORD timeWaitPort = closing.Port();
    { Socket gone = std::move(closing); }
    { Socket gone = std::move(closingPeer); }
    bool timeWaitSeen = false;
    // Waits up to about a second for the TIME_WAIT row to appear in a direct read.
    for (int attempt = 0; attempt < 100 && !timeWaitSeen; ++attempt) {
        for (const auto& r : ReadTcpTable(m_conn))
            if (ntohs(static_cast<WORD>(r.dwLocalPort)) == timeWaitPort &&
                r.dwState == MIB_TCP_STATE_TIME_WAIT)
                timeWaitSeen = true;
        if (!timeWaitSeen)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(timeWaitSeen) << "the table shows the TIME_WAIT connection";

    std::vector<MIB_TCPROW_OWNER_PID> direct;
    // A direct read and a pass make one attempt. An attempt is repeated when the pass's box was
    // recorded, because the table grew.
    for (int attempt = 0; attempt < 5; ++attempt) {
        m_log.records.clear();
        m_boxes = 0;
        direct = ReadTcpTable(m_conn);
        RunOffGuiThread([this] { m_conn.RefreshTcpTable(); });
        if (m_boxes == 0)
            break;
    }
    ASSERT_EQ(m_boxes, 0) << "every read of the table failed";
    const auto tcp = m_log.OfCode(MSG_ADD_TCP_CONN);
    ASSERT_FALSE(tcp.empty());

    const DWORD pid = static_cast<DWORD>(getpid());
    HICON ownIcon = nullptr;
    // The icon the cache holds for this process, to compare with the listener's record.
    RunOffGuiThread([&] { ownIcon = m_conn.GetIconOfPid(pid); });
    const DWORD loopback = htonl(INADDR_LOOPBACK);
    int seenListener = 0, seenClient = 0, seenServer = 0;
    for (const Delivered& d : tcp) {
        EXPECT_TRUE(d.onGuiThread);
        EXPECT_EQ(d.info.byProtocol, 6);
        EXPECT_NE(d.info.byState, MIB_TCP_STATE_TIME_WAIT);
        EXPECT_FALSE(d.info.wLocalPort == timeWaitPort && d.info.dwLocalAddr == loopback)
            << "TIME_WAIT delivered";
        if (d.info.dwLocalAddr == loopback && d.info.wLocalPort == port &&
            d.info.byState == MIB_TCP_STATE_LISTEN) {
            ++seenListener;
            EXPECT_EQ(d.info.dwPid, pid);
            EXPECT_EQ(d.info.hIcon, ownIcon);
        }
        // The client end's local port is its own and its remote port is the listener's.
        if (d.info.wLocalPort == client.Port() && d.info.wRemotePort == port) {
            ++seenClient;
            EXPECT_EQ(d.info.byState, MIB_TCP_STATE_ESTAB);
            EXPECT_EQ(d.info.dwPid, pid);
            EXPECT_EQ(d.info.dwRemoteAddr, loopback);
        }
        if (d.info.wLocalPort == port && d.info.wRemotePort == client.Port()) {
            ++seenServer;
            EXPECT_EQ(d.info.byState, MIB_TCP_STATE_ESTAB);
            EXPECT_EQ(d.info.dwPid, pid);
        }
    }
    EXPECT_EQ(seenListener, 1);
    EXPECT_EQ(seenClient, 1);
    EXPECT_EQ(seenServer, 1);

    // Table order: what both reads hold appears in the same order in each
    // (other programs' connections may come and go between them).
    std::vector<Tuple> fromTable, fromPass;
    std::vector<Tuple> passKeys;
    for (const Delivered& d : tcp)
        passKeys.push_back(Key(d.info));
    // fromTable holds the direct read's non-TIME_WAIT rows that the pass also delivered, in table
    // order. fromPass holds the same keys in delivery order. The two are equal only if the
    // relative order matches.
    for (const auto& r : direct)
        if (r.dwState != MIB_TCP_STATE_TIME_WAIT &&
            std::find(passKeys.begin(), passKeys.end(), Key(r)) != passKeys.end())
            fromTable.push_back(Key(r));
    for (const Tuple& k : passKeys)
        if (std::find(fromTable.begin(), fromTable.end(), k) != fromTable.end())
            fromPass.push_back(k);
    // At least the listener, client and server rows.
    EXPECT_GE(fromTable.size(), 3u);
    EXPECT_EQ(fromPass, fromTable);
}

TEST_F(WorkerWithRealModule, ACycleDeliversTcpFirstThenUdp) {
    Socket listener = Listener();
    const WORD tcpPort = listener.Port();
    Socket udp(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = Loopback(0);
    ASSERT_EQ(bind(udp.fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    const WORD udpPort = udp.Port();

    auto udpSeen = [&] {
        for (const Delivered& d : m_log.records)
            if (d.code == MSG_ADD_UDP_CONN && d.info.wLocalPort == udpPort)
                return true;
        return false;
    };
    // One cycle per start, so a start delivers one TCP pass and then one UDP pass.
    ConnectionTestPeer::SetCyclePeriod(m_conn, 60000); // one cycle per start
    for (int attempt = 0; attempt < 5; ++attempt) {
        m_log.records.clear();
        m_boxes = 0;
        m_conn.StartThread();
        ASSERT_TRUE(ServeUntil(udpSeen, 60000));
        m_conn.StopThread();
        if (m_boxes == 0)
            break;
    }
    ASSERT_EQ(m_boxes, 0) << "every read of the tables failed";

    // firstUdp starts past the end, so a run with no UDP record fails the order check below.
    std::size_t lastTcp = 0, firstUdp = m_log.records.size();
    bool listenerSeen = false;
    for (std::size_t i = 0; i < m_log.records.size(); ++i) {
        const Delivered& d = m_log.records[i];
        EXPECT_TRUE(d.onGuiThread);
        if (d.code == MSG_ADD_TCP_CONN) {
            lastTcp = i;
            listenerSeen = listenerSeen || d.info.wLocalPort == tcpPort;
        } else {
            firstUdp = std::min(firstUdp, i);
            EXPECT_EQ(d.info.byProtocol, 17);
            if (d.info.wLocalPort == udpPort) {
                EXPECT_EQ(d.info.dwPid, static_cast<DWORD>(getpid()));
                EXPECT_EQ(d.info.dwLocalAddr, htonl(INADDR_LOOPBACK));
            }
        }
    }
    EXPECT_TRUE(listenerSeen);
    // Every TCP record comes before the first UDP record.
    EXPECT_LT(lastTcp, firstUdp);
}

} // namespace

int main(int argc, char** argv) {
    // The QApplication comes first, since the window needs one and this thread becomes the GUI
    // thread.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    // The window sends its usage ping when it is made: through a proxy that
    // is a listener of this test on 127.0.0.1, so nothing leaves the machine.
    LoopbackPingSink sink;
    // A run that cannot bind the listener ends with code 2.
    if (!sink.Listen())
        return 2;
    // The window starts the program's own monitor; stop it so only the
    // monitors made by the tests deliver to the window.
    Tarvex window;
    g_window = &window;
    // The window's construction started the program's own monitor, and stopping it here leaves
    // only the tests' monitors delivering.
    g_Connection.StopThread();
    // The tests watch the hand-over itself; the window's own row work (its
    // slots look up every process anew) would only make the passes slow.
    QObject::disconnect(&window, &Tarvex::sigAddTcpConn, &window, &Tarvex::OnAddTcpConn);
    QObject::disconnect(&window, &Tarvex::sigAddUdpConn, &window, &Tarvex::OnAddUdpConn);
    const int rc = RUN_ALL_TESTS();
    // Cleared before the window goes out of scope.
    g_window = nullptr;
    return rc;
}
