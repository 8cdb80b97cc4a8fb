// The machine's IPv4 TCP and UDP sockets, read from the kernel, with the
// process that owns each, laid out as the IP Helper owner-PID tables.
// Qt-free, so the IP Helper module and the fuzz targets can link it alone.
#pragma once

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
};

// ---- Parsers of outside data. Bad input yields no row, never a crash.

enum class DiagStatus {
    More,     // every message was read; the dump goes on in the next datagram
    Done,     // NLMSG_DONE seen
    Error,    // NLMSG_ERROR seen; *errorCode holds the positive errno (0 for a bare ack)
    Malformed // a length or type that cannot be trusted; rows read so far are kept in out
};

// Reads one datagram of a NETLINK_SOCK_DIAG inet_diag dump and appends its
// AF_INET sockets to out.
DiagStatus ParseDiagReply(const void* data, std::size_t len, std::vector<Endpoint>& out,
                          int* errorCode = nullptr);

// Reads the text of /proc/net/tcp or /proc/net/udp and appends one endpoint
// per well-formed line; the header and malformed lines are skipped. Returns
// the number of rows appended.
std::size_t ParseProcNet(const char* text, std::size_t len, std::vector<Endpoint>& out);

// ---- Reading the system.

enum class Source {
    Auto, // netlink, falling back to /proc when the kernel refuses it
    Netlink,
    Proc
};

// Fills out with the IPv4 sockets of one protocol. False when no source
// could be read.
bool ReadEndpoints(Protocol protocol, Source source, std::vector<Endpoint>& out);

// The owner of each socket inode: for every inode in inodes (sorted,
// unique), the lowest PID whose /proc/<pid>/fd holds it, else 0. Only the
// processes this caller may read are seen. Within a second of a full
// walk, sockets that walk saw are checked one link each instead; anything
// that fails the check walks again.
std::vector<std::uint32_t> FindOwners(const std::vector<std::uint64_t>& inodes);

// Kernel TCP state to the MIB numbering (1..12); 0 for a number the kernel
// does not define.
std::uint32_t MibTcpState(std::uint8_t kernelState);

// ---- The IP Helper tables.

struct TableOptions {
    Source source = Source::Auto;
};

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
// *size is left as given. Every call reads the system afresh.
std::uint32_t ExtendedTcpTable(void* table, std::uint32_t* size, bool sorted, std::uint32_t family,
                               int tableClass, const TableOptions& options = {});
std::uint32_t ExtendedUdpTable(void* table, std::uint32_t* size, bool sorted, std::uint32_t family,
                               int tableClass, const TableOptions& options = {});

} // namespace sockets
