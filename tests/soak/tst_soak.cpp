// The real monitor and window, in this process on the offscreen platform,
// under a load of loopback connections, UDP sockets and short-lived processes
// made by a helper process: nothing crashes or hangs, memory stays bounded,
// and once the load stops the table settles to exactly the endpoints alive.
#include "soak_child.h"
#include "soak_hold.h"

#include "tarvex.h"
#include "testhooks.h"

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTableWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#ifndef SOAK_CHURN_PROGRAM
#error "SOAK_CHURN_PROGRAM must name the helper program"
#endif

#if defined(__SANITIZE_ADDRESS__)
#define SOAK_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SOAK_UNDER_ASAN 1
#endif
#endif

#ifdef SOAK_UNDER_ASAN
// The default quarantine holds up to 256 MB of freed memory, which would read
// as growth; a small one keeps the figures about our own allocations.
extern "C" const char* __asan_default_options() {
    return "quarantine_size_mb=16";
}
#endif

namespace {

#ifdef SOAK_UNDER_ASAN
constexpr long kRssCapKb = 2L * 1024 * 1024;
#else
constexpr long kRssCapKb = 600L * 1024;
#endif
// After the churn the rows of the gone endpoints leave; what stays must not grow.
constexpr long kSettleGrowthKb = 16L * 1024;
constexpr int kChurnSeconds = 25;
// Rows of gone endpoints age out 10 to 12 s after their last delivery.
constexpr int kSettleSeconds = 12;
// Longer than this without the event loop coming round counts as a hang.
constexpr qint64 kHangMs = 5000;

long VmRssKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

// The names of this process's threads, sorted; Qt's own named threads come
// and go with its network and bus work and are left out.
std::vector<std::string> Threads() {
    std::string self;
    std::getline(std::ifstream("/proc/self/comm"), self);
    std::vector<std::string> names;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (const dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            if (name == self)
                names.push_back(name + "/" + e->d_name);
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string Joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& n : names)
        text += (text.empty() ? "" : ", ") + n;
    return text;
}

std::string ExeName(pid_t pid) {
    char buf[PATH_MAX] = {};
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0)
        return std::string();
    const std::string path(buf, static_cast<std::size_t>(n));
    return path.substr(path.rfind('/') + 1);
}

// Serves the event loop for ms; returns the longest stretch without a turn.
qint64 Pump(int ms) {
    QElapsedTimer total, turn;
    total.start();
    turn.start();
    qint64 longest = 0;
    while (total.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        longest = std::max(longest, turn.restart());
        ::usleep(1000);
    }
    return longest;
}

// A line from the child while the event loop keeps running (the worker may
// be waiting for it).
bool WaitLine(soak::Child& child, std::string& line, int timeoutMs) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeoutMs) {
        if (child.ReadLine(line, 10))
            return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return false;
}

struct Row {
    std::string name;
    int pid = 0;
    std::string protocol, localAddr, localPort, remoteAddr, remotePort, state;

    std::string Text() const {
        return name + " " + std::to_string(pid) + " " + protocol + " " + localAddr + ":" + localPort +
               " -> " + remoteAddr + ":" + remotePort + " [" + state + "]";
    }
};

std::vector<Row> TableRows(Tarvex& window) {
    std::vector<Row> rows;
    const QTableWidget* table = window.findChild<QTableWidget*>(QStringLiteral("tableWidget"));
    if (table == nullptr)
        return rows;
    auto cell = [table](int r, int c) {
        const QTableWidgetItem* item = table->item(r, c);
        return item != nullptr ? item->text().toStdString() : std::string();
    };
    for (int r = 0; r < table->rowCount(); ++r) {
        Row row;
        row.name = cell(r, 0);
        row.pid = std::atoi(cell(r, 1).c_str());
        row.protocol = cell(r, 2);
        row.localAddr = cell(r, 3);
        row.localPort = cell(r, 4);
        row.remoteAddr = cell(r, 5);
        row.remotePort = cell(r, 6);
        row.state = cell(r, 7);
        rows.push_back(row);
    }
    return rows;
}

struct Owned {
    soak::Expected endpoint;
    int pid;
    std::string name;
};

bool SameEndpoint(const Row& row, const soak::Expected& e) {
    return row.protocol == e.protocol && row.localAddr == e.localAddr &&
           row.localPort == std::to_string(e.localPort) && row.remoteAddr == e.remoteAddr &&
           row.remotePort == e.remotePort;
}

std::size_t Shown(const std::vector<Row>& rows, const Owned& o) {
    return static_cast<std::size_t>(
        std::count_if(rows.begin(), rows.end(), [&](const Row& r) { return SameEndpoint(r, o.endpoint); }));
}

