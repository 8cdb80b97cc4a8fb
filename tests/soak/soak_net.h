// Loopback sockets for the soak runs: listeners, connected pairs and UDP
// endpoints on a chosen 127.0.0.0/8 address, closed with a reset so no
// TIME_WAIT is left behind.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace soak {

// Owns one file descriptor and is move-only, so only one Fd closes a given descriptor; a
// moved-from Fd holds -1, and its destructor then does nothing.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            // The descriptor held until now is closed before the other one is taken, so it doesn't
            // leak; the self check keeps a self-move from closing its own descriptor.
            Close();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { Close(); }

    void Close() {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

inline sockaddr_in Address(std::uint32_t hostOrderAddr, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(hostOrderAddr);
    a.sin_port = htons(port);
    return a;
}

inline std::string AddrText(std::uint32_t hostOrderAddr) {
    in_addr a{};
    a.s_addr = htonl(hostOrderAddr);
    char buf[INET_ADDRSTRLEN] = {};
    // If inet_ntop fails, an empty string is returned.
    return inet_ntop(AF_INET, &a, buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
}

// A close with SO_LINGER 0 sends a reset and leaves no TIME_WAIT.
inline void SetAbortiveClose(int fd) {
    linger l{};
    l.l_onoff = 1;
    l.l_linger = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// Returns 0 when getsockname fails; a bound socket otherwise reports the port the kernel gave it.
inline std::uint16_t LocalPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return 0;
    return ntohs(a.sin_port);
}

// Binding to port 0 lets the kernel pick a free port, which LocalPort reads back; linger is set
// first, so even this socket closes with a reset. A failed socket or bind gives back an invalid
// Fd.
inline Fd Bound(int type, std::uint32_t addr) {
    Fd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    if (!fd.valid())
        return fd;
    SetAbortiveClose(fd.get());
    const sockaddr_in a = Address(addr, 0);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
        fd.Close();
    return fd;
}

inline Fd Listener(std::uint32_t addr, bool nonBlocking = false) {
    Fd fd = Bound(SOCK_STREAM, addr);
    if (fd.valid() && ::listen(fd.get(), 1024) != 0)
        fd.Close();
    if (fd.valid() && nonBlocking)
        ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
    return fd;
}

inline Fd Udp(std::uint32_t addr) {
    return Bound(SOCK_DGRAM, addr);
}

// A client on addr connected to the listener at (listenAddr, port), and the
// listener's side of it. Loopback connects complete at once.
inline bool Pair(std::uint32_t addr, int listener, std::uint32_t listenAddr, std::uint16_t port, Fd& client,
                 Fd& server) {
    // The client is bound before connect, so its source address is addr and not one the kernel
    // would choose.
    client = Bound(SOCK_STREAM, addr);
    if (!client.valid())
        return false;
    const sockaddr_in to = Address(listenAddr, port);
    if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        client.Close();
        return false;
    }
    // On a non-blocking listener the connection may not be queued yet, so accept is retried up to
    // 1000 times with 100 µs sleeps; any error other than would-block or interrupt ends the loop
    // at once.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        server = Fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        if (server.valid())
            break;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            break;
        ::usleep(100);
    }
    if (!server.valid()) {
        client.Close();
        return false;
    }
    // The accepted side gets linger 0 too; the client already has it from Bound.
    SetAbortiveClose(server.get());
    return true;
}

} // namespace soak
