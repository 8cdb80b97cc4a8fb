// Time of one full TCP + UDP table read with owners, through the IP Helper
// module's exported calls and their size protocol, against `ss -4 -tuanp`
// on the same sockets. Prints medians and their ratio; asserts nothing.
//
//   table_read_bench [--runs R] [N ...]     (default N: 1000 10000 30000)
//
// For each N, helper processes hold N loopback TCP connections (both ends),
// N/10 listeners and N/10 bound UDP sockets. A process may hold at most
// 20 000 files here, hence several helpers; client ends are bound to
// 127.0.1.x so the ephemeral ports never run out, and every socket is
// closed with a reset so no time-wait is left behind.
#include "bench_figures.h"
#include "linux/win32.h"
#include "socket_load.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using TcpTableFn = DWORD (*)(PVOID, PDWORD, BOOL, ULONG, TCP_TABLE_CLASS, ULONG);
using UdpTableFn = DWORD (*)(PVOID, PDWORD, BOOL, ULONG, UDP_TABLE_CLASS, ULONG);

constexpr std::uint32_t kInsufficientBuffer = 122;

using bench::Clock;
using bench::Median;
using bench::Ms;

// One table read as the program does it: ask for the size, then read;
// a table that grew in between is asked for again.
template <typename Fn, typename Class>
std::uint32_t ReadTable(Fn fn, Class tableClass, std::vector<unsigned char>& buffer) {
    std::uint32_t size = 0;
    std::uint32_t rc = fn(nullptr, &size, 1, AF_INET, tableClass, 0);
    for (int i = 0; i < 5 && rc == kInsufficientBuffer; ++i) {
        buffer.resize(size);
        rc = fn(buffer.data(), &size, 1, AF_INET, tableClass, 0);
    }
    return rc;
}

std::uint32_t RowCount(const std::vector<unsigned char>& buffer) {
    std::uint32_t count = 0;
    if (buffer.size() >= sizeof count) {
        std::memcpy(&count, buffer.data(), sizeof count);
    }
    return count;
}

// Rows of the table whose owner is one of the helpers.
std::size_t OwnedBy(const std::vector<unsigned char>& buffer, std::size_t rowSize, std::size_t pidOffset,
                    const std::set<std::uint32_t>& pids) {
    const std::size_t rows = std::min<std::size_t>(RowCount(buffer), (buffer.size() - 4) / rowSize);
    std::size_t owned = 0;
    for (std::size_t i = 0; i < rows; ++i) {
        std::uint32_t pid = 0;
        std::memcpy(&pid, buffer.data() + 4 + i * rowSize + pidOffset, sizeof pid);
        owned += pids.count(pid);
    }
    return owned;
}

double TimeSs() {
    const Clock::time_point start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, STDOUT_FILENO);
        }
        execlp("ss", "ss", "-4", "-tuanp", static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid < 0) {
        return -1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const double ms = Ms(Clock::now() - start);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

std::string ModulePath() {
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string dir = n > 0 ? std::string(exe, static_cast<std::size_t>(n)) : std::string("./x");
    return dir.substr(0, dir.rfind('/')) + "/libiphlpapi.so";
}

} // namespace

int main(int argc, char** argv) {
    int runs = 5;
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            runs = std::max(1, std::min(50, std::atoi(argv[++i])));
        } else {
            const int n = std::atoi(argv[i]);
            if (n < 10 || n > 60000) {
                std::fprintf(stderr, "usage: %s [--runs R] [N ...] with 10 <= N <= 60000\n", argv[0]);
                return 2;
            }
            sizes.push_back(n);
        }
    }
    if (sizes.empty()) {
        sizes = {1000, 10000, 30000};
    }

    const std::string path = ModulePath();
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
        return 1;
    }
    auto tcp = reinterpret_cast<TcpTableFn>(dlsym(module, "GetExtendedTcpTable"));
    auto udp = reinterpret_cast<UdpTableFn>(dlsym(module, "GetExtendedUdpTable"));
    if (!tcp || !udp) {
        std::fprintf(stderr, "the module lacks the table calls\n");
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);

    std::printf("%7s %8s %10s %10s %12s %10s %7s\n", "N", "sockets", "tcp rows", "udp rows", "module ms",
                "ss ms", "ratio");
    int failures = 0;
    for (const int n : sizes) {
        SocketLoad load;
        if (!load.Start(n)) {
            std::fprintf(stderr, "N=%d: could not open the sockets\n", n);
            load.Stop();
            ++failures;
            continue;
        }
        const std::set<std::uint32_t> pids = load.Pids();

        std::vector<double> ours, theirs;
        std::vector<unsigned char> tcpTable, udpTable;
        bool readOk = true;
        for (int r = 0; r < runs; ++r) {
            // The module reuses a walk of the descriptors for about a second;
            // the program reads every 3 s, so each timed read starts cold.
            usleep(1100 * 1000);
            const Clock::time_point start = Clock::now();
            readOk = readOk && ReadTable(tcp, TCP_TABLE_OWNER_PID_ALL, tcpTable) == 0 &&
                     ReadTable(udp, UDP_TABLE_OWNER_PID, udpTable) == 0;
            ours.push_back(Ms(Clock::now() - start));
            theirs.push_back(TimeSs());
        }
        const std::size_t ownedTcp = OwnedBy(tcpTable, 24, 20, pids);
        const std::size_t ownedUdp = OwnedBy(udpTable, 12, 8, pids);
        const double mine = Median(ours);
        const double ss = Median(theirs);
        std::printf("%7d %8d %10u %10u %12.1f %10.1f %7.2f%s\n", n, 2 * n + 2 * (n / 10), RowCount(tcpTable),
                    RowCount(udpTable), mine, ss, ss > 0 ? mine / ss : 0.0,
                    readOk ? "" : "  (a read failed)");
        std::printf("        helper-owned rows: tcp %zu, udp %zu\n", ownedTcp, ownedUdp);
        std::fflush(stdout);
        load.Stop();
    }
    dlclose(module);
    return failures ? 1 : 0;
}
