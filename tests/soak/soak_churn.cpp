// The load for the soak runs, as a separate process so the sockets and
// children it makes are owned by another PID than the program under test.
//
//   soak_churn churn <addr> [max-seconds]  opens and closes TCP connections and
//       UDP sockets on addr, thousands a second, and starts short-lived
//       processes that open sockets of their own; "stop" on the input (or its
//       end, or max-seconds) closes everything and prints what was done.
//   soak_churn hold <addr>                 opens the survivor set on addr and
//       prints it; "drop" closes the part marked drop; the input's end ends it.
//
// Both die with the process that started them.
#include "soak_hold.h"
#include "soak_net.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Per second, and how many of each stay open at once so the tables read
// while the churn runs always hold some of them.
constexpr double kTcpPerSecond = 2000;
constexpr double kUdpPerSecond = 1000;
constexpr double kProcessesPerSecond = 40;
constexpr std::size_t kTcpLive = 64;
constexpr std::size_t kUdpLive = 32;
constexpr std::size_t kProcessesLive = 16;
constexpr int kMaxOpsPerRound = 200;

bool ParseAddr(const char* text, std::uint32_t& addr) {
    in_addr a{};
    if (inet_pton(AF_INET, text, &a) != 1)
        return false;
    addr = ntohl(a.s_addr);
    return (addr >> 24) == 127;
}

// A line from the input within timeoutMs: 1 line read, 0 nothing yet, -1 the end.
int ReadCommand(std::string& pending, std::string& line, int timeoutMs) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    const int r = ::poll(&p, 1, timeoutMs);
    if (r < 0)
        return errno == EINTR ? 0 : -1;
    if (r > 0) {
        char buf[256];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0)
            return -1;
        pending.append(buf, static_cast<std::size_t>(n));
    }
    const std::size_t nl = pending.find('\n');
    if (nl == std::string::npos)
        return 0;
    line = pending.substr(0, nl);
    pending.erase(0, nl + 1);
    return 1;
}

// A short-lived process: a listener, a connection to it and a UDP socket,
// held for a few milliseconds; the kernel resets them at exit.
[[noreturn]] void Blip(std::uint32_t addr, int ms) {
    soak::Fd l = soak::Listener(addr);
    soak::Fd u = soak::Udp(addr);
    soak::Fd c, s;
    if (l.valid())
        soak::Pair(addr, l.get(), addr, soak::LocalPort(l.get()), c, s);
    ::usleep(static_cast<useconds_t>(ms) * 1000);
    ::_exit(0);
}

int Churn(std::uint32_t addr, int maxSeconds) {
    soak::Fd listener = soak::Listener(addr, true);
    if (!listener.valid()) {
        std::perror("soak_churn: listener");
        return 1;
    }
    const std::uint16_t port = soak::LocalPort(listener.get());
    struct Conn {
        soak::Fd client, server;
    };
    std::deque<Conn> conns;
    std::deque<soak::Fd> udps;
    std::vector<pid_t> children;
    long tcpDone = 0, tcpFailed = 0, udpDone = 0, procDone = 0;

    std::cout << "READY " << port << std::endl;

    const auto start = Clock::now();
    const auto deadline = start + std::chrono::seconds(maxSeconds);
    std::string pending, line;
    unsigned seed = static_cast<unsigned>(::getpid());
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline)
            break;
        const double elapsed = std::chrono::duration<double>(now - start).count();

        int ops = 0;
        while (tcpDone + tcpFailed < static_cast<long>(kTcpPerSecond * elapsed) && ops++ < kMaxOpsPerRound) {
            Conn c;
            if (soak::Pair(addr, listener.get(), addr, port, c.client, c.server)) {
                conns.push_back(std::move(c));
                ++tcpDone;
            } else {
                ++tcpFailed;
            }
            while (conns.size() > kTcpLive) {
                // The accepted side first: its reset reaches the client, and
                // neither end is left waiting.
                conns.front().server.Close();
                conns.pop_front();
            }
        }
        ops = 0;
        while (udpDone < static_cast<long>(kUdpPerSecond * elapsed) && ops++ < kMaxOpsPerRound) {
            udps.push_back(soak::Udp(addr));
            ++udpDone;
            while (udps.size() > kUdpLive)
                udps.pop_front();
        }

        for (auto it = children.begin(); it != children.end();) {
            int status = 0;
            if (::waitpid(*it, &status, WNOHANG) == *it)
                it = children.erase(it);
            else
                ++it;
        }
        if (procDone < static_cast<long>(kProcessesPerSecond * elapsed) && children.size() < kProcessesLive) {
            const int ms = 5 + static_cast<int>(rand_r(&seed) % 60);
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                listener.Close();
                conns.clear();
                udps.clear();
                Blip(addr, ms);
            }
            if (pid > 0) {
                children.push_back(pid);
                ++procDone;
            }
        }

        const int r = ReadCommand(pending, line, 1);
        if (r < 0 || (r > 0 && line == "stop"))
            break;
    }

    conns.clear();
    udps.clear();
    listener.Close();
    // The children end on their own within milliseconds; a bounded wait, then
    // a kill by PID for any that did not.
    const auto reapBy = Clock::now() + std::chrono::seconds(3);
    while (!children.empty() && Clock::now() < reapBy) {
        for (auto it = children.begin(); it != children.end();) {
            if (::waitpid(*it, nullptr, WNOHANG) == *it)
                it = children.erase(it);
            else
                ++it;
        }
        ::usleep(2000);
    }
    for (pid_t pid : children) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::cout << "STOPPED seconds=" << seconds << " tcp=" << tcpDone << " tcp_failed=" << tcpFailed
              << " udp=" << udpDone << " processes=" << procDone << std::endl;
    return 0;
}

int Hold(std::uint32_t addr) {
    soak::SurvivorSet set;
    if (!set.Open(addr)) {
        std::perror("soak_churn: survivors");
        return 1;
    }
    for (const soak::Expected& e : set.expected())
        std::cout << e.Line() << '\n';
    std::cout << "READY" << std::endl;
    std::string pending, line;
    // Bounded: the test ends it long before this.
    const auto deadline = Clock::now() + std::chrono::minutes(10);
    while (Clock::now() < deadline) {
        const int r = ReadCommand(pending, line, 200);
        if (r < 0)
            break;
        if (r > 0 && line == "drop") {
            set.Drop();
            std::cout << "DROPPED" << std::endl;
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::signal(SIGPIPE, SIG_IGN);
    std::uint32_t addr = 0;
    if (argc < 3 || !ParseAddr(argv[2], addr)) {
        std::fprintf(stderr, "usage: soak_churn churn|hold <127.x.y.z> [max-seconds]\n");
        return 2;
    }
    const std::string mode = argv[1];
    if (mode == "churn") {
        const int maxSeconds = argc > 3 ? std::clamp(std::atoi(argv[3]), 1, 600) : 120;
        return Churn(addr, maxSeconds);
    }
    if (mode == "hold")
        return Hold(addr);
    std::fprintf(stderr, "soak_churn: unknown mode %s\n", argv[1]);
    return 2;
}
