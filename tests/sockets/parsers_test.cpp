// The two parsers on crafted kernel output: well-formed replies give the
// right rows, and every kind of damage gives no row instead of a crash.
#include "destroy.h"
#include "sockettable.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <string>
#include <vector>

using sockets::DiagStatus;
using sockets::Endpoint;

namespace {

using Bytes = std::vector<unsigned char>;

// Copies the object's raw bytes, in host byte order as netlink itself uses, so fixtures are laid
// out exactly as the struct sits in memory.
void Append(Bytes& out, const void* data, std::size_t len) {
    const auto* p = static_cast<const unsigned char*>(data);
    out.insert(out.end(), p, p + len);
}

// One netlink message with the given payload, padded as the kernel pads it.
Bytes Message(std::uint16_t type, const void* payload, std::size_t len) {
    // nlmsg_len counts the header plus the unpadded payload, and padding is added afterwards. With
    // the 16-byte header and a 5-byte payload, nlmsg_len is 21 and the returned buffer is 24
    // bytes.
    nlmsghdr header{};
    header.nlmsg_len = static_cast<std::uint32_t>(sizeof header + len);
    header.nlmsg_type = type;
    // Every fixture message is flagged as part of a multipart dump, as sock_diag replies are; no
    // test here varies the flags.
    header.nlmsg_flags = NLM_F_MULTI;
    Bytes out;
    Append(out, &header, sizeof header);
    Append(out, payload, len);
    // The padding bytes are zero-filled, so concatenated messages each start on the next aligned
    // boundary.
    out.resize(NLMSG_ALIGN(out.size()), 0);
    return out;
}

// Absent omits the SKV6ONLY attribute entirely, so a test can check that the parser then falls
// back to the v6OnlyDefault it is given.
enum class V6OnlyAttribute { Absent, Off, On };

// One socket's message. An AF_INET6 one carries attributes as the kernel
// sends them: SHUTDOWN always, SKV6ONLY only for listening and unconnected
// sockets; addresses of other families are read as IPv4 text.
Bytes DiagMessage(std::uint8_t family, std::uint8_t state, const char* src, std::uint16_t sport,
                  const char* dst, std::uint16_t dport, std::uint32_t inode,
                  V6OnlyAttribute v6Only = V6OnlyAttribute::Absent) {
    inet_diag_msg msg{};
    msg.idiag_family = family;
    msg.idiag_state = state;
    msg.id.idiag_sport = htons(sport);
    msg.id.idiag_dport = htons(dport);
    // For AF_INET, inet_pton writes only 4 bytes into the first word of the 16-byte address array.
    // The rest stays zero from the value-initialised msg.
    const int textFamily = family == AF_INET6 ? AF_INET6 : AF_INET;
    inet_pton(textFamily, src, msg.id.idiag_src);
    inet_pton(textFamily, dst, msg.id.idiag_dst);
    msg.idiag_inode = inode;
    Bytes payload;
    Append(payload, &msg, sizeof msg);
    // Each attribute carries a one-byte value: rta_len is RTA_LENGTH(1) = 5 (4-byte rtattr plus
    // 1), and the payload is then zero-padded to RTA_ALIGN, i.e. to 8 bytes.
    auto attribute = [&payload](std::uint16_t type, std::uint8_t value) {
        const rtattr attr{static_cast<unsigned short>(RTA_LENGTH(1)), type};
        Append(payload, &attr, sizeof attr);
        payload.push_back(value);
        payload.resize(RTA_ALIGN(payload.size()), 0);
    };
    // IPv4 and other families get no attributes, so their messages are exactly header plus
    // inet_diag_msg. The damage offsets below rely on this size.
    if (family == AF_INET6) {
        attribute(INET_DIAG_SHUTDOWN, 0);
        if (v6Only != V6OnlyAttribute::Absent) {
            attribute(INET_DIAG_SKV6ONLY, v6Only == V6OnlyAttribute::On ? 1 : 0);
        }
    }
    return Message(SOCK_DIAG_BY_FAMILY, payload.data(), payload.size());
}

// The DONE message carries a 4-byte zero int as its payload, the shape the kernel gives it.
Bytes Done() {
    const int zero = 0;
    return Message(NLMSG_DONE, &zero, sizeof zero);
}

// The error field holds a negative errno, as the kernel sends it; ErrorReportsTheErrno expects the
// parser to hand back the positive value.
Bytes ErrorMessage(int error) {
    nlmsgerr err{};
    err.error = error;
    return Message(NLMSG_ERROR, &err, sizeof err);
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& b : parts) {
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

// Returns s_addr in network byte order; the tests compare Endpoint addresses against it, so rows
// are expected to hold addresses in that order.
std::uint32_t Addr(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// These two messages carry the same sockets as the first two lines of kProcTcp, inode 4242 and 777
// included, so both parsers can be checked against one expectation.
const Bytes kListener = DiagMessage(AF_INET, TCP_LISTEN, "127.0.0.1", 8080, "0.0.0.0", 0, 4242);
const Bytes kEstablished = DiagMessage(AF_INET, TCP_ESTABLISHED, "10.1.2.3", 51000, "192.168.7.9", 443, 777);

// The listener on 127.0.0.1:8080 and the connection 10.1.2.3:51000 to
// 192.168.7.9:443 that both sources' fixtures begin with.
void ExpectListenerThenEstablished(const std::vector<Endpoint>& rows) {
    // ASSERT_GE rather than equality lets the /proc test reuse this with its extra TIME_WAIT row
    // as the third entry.
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows[0].localAddr, Addr("127.0.0.1"));
    EXPECT_EQ(rows[0].localPort, 8080);
    EXPECT_EQ(rows[0].remoteAddr, 0u);
    EXPECT_EQ(rows[0].state, TCP_LISTEN);
    EXPECT_EQ(rows[0].inode, 4242u);
    EXPECT_EQ(rows[1].localAddr, Addr("10.1.2.3"));
    EXPECT_EQ(rows[1].localPort, 51000);
    EXPECT_EQ(rows[1].remoteAddr, Addr("192.168.7.9"));
    EXPECT_EQ(rows[1].remotePort, 443);
    EXPECT_EQ(rows[1].state, TCP_ESTABLISHED);
}

TEST(DiagReply, RowsCarryAddressesPortsStateAndInode) {
    const Bytes reply = Concat({kListener, kEstablished, Done()});
    std::vector<Endpoint> rows;
    // Done is expected only once an NLMSG_DONE message has been parsed; rows before it are kept in
    // order.
    ASSERT_EQ(sockets::ParseDiagReply(reply.data(), reply.size(), rows), DiagStatus::Done);
    ASSERT_EQ(rows.size(), 2u);
    ExpectListenerThenEstablished(rows);
}

// Without DONE the status is More, and the rows already read are still appended, so a caller can
// keep feeding further datagrams into the same vector.
TEST(DiagReply, DatagramWithoutDoneAsksForMore) {
    const Bytes reply = Concat({kListener, kEstablished});
    std::vector<Endpoint> rows;
    EXPECT_EQ(sockets::ParseDiagReply(reply.data(), reply.size(), rows), DiagStatus::More);
    EXPECT_EQ(rows.size(), 2u);
}

// Anything after DONE is ignored, so only the listener row is produced even though a whole
// established message follows.
TEST(DiagReply, DoneEndsTheDumpEvenWithBytesAfterIt) {
    const Bytes reply = Concat({kListener, Done(), kEstablished});
    std::vector<Endpoint> rows;
    EXPECT_EQ(sockets::ParseDiagReply(reply.data(), reply.size(), rows), DiagStatus::Done);
    EXPECT_EQ(rows.size(), 1u);
}

TEST(DiagReply, ErrorReportsTheErrno) {
    // -ENOENT in the message must come back as positive ENOENT through the optional code pointer,
    // with no rows added.
    const Bytes reply = ErrorMessage(-ENOENT);
    std::vector<Endpoint> rows;
    int code = -1;
    EXPECT_EQ(sockets::ParseDiagReply(reply.data(), reply.size(), rows, &code), DiagStatus::Error);
    EXPECT_EQ(code, ENOENT);
    EXPECT_TRUE(rows.empty());
}

TEST(DiagReply, OtherFamiliesAreSkipped) {
    // An AF_UNIX message is well formed but produces no row, and the status stays Done rather than
    // Malformed.
    const Bytes reply = Concat({DiagMessage(AF_UNIX, TCP_LISTEN, "0.0.0.0", 22, "0.0.0.0", 0, 1), Done()});
    std::vector<Endpoint> rows;
    EXPECT_EQ(sockets::ParseDiagReply(reply.data(), reply.size(), rows), DiagStatus::Done);
    EXPECT_TRUE(rows.empty());
}

// ---- IPv6 sockets: their IPv4 side, or nothing.

struct Ipv6Case {
    const char* name;
    std::uint8_t state;
    const char* src;
    const char* dst;
    V6OnlyAttribute v6Only;
    // The v6-only setting the parser assumes when the message has no SKV6ONLY attribute.
    bool v6OnlyDefault;
    const char* local;  // the IPv4 row's addresses; null: no row
    const char* remote; // the same
};

class Ipv6Side : public ::testing::TestWithParam<Ipv6Case> {};

// Every case uses local port 8080, remote port 40000 and inode 99; only the addresses, state and
// v6-only inputs vary.
TEST_P(Ipv6Side, GivesTheIpv4RowOrNone) {
    const Ipv6Case& c = GetParam();
    const Bytes reply =
        Concat({DiagMessage(AF_INET6, c.state, c.src, 8080, c.dst, 40000, 99, c.v6Only), Done()});
    std::vector<Endpoint> rows;
    ASSERT_EQ(sockets::ParseDiagReply(reply.data(), reply.size(), rows, nullptr, c.v6OnlyDefault),
              DiagStatus::Done);
    if (!c.local) {
        EXPECT_TRUE(rows.empty());
        return;
    }
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].localAddr, Addr(c.local));
    EXPECT_EQ(rows[0].remoteAddr, Addr(c.remote));
    EXPECT_EQ(rows[0].localPort, 8080);
    EXPECT_EQ(rows[0].remotePort, 40000);
    EXPECT_EQ(rows[0].state, c.state);
    EXPECT_EQ(rows[0].inode, 99u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Ipv6Side,
    ::testing::Values(
        Ipv6Case{"AnyNotV6Only", TCP_LISTEN, "::", "::", V6OnlyAttribute::Off, true, "0.0.0.0", "0.0.0.0"},
        Ipv6Case{"AnyV6Only", TCP_LISTEN, "::", "::", V6OnlyAttribute::On, false, nullptr, nullptr},
        Ipv6Case{"AnyUnsaidTakesDefaultOff", TCP_LISTEN, "::", "::", V6OnlyAttribute::Absent, false,
                 "0.0.0.0", "0.0.0.0"},
        Ipv6Case{"AnyUnsaidTakesDefaultOn", TCP_LISTEN, "::", "::", V6OnlyAttribute::Absent, true, nullptr,
                 nullptr},
        Ipv6Case{"MappedConnection", TCP_ESTABLISHED, "::ffff:127.0.0.1", "::ffff:10.9.8.7",
                 V6OnlyAttribute::Absent, true, "127.0.0.1", "10.9.8.7"},
        Ipv6Case{"MappedListener", TCP_LISTEN, "::ffff:127.0.0.2", "::", V6OnlyAttribute::Off, true,
                 "127.0.0.2", "0.0.0.0"},
        Ipv6Case{"AnyConnectedToMapped", TCP_ESTABLISHED, "::", "::ffff:10.0.0.1", V6OnlyAttribute::Off, true,
                 "0.0.0.0", "10.0.0.1"},
        Ipv6Case{"Loopback6", TCP_ESTABLISHED, "::1", "::1", V6OnlyAttribute::Absent, false, nullptr,
                 nullptr},
        Ipv6Case{"Global6", TCP_LISTEN, "2001:db8::1", "::", V6OnlyAttribute::On, false, nullptr, nullptr},
        Ipv6Case{"AnyToPure6", TCP_ESTABLISHED, "::", "2001:db8::2", V6OnlyAttribute::Off, false, nullptr,
                 nullptr},
        Ipv6Case{"MappedToPure6", TCP_ESTABLISHED, "::ffff:1.2.3.4", "::1", V6OnlyAttribute::Off, false,
                 nullptr, nullptr},
        // The deprecated v4-compatible form and the NAT64 prefix are IPv6.
        Ipv6Case{"V4Compatible", TCP_LISTEN, "::1.2.3.4", "::", V6OnlyAttribute::Off, false, nullptr,
                 nullptr},
        Ipv6Case{"Nat64", TCP_ESTABLISHED, "64:ff9b::102:304", "::ffff:1.2.3.4", V6OnlyAttribute::Off, false,
                 nullptr, nullptr}),
    [](const ::testing::TestParamInfo<Ipv6Case>& p) { return p.param.name; });

TEST(DiagReply, Ipv6AttributeOfUntrustedLengthIsMalformed) {
    Bytes row = DiagMessage(AF_INET6, TCP_LISTEN, "::", 80, "::", 0, 1, V6OnlyAttribute::Off);
    // The first attribute starts right after the fixed header and inet_diag_msg. Its first field
    // is rta_len, so the two bytes written here replace it.
    const std::size_t attrAt = sizeof(nlmsghdr) + sizeof(inet_diag_msg);
    // 0 and 3 are below the 4-byte rtattr header, and 200 runs past the message; each must make
    // the whole reply Malformed with no row.
    for (const std::uint16_t badLen : {0, 3, 200}) {
        Bytes damaged = row;
        std::memcpy(damaged.data() + attrAt, &badLen, sizeof badLen);
        std::vector<Endpoint> rows;
        EXPECT_EQ(sockets::ParseDiagReply(damaged.data(), damaged.size(), rows), DiagStatus::Malformed)
            << "rta_len " << badLen;
        EXPECT_TRUE(rows.empty());
    }
}

// Replies and /proc text captured from a kernel, in a network namespace of
// their own, holding:
//   TCP  [::]:5001 not v6-only, listening, with an IPv4 client 127.0.0.1:40001
//        accepted on it; [::]:5002 v6-only, listening, with a client
//        [::1]:40002 accepted on it; [::ffff:127.0.0.1]:5003 listening
//   UDP  [::]:5004 not v6-only; [::]:5005 v6-only; [::1]:5006;
//        [::ffff:127.0.0.1]:5007
// and, for the older TCP request that dumps both families in one walk (its
// messages of type TCPDIAG_GETSOCK): 127.0.0.1:5010 listening; [::]:5011 not
// v6-only, listening, with an IPv4 client 127.0.0.1:40011 accepted on it;
// [::]:5012 v6-only, listening, with a client [::1]:40012 accepted on it.
// They are also seeds of the fuzz targets.
Bytes Captured(const char* dir, const char* name) {
    // SOCKETS_CORPUS_DIR comes from outside this file. A missing or unreadable file yields an
    // empty buffer, which the callers' size or emptiness assertions then catch.
    const std::string path = std::string(SOCKETS_CORPUS_DIR) + "/" + dir + "/" + name;
    Bytes out;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        unsigned char buf[4096];
        // Reads in 4096-byte chunks until fread returns 0, at end of file or on error.
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) {
            out.insert(out.end(), buf, buf + n);
        }
        std::fclose(f);
    }
    return out;
}

