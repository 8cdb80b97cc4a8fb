// Speed and memory of the whole program at scale. Prints figures (medians of
// several runs); asserts nothing and is not a test.
//
//   scale_bench [--runs R] [--idle-seconds S] [--read N ...] [--cycle E ...]
//               [--idle-endpoints E] [--skip-read] [--skip-cycle] [--skip-idle]
//               [--hidden]   (the window is not shown: what painting costs)
//
//   read:  one TCP + UDP table read with owners through the monitor's bound
//          calls, against `ss -tuan4p`, with N loopback connections (both
//          ends) + N/10 listeners + N/10 UDP sockets (default N: 1000 10000 30000);
//   cycle: one worker cycle (both passes, every record delivered to the real
//          window on this platform) with about E endpoints from the load
//          (default E: 10000 30000): first fill into an empty table, then the
//          steady state with every row there; wall time, CPU of the process
//          and of the worker, the longest time the GUI event loop went without
//          serving a 1 ms timer, one ageing pass, and the resident memory;
//   idle:  the program as it runs, worker and timer included, with about 200
//          endpoints: its CPU over S seconds (default 60) after a warm-up.
//
// Traffic stays on 127.0.0.0/8. The window's start-up request goes to a
// proxy on a closed loopback port.
#include "bench_figures.h"
#include "connection.h"
#include "eventdispatcher.h"
#include "socket_load.h"
#include "tarvex.h"
#include "testhooks.h"

#include <QApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QTableWidget>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// The worker's stop flag: the benchmark runs the passes on a thread of its own
// so that each cycle starts on demand.
struct ConnectionTestPeer {
    static void ClearStop(CConnection& c) { c.m_bStop.store(false); }
    // Ends a pass at its next record.
    static void Stop(CConnection& c) { c.m_bStop.store(true); }
};

namespace {

using bench::Clock;
using bench::Median;
using bench::Ms;
using bench::ProcessCpuMs;
using bench::ThreadCpuMs;

// A line of /proc/self/status in kB ("VmRSS", "VmHWM").
long StatusKb(const char* key) {
    FILE* f = std::fopen("/proc/self/status", "re");
    if (f == nullptr)
        return -1;
    char line[256];
    long kb = -1;
    const std::size_t keyLen = std::strlen(key);
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, key, keyLen) == 0 && line[keyLen] == ':') {
            kb = std::strtol(line + keyLen + 1, nullptr, 10);
            break;
        }
    }
    std::fclose(f);
    return kb;
}

// ---- table read -----------------------------------------------------------

template <class FN, class CLASS>
DWORD ReadTable(FN fn, CLASS tableClass, std::vector<unsigned char>& buffer) {
    DWORD size = 0;
    DWORD rc = fn(nullptr, &size, TRUE, AF_INET, tableClass, 0);
    for (int i = 0; i < 5 && rc == ERROR_INSUFFICIENT_BUFFER; ++i) {
        buffer.resize(size);
        rc = fn(buffer.data(), &size, TRUE, AF_INET, tableClass, 0);
    }
    return rc;
}

DWORD RowsOf(const std::vector<unsigned char>& buffer) {
    DWORD n = 0;
    if (buffer.size() >= sizeof n)
        std::memcpy(&n, buffer.data(), sizeof n);
    return n;
}

