// Holds a quiet set of loopback sockets for the table-against-ss test and
// accepts every connection that reaches its listeners, until its standard
// input closes. Its file name is longer than the 15 bytes of a command name
// on purpose.
//
// usage: tarvex_e2e_socket_holder [--share] ITEM...
//   tcp4,ADDR            IPv4 listener on ADDR, port chosen by the kernel
//   tcp6,ADDR,V6ONLY     IPv6 listener; V6ONLY 0 or 1, set explicitly
//   udp4,ADDR            bound IPv4 UDP socket
//   udp6,ADDR,V6ONLY     bound IPv6 UDP socket
//   to4,PORT,COUNT       COUNT IPv4 connections to 127.0.0.1:PORT
//   to6,PORT,COUNT       COUNT IPv6 connections to [::1]:PORT
//   PORT may be #K: this holder's own K-th listener (from 0).
//   --share              a child process holds every socket made so far too
//
// Prints "tcp PORT" and "udp PORT" per socket, "child PID", then "ready";
// after that "accepted N" whenever the count of accepted connections grows.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

[[noreturn]] void Fail(const std::string& what) {
    std::printf("error %s: %s\n", what.c_str(), std::strerror(errno));
    std::fflush(stdout);
    std::exit(1);
}

std::vector<std::string> Split(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1)
        parts.push_back(text.substr(start, comma - start));
    parts.push_back(text.substr(start));
    return parts;
}

int Number(const std::string& text, const std::string& item) {
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || value < 0 || value > 65535) {
        errno = EINVAL;
        Fail(item);
    }
    return static_cast<int>(value);
}

std::uint16_t LocalPort(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return 0;
    return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(a).sin6_port
                                         : reinterpret_cast<const sockaddr_in&>(a).sin_port);
}

// addr:port as a socket address of the family; 0 when addr is not one.
socklen_t Address(int family, const std::string& addr, std::uint16_t port, sockaddr_storage& a) {
    a = sockaddr_storage{};
    if (family == AF_INET6) {
        auto& a6 = reinterpret_cast<sockaddr_in6&>(a);
        a6.sin6_family = AF_INET6;
        a6.sin6_port = htons(port);
        return inet_pton(AF_INET6, addr.c_str(), &a6.sin6_addr) == 1 ? sizeof a6 : 0;
    }
    auto& a4 = reinterpret_cast<sockaddr_in&>(a);
    a4.sin_family = AF_INET;
    a4.sin_port = htons(port);
    return inet_pton(AF_INET, addr.c_str(), &a4.sin_addr) == 1 ? sizeof a4 : 0;
}

int Bound(int family, int type, const std::string& addr, int v6Only, const std::string& item) {
    const int fd = socket(family, type | SOCK_CLOEXEC, 0);
    sockaddr_storage a;
    const socklen_t len = Address(family, addr, 0, a);
    if (fd < 0 || len == 0 ||
        (family == AF_INET6 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6Only, sizeof v6Only) != 0) ||
        bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || (type == SOCK_STREAM && listen(fd, 1024) != 0))
        Fail(item);
    return fd;
}

// Closed with a reset when the holder ends, so the load leaves no time-wait
// sockets behind.
void ResetOnClose(int fd) {
    const linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

// A connection to this machine's loopback address of the family.
int Connect(int family, std::uint16_t port, const std::string& item) {
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage a;
    const socklen_t len = Address(family, family == AF_INET6 ? "::1" : "127.0.0.1", port, a);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0)
        Fail(item);
    ResetOnClose(fd);
    return fd;
}

// Waits until standard input closes, then returns.
void WaitForStdinToClose() {
    char buf[64];
    for (;;) {
        const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EINTR))
            return;
    }
}

} // namespace

int main(int argc, char** argv) {
    // Never outlive a test that lost track of us.
    alarm(600);
    std::vector<int> listeners, held;
    bool share = false;
    for (int i = 1; i < argc; ++i) {
        const std::string item = argv[i];
        if (item == "--share") {
            share = true;
            continue;
        }
        const std::vector<std::string> f = Split(item);
        const std::string& kind = f[0];
        if ((kind == "tcp4" || kind == "udp4") && f.size() == 2) {
            const bool tcp = kind == "tcp4";
            const int fd = Bound(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, f[1], 0, item);
            (tcp ? listeners : held).push_back(fd);
            std::printf("%s %u\n", tcp ? "tcp" : "udp", LocalPort(fd));
        } else if ((kind == "tcp6" || kind == "udp6") && f.size() == 3) {
            const bool tcp = kind == "tcp6";
            const int fd = Bound(AF_INET6, tcp ? SOCK_STREAM : SOCK_DGRAM, f[1], Number(f[2], item), item);
            (tcp ? listeners : held).push_back(fd);
            std::printf("%s %u\n", tcp ? "tcp" : "udp", LocalPort(fd));
        } else if ((kind == "to4" || kind == "to6") && f.size() == 3) {
            int port = 0;
            if (!f[1].empty() && f[1][0] == '#') {
                const std::size_t k = static_cast<std::size_t>(Number(f[1].substr(1), item));
                if (k >= listeners.size()) {
                    errno = EINVAL;
                    Fail(item);
                }
                port = LocalPort(listeners[k]);
            } else {
                port = Number(f[1], item);
            }
            const int count = Number(f[2], item);
            for (int n = 0; n < count; ++n)
                held.push_back(
                    Connect(kind == "to4" ? AF_INET : AF_INET6, static_cast<std::uint16_t>(port), item));
            std::printf("connected %d\n", count);
        } else {
            errno = EINVAL;
            Fail(item);
        }
    }
    if (share) {
        std::fflush(stdout);
        const pid_t child = fork();
        if (child < 0)
            Fail("fork");
        if (child == 0) {
            WaitForStdinToClose();
            _exit(0);
        }
        std::printf("child %d\n", static_cast<int>(child));
    }
    std::printf("ready\n");
    std::fflush(stdout);

    std::vector<pollfd> watched{{STDIN_FILENO, POLLIN, 0}};
    for (const int fd : listeners)
        watched.push_back({fd, POLLIN, 0});
    int accepted = 0;
    for (;;) {
        if (poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            Fail("poll");
        }
        if (watched[0].revents != 0) {
            char buf[64];
            const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
                break;
        }
        const int before = accepted;
        for (std::size_t i = 1; i < watched.size(); ++i) {
            if ((watched[i].revents & POLLIN) == 0)
                continue;
            const int fd = accept4(watched[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                ResetOnClose(fd);
                held.push_back(fd);
                ++accepted;
            }
        }
        if (accepted != before) {
            std::printf("accepted %d\n", accepted);
            std::fflush(stdout);
        }
    }
    if (share)
        while (wait(nullptr) < 0 && errno == EINTR) {
        }
    return 0;
}