// An expected row in text form; ExpectRows converts the addresses with Addr before comparing.
struct Row {
    const char* local;
    std::uint16_t localPort;
    const char* remote;
    std::uint16_t remotePort;
    std::uint8_t state;
    std::uint64_t inode;
};

// Checks the count first, then every field in order, so the parser's output order must match the
// kernel's message order.
void ExpectRows(const std::vector<Endpoint>& rows, const std::vector<Row>& expected) {
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        EXPECT_EQ(rows[i].localAddr, Addr(expected[i].local));
        EXPECT_EQ(rows[i].localPort, expected[i].localPort);
        EXPECT_EQ(rows[i].remoteAddr, Addr(expected[i].remote));
        EXPECT_EQ(rows[i].remotePort, expected[i].remotePort);
        EXPECT_EQ(rows[i].state, expected[i].state);
        EXPECT_EQ(rows[i].inode, expected[i].inode);
    }
}

// The inodes are those recorded in the captured files; each Row pairs one captured socket with the
// IPv4 row it should produce.
const Row kMappedListener{"127.0.0.1", 5003, "0.0.0.0", 0, TCP_LISTEN, 756574};
// Only the /proc text yields this v6-only listener, and only with default false, because the text
// cannot say it is v6-only.
const Row kV6OnlyListener{"0.0.0.0", 5002, "0.0.0.0", 0, TCP_LISTEN, 756573};
const Row kDualListener{"0.0.0.0", 5001, "0.0.0.0", 0, TCP_LISTEN, 756572};
const Row kAcceptedIpv4Client{"127.0.0.1", 5001, "127.0.0.1", 40001, TCP_ESTABLISHED, 756576};
const Row kDualUdp{"0.0.0.0", 5004, "0.0.0.0", 0, TCP_CLOSE, 756580};
const Row kV6OnlyUdp{"0.0.0.0", 5005, "0.0.0.0", 0, TCP_CLOSE, 756581};
const Row kMappedUdp{"127.0.0.1", 5007, "0.0.0.0", 0, TCP_CLOSE, 756583};
// The one-walk reply, in the kernel's order: its listening hash, both
// families mixed, then its established one.
const Row kOneWalkDualListener{"0.0.0.0", 5011, "0.0.0.0", 0, TCP_LISTEN, 34926219};
const Row kOneWalkIpv4Listener{"127.0.0.1", 5010, "0.0.0.0", 0, TCP_LISTEN, 34926218};
// The client end of the one-walk connection: local port 40011 towards the listener's 5011. The
// accepted end follows it.
const Row kOneWalkIpv4Client{"127.0.0.1", 40011, "127.0.0.1", 5011, TCP_ESTABLISHED, 34926221};
const Row kOneWalkAcceptedIpv4Client{"127.0.0.1", 5011, "127.0.0.1", 40011, TCP_ESTABLISHED, 34926222};

