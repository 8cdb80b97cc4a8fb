// The machine's IPv4 TCP and UDP sockets, read from the kernel, with the
// process that owns each, laid out as the IP Helper owner-PID tables.
// Qt-free, so the IP Helper module and the fuzz targets can link it alone.
//
// IPv4 here includes the IPv4 side of IPv6 sockets: one on [::] that is not
// v6-only serves IPv4 on 0.0.0.0, and one whose addresses are v4-mapped
// (::ffff:a.b.c.d) is an IPv4 endpoint on a.b.c.d. Pure IPv6 endpoints are
// left out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace sockets {

enum class Protocol { Tcp, Udp };

// One socket as the kernel reports it.
struct Endpoint {
    std::uint32_t localAddr = 0;  // network byte order
    std::uint32_t remoteAddr = 0; // network byte order
    std::uint16_t localPort = 0;  // host byte order
    std::uint16_t remotePort = 0; // host byte order
    std::uint8_t state = 0;       // the kernel's own TCP state number
    std::uint64_t inode = 0;      // 0 for sockets without a file (time-wait, half-open)
    // Netlink dumps only: the kernel's cookie of the socket, as its two
    // 32-bit words lie in the message, and the device it is bound to.
    std::uint64_t cookie = 0;
    std::uint32_t ifindex = 0;
};

// ---- Parsers of outside data. Bad input yields no row, never a crash.

enum class DiagStatus {
    More,     // every message was read; the dump goes on in the next datagram
    Done,     // NLMSG_DONE seen
    Error,    // NLMSG_ERROR seen; *errorCode holds the positive errno (0 for a bare ack)
    Malformed // a length or type that cannot be trusted; rows read so far are kept in out
};

// Reads one datagram of a NETLINK_SOCK_DIAG inet_diag dump (of either
// request, SOCK_DIAG_BY_FAMILY or the older TCPDIAG_GETSOCK) and appends its
// AF_INET sockets and the IPv4 side of its AF_INET6 ones to out. Whether a
// socket on [::] is v6-only comes from its INET_DIAG_SKV6ONLY attribute;
// v6OnlyDefault stands in where a reply lacks it.
DiagStatus ParseDiagReply(const void* data, std::size_t len, std::vector<Endpoint>& out,
                          int* errorCode = nullptr, bool v6OnlyDefault = false);

// Reads the text of /proc/net/tcp or /proc/net/udp, or of their IPv6 forms
// tcp6 and udp6, and appends one endpoint per well-formed line that has an
// IPv4 side; the header and malformed lines are skipped. The text does not
// tell whether a socket is v6-only: every socket on [::] is taken as
// v6OnlyDefault says. Returns the number of rows appended.
std::size_t ParseProcNet(const char* text, std::size_t len, std::vector<Endpoint>& out,
                         bool v6OnlyDefault = false);

// The IPv4 side of an IPv6 socket with these addresses (16 bytes each, as on
// the wire): true, with the IPv4 addresses in network byte order, when each
// address is v4-mapped or unspecified and, if one is unspecified, the socket
// is not v6-only; false for a pure IPv6 endpoint.
bool Ipv4SideOf(const unsigned char* local, const unsigned char* remote, bool v6Only,
                std::uint32_t& localAddr, std::uint32_t& remoteAddr);

// ---- Reading the system.

enum class Source {
    Auto, // netlink, falling back to /proc when the kernel refuses it
    Netlink,
    Proc // cannot see v6-only: takes the system default, net.ipv6.bindv6only
};

// net.ipv6.bindv6only: whether a new IPv6 socket is v6-only unless it says
// otherwise. False where the system has no IPv6.
bool SystemV6OnlyDefault();

// Fills out with the IPv4 sockets of one protocol, dual-stack ones included,
// in the order the source gives them: netlink TCP (one walk) in the kernel's
// hash order, listeners first, both families mixed; the two netlink dumps and
// /proc give the IPv4 sockets first, then the IPv4 side of IPv6 ones. False
// when no source could be read.
bool ReadEndpoints(Protocol protocol, Source source, std::vector<Endpoint>& out);

// The owner of each socket inode: for every inode in inodes (sorted,
// unique), the lowest PID whose /proc/<pid>/fd holds it, else 0. Only the
// processes this caller may read are seen. Sockets an earlier read already
// knows are checked one link each, and the processes started since are
// walked; anything else, and every read after 30 s, walks every process.
// Where the kernel's BPF task-file iterator is available (root, in the
// initial PID namespace), it lists every socket descriptor in one pass
// instead, with the same result; the walk is its fallback.
std::vector<std::uint32_t> FindOwners(const std::vector<std::uint64_t>& inodes);

// Kernel TCP state to the MIB numbering (1..12); 0 for a number the kernel
// does not define.
std::uint32_t MibTcpState(std::uint8_t kernelState);

// ---- The IP Helper tables.

struct TableOptions {
    Source source = Source::Auto;
    // The clock that ages a size query's dump (see below); the steady clock
    // when null. Tests bring their own.
    std::chrono::steady_clock::time_point (*now)() = nullptr;
};

// How long the dump a size query made may serve the read that follows it.
constexpr std::chrono::milliseconds kSizeQueryDumpLife{250};

// Result codes, numerically those of Win32.
constexpr std::uint32_t kNoError = 0;
constexpr std::uint32_t kErrorAccessDenied = 5;
constexpr std::uint32_t kErrorInvalidParameter = 87;
constexpr std::uint32_t kErrorInsufficientBuffer = 122;
constexpr std::uint32_t kErrorNotSupported = 50;

constexpr std::uint32_t kFamilyInet = 2;    // AF_INET
constexpr int kTcpTableOwnerPidAll = 5;     // TCP_TABLE_OWNER_PID_ALL
constexpr int kUdpTableOwnerPid = 1;        // UDP_TABLE_OWNER_PID
constexpr std::size_t kTcpRowSize = 24;     // MIB_TCPROW_OWNER_PID
constexpr std::size_t kUdpRowSize = 12;     // MIB_UDPROW_OWNER_PID
constexpr std::size_t kTableHeaderSize = 4; // dwNumEntries

// The calls behind GetExtendedTcpTable and GetExtendedUdpTable. A null
// buffer or a size below what the table needs gives kErrorInsufficientBuffer
// and the needed size in *size; nothing is written past *size. On success
// *size is left as given.
//
// Callers ask for the size and then read, so every table would be dumped
// twice. The dump a size query made is kept on its thread for the call that
// comes next there, and serves it if that call reads the same table from the
// same source within kSizeQueryDumpLife and its buffer holds the dump's rows:
// the rows are those of the query's moment, their owners are looked up in
// the read. Any other call (another table or source, a later one, a buffer
// too small) lets the kept dump go and reads the system afresh, as does every
// call on another thread.
std::uint32_t ExtendedTcpTable(void* table, std::uint32_t* size, bool sorted, std::uint32_t family,
                               int tableClass, const TableOptions& options = {});
std::uint32_t ExtendedUdpTable(void* table, std::uint32_t* size, bool sorted, std::uint32_t family,
                               int tableClass, const TableOptions& options = {});

} // namespace sockets
