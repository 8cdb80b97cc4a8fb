// Loopback sockets the tests open themselves, and the decoding of the
// owner-PID tables into plain rows.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <tuple>
#include <unistd.h>
#include <utility>
#include <vector>

namespace testnet {

// Owns one file descriptor, -1 when empty. The user-declared move operations implicitly delete
// copying, so each descriptor is closed once, by whichever Socket holds it last.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : m_fd(fd) {}
    Socket(Socket&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    // Closes the descriptor this object already holds before taking the other's, and leaves the
    // source at -1 so its destructor does nothing.
    Socket& operator=(Socket&& other) noexcept {
        Close();
        m_fd = std::exchange(other.m_fd, -1);
        return *this;
    }
    ~Socket() { Close(); }
    void Close() {
        if (m_fd >= 0) {
            ::close(m_fd);
            // Resetting to -1 makes a second Close, or the destructor after an explicit Close, a
            // no-op.
            m_fd = -1;
        }
    }
    int fd() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }

    // The local port, of an IPv4 or an IPv6 socket.
    std::uint16_t Port() const {
        // sockaddr_storage is large enough for either family, so one buffer serves both branches
        // below.
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        if (::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            // A failed getsockname, e.g. on an invalid descriptor, reads as port 0.
            return 0;
        }
        return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(a).sin6_port
                                             : reinterpret_cast<const sockaddr_in&>(a).sin_port);
    }

private:
    int m_fd = -1;
};

inline sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// Binds to any address of 127.0.0.0/8; nothing is sent from these.
inline Socket Bound(int type, const char* address) {
    // SOCK_CLOEXEC keeps the descriptor from passing into a program started with exec.
    Socket s(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    sockaddr_in a = Loopback(0);
    // The checks short-circuit in order, so a failed socket() never reaches bind. On any failure
    // an empty Socket is returned and s's destructor closes the half-set-up descriptor. Text that
    // is not a dotted IPv4 address makes inet_pton return 0 and the call fail.
    if (!s.valid() || inet_pton(AF_INET, address, &a.sin_addr) != 1 ||
        ::bind(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (type == SOCK_STREAM && ::listen(s.fd(), 4) != 0)) {
        return Socket();
    }
    return s;
}

// The port is chosen by the kernel and read back with Port(). A backlog of 16 lets several
// connections wait before Accept.
inline Socket TcpListener() {
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = Loopback(0);
    if (!s.valid() || ::bind(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(s.fd(), 16) != 0) {
        return Socket();
    }
    return s;
}

// connect blocks, so on success the handshake is done, though the server end waits in the
// listener's queue until Accept.
inline Socket Connect(std::uint16_t port) {
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = Loopback(port);
    if (!s.valid() || ::connect(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        return Socket();
    }
    return s;
}

inline Socket Accept(const Socket& listener) {
    // accept4 blocks until a connection is queued. Its -1 on failure becomes an invalid Socket.
    return Socket(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
}

inline Socket UdpBound() {
    Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = Loopback(0);
    if (!s.valid() || ::bind(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        return Socket();
    }
    return s;
}

// An IPv6 socket bound to address (port 0), listening if it is a stream
// socket; v6Only set explicitly either way.
inline Socket Bound6(int type, const char* address, bool v6Only) {
    Socket s(::socket(AF_INET6, type | SOCK_CLOEXEC, 0));
    const int flag = v6Only ? 1 : 0;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    // IPV6_V6ONLY must be set before bind to take effect. With 0 the socket also carries IPv4
    // traffic under v4-mapped addresses.
    if (!s.valid() || ::setsockopt(s.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &flag, sizeof flag) != 0 ||
        inet_pton(AF_INET6, address, &a.sin6_addr) != 1 ||
        ::bind(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (type == SOCK_STREAM && ::listen(s.fd(), 16) != 0)) {
        return Socket();
    }
    return s;
}

inline Socket Connect6(const char* address, std::uint16_t port) {
    Socket s(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    if (!s.valid() || inet_pton(AF_INET6, address, &a.sin6_addr) != 1 ||
        ::connect(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        return Socket();
    }
    return s;
}

// Rows as the tables carry them, fields still in their wire form.
struct TcpRow {
    // The fields run state, local end, remote end, owning PID. Each port sits in the low 16 bits
    // in network byte order, so the accessors truncate and then apply ntohs.
    std::uint32_t state, localAddr, localPort, remoteAddr, remotePort, pid;
    std::uint16_t LocalPort() const { return ntohs(static_cast<std::uint16_t>(localPort)); }
    std::uint16_t RemotePort() const { return ntohs(static_cast<std::uint16_t>(remotePort)); }
    // std::tie gives a tuple of references compared lexicographically, so rows order by state,
    // then addresses, ports and PID, and can be sorted or kept in a std::set.
    auto Tie() const { return std::tie(state, localAddr, localPort, remoteAddr, remotePort, pid); }
    bool operator==(const TcpRow& o) const { return Tie() == o.Tie(); }
    bool operator<(const TcpRow& o) const { return Tie() < o.Tie(); }
};

struct UdpRow {
    std::uint32_t localAddr, localPort, pid;
    std::uint16_t LocalPort() const { return ntohs(static_cast<std::uint16_t>(localPort)); }
    auto Tie() const { return std::tie(localAddr, localPort, pid); }
    bool operator==(const UdpRow& o) const { return Tie() == o.Tie(); }
    bool operator<(const UdpRow& o) const { return Tie() < o.Tie(); }
};

// Decode copies rows straight from the bytes, so neither struct may have padding: six 4-byte
// fields make 24 bytes, three make 12.
static_assert(sizeof(TcpRow) == 24 && sizeof(UdpRow) == 12, "rows as laid out on the wire");

using TableCall = std::function<std::uint32_t(void* table, std::uint32_t* size)>;

// The size protocol as a careful caller runs it: ask, allocate, read; a
// table that grew in between is asked again, a bounded number of times.
inline std::uint32_t ReadTable(const TableCall& call, std::vector<unsigned char>& table) {
    std::uint32_t size = 0;
    // The first call passes a null buffer, so all it can do is fill in size.
    std::uint32_t rc = call(nullptr, &size);
    // 122 is the insufficient-buffer status. Each round reallocates to the size the last call
    // reported. After 10 refusals that last 122 is returned. Any other first result leaves table
    // as it was passed.
    for (int attempt = 0; attempt < 10 && rc == 122; ++attempt) {
        table.assign(size, 0);
        rc = call(table.data(), &size);
    }
    return rc;
}

template <typename Row> std::vector<Row> Decode(const std::vector<unsigned char>& table) {
    std::vector<Row> rows;
    std::uint32_t count = 0;
    // Fewer than 4 bytes cannot hold the count, so no rows are returned.
    if (table.size() < sizeof count) {
        return rows;
    }
    std::memcpy(&count, table.data(), sizeof count);
    // Dividing instead of multiplying keeps a huge count from overflowing. For example, 28 bytes
    // hold (28-4)/24 = 1 TcpRow, so a count of 2 yields an empty vector rather than a partial one.
    if (count > (table.size() - sizeof count) / sizeof(Row)) {
        return rows;
    }
    rows.resize(count);
    // The copy is skipped when there are no rows, where rows.data() may be null.
    if (count) {
        std::memcpy(rows.data(), table.data() + sizeof count, count * sizeof(Row));
    }
    return rows;
}

} // namespace testnet
