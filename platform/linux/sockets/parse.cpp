// Parsers of the two kernel formats. Both read from buffers that may hold
// anything, so every field is copied out with memcpy after a bounds check;
// nothing is read through a cast pointer.
#include "decimal.h"
#include "sockettable.h"

#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace sockets {

DiagStatus ParseDiagReply(const void* data, std::size_t len, std::vector<Endpoint>& out, int* errorCode) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    if (errorCode) {
        *errorCode = 0;
    }
    if (!bytes && len) {
        return DiagStatus::Malformed;
    }
    std::size_t offset = 0;
    while (offset < len) {
        const std::size_t left = len - offset;
        nlmsghdr header;
        if (left < sizeof header) {
            return DiagStatus::Malformed;
        }
        std::memcpy(&header, bytes + offset, sizeof header);
        if (header.nlmsg_len < sizeof header || header.nlmsg_len > left) {
            return DiagStatus::Malformed;
        }
        const unsigned char* payload = bytes + offset + sizeof header;
        const std::size_t payloadLen = header.nlmsg_len - sizeof header;

        switch (header.nlmsg_type) {
        case NLMSG_DONE:
            return DiagStatus::Done;
        case NLMSG_ERROR: {
            nlmsgerr err;
            if (payloadLen < sizeof err.error) {
                return DiagStatus::Malformed;
            }
            std::memcpy(&err.error, payload, sizeof err.error);
            if (errorCode) {
                // INT_MIN has no positive counterpart; any failure will do.
                *errorCode = err.error < 0 && err.error != INT32_MIN ? -err.error : (err.error ? 1 : 0);
            }
            return DiagStatus::Error;
        }
        case NLMSG_NOOP:
            break;
        case SOCK_DIAG_BY_FAMILY: {
            inet_diag_msg msg;
            if (payloadLen < sizeof msg) {
                return DiagStatus::Malformed;
            }
            std::memcpy(&msg, payload, sizeof msg);
            if (msg.idiag_family == AF_INET) {
                Endpoint e;
                std::memcpy(&e.localAddr, msg.id.idiag_src, sizeof e.localAddr);
                std::memcpy(&e.remoteAddr, msg.id.idiag_dst, sizeof e.remoteAddr);
                e.localPort = ntohs(msg.id.idiag_sport);
                e.remotePort = ntohs(msg.id.idiag_dport);
                e.state = msg.idiag_state;
                e.inode = msg.idiag_inode;
                out.push_back(e);
            }
            break;
        }
        default:
            // NLMSG_OVERRUN or anything a sock_diag dump never sends.
            return DiagStatus::Malformed;
        }
        // The last message of a datagram need not carry its padding.
        const std::size_t step = NLMSG_ALIGN(header.nlmsg_len);
        offset = step >= left ? len : offset + step;
    }
    return DiagStatus::More;
}

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// Exactly `digits` hex digits from [p, end).
bool ReadHex(const char* p, const char* end, std::size_t digits, std::uint32_t& value) {
    if (static_cast<std::size_t>(end - p) != digits) {
        return false;
    }
    value = 0;
    for (; p < end; ++p) {
        const int d = HexDigit(*p);
        if (d < 0) {
            return false;
        }
        value = (value << 4) | static_cast<std::uint32_t>(d);
    }
    return true;
}

// "AAAAAAAA:PPPP": the address as the kernel prints the raw network-order
// word, the port as a host-order number.
bool ReadAddress(const char* p, const char* end, std::uint32_t& addr, std::uint16_t& port) {
    if (end - p != 13 || p[8] != ':') {
        return false;
    }
    std::uint32_t portValue = 0;
    if (!ReadHex(p, p + 8, 8, addr) || !ReadHex(p + 9, end, 4, portValue)) {
        return false;
    }
    port = static_cast<std::uint16_t>(portValue);
    return true;
}

struct Field {
    const char* begin;
    const char* end;
};

bool ParseLine(const char* p, const char* end, Endpoint& e) {
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
    constexpr std::size_t kWanted = 10;
    Field fields[kWanted];
    std::size_t count = 0;
    while (count < kWanted) {
        while (p < end && (*p == ' ' || *p == '\t')) {
            ++p;
        }
        if (p == end) {
            break;
        }
        const char* start = p;
        while (p < end && *p != ' ' && *p != '\t') {
            ++p;
        }
        fields[count++] = Field{start, p};
    }
    if (count < kWanted) {
        return false;
    }
    // "12:" - a slot number and its colon.
    const Field& sl = fields[0];
    std::uint64_t slot = 0;
    if (sl.end - sl.begin < 2 || sl.end[-1] != ':' || !ReadDecimal(sl.begin, sl.end - 1, slot)) {
        return false;
    }
    std::uint32_t state = 0;
    std::uint64_t inode = 0;
    if (!ReadAddress(fields[1].begin, fields[1].end, e.localAddr, e.localPort) ||
        !ReadAddress(fields[2].begin, fields[2].end, e.remoteAddr, e.remotePort) ||
        !ReadHex(fields[3].begin, fields[3].end, 2, state) ||
        !ReadDecimal(fields[9].begin, fields[9].end, inode)) {
        return false;
    }
    e.state = static_cast<std::uint8_t>(state);
    e.inode = inode;
    return true;
}

} // namespace

std::size_t ParseProcNet(const char* text, std::size_t len, std::vector<Endpoint>& out) {
    if (!text) {
        return 0;
    }
    std::size_t added = 0;
    const char* p = text;
    const char* const end = text + len;
    while (p < end) {
        const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
        const char* lineEnd = nl ? static_cast<const char*>(nl) : end;
        Endpoint e;
        if (ParseLine(p, lineEnd, e)) {
            out.push_back(e);
            ++added;
        }
        p = nl ? lineEnd + 1 : end;
    }
    return added;
}

} // namespace sockets