double TimeSs() {
    const Clock::time_point start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0)
            dup2(null, STDOUT_FILENO);
        execlp("ss", "ss", "-tuan4p", static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid < 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    const double ms = Ms(Clock::now() - start);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

void BenchRead(const std::vector<int>& sizes, int runs) {
    std::printf("\n== table read (TCP + UDP with owners) vs ss -tuan4p, median of %d ==\n", runs);
    std::printf("%7s %8s %9s %9s %10s %10s %7s\n", "N", "sockets", "tcp rows", "udp rows", "ours ms", "ss ms",
                "ratio");
    if (g_Connection.m_pfnGetExtendedTcpTable == nullptr ||
        g_Connection.m_pfnGetExtendedUdpTable == nullptr) {
        std::printf("the table calls are not bound\n");
        return;
    }
    for (const int n : sizes) {
        SocketLoad load;
        if (!load.Start(n)) {
            std::printf("%7d could not open the sockets\n", n);
            continue;
        }
        std::vector<double> ours, theirs;
        std::vector<unsigned char> tcp, udp;
        bool ok = true;
        for (int r = 0; r < runs; ++r) {
            const Clock::time_point t0 = Clock::now();
            ok = ReadTable(g_Connection.m_pfnGetExtendedTcpTable, TCP_TABLE_OWNER_PID_ALL, tcp) == NO_ERROR &&
                 ok;
            ok = ReadTable(g_Connection.m_pfnGetExtendedUdpTable, UDP_TABLE_OWNER_PID, udp) == NO_ERROR && ok;
            ours.push_back(Ms(Clock::now() - t0));
            theirs.push_back(TimeSs());
        }
        const double a = Median(ours), b = Median(theirs);
        std::printf("%7d %8d %9u %9u %10.1f %10.1f %7.2f%s\n", n, SocketLoad::EndpointsFor(n), RowsOf(tcp),
                    RowsOf(udp), a, b, b > 0 ? a / b : 0.0, ok ? "" : "  (a read failed)");
        std::fflush(stdout);
    }
}

// ---- worker cycle ---------------------------------------------------------

// Times every event the GUI thread serves at the top level, so the longest
// one of a cycle can be named.
class TimedApplication : public QApplication {
public:
    using QApplication::QApplication;

    bool notify(QObject* receiver, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            ++m_nPaints;
        if (m_depth > 0 || (!m_bRecording && !m_bSumming))
            return Nested(receiver, event);
        const Clock::time_point t0 = Clock::now();
        const int type = event->type();
        std::string cls = receiver != nullptr ? receiver->metaObject()->className() : "?";
        if (receiver != nullptr && !receiver->objectName().isEmpty())
            cls += " '" + receiver->objectName().toStdString() + "'";
        const bool result = Nested(receiver, event);
        const double ms = Ms(Clock::now() - t0);
        if (m_bSumming) {
            std::pair<double, long>& sum = m_sumMs[cls + " event " + std::to_string(type)];
            sum.first += ms;
            ++sum.second;
        }
        if (ms > m_longestMs) {
            m_longestMs = ms;
            m_longestWhat = cls + " event " + std::to_string(type);
        }
        return result;
    }

    void StartRecording() {
        m_longestMs = 0;
        m_longestWhat.clear();
        m_bRecording = true;
    }
    void StopRecording() { m_bRecording = false; }
    // Time spent in top-level events, summed by receiver class and type.
    void StartSumming() {
        m_sumMs.clear();
        m_bSumming = true;
    }
    std::map<std::string, std::pair<double, long>> StopSumming() {
        m_bSumming = false;
        return m_sumMs;
    }
    // Paint events of any widget so far.
    long Paints() const { return m_nPaints; }
    double LongestMs() const { return m_longestMs; }
    const std::string& LongestWhat() const { return m_longestWhat; }

private:
    bool Nested(QObject* receiver, QEvent* event) {
        ++m_depth;
        const bool result = QApplication::notify(receiver, event);
        --m_depth;
        return result;
    }

    long m_nPaints = 0;
    bool m_bSumming = false;
    std::map<std::string, std::pair<double, long>> m_sumMs;
    int m_depth = 0;
    bool m_bRecording = false;
    double m_longestMs = 0;
    std::string m_longestWhat;
};

TimedApplication* g_app = nullptr;
std::atomic<int> g_boxes{0};

struct CycleFigures {
    double wallMs = 0;
    double cpuMs = 0;       // the whole process
    double workerCpuMs = 0; // the worker thread alone
    double maxGapMs = 0;    // longest wait of the GUI event loop's 1 ms timer
    long deliveries = 0;
    double longestEventMs = 0; // the longest single event the GUI thread served
    std::string longestEvent;
    int failedPasses = 0; // reads that failed (the table changed between the two reads)
    Clock::time_point startedAt;
};

constexpr double kCycleLimitMs = 600000;

std::atomic<long> g_deliveries{0};

// One cycle as the worker runs it, on a thread of its own, while the GUI
// thread runs its event loop and a 1 ms timer notes how late it is served.
CycleFigures RunCycleOnce() {
    CycleFigures f;
    std::atomic<bool> done{false};
    std::atomic<double> workerCpu{0};
    QEventLoop loop;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(1);
    Clock::time_point last = Clock::now();
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const Clock::time_point now = Clock::now();
        f.maxGapMs = std::max(f.maxGapMs, Ms(now - last));
        last = now;
        if (done.load())
            loop.quit();
        else if (Ms(now - f.startedAt) > kCycleLimitMs)
            ConnectionTestPeer::Stop(g_Connection); // a cycle that never ends is cut short
    });

    g_deliveries = 0;
    const int boxes0 = g_boxes.load();
    g_app->StartRecording();
    const double cpu0 = ProcessCpuMs();
    const Clock::time_point t0 = Clock::now();
    f.startedAt = t0;
    last = t0;
    tick.start();
    std::thread worker([&] {
        const double c0 = ThreadCpuMs();
        g_Connection.RefreshTcpTable();
        if (g_Connection.m_bLoaded != 0)
            g_Connection.RefreshUdpTable();
        workerCpu = ThreadCpuMs() - c0;
        done = true;
    });
    loop.exec();
    f.wallMs = Ms(Clock::now() - t0);
    f.cpuMs = ProcessCpuMs() - cpu0;
    g_app->StopRecording();
    f.longestEventMs = g_app->LongestMs();
    f.longestEvent = g_app->LongestWhat();
    worker.join();
    f.failedPasses = g_boxes.load() - boxes0;
    tick.stop();
    ConnectionTestPeer::ClearStop(g_Connection);
    f.workerCpuMs = workerCpu.load();
    f.deliveries = g_deliveries.load();
    return f;
}