// Each captured reply holds no DONE message, so More is expected. The v6-only sockets and the
// [::1] client are absent from every expected list.
TEST(CapturedReply, DumpsGiveIpv4DualStackAndMappedSocketsOnly) {
    const struct {
        const char* file;
        std::size_t size;
        std::vector<Row> rows;
    } dumps[] = {
        {"inet6_tcp_captured", 768, {kMappedListener, kDualListener, kAcceptedIpv4Client}},
        {"inet6_udp_captured", 528, {kDualUdp, kMappedUdp}},
        {"tcp_both_families_captured",
         884,
         {kOneWalkDualListener, kOneWalkIpv4Listener, kOneWalkIpv4Client, kOneWalkAcceptedIpv4Client}},
    };
    for (const auto& dump : dumps) {
        SCOPED_TRACE(dump.file);
        const Bytes reply = Captured("diag_reply", dump.file);
        // The exact byte size is pinned so that a changed or truncated corpus file fails here
        // rather than as a confusing row mismatch.
        ASSERT_EQ(reply.size(), dump.size);
        // The replies say v6-only themselves; the default must not matter.
        for (const bool v6OnlyDefault : {false, true}) {
            std::vector<Endpoint> rows;
            EXPECT_EQ(sockets::ParseDiagReply(reply.data(), reply.size(), rows, nullptr, v6OnlyDefault),
                      DiagStatus::More);
            ExpectRows(rows, dump.rows);
        }
    }
}

