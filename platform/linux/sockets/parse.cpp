// Parsers of the two kernel formats. Both read from buffers that may hold
// anything, so every field is copied out with memcpy after a bounds check;
// nothing is read through a cast pointer.
#include "decimal.h"
#include "sockettable.h"

#include <algorithm>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace sockets {

namespace {

enum class Ipv6Kind { Unspecified, V4Mapped, Pure };

Ipv6Kind KindOf(const unsigned char* a) {
    static const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    static const unsigned char kZero[16] = {};
    if (std::memcmp(a, kZero, sizeof kZero) == 0) {
        return Ipv6Kind::Unspecified;
    }
    return std::memcmp(a, kMappedPrefix, sizeof kMappedPrefix) == 0 ? Ipv6Kind::V4Mapped : Ipv6Kind::Pure;
}

// The attributes after an inet_diag_msg: INET_DIAG_SKV6ONLY into *v6Only,
// if present. False when an attribute's length cannot be trusted.
bool ReadV6OnlyAttribute(const unsigned char* p, std::size_t len, bool* v6Only) {
    std::size_t offset = 0;
    while (offset < len) {
        rtattr attr;
        if (len - offset < sizeof attr) {
            return false;
        }
        std::memcpy(&attr, p + offset, sizeof attr);
        if (attr.rta_len < sizeof attr || attr.rta_len > len - offset) {
            return false;
        }
        if ((attr.rta_type & NLA_TYPE_MASK) == INET_DIAG_SKV6ONLY && attr.rta_len > sizeof attr) {
            *v6Only = p[offset + sizeof attr] != 0;
        }
        offset += std::min<std::size_t>(RTA_ALIGN(attr.rta_len), len - offset);
    }
    return true;
}

} // namespace

bool Ipv4SideOf(const unsigned char* local, const unsigned char* remote, bool v6Only,
                std::uint32_t& localAddr, std::uint32_t& remoteAddr) {
    const Ipv6Kind localKind = KindOf(local), remoteKind = KindOf(remote);
    if (localKind == Ipv6Kind::Pure || remoteKind == Ipv6Kind::Pure) {
        return false;
    }
    // Bound to [::], the socket serves IPv4 unless it is v6-only. A mapped
    // address is IPv4 whatever the flag says: a v6-only socket cannot have one.
    if (localKind == Ipv6Kind::Unspecified && v6Only) {
        return false;
    }
    std::memcpy(&localAddr, local + 12, sizeof localAddr);
    std::memcpy(&remoteAddr, remote + 12, sizeof remoteAddr);
    return true;
}

DiagStatus ParseDiagReply(const void* data, std::size_t len, std::vector<Endpoint>& out, int* errorCode,
                          bool v6OnlyDefault) {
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
        case SOCK_DIAG_BY_FAMILY:
        case TCPDIAG_GETSOCK: { // the older TCP request's replies: the same message
            inet_diag_msg msg;
            if (payloadLen < sizeof msg) {
                return DiagStatus::Malformed;
            }
            std::memcpy(&msg, payload, sizeof msg);
            Endpoint e;
            bool ipv4 = false;
            if (msg.idiag_family == AF_INET) {
                std::memcpy(&e.localAddr, msg.id.idiag_src, sizeof e.localAddr);
                std::memcpy(&e.remoteAddr, msg.id.idiag_dst, sizeof e.remoteAddr);
                ipv4 = true;
            } else if (msg.idiag_family == AF_INET6) {
                bool v6Only = v6OnlyDefault;
                const std::size_t attrsAt = std::min<std::size_t>(NLMSG_ALIGN(sizeof msg), payloadLen);
                if (!ReadV6OnlyAttribute(payload + attrsAt, payloadLen - attrsAt, &v6Only)) {
                    return DiagStatus::Malformed;
                }
                unsigned char local[16], remote[16];
                std::memcpy(local, msg.id.idiag_src, sizeof local);
                std::memcpy(remote, msg.id.idiag_dst, sizeof remote);
                ipv4 = Ipv4SideOf(local, remote, v6Only, e.localAddr, e.remoteAddr);
            }
            if (ipv4) {
                e.localPort = ntohs(msg.id.idiag_sport);
                e.remotePort = ntohs(msg.id.idiag_dport);
                e.state = msg.idiag_state;
                e.inode = msg.idiag_inode;
                std::memcpy(&e.cookie, msg.id.idiag_cookie, sizeof e.cookie);
                e.ifindex = msg.id.idiag_if;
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

// "AAAAAAAA:PPPP" for IPv4, four such groups before the colon for IPv6. Each
// group is one 32-bit word of the address as the kernel stores it, printed
// as a host-order number, so reading it back as a number restores the bytes
// in network order on any machine. The port is a host-order number.
struct RawAddress {
    unsigned char bytes[16] = {};
    std::size_t len = 0; // 4 or 16
    std::uint16_t port = 0;
};

bool ReadAddress(const char* p, const char* end, RawAddress& a) {
    const std::size_t total = static_cast<std::size_t>(end - p);
    if (total != 8 + 5 && total != 32 + 5) {
        return false;
    }
    const std::size_t words = (total - 5) / 8;
    if (p[words * 8] != ':') {
        return false;
    }
    for (std::size_t i = 0; i < words; ++i) {
        std::uint32_t word = 0;
        if (!ReadHex(p + 8 * i, p + 8 * (i + 1), 8, word)) {
            return false;
        }
        std::memcpy(a.bytes + 4 * i, &word, sizeof word);
    }
    std::uint32_t portValue = 0;
    if (!ReadHex(p + words * 8 + 1, end, 4, portValue)) {
        return false;
    }
    a.len = words * 4;
    a.port = static_cast<std::uint16_t>(portValue);
    return true;
}

struct Field {
    const char* begin;
    const char* end;
};

// True when the line is well formed and has an IPv4 side.
bool ParseLine(const char* p, const char* end, bool v6OnlyDefault, Endpoint& e) {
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
    RawAddress local, remote;
    std::uint32_t state = 0;
    std::uint64_t inode = 0;
    if (!ReadAddress(fields[1].begin, fields[1].end, local) ||
        !ReadAddress(fields[2].begin, fields[2].end, remote) || local.len != remote.len ||
        !ReadHex(fields[3].begin, fields[3].end, 2, state) ||
        !ReadDecimal(fields[9].begin, fields[9].end, inode)) {
        return false;
    }
    if (local.len == 4) {
        std::memcpy(&e.localAddr, local.bytes, sizeof e.localAddr);
        std::memcpy(&e.remoteAddr, remote.bytes, sizeof e.remoteAddr);
    } else if (!Ipv4SideOf(local.bytes, remote.bytes, v6OnlyDefault, e.localAddr, e.remoteAddr)) {
        return false;
    }
    e.localPort = local.port;
    e.remotePort = remote.port;
    e.state = static_cast<std::uint8_t>(state);
    e.inode = inode;
    return true;
}

} // namespace

std::size_t ParseProcNet(const char* text, std::size_t len, std::vector<Endpoint>& out, bool v6OnlyDefault) {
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
        if (ParseLine(p, lineEnd, v6OnlyDefault, e)) {
            out.push_back(e);
            ++added;
        }
        p = nl ? lineEnd + 1 : end;
    }
    return added;
}

} // namespace sockets