// Other programs on the machine open and close sockets too; a pass whose table
// changed between its two reads delivers nothing, so that cycle is run again.
CycleFigures RunCycle() {
    CycleFigures f;
    int failed = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
        f = RunCycleOnce();
        failed += f.failedPasses;
        if (f.failedPasses == 0)
            break;
    }
    f.failedPasses = failed;
    return f;
}

// Serves the GUI thread's events for a while.
void Serve(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

double TimeAgeingPass(Tarvex& window) {
    const Clock::time_point t0 = Clock::now();
    QMetaObject::invokeMethod(&window, "OnTimeOut", Qt::DirectConnection);
    return Ms(Clock::now() - t0);
}

void PrintCycle(const char* what, const std::vector<CycleFigures>& runs) {
    std::vector<double> wall, cpu, worker, gap, perDelivery;
    long deliveries = 0;
    int failed = 0;
    const CycleFigures* pLongest = nullptr;
    for (const CycleFigures& f : runs) {
        failed += f.failedPasses;
        if (pLongest == nullptr || f.longestEventMs > pLongest->longestEventMs)
            pLongest = &f;
        wall.push_back(f.wallMs);
        cpu.push_back(f.cpuMs);
        worker.push_back(f.workerCpuMs);
        gap.push_back(f.maxGapMs);
        deliveries = f.deliveries;
        perDelivery.push_back(f.deliveries > 0 ? f.wallMs * 1000.0 / static_cast<double>(f.deliveries) : 0);
    }
    const double maxGap = gap.empty() ? 0 : *std::max_element(gap.begin(), gap.end());
    std::printf("  %-12s wall %8.1f ms  cpu %8.1f ms  worker cpu %8.1f ms  records %6ld  per record %6.1f us"
                "  loop gap median %6.1f ms, max %6.1f ms  (%zu runs)\n",
                what, Median(wall), Median(cpu), Median(worker), deliveries, Median(perDelivery), Median(gap),
                maxGap, runs.size());
    if (pLongest != nullptr)
        std::printf("  %-12s longest single event %.1f ms (%s); passes read again: %d\n", "",
                    pLongest->longestEventMs, pLongest->longestEvent.c_str(), failed);
}

void BenchCycle(Tarvex& window, QTableWidget* table, const std::vector<int>& endpoints, int runs) {
    std::printf("\n== worker cycle with the window (offscreen), median of %d ==\n", runs);
    std::vector<double> steadyWall;
    for (const int e : endpoints) {
        SocketLoad load;
        const int pairs = SocketLoad::PairsFor(e);
        if (!load.Start(pairs)) {
            std::printf("E=%d: could not open the sockets\n", e);
            continue;
        }
        std::vector<CycleFigures> fills, steady;
        std::vector<double> ageing;
        for (int r = 0; r < runs; ++r) {
            table->setRowCount(0);
            fills.push_back(RunCycle());
            steady.push_back(RunCycle());
            ageing.push_back(TimeAgeingPass(window));
        }
        // Further steady cycles on a full table.
        for (int r = 1; r < runs; ++r)
            steady.push_back(RunCycle());
        std::printf("E=%d (%d pairs; load endpoints %d), rows in the table: %d\n", e, pairs,
                    SocketLoad::EndpointsFor(pairs), table->rowCount());
        PrintCycle("first fill", fills);
        PrintCycle("steady", steady);
        std::printf("  ageing pass %.1f ms (median)   resident %ld MB, peak %ld MB\n", Median(ageing),
                    StatusKb("VmRSS") / 1024, StatusKb("VmHWM") / 1024);
        std::vector<double> wall;
        for (const CycleFigures& f : steady)
            wall.push_back(f.wallMs);
        steadyWall.push_back(Median(wall));
        std::fflush(stdout);
        load.Stop();
        table->setRowCount(0);
    }
    if (steadyWall.size() >= 2 && steadyWall.front() > 0)
        std::printf("  steady wall ratio last/first: %.2f (endpoints ratio %.2f)\n",
                    steadyWall.back() / steadyWall.front(),
                    static_cast<double>(endpoints.back()) / static_cast<double>(endpoints.front()));
}

// ---- idle -----------------------------------------------------------------

void BenchIdle(QTableWidget* table, int endpoints, int seconds) {
    std::printf("\n== idle: the running program with about %d endpoints ==\n", endpoints);
    SocketLoad load;
    if (!load.Start(SocketLoad::PairsFor(endpoints))) {
        std::printf("could not open the sockets\n");
        return;
    }
    table->setRowCount(0);
    g_Connection.StartThread();
    Serve(7000); // the first fill and one steady cycle
    const int rows = table->rowCount();
    const long deliveries0 = g_deliveries.load();
    const long paints0 = g_app->Paints();
    const double cpu0 = ProcessCpuMs();
    const Clock::time_point t0 = Clock::now();
    g_app->StartSumming();
    Serve(seconds * 1000);
    const std::map<std::string, std::pair<double, long>> sums = g_app->StopSumming();
    const double cpu = ProcessCpuMs() - cpu0;
    const long deliveries = g_deliveries.load() - deliveries0;
    const long paints = g_app->Paints() - paints0;
    const double wall = Ms(Clock::now() - t0);
    g_Connection.StopThread();
    ConnectionTestPeer::ClearStop(g_Connection);
    std::printf("  rows %d, over %.1f s: cpu %.1f ms = %.2f %% of one core; records %ld, widget paints %ld\n",
                rows, wall / 1000, cpu, 100.0 * cpu / wall, deliveries, paints);
    std::vector<std::pair<std::pair<double, long>, std::string>> byTime;
    for (const auto& entry : sums)
        byTime.emplace_back(entry.second, entry.first);
    std::sort(byTime.rbegin(), byTime.rend());
    for (std::size_t i = 0; i < byTime.size() && i < 5; ++i)
        std::printf("  GUI thread in %-28s %8.1f ms in %6ld events\n", byTime[i].second.c_str(),
                    byTime[i].first.first, byTime[i].first.second);
    load.Stop();
}

std::vector<int> Numbers(int& i, int argc, char** argv) {
    std::vector<int> v;
    while (i + 1 < argc && argv[i + 1][0] != '-') {
        const int n = std::atoi(argv[++i]);
        if (n >= 10 && n <= 60000)
            v.push_back(n);
    }
    return v;
}

} // namespace