// The text cannot tell a v6-only socket on [::]: the default decides.
TEST(CapturedReply, ProcTextTakesTheDefaultForAnyAddress) {
    // Captured returns an empty buffer for a missing file, hence the emptiness assertions before
    // parsing.
    const Bytes tcp = Captured("proc_net", "kernel_tcp6");
    const Bytes udp = Captured("proc_net", "kernel_udp6");
    ASSERT_FALSE(tcp.empty());
    ASSERT_FALSE(udp.empty());
    auto parse = [](const Bytes& text, bool v6OnlyDefault) {
        std::vector<Endpoint> rows;
        sockets::ParseProcNet(reinterpret_cast<const char*>(text.data()), text.size(), rows, v6OnlyDefault);
        return rows;
    };
    // With default false every [::] socket is taken as dual-stack, v6-only ones included. With
    // default true all of them vanish, leaving only mapped-address rows.
    ExpectRows(parse(tcp, false), {kMappedListener, kV6OnlyListener, kDualListener, kAcceptedIpv4Client});
    ExpectRows(parse(tcp, true), {kMappedListener, kAcceptedIpv4Client});
    ExpectRows(parse(udp, false), {kDualUdp, kV6OnlyUdp, kMappedUdp});
    ExpectRows(parse(udp, true), {kMappedUdp});
}

