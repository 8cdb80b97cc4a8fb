/*
 * Spreads a requested number of loopback TCP pairs over forked helper processes, each holding up
 * to kPairsPerHelper pairs plus a tenth as many listeners and bound UDP sockets. Start forks the
 * helpers one at a time. Each helper gets a report pipe, where it writes one status byte, and a
 * release pipe, which it blocks reading from; Start waits for the byte before forking the next
 * helper. Stop closes every release pipe so each helper's read returns, then reaps them.
 * EndpointsFor repeats Start's share split so its count matches what the helpers open.
 */
#include "socket_load.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// One process may hold at most 20 000 files here: 2 x 7000 ends plus 1400
// listeners and UDP sockets stay below that.
constexpr int kPairsPerHelper = 7000;
// Client ends come from 127.0.1.1 .. 127.0.1.60 so no source runs out of
// ephemeral ports.
constexpr int kSourceAddresses = 60;
// Upper bound on Start's wait for one helper's status byte; a helper that stays silent makes Start
// return false.
constexpr int kSetUpTimeoutMs = 120000;

sockaddr_in Loopback(const char* ip, unsigned short port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.sin_addr);
    a.sin_port = htons(port);
    return a;
}

// A reset instead of a close handshake: no time-wait is left behind.
void ResetOnClose(int fd) {
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

int Listener(unsigned short& port) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    ResetOnClose(s);
    sockaddr_in a = Loopback("127.0.0.1", 0);
    socklen_t len = sizeof a;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 64) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(s);
        return -1;
    }
    port = ntohs(a.sin_port);
    return s;
}