int main(int argc, char** argv) {
    int runs = 5;
    int idleSeconds = 60;
    int idleEndpoints = 200;
    bool doRead = true, doCycle = true, doIdle = true, show = true;
    std::vector<int> readSizes{1000, 10000, 30000};
    std::vector<int> cycleEndpoints{10000, 30000};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc)
            runs = std::max(1, std::min(50, std::atoi(argv[++i])));
        else if (a == "--idle-seconds" && i + 1 < argc)
            idleSeconds = std::max(1, std::min(3600, std::atoi(argv[++i])));
        else if (a == "--idle-endpoints" && i + 1 < argc)
            idleEndpoints = std::max(10, std::min(60000, std::atoi(argv[++i])));
        else if (a == "--read")
            readSizes = Numbers(i, argc, argv);
        else if (a == "--cycle")
            cycleEndpoints = Numbers(i, argc, argv);
        else if (a == "--skip-read")
            doRead = false;
        else if (a == "--skip-cycle")
            doCycle = false;
        else if (a == "--skip-idle")
            doIdle = false;
        else if (a == "--hidden")
            show = false;
        else {
            std::fprintf(stderr,
                         "usage: %s [--runs R] [--idle-seconds S] [--idle-endpoints E] [--read N ...] "
                         "[--cycle E ...] [--skip-read] [--skip-cycle] [--skip-idle] [--hidden]\n",
                         argv[0]);
            return 2;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("http_proxy", "http://127.0.0.1:9");
    qputenv("no_proxy", "");
    // A failed read must not wait for a person to close its box.
    platform::testing::SetMessageBoxRecorder([](const std::wstring& text, const std::wstring&, unsigned int) {
        ++g_boxes;
        std::fprintf(stderr, "message box: %ls\n", text.c_str());
        return IDOK;
    });

    if (doRead)
        BenchRead(readSizes, runs);
    if (!doCycle && !doIdle)
        return 0;

    // The event dispatcher the program chooses.
    auto pDispatcherChoice = std::make_unique<QtEventDispatcherChoice>();
    TimedApplication app(argc, argv);
    pDispatcherChoice.reset();
    g_app = &app;
    Tarvex window;
    window.resize(1000, 700);
    if (show)
        window.show();
    // The window starts the worker; the cycles below run its passes on demand.
    g_Connection.StopThread();
    ConnectionTestPeer::ClearStop(g_Connection);
    QObject::connect(&window, &Tarvex::sigAddTcpConn, [](void*) { ++g_deliveries; });
    QObject::connect(&window, &Tarvex::sigAddUdpConn, [](void*) { ++g_deliveries; });
    // Names for the window's timers in the figures: the one it owns batches
    // paints; the ageing timer has no parent.
    for (QTimer* pTimer : window.findChildren<QTimer*>(QString(), Qt::FindDirectChildrenOnly))
        if (pTimer->objectName().isEmpty())
            pTimer->setObjectName(QStringLiteral("window's own timer"));
    QTableWidget* table = window.findChild<QTableWidget*>(QStringLiteral("tableWidget"));
    if (table == nullptr) {
        std::fprintf(stderr, "the window has no table\n");
        return 1;
    }
    Serve(200);

    if (doCycle)
        BenchCycle(window, table, cycleEndpoints, runs);
    if (doIdle)
        BenchIdle(table, idleEndpoints, idleSeconds);
    return 0;
}