// A null pointer with length 0 is an empty datagram: More with no rows, not Malformed.
TEST(DiagReply, EmptyDatagramAsksForMore) {
    std::vector<Endpoint> rows;
    EXPECT_EQ(sockets::ParseDiagReply(nullptr, 0, rows), DiagStatus::More);
    EXPECT_TRUE(rows.empty());
}

// Damaged datagrams: each is cut or patched from a good one.
struct Damage {
    const char* name;
    Bytes reply;
    // How many rows from before the damaged spot the parser is expected to keep.
    std::size_t rowsKept;
};

// nlmsg_len is the first field of nlmsghdr, so offset 0 patches the first message's length and
// kListener.size() patches the second's.
Bytes WithLength(Bytes b, std::size_t at, std::uint32_t len) {
    std::memcpy(b.data() + at, &len, sizeof len);
    return b;
}

// Only the first message's type is changed; the messages after it are left intact.
Bytes WithType(Bytes b, std::uint16_t type) {
    std::memcpy(b.data() + offsetof(nlmsghdr, nlmsg_type), &type, sizeof type);
    return b;
}

Bytes Cut(Bytes b, std::size_t len) {
    b.resize(len);
    return b;
}

std::vector<Damage> Damages() {
    // two is the listener and the established message, each 16 + sizeof(inet_diag_msg) bytes, then
    // DONE. Damage to the second message keeps the first row, while damage to the first or its
    // header keeps none.
    const Bytes two = Concat({kListener, kEstablished, Done()});
    // 16 + 2 = 18 bytes: the length is patched to match the cut, so the header is consistent but
    // the payload is too short to hold the 4-byte error code.
    const std::uint32_t shortErrorLen = sizeof(nlmsghdr) + 2;
    return {
        {"HeaderCut", Cut(two, 10), 0},
        {"SecondHeaderCut", Cut(two, kListener.size() + 7), 1},
        {"LengthBelowHeader", WithLength(two, 0, 8), 0},
        {"LengthZero", WithLength(two, 0, 0), 0},
        {"LengthPastDatagram", WithLength(two, 0, static_cast<std::uint32_t>(two.size() + 1)), 0},
        {"LengthHuge", WithLength(two, kListener.size(), 0xFFFFFFF0u), 1},
        {"PayloadShorterThanDiagMsg", WithLength(two, 0, sizeof(nlmsghdr) + 20), 0},
        {"DiagMsgCut", Cut(two, kListener.size() + sizeof(nlmsghdr) + 40), 1},
        {"ErrorWithoutCode", WithLength(Cut(ErrorMessage(-EPERM), shortErrorLen), 0, shortErrorLen), 0},
        {"Overrun", WithType(two, NLMSG_OVERRUN), 0},
        {"UnknownType", WithType(two, 0x1234), 0},
    };
}