// Two loopback addresses of this run, apart from 127.0.0.1 and from runs
// with other process IDs: survivors on the first, the churn on the second.
std::uint32_t SurvivorAddr() {
    return (127u << 24) | static_cast<std::uint32_t>(20 + ::getpid() % 100);
}
std::uint32_t ChurnAddr() {
    return SurvivorAddr() + 100;
}

class SoakTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_boxes = 0;
        platform::testing::SetMessageBoxRecorder(
            [this](const std::wstring&, const std::wstring&, unsigned int) {
                ++m_boxes;
                return 1; // IDOK
            });
    }
    void TearDown() override { platform::testing::SetMessageBoxRecorder({}); }

    bool StartChurn(soak::Child& churn, int maxSeconds) {
        if (!churn.Start(
                {SOAK_CHURN_PROGRAM, "churn", soak::AddrText(ChurnAddr()), std::to_string(maxSeconds)}))
            return false;
        std::string line;
        return churn.ReadLine(line, 10000) && line.rfind("READY", 0) == 0;
    }

    std::atomic<int> m_boxes{0};
};

TEST_F(SoakTest, TableSettlesToTheLiveEndpointsAfterChurn) {
    const std::uint32_t survivorAddr = SurvivorAddr();
    const std::string churnText = soak::AddrText(ChurnAddr());

    // Survivors in another process and in this one.
    soak::Child holder;
    ASSERT_TRUE(holder.Start({SOAK_CHURN_PROGRAM, "hold", soak::AddrText(survivorAddr)}));
    std::vector<Owned> owned;
    bool ready = false;
    for (std::string line; !ready && holder.ReadLine(line, 10000);) {
        ready = line == "READY";
        soak::Expected e;
        if (!ready) {
            ASSERT_TRUE(soak::Expected::Parse(line, e)) << line;
            owned.push_back({e, holder.pid(), std::string()});
        }
    }
    ASSERT_TRUE(ready);
    // Only now is the helper surely past its exec.
    const std::string holderName = ExeName(holder.pid());
    for (Owned& o : owned)
        o.name = holderName;
    soak::SurvivorSet own;
    ASSERT_TRUE(own.Open(survivorAddr));
    for (const soak::Expected& e : own.expected())
        owned.push_back({e, static_cast<int>(::getpid()), ExeName(::getpid())});
    ASSERT_GT(owned.size(), 10u);

    const long rssStart = VmRssKb();
    auto window = std::make_unique<Tarvex>();
    window->show();

    // Every survivor, the doomed ones too, shows before the churn starts.
    bool allShown = false;
    for (int i = 0; i < 450 && !allShown; ++i) {
        Pump(200);
        const std::vector<Row> rows = TableRows(*window);
        allShown =
            std::all_of(owned.begin(), owned.end(), [&](const Owned& o) { return Shown(rows, o) == 1; });
    }
    if (!allShown) {
        const std::vector<Row> rows = TableRows(*window);
        std::string missing;
        for (const Owned& o : owned) {
            if (Shown(rows, o) != 1)
                missing += "\n  " + o.endpoint.Line() + " shown " + std::to_string(Shown(rows, o)) + " times";
        }
        FAIL() << "not every survivor appeared once within 90 s (" << rows.size() << " rows):" << missing;
    }

    soak::Child churn;
    ASSERT_TRUE(StartChurn(churn, kChurnSeconds + 60));
    ASSERT_TRUE(holder.Send("drop"));
    std::string line;
    ASSERT_TRUE(WaitLine(holder, line, 10000) && line == "DROPPED") << line;
    own.Drop();

    long rssPeak = 0;
    long rssChurnEnd = 0;
    qint64 longestTurn = 0;
    int missingSamples = 0;
    for (int s = 0; s < kChurnSeconds; ++s) {
        longestTurn = std::max(longestTurn, Pump(1000));
        rssChurnEnd = VmRssKb();
        rssPeak = std::max(rssPeak, rssChurnEnd);
        const std::vector<Row> rows = TableRows(*window);
        for (const Owned& o : owned) {
            if (!o.endpoint.drop && Shown(rows, o) != 1)
                ++missingSamples;
        }
    }
    ASSERT_TRUE(churn.Send("stop"));
    std::string stats;
    ASSERT_TRUE(WaitLine(churn, stats, 15000)) << "the churn did not stop";
    EXPECT_EQ(churn.End(5000), 0);

    for (int s = 0; s < kSettleSeconds; ++s) {
        longestTurn = std::max(longestTurn, Pump(1000));
        rssPeak = std::max(rssPeak, VmRssKb());
    }
    const long rssSettled = VmRssKb();
    const std::vector<Row> rows = TableRows(*window);

    std::printf("soak: churn %s\n", stats.c_str());
    std::printf("soak: VmRSS start %ld kB, end of churn %ld kB, peak %ld kB, settled %ld kB\n", rssStart,
                rssChurnEnd, rssPeak, rssSettled);
    std::printf("soak: longest event loop stretch %lld ms; message boxes %d; survivor rows missing in %d "
                "samples; %zu rows in the table\n",
                static_cast<long long>(longestTurn), m_boxes.load(), missingSamples, rows.size());

    EXPECT_LT(longestTurn, kHangMs) << "the event loop stalled";
    EXPECT_LT(rssPeak, kRssCapKb) << "memory beyond the cap";
    EXPECT_LT(rssSettled - rssChurnEnd, kSettleGrowthKb) << "memory still grows after the churn";
    // A pass longer than the 10 s age limit lets live rows go for a while;
    // that is a figure of speed under load, reported above, not a fault.

    // Nothing of the churn, which is all gone.
    for (const Row& r : rows) {
        EXPECT_FALSE(r.localAddr == churnText || r.remoteAddr == churnText)
            << "row of a gone endpoint: " << r.Text();
    }
    // Exactly one right row per live survivor, none for a dropped one.
    const std::string survivorText = soak::AddrText(survivorAddr);
    std::size_t matched = 0;
    for (const Owned& o : owned) {
        std::vector<Row> found;
        std::copy_if(rows.begin(), rows.end(), std::back_inserter(found),
                     [&](const Row& r) { return SameEndpoint(r, o.endpoint); });
        if (o.endpoint.drop) {
            EXPECT_TRUE(found.empty()) << "row of a closed endpoint: " << found.front().Text();
            continue;
        }
        ASSERT_EQ(found.size(), 1u) << o.endpoint.Line();
        ++matched;
        EXPECT_EQ(found[0].pid, o.pid) << found[0].Text();
        EXPECT_EQ(found[0].name, o.name) << found[0].Text();
        EXPECT_EQ(found[0].state, o.endpoint.state) << found[0].Text();
    }
    const std::size_t onSurvivorAddr = static_cast<std::size_t>(
        std::count_if(rows.begin(), rows.end(), [&](const Row& r) { return r.localAddr == survivorText; }));
    EXPECT_EQ(onSurvivorAddr, matched) << "rows on " << survivorText << " that no live endpoint explains";

    window.reset();
    own.CloseAll();
    EXPECT_EQ(holder.End(5000), 0);
}