// The helper's whole life: open its share, report, hold until released.
int RunHelper(int index, int pairs, int report, int release) {
    alarm(3600); // never outlive a benchmark that lost track of us
    rlimit lim{};
    // Raises the soft descriptor limit to the hard one, since a full share of 7000 pairs needs 2 x
    // 7000 + 700 + 700 = 15 400 descriptors.
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    const int listeners = std::max(1, pairs / 10);
    const int udps = std::max(1, pairs / 10);
    std::vector<int> fds;
    fds.reserve(static_cast<std::size_t>(2 * pairs + listeners + udps));
    std::vector<int> listenFds;
    std::vector<unsigned short> ports;
    bool ok = true;
    for (int i = 0; i < listeners && ok; ++i) {
        unsigned short port = 0;
        const int s = Listener(port);
        ok = s >= 0;
        if (ok) {
            fds.push_back(s);
            listenFds.push_back(s);
            ports.push_back(port);
        }
    }
    for (int i = 0; i < pairs && ok; ++i) {
        // Each connect is accepted at once, so no listener's backlog of 64 holds more than one
        // pending connection; pair i goes to listener i mod the listener count.
        const std::size_t l = static_cast<std::size_t>(i) % listenFds.size();
        const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ok = c >= 0;
        if (!ok)
            break;
        ResetOnClose(c);
        fds.push_back(c);
        const int one = 1;
        // Defers the choice of port from bind to connect, so a source port need only be unique per
        // destination.
        setsockopt(c, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        // The helper index shifts the start address, e.g. helper 1's pair 0 uses 1 + 11 % 60 = 12,
        // that is 127.0.1.12.
        const std::string source = "127.0.1." + std::to_string(1 + (index * 11 + i) % kSourceAddresses);
        const sockaddr_in from = Loopback(source.c_str(), 0);
        const sockaddr_in to = Loopback("127.0.0.1", ports[l]);
        ok = bind(c, reinterpret_cast<const sockaddr*>(&from), sizeof from) == 0 &&
             connect(c, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
        if (!ok)
            break;
        const int s = accept4(listenFds[l], nullptr, nullptr, SOCK_CLOEXEC);
        ok = s >= 0;
        if (ok) {
            ResetOnClose(s);
            fds.push_back(s);
        }
    }
    for (int i = 0; i < udps && ok; ++i) {
        const int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = Loopback("127.0.0.1", 0);
        ok = u >= 0 && bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        // A socket that failed to bind is still recorded, so the final loop closes it.
        if (u >= 0)
            fds.push_back(u);
    }
    if (!ok)
        std::fprintf(stderr, "load helper %d: %s after %zu sockets\n", index, std::strerror(errno),
                     fds.size());
    const char status = ok ? 'R' : 'F';
    if (write(report, &status, 1) != 1)
        return 1;
    char c;
    // Returns once Stop closes the write end and read gives 0; the loop repeats only when a signal
    // interrupted the read.
    while (read(release, &c, 1) < 0 && errno == EINTR) {
    }
    for (int fd : fds)
        close(fd);
    return ok ? 0 : 1;
}

} // namespace

int SocketLoad::EndpointsFor(int pairs) {
    // Ceiling division: 7000 pairs need one helper, 7001 need two.
    const int helpers = (pairs + kPairsPerHelper - 1) / kPairsPerHelper;
    int total = 0;
    for (int h = 0; h < helpers; ++h) {
        // The remainder goes one pair each to the first helpers, e.g. 7001 pairs over 2 helpers
        // give shares of 3501 and 3500.
        const int share = pairs / helpers + (h < pairs % helpers ? 1 : 0);
        total += 2 * share + 2 * std::max(1, share / 10);
    }
    return total;
}

int SocketLoad::PairsFor(int endpoints) {
    // Starts from endpoints / 2.2, then steps down while the count overshoots and up while one
    // more pair still fits.
    int pairs = std::max(1, endpoints * 10 / 22);
    // At most a few steps: each pair adds about 2.2 endpoints.
    for (int i = 0; i < 64 && EndpointsFor(pairs) > endpoints && pairs > 1; ++i)
        --pairs;
    for (int i = 0; i < 64 && EndpointsFor(pairs + 1) <= endpoints; ++i)
        ++pairs;
    return pairs;
}

bool SocketLoad::Start(int pairs) {
    const int helpers = (pairs + kPairsPerHelper - 1) / kPairsPerHelper;
    for (int h = 0; h < helpers; ++h) {
        const int share = pairs / helpers + (h < pairs % helpers ? 1 : 0);
        int report[2], release[2];
        if (pipe2(report, O_CLOEXEC) != 0)
            return false;
        if (pipe2(release, O_CLOEXEC) != 0) {
            close(report[0]);
            close(report[1]);
            return false;
        }
        const pid_t pid = fork();
        // The child closes every earlier helper's release write end it inherited; otherwise an
        // earlier helper would stay blocked after Stop.
        if (pid == 0) {
            close(report[0]);
            close(release[1]);
            for (const Helper& other : m_helpers)
                close(other.release);
            // _exit keeps the child from running the parent's atexit handlers and static
            // destructors.
            _exit(RunHelper(h, share, report[1], release[0]));
        }
        close(report[1]);
        close(release[0]);
        if (pid < 0) {
            close(report[0]);
            close(release[1]);
            return false;
        }
        // Recorded before the wait, so a helper that reports failure is still released and reaped
        // by Stop.
        m_helpers.push_back(Helper{pid, release[1]});
        pollfd p{report[0], POLLIN, 0};
        char status = 'F';
        const bool ok =
            poll(&p, 1, kSetUpTimeoutMs) == 1 && read(report[0], &status, 1) == 1 && status == 'R';
        close(report[0]);
        if (!ok)
            return false;
    }
    return true;
}

void SocketLoad::Stop() {
    // All release pipes close before any wait, so the helpers end together rather than one after
    // another.
    for (Helper& h : m_helpers)
        close(h.release);
    for (Helper& h : m_helpers) {
        int status = 0;
        waitpid(h.pid, &status, 0);
    }
    m_helpers.clear();
}

std::set<unsigned> SocketLoad::Pids() const {
    std::set<unsigned> pids;
    for (const Helper& h : m_helpers)
        pids.insert(static_cast<unsigned>(h.pid));
    return pids;
}