class DiagDamage : public ::testing::TestWithParam<Damage> {};

// Malformed must still leave the whole rows parsed before the damage, and never a partial one.
TEST_P(DiagDamage, GivesMalformedAndKeepsOnlyWholeRows) {
    const Damage& d = GetParam();
    std::vector<Endpoint> rows;
    EXPECT_EQ(sockets::ParseDiagReply(d.reply.data(), d.reply.size(), rows), DiagStatus::Malformed);
    EXPECT_EQ(rows.size(), d.rowsKept);
}

INSTANTIATE_TEST_SUITE_P(Cases, DiagDamage, ::testing::ValuesIn(Damages()),
                         [](const ::testing::TestParamInfo<Damage>& p) { return p.param.name; });

TEST(DiagReply, EveryPrefixParsesWithoutReadingPastIt) {
    // The full reply ends in an error before DONE, so only the full length must report Error.
    // Shorter prefixes may give any status as long as nothing is read past them.
    const Bytes reply = Concat({kListener, kEstablished, ErrorMessage(-EINVAL), Done()});
    for (std::size_t len = 0; len <= reply.size(); ++len) {
        // An exact-size heap copy, so a read past len is caught by ASan.
        std::vector<unsigned char> copy(reply.begin(), reply.begin() + static_cast<long>(len));
        std::vector<Endpoint> rows;
        const DiagStatus status = sockets::ParseDiagReply(copy.data(), copy.size(), rows);
        ASSERT_LE(rows.size(), 2u) << "prefix " << len;
        // A prefix shorter than the first whole message must add no row.
        if (len < kListener.size()) {
            EXPECT_TRUE(rows.empty()) << "prefix " << len;
        }
        if (len == reply.size()) {
            EXPECT_EQ(status, DiagStatus::Error);
        }
    }
}