// The window made and destroyed again and again while the load runs: each
// destruction stops the worker, wherever it is, and ends promptly.
TEST_F(SoakTest, WindowComesAndGoesUnderChurn) {
    constexpr int kCycles = 100;
    constexpr qint64 kDestroyLimitMs = 5000;
    soak::Child churn;
    ASSERT_TRUE(StartChurn(churn, 300));

    std::mt19937 random(static_cast<unsigned>(::getpid()));
    std::uniform_int_distribution<int> lifetime(20, 400);
    // One warm-up round lets Qt start whatever threads it keeps.
    {
        Tarvex warm;
        warm.show();
        Pump(300);
    }
    const std::vector<std::string> threads = Threads();
    const long rssBefore = VmRssKb();
    qint64 longestDestroy = 0, totalDestroy = 0;
    int threadMismatches = 0;
    std::string lastMismatch;
    for (int i = 0; i < kCycles; ++i) {
        auto window = std::make_unique<Tarvex>();
        window->show();
        Pump(lifetime(random));
        QElapsedTimer t;
        t.start();
        window.reset();
        const qint64 ms = t.elapsed();
        longestDestroy = std::max(longestDestroy, ms);
        totalDestroy += ms;
        ASSERT_LT(ms, kDestroyLimitMs) << "cycle " << i << ": the window took too long to go";
        // The worker is joined: no thread of it is left behind.
        const std::vector<std::string> now = Threads();
        if (now != threads) {
            ++threadMismatches;
            lastMismatch = Joined(now);
        }
    }
    const long rssAfter = VmRssKb();
    ASSERT_TRUE(churn.Send("stop"));
    std::string stats;
    EXPECT_TRUE(churn.ReadLine(stats, 15000));
    EXPECT_EQ(churn.End(5000), 0);
    std::printf(
        "soak: %d windows under churn; destruction longest %lld ms, mean %.1f ms; VmRSS %ld -> %ld kB; "
        "message boxes %d; churn %s\n",
        kCycles, static_cast<long long>(longestDestroy), double(totalDestroy) / kCycles, rssBefore, rssAfter,
        m_boxes.load(), stats.c_str());
    EXPECT_EQ(threadMismatches, 0) << "threads left after a window went: before [" << Joined(threads)
                                   << "], after [" << lastMismatch << "]";
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
