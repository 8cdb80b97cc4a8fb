// The owner-PID tables and the size protocol of the IP Helper calls.
#include "sockettable.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <utility>

namespace sockets {

std::uint32_t MibTcpState(std::uint8_t kernelState) {
    switch (kernelState) {
    case TCP_ESTABLISHED:
        return 5;
    case TCP_SYN_SENT:
        return 3;
    case TCP_SYN_RECV:
        return 4;
    case TCP_FIN_WAIT1:
        return 6;
    case TCP_FIN_WAIT2:
        return 7;
    case TCP_TIME_WAIT:
        return 11;
    case TCP_CLOSE:
        return 1;
    case TCP_CLOSE_WAIT:
        return 8;
    case TCP_LAST_ACK:
        return 10;
    case TCP_LISTEN:
        return 2;
    case TCP_CLOSING:
        return 9;
    case 12: // TCP_NEW_SYN_RECV: a connection request not yet accepted
        return 4;
    default:
        return 0;
    }
}

namespace {

bool EndpointLess(const Endpoint& a, const Endpoint& b) {
    const std::uint32_t la = ntohl(a.localAddr), lb = ntohl(b.localAddr);
    if (la != lb) {
        return la < lb;
    }
    if (a.localPort != b.localPort) {
        return a.localPort < b.localPort;
    }
    const std::uint32_t ra = ntohl(a.remoteAddr), rb = ntohl(b.remoteAddr);
    if (ra != rb) {
        return ra < rb;
    }
    return a.remotePort < b.remotePort;
}

void PutDword(unsigned char*& p, std::uint32_t value) {
    std::memcpy(p, &value, sizeof value);
    p += sizeof value;
}

// The port as the MIB rows carry it: network order in the low 16 bits.
std::uint32_t MibPort(std::uint16_t hostPort) {
    return htons(hostPort);
}

// The size a caller is told to allocate. Callers read the table again into
// that buffer, and on a busy machine sockets come and go between the two
// reads; a little room for rows that appear meanwhile turns what would be a
// failed read into a good one. The count in the table says how many rows hold.
std::size_t SizeWithRoom(std::size_t needed, std::size_t rowSize) {
    const std::size_t rows = (needed - kTableHeaderSize) / rowSize;
    const std::size_t room = std::max<std::size_t>(64, rows / 8) * rowSize;
    return needed + std::min<std::size_t>(room, UINT32_MAX - needed);
}

using Clock = std::chrono::steady_clock;

// The dump of this thread's last size query, for the call that follows it.
// Every call takes it out, so a thread holds at most one dump's rows, and
// only between the two calls of a read.
struct KeptDump {
    bool held = false;
    Protocol protocol = Protocol::Tcp;
    Source source = Source::Auto;
    Clock::time_point dumpedAt; // when the dump began
    std::vector<Endpoint> endpoints;
};

thread_local KeptDump t_keptDump;

Clock::time_point Now(const TableOptions& options) {
    return options.now ? options.now() : Clock::now();
}

std::size_t TableBytes(std::size_t rows, std::size_t rowSize) {
    return kTableHeaderSize + rows * rowSize;
}

// Whether the kept dump may stand for a dump by this call: it is the read
// its size query was asked for, soon enough that the rows are still the
// system's, into a buffer that holds them. A call whose buffer is too small
// gets its size from a fresh dump, as without a kept one.
bool Serves(const KeptDump& kept, Protocol protocol, Source source, Clock::time_point now, const void* table,
            std::uint32_t size, std::size_t rowSize) {
    const Clock::duration age = now - kept.dumpedAt;
    return kept.held && kept.protocol == protocol && kept.source == source &&
           age >= Clock::duration::zero() && age <= kSizeQueryDumpLife && table &&
           size >= TableBytes(kept.endpoints.size(), rowSize);
}

std::uint32_t ReadTable(Protocol protocol, KeptDump kept, void* table, std::uint32_t* size, bool sorted,
                        const TableOptions& options) {
    const std::size_t rowSize = protocol == Protocol::Tcp ? kTcpRowSize : kUdpRowSize;
    const Clock::time_point now = Now(options);
    std::vector<Endpoint> endpoints;
    if (Serves(kept, protocol, options.source, now, table, *size, rowSize)) {
        endpoints = std::move(kept.endpoints);
    } else {
        kept = KeptDump(); // gone before the next dump: one dump's rows at a time
        if (!ReadEndpoints(protocol, options.source, endpoints)) {
            return kErrorNotSupported;
        }
    }
    const std::size_t rows = endpoints.size();
    if (rows > (UINT32_MAX - kTableHeaderSize) / rowSize) {
        return kErrorNotSupported;
    }
    const std::size_t needed = TableBytes(rows, rowSize);
    // Only the row count decides the size, so a size query skips the owner
    // walk, the expensive part; the read that follows takes its rows.
    if (!table || *size < needed) {
        *size = static_cast<std::uint32_t>(SizeWithRoom(needed, rowSize));
        t_keptDump = KeptDump{true, protocol, options.source, now, std::move(endpoints)};
        return kErrorInsufficientBuffer;
    }

    std::vector<std::uint64_t> inodes;
    inodes.reserve(rows);
    for (const Endpoint& e : endpoints) {
        if (e.inode) {
            inodes.push_back(e.inode);
        }
    }
    std::sort(inodes.begin(), inodes.end());
    inodes.erase(std::unique(inodes.begin(), inodes.end()), inodes.end());
    const std::vector<std::uint32_t> owners = FindOwners(inodes);
    auto ownerOf = [&](std::uint64_t inode) -> std::uint32_t {
        if (!inode) {
            return 0;
        }
        const auto it = std::lower_bound(inodes.begin(), inodes.end(), inode);
        return owners[static_cast<std::size_t>(it - inodes.begin())];
    };

    if (sorted) {
        std::stable_sort(endpoints.begin(), endpoints.end(), EndpointLess);
    }

    auto* p = static_cast<unsigned char*>(table);
    PutDword(p, static_cast<std::uint32_t>(rows));
    for (const Endpoint& e : endpoints) {
        if (protocol == Protocol::Tcp) {
            PutDword(p, MibTcpState(e.state));
            PutDword(p, e.localAddr);
            PutDword(p, MibPort(e.localPort));
            PutDword(p, e.remoteAddr);
            PutDword(p, MibPort(e.remotePort));
        } else {
            PutDword(p, e.localAddr);
            PutDword(p, MibPort(e.localPort));
        }
        PutDword(p, ownerOf(e.inode));
    }
    return kNoError;
}

std::uint32_t TableCall(Protocol protocol, bool valid, void* table, std::uint32_t* size, bool sorted,
                        const TableOptions& options) {
    // Whatever this call is, it is the one after the last: the kept dump
    // serves it or goes.
    KeptDump kept = std::exchange(t_keptDump, KeptDump());
    if (!valid) {
        return kErrorInvalidParameter;
    }
    return ReadTable(protocol, std::move(kept), table, size, sorted, options);
}

} // namespace

std::uint32_t ExtendedTcpTable(void* table, std::uint32_t* size, bool sorted, std::uint32_t family,
                               int tableClass, const TableOptions& options) {
    const bool valid = size && family == kFamilyInet && tableClass == kTcpTableOwnerPidAll;
    return TableCall(Protocol::Tcp, valid, table, size, sorted, options);
}

std::uint32_t ExtendedUdpTable(void* table, std::uint32_t* size, bool sorted, std::uint32_t family,
                               int tableClass, const TableOptions& options) {
    const bool valid = size && family == kFamilyInet && tableClass == kUdpTableOwnerPid;
    return TableCall(Protocol::Udp, valid, table, size, sorted, options);
}

} // namespace sockets