// /proc/net/tcp as the kernel writes it (widths and spacing kept).
const char kProcTcp[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4242 1 "
    "0000000000000000 100 0 0 10 0\n"
    "   1: 0302010A:C738 0907A8C0:01BB 01 00000000:00000000 02:000A7D9A 00000000  1000        0 777 2 "
    "0000000000000000 20 4 30 10 -1\n"
    "   2: 0100007F:A0C8 0100007F:1F90 06 00000000:00000000 03:00001770 00000000     0        0 0 3 "
    "0000000000000000\n";

TEST(ProcNet, ReadsEveryLineOfKernelText) {
    std::vector<Endpoint> rows;
    // sizeof minus 1 leaves out the terminating NUL. The return value is the number of rows added:
    // the header line gives none, and the TIME_WAIT line with inode 0 still counts.
    EXPECT_EQ(sockets::ParseProcNet(kProcTcp, sizeof kProcTcp - 1, rows), 3u);
    ASSERT_EQ(rows.size(), 3u);
    ExpectListenerThenEstablished(rows);
    EXPECT_EQ(rows[2].state, TCP_TIME_WAIT);
    EXPECT_EQ(rows[2].inode, 0u);
}

TEST(ProcNet, SameRowsAsTheNetlinkFormOfTheSameSockets) {
    std::vector<Endpoint> fromProc, fromDiag;
    sockets::ParseProcNet(kProcTcp, sizeof kProcTcp - 1, fromProc);
    const Bytes reply = Concat({kListener, kEstablished, Done()});
    sockets::ParseDiagReply(reply.data(), reply.size(), fromDiag);
    ASSERT_EQ(fromDiag.size(), 2u);
    // The loop is bounded by the netlink rows because the third /proc line has no netlink
    // counterpart.
    for (std::size_t i = 0; i < fromDiag.size(); ++i) {
        EXPECT_EQ(fromProc[i].localAddr, fromDiag[i].localAddr);
        EXPECT_EQ(fromProc[i].localPort, fromDiag[i].localPort);
        EXPECT_EQ(fromProc[i].remoteAddr, fromDiag[i].remoteAddr);
        EXPECT_EQ(fromProc[i].remotePort, fromDiag[i].remotePort);
        EXPECT_EQ(fromProc[i].state, fromDiag[i].state);
        EXPECT_EQ(fromProc[i].inode, fromDiag[i].inode);
    }
}

TEST(ProcNet, LastLineWithoutNewlineCounts) {
    const std::string text =
        "0: 0100007F:0035 00000000:0000 07 00000000:00000000 00:00000000 00000000 0 0 99";
    std::vector<Endpoint> rows;
    ASSERT_EQ(sockets::ParseProcNet(text.data(), text.size(), rows), 1u);
    EXPECT_EQ(rows[0].localPort, 53);
    EXPECT_EQ(rows[0].inode, 99u);
}

struct BadLine {
    const char* name;
    std::string line;
};

class ProcNetBadLine : public ::testing::TestWithParam<BadLine> {};

TEST_P(ProcNetBadLine, GivesNoRowAndSparesTheGoodLines) {
    const std::string good =
        "1: 0100007F:0035 00000000:0000 07 00000000:00000000 00:00000000 00000000 0 0 99\n";
    // The bad line sits between two good ones, so the parser must skip just that line and resume
    // at the next newline. The same line alone must give zero rows.
    const std::string text = good + GetParam().line + "\n" + good;
    std::vector<Endpoint> rows;
    EXPECT_EQ(sockets::ParseProcNet(text.data(), text.size(), rows), 2u);
    const std::string alone = GetParam().line;
    std::vector<Endpoint> none;
    EXPECT_EQ(sockets::ParseProcNet(alone.data(), alone.size(), none), 0u);
}

// The fields after the state, ending in inode 99, so each bad line below differs from a good one
// only in the field its name gives.
const char kTail[] = " 00000000:00000000 00:00000000 00000000 0 0 99";

// Address widths must agree between local and remote (MixedFamilies), the state needs two hex
// digits, an inode too large for 64 bits is refused, and Binary carries an embedded NUL within its
// 5 bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProcNetBadLine,
    ::testing::Values(
        BadLine{"Empty", ""}, BadLine{"Header", "  sl  local_address rem_address   st"},
        BadLine{"TooFewFields", "0: 0100007F:0035 00000000:0000 07"},
        BadLine{"SlotWithoutColon", std::string("0 0100007F:0035 00000000:0000 07") + kTail},
        BadLine{"SlotNotNumber", std::string("x: 0100007F:0035 00000000:0000 07") + kTail},
        BadLine{"ShortAddress", std::string("0: 100007F:0035 00000000:0000 07") + kTail},
        BadLine{"LongPort", std::string("0: 0100007F:00035 00000000:0000 07") + kTail},
        BadLine{"NoPortColon", std::string("0: 0100007F00035 00000000:0000 07") + kTail},
        BadLine{"BadHex", std::string("0: 0100007G:0035 00000000:0000 07") + kTail},
        BadLine{"BadRemote", std::string("0: 0100007F:0035 0000000:00000 07") + kTail},
        BadLine{"MixedFamilies",
                std::string("0: 00000000000000000000000000000000:0035 00000000:0000 07") + kTail},
        BadLine{"Ipv6Short", std::string("0: 0000000000000000000000000000000:0035 "
                                         "00000000000000000000000000000000:0000 07") +
                                 kTail},
        BadLine{"Ipv6ColonInside", std::string("0: 0000000000000000:000000000000000000:035 "
                                               "00000000000000000000000000000000:0000 07") +
                                       kTail},
        BadLine{"Ipv6BadHex", std::string("0: 0000000000000000FFFF0000010000XF:0035 "
                                          "00000000000000000000000000000000:0000 07") +
                                  kTail},
        // Well formed, but a pure IPv6 socket ([::1]) has no IPv4 side.
        BadLine{"PureIpv6", std::string("0: 00000000000000000000000001000000:0035 "
                                        "00000000000000000000000000000000:0000 07") +
                                kTail},
        BadLine{"StateOneDigit", std::string("0: 0100007F:0035 00000000:0000 7") + kTail},
        BadLine{"InodeNotNumber",
                "0: 0100007F:0035 00000000:0000 07 00000000:00000000 00:00000000 00000000 0 0 9x"},
        BadLine{"InodeOverflow", "0: 0100007F:0035 00000000:0000 07 00000000:00000000 00:00000000 "
                                 "00000000 0 0 99999999999999999999999"},
        BadLine{"Binary", std::string("\x01\xff\x00:\x7f", 5)}),
    [](const ::testing::TestParamInfo<BadLine>& p) { return p.param.name; });

// A null text pointer gives no rows even with a nonzero length.
TEST(ProcNet, NullTextGivesNothing) {
    std::vector<Endpoint> rows;
    EXPECT_EQ(sockets::ParseProcNet(nullptr, 100, rows), 0u);
}

struct StateCase {
    int kernel;
    std::uint32_t mib;
};

class StateMapping : public ::testing::TestWithParam<StateCase> {};

// NEW_SYN_RECV (12) maps to the same number as SYN_RECV. 0, 13 and 255 all map to 0.
TEST_P(StateMapping, KernelStateToMibNumber) {
    EXPECT_EQ(sockets::MibTcpState(static_cast<std::uint8_t>(GetParam().kernel)), GetParam().mib);
}

INSTANTIATE_TEST_SUITE_P(AllStates, StateMapping,
                         ::testing::Values(StateCase{TCP_ESTABLISHED, 5}, StateCase{TCP_SYN_SENT, 3},
                                           StateCase{TCP_SYN_RECV, 4}, StateCase{12 /* NEW_SYN_RECV */, 4},
                                           StateCase{TCP_FIN_WAIT1, 6}, StateCase{TCP_FIN_WAIT2, 7},
                                           StateCase{TCP_TIME_WAIT, 11}, StateCase{TCP_CLOSE, 1},
                                           StateCase{TCP_CLOSE_WAIT, 8}, StateCase{TCP_LAST_ACK, 10},
                                           StateCase{TCP_LISTEN, 2}, StateCase{TCP_CLOSING, 9},
                                           StateCase{0, 0}, StateCase{13, 0}, StateCase{255, 0}));

// The kernel's answer to a destroy request as SetTcpEntry reports it; the
// answers a kernel here does not give (an old kernel, one without the
// request, a race with a new socket) included.
struct DestroyCase {
    const char* name;
    // A positive errno as the destroy path receives it, with 0 meaning the socket was destroyed.
    int error;
    std::uint32_t code;
};

class DestroyAnswer : public ::testing::TestWithParam<DestroyCase> {};

TEST_P(DestroyAnswer, Win32Code) {
    EXPECT_EQ(sockets::DestroyResult(GetParam().error), GetParam().code);
}

// ENOENT and ESTALE share one code, as do EOPNOTSUPP and EINVAL. EAGAIN and EIO each have their
// own code.
INSTANTIATE_TEST_SUITE_P(
    Answers, DestroyAnswer,
    ::testing::Values(DestroyCase{"Destroyed", 0, 0}, DestroyCase{"NoCapability", EPERM, 5},
                      DestroyCase{"Gone", ENOENT, 1168}, DestroyCase{"OtherSocketNow", ESTALE, 1168},
                      DestroyCase{"KernelWithoutDestroy", EOPNOTSUPP, 50},
                      DestroyCase{"KernelOlderThanDestroy", EINVAL, 50},
                      DestroyCase{"SilentKernel", EAGAIN, 1460}, DestroyCase{"Other", EIO, 31}),
    [](const ::testing::TestParamInfo<DestroyCase>& p) { return p.param.name; });

} // namespace
