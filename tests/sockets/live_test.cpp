// The tables read from this machine, over sockets the test opens on
// 127.0.0.1: states, addresses, ports and owners, through both sources.
#include "bpf_owners.h"
#include "loopback.h"
#include "netlink.h"
#include "sockettable.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/seccomp.h>
#include <linux/sock_diag.h>
#include <optional>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <set>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>

using namespace testnet;
using sockets::Source;

namespace {

const std::uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// As root the kernel's task-file iterator answers owner lookups. With
// TARVEX_TEST_OWNER_WALK=1 (the second ctest run of the owner tests) they
// take the /proc walk, so its own logic is tested as root too.
class OwnerWalkEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        const char* walk = std::getenv("TARVEX_TEST_OWNER_WALK");
        m_forced = walk != nullptr && std::string(walk) == "1";
        sockets::ForceOwnerWalkForTesting(m_forced);
    }
    void TearDown() override {
        EXPECT_FALSE(m_forced && sockets::LastOwnersFromKernelIteratorForTesting())
            << "the owner tests did not take the walk";
    }

private:
    bool m_forced = false;
};
::testing::Environment* const g_ownerWalk = ::testing::AddGlobalTestEnvironment(new OwnerWalkEnvironment);

std::vector<TcpRow> TcpRows(Source source, bool sorted = true) {
    std::vector<unsigned char> table;
    sockets::TableOptions options;
    options.source = source;
    const std::uint32_t rc = ReadTable(
        [&](void* t, std::uint32_t* s) {
            return sockets::ExtendedTcpTable(t, s, sorted, AF_INET, sockets::kTcpTableOwnerPidAll, options);
        },
        table);
    EXPECT_EQ(rc, 0u);
    return Decode<TcpRow>(table);
}

std::vector<UdpRow> UdpRows(Source source, bool sorted = true) {
    std::vector<unsigned char> table;
    sockets::TableOptions options;
    options.source = source;
    const std::uint32_t rc = ReadTable(
        [&](void* t, std::uint32_t* s) {
            return sockets::ExtendedUdpTable(t, s, sorted, AF_INET, sockets::kUdpTableOwnerPid, options);
        },
        table);
    EXPECT_EQ(rc, 0u);
    return Decode<UdpRow>(table);
}

template <typename Row, typename Pred> std::vector<Row> Matching(const std::vector<Row>& rows, Pred pred) {
    std::vector<Row> out;
    std::copy_if(rows.begin(), rows.end(), std::back_inserter(out), pred);
    return out;
}

std::vector<TcpRow> RowsOnPorts(const std::vector<TcpRow>& rows, const std::set<std::uint16_t>& ports) {
    return Matching(rows, [&](const TcpRow& r) {
        return r.localAddr == kLoopback && (ports.count(r.LocalPort()) || ports.count(r.RemotePort()));
    });
}

// Runs `body` in a forked child, bounded by an alarm, and hands back the
// words it filled in; false if the child did not report within 30 s.
template <std::size_t N>
bool RunInChild(std::array<std::uint32_t, N>& result,
                const std::function<void(std::array<std::uint32_t, N>&)>& body, pid_t* childPid = nullptr) {
    int fds[2];
    if (pipe(fds) != 0) {
        return false;
    }
    const pid_t child = fork();
    if (child < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    if (child == 0) {
        ::close(fds[0]);
        alarm(60);
        body(result);
        const ssize_t wrote = write(fds[1], result.data(), sizeof(std::uint32_t) * N);
        _exit(wrote == static_cast<ssize_t>(sizeof(std::uint32_t) * N) ? 0 : 1);
    }
    ::close(fds[1]);
    if (childPid) {
        *childPid = child;
    }
    pollfd p{fds[0], POLLIN, 0};
    const bool reported = poll(&p, 1, 30000) == 1 && read(fds[0], result.data(), sizeof(std::uint32_t) * N) ==
                                                         static_cast<ssize_t>(sizeof(std::uint32_t) * N);
    ::close(fds[0]);
    int status = 0;
    if (!reported) {
        kill(child, SIGKILL);
    }
    return waitpid(child, &status, 0) == child && reported;
}

// Sockets in every state the test can hold on demand: a listener, both ends
// of a connection, one end left in time-wait by an active close, and a
// bound UDP socket.
class LoopbackTables : public ::testing::TestWithParam<Source> {
protected:
    void SetUp() override {
        listener = TcpListener();
        ASSERT_TRUE(listener.valid());
        client = Connect(listener.Port());
        ASSERT_TRUE(client.valid());
        server = Accept(listener);
        ASSERT_TRUE(server.valid());

        Socket closer = Connect(listener.Port());
        ASSERT_TRUE(closer.valid());
        Socket peer = Accept(listener);
        ASSERT_TRUE(peer.valid());
        timeWaitPort = closer.Port();
        closer.Close(); // the active close: this end goes to time-wait
        peer.Close();

        udp = UdpBound();
        ASSERT_TRUE(udp.valid());
    }

    // The passive side's last ACK travels over loopback; wait for it.
    std::vector<TcpRow> TcpRowsAfterTimeWait(Source source) {
        std::vector<TcpRow> rows;
        for (int i = 0; i < 200; ++i) {
            rows = TcpRows(source);
            const bool settled = std::any_of(rows.begin(), rows.end(), [&](const TcpRow& r) {
                return r.LocalPort() == timeWaitPort && r.RemotePort() == listener.Port() && r.state == 11;
            });
            if (settled) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return rows;
    }

    Socket listener, client, server, udp;
    std::uint16_t timeWaitPort = 0;
};

TEST_P(LoopbackTables, OwnTcpSocketsAppearOnceWithStateAddressesAndPid) {
    const std::vector<TcpRow> rows = TcpRowsAfterTimeWait(GetParam());
    const std::uint32_t self = static_cast<std::uint32_t>(getpid());

    const auto listening = Matching(rows, [&](const TcpRow& r) { return r.LocalPort() == listener.Port(); });
    // The listener, the server end of the live pair (same local port), and
    // the accepted end of the closed pair, now gone.
    const auto listen = Matching(listening, [](const TcpRow& r) { return r.state == 2; });
    ASSERT_EQ(listen.size(), 1u);
    EXPECT_EQ(listen[0].localAddr, kLoopback);
    EXPECT_EQ(listen[0].remoteAddr, 0u);
    EXPECT_EQ(listen[0].RemotePort(), 0);
    EXPECT_EQ(listen[0].pid, self);

    // Ports of earlier runs' time-wait sockets may come round again, so
    // each connection is picked by both of its ports.
    const auto clientRows = Matching(rows, [&](const TcpRow& r) {
        return r.LocalPort() == client.Port() && r.RemotePort() == listener.Port();
    });
    ASSERT_EQ(clientRows.size(), 1u);
    EXPECT_EQ(clientRows[0].state, 5u);
    EXPECT_EQ(clientRows[0].localAddr, kLoopback);
    EXPECT_EQ(clientRows[0].remoteAddr, kLoopback);
    EXPECT_EQ(clientRows[0].RemotePort(), listener.Port());
    EXPECT_EQ(clientRows[0].pid, self);

    const auto serverRows =
        Matching(listening, [&](const TcpRow& r) { return r.RemotePort() == client.Port(); });
    ASSERT_EQ(serverRows.size(), 1u);
    EXPECT_EQ(serverRows[0].state, 5u);
    EXPECT_EQ(serverRows[0].pid, self);

    const auto timeWait = Matching(rows, [&](const TcpRow& r) {
        return r.LocalPort() == timeWaitPort && r.RemotePort() == listener.Port();
    });
    ASSERT_EQ(timeWait.size(), 1u);
    EXPECT_EQ(timeWait[0].state, 11u);
    EXPECT_EQ(timeWait[0].RemotePort(), listener.Port());
    // A time-wait socket has no file left, so no process owns it.
    EXPECT_EQ(timeWait[0].pid, 0u);
}

TEST_P(LoopbackTables, OwnUdpSocketAppearsOnceWithPid) {
    const std::vector<UdpRow> rows = UdpRows(GetParam());
    const auto mine = Matching(rows, [&](const UdpRow& r) { return r.LocalPort() == udp.Port(); });
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].localAddr, kLoopback);
    EXPECT_EQ(mine[0].pid, static_cast<std::uint32_t>(getpid()));
}

TEST_P(LoopbackTables, RowsAreSortedByNumericAddressAndPort) {
    auto key = [](const TcpRow& r) {
        return std::make_tuple(ntohl(r.localAddr), r.LocalPort(), ntohl(r.remoteAddr), r.RemotePort());
    };
    // Addresses whose byte order and numeric order disagree: 127.0.0.2 is
    // numerically below 127.1.0.1, its first stored word above.
    Socket low = Bound(SOCK_STREAM, "127.0.0.2"), high = Bound(SOCK_STREAM, "127.1.0.1");
    Socket lowUdp = Bound(SOCK_DGRAM, "127.0.0.2"), highUdp = Bound(SOCK_DGRAM, "127.1.0.1");
    ASSERT_TRUE(low.valid() && high.valid() && lowUdp.valid() && highUdp.valid());

    const std::vector<TcpRow> tcp = TcpRows(GetParam());
    ASSERT_GE(tcp.size(), 6u);
    auto at = [&](const Socket& s) {
        return std::find_if(tcp.begin(), tcp.end(),
                            [&](const TcpRow& r) { return r.LocalPort() == s.Port() && r.state == 2; });
    };
    ASSERT_NE(at(low), tcp.end());
    ASSERT_NE(at(high), tcp.end());
    EXPECT_LT(at(low), at(high));
    for (std::size_t i = 1; i < tcp.size(); ++i) {
        ASSERT_LE(key(tcp[i - 1]), key(tcp[i])) << "row " << i;
    }
    const std::vector<UdpRow> udpRows = UdpRows(GetParam());
    auto udpAt = [&](const Socket& s, const char* address) {
        return std::find_if(udpRows.begin(), udpRows.end(), [&](const UdpRow& r) {
            return r.LocalPort() == s.Port() && r.localAddr == inet_addr(address);
        });
    };
    ASSERT_NE(udpAt(lowUdp, "127.0.0.2"), udpRows.end());
    ASSERT_NE(udpAt(highUdp, "127.1.0.1"), udpRows.end());
    EXPECT_LT(udpAt(lowUdp, "127.0.0.2"), udpAt(highUdp, "127.1.0.1"));
    for (std::size_t i = 1; i < udpRows.size(); ++i) {
        ASSERT_LE(std::make_pair(ntohl(udpRows[i - 1].localAddr), udpRows[i - 1].LocalPort()),
                  std::make_pair(ntohl(udpRows[i].localAddr), udpRows[i].LocalPort()))
            << "row " << i;
    }
}

TEST_P(LoopbackTables, UnsortedReadHoldsTheSameRows) {
    const std::set<std::uint16_t> ports{listener.Port(), udp.Port()};
    std::vector<TcpRow> sorted = RowsOnPorts(TcpRows(GetParam(), true), ports);
    std::vector<TcpRow> unsorted = RowsOnPorts(TcpRows(GetParam(), false), ports);
    std::sort(sorted.begin(), sorted.end());
    std::sort(unsorted.begin(), unsorted.end());
    EXPECT_FALSE(sorted.empty());
    EXPECT_EQ(sorted, unsorted);
}

INSTANTIATE_TEST_SUITE_P(Sources, LoopbackTables,
                         ::testing::Values(Source::Auto, Source::Netlink, Source::Proc),
                         [](const ::testing::TestParamInfo<Source>& p) {
                             switch (p.param) {
                             case Source::Netlink:
                                 return "Netlink";
                             case Source::Proc:
                                 return "Proc";
                             default:
                                 return "Auto";
                             }
                         });

class SourcesAgree : public LoopbackTables {};

TEST_F(SourcesAgree, NetlinkAndProcGiveTheSameTables) {
    TcpRowsAfterTimeWait(Source::Netlink);
    const std::set<std::uint16_t> ports{listener.Port()};
    std::vector<TcpRow> fromNetlink = RowsOnPorts(TcpRows(Source::Netlink, false), ports);
    std::vector<TcpRow> fromProc = RowsOnPorts(TcpRows(Source::Proc, false), ports);
    std::sort(fromNetlink.begin(), fromNetlink.end());
    std::sort(fromProc.begin(), fromProc.end());
    EXPECT_GE(fromNetlink.size(), 4u); // listener, both live ends, the time-wait end
    EXPECT_EQ(fromNetlink, fromProc);

    auto own = [&](const UdpRow& r) { return r.LocalPort() == udp.Port(); };
    EXPECT_EQ(Matching(UdpRows(Source::Netlink), own), Matching(UdpRows(Source::Proc), own));
}

TEST_F(SourcesAgree, RawEndpointsMatchIncludingInodes) {
    std::vector<sockets::Endpoint> netlink, proc;
    ASSERT_TRUE(sockets::ReadEndpoints(sockets::Protocol::Udp, Source::Netlink, netlink));
    ASSERT_TRUE(sockets::ReadEndpoints(sockets::Protocol::Udp, Source::Proc, proc));
    struct stat st {};
    ASSERT_EQ(fstat(udp.fd(), &st), 0);
    auto find = [&](const std::vector<sockets::Endpoint>& v) {
        return std::count_if(v.begin(), v.end(), [&](const sockets::Endpoint& e) {
            return e.localPort == udp.Port() && e.inode == st.st_ino && e.localAddr == kLoopback;
        });
    };
    EXPECT_EQ(find(netlink), 1);
    EXPECT_EQ(find(proc), 1);
}

#if defined(__x86_64__)
// From here on every AF_NETLINK socket this thread opens fails with
// EAFNOSUPPORT (a seccomp filter, so only for a child that ends soon).
bool RefuseNetlink() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAFNOSUPPORT),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}
#endif

// With netlink refused (a seccomp filter in a child makes every
// AF_NETLINK socket fail), the tables still come, from /proc.
TEST(Fallback, NetlinkRefusedReadsProc) {
#if defined(__x86_64__)
    std::array<std::uint32_t, 4> result{};
    ASSERT_TRUE(RunInChild<4>(result, [](std::array<std::uint32_t, 4>& out) {
        if (RefuseNetlink()) {
            const int probe = ::socket(AF_NETLINK, SOCK_DGRAM, NETLINK_SOCK_DIAG);
            out[0] = probe < 0 && errno == EAFNOSUPPORT ? 1 : 0;
            std::vector<sockets::Endpoint> none;
            out[1] = sockets::ReadEndpoints(sockets::Protocol::Tcp, Source::Netlink, none) ? 0 : 1;
            Socket own = UdpBound();
            for (const UdpRow& r : UdpRows(Source::Auto)) {
                if (own.valid() && r.LocalPort() == own.Port() &&
                    r.pid == static_cast<std::uint32_t>(getpid())) {
                    ++out[2];
                }
            }
            out[3] = TcpRows(Source::Auto).empty() ? 0 : 1;
        }
    }));
    EXPECT_EQ(result[0], 1u) << "the filter did not refuse netlink";
    EXPECT_EQ(result[1], 1u) << "a forced netlink read claimed success";
    EXPECT_EQ(result[2], 1u) << "the child's own UDP socket, once, with its PID";
    EXPECT_EQ(result[3], 1u) << "no TCP rows without netlink";
#else
    GTEST_SKIP() << "the seccomp filter here is written for x86-64";
#endif
}

// ---- What the reads ask the kernel.

// Stands between the table reads and the kernel while it lives: notes the
// type of every request, and answers the one-walk TCP request with an errno
// where asked to, as a kernel without it would. Only the test's own thread
// reads tables meanwhile.
class KernelInFront {
public:
    explicit KernelInFront(int refuseOneWalkWith = 0) {
        s_requests.clear();
        s_refuseOneWalkWith = refuseOneWalkWith;
        sockets::ForgetTcpOneWalkRefusalForTesting();
        sockets::SetDiagExchangeForTesting(Exchange);
    }
    ~KernelInFront() {
        sockets::SetDiagExchangeForTesting(nullptr);
        sockets::ForgetTcpOneWalkRefusalForTesting();
    }
    KernelInFront(const KernelInFront&) = delete;
    KernelInFront& operator=(const KernelInFront&) = delete;

    // The types of the requests made since the last call.
    static std::vector<std::uint16_t> Requests() { return std::exchange(s_requests, {}); }

private:
    static int Exchange(const void* request, std::size_t len, std::vector<sockets::Endpoint>& out,
                        bool v6OnlyDefault) {
        nlmsghdr header;
        std::memcpy(&header, request, sizeof header);
        s_requests.push_back(header.nlmsg_type);
        if (header.nlmsg_type == TCPDIAG_GETSOCK && s_refuseOneWalkWith) {
            return s_refuseOneWalkWith;
        }
        return sockets::DiagExchange(request, len, out, v6OnlyDefault);
    }

    static inline std::vector<std::uint16_t> s_requests;
    static inline int s_refuseOneWalkWith = 0;
};

const std::vector<std::uint16_t> kOneWalk{TCPDIAG_GETSOCK};
const std::vector<std::uint16_t> kTwoDumps{SOCK_DIAG_BY_FAMILY, SOCK_DIAG_BY_FAMILY};

TEST(KernelRequests, TcpIsOneWalkAndUdpTwoDumps) {
    KernelInFront front;
    std::vector<sockets::Endpoint> rows;
    ASSERT_TRUE(sockets::ReadEndpoints(sockets::Protocol::Tcp, Source::Netlink, rows));
    EXPECT_EQ(KernelInFront::Requests(), kOneWalk);
    ASSERT_TRUE(sockets::ReadEndpoints(sockets::Protocol::Udp, Source::Netlink, rows));
    EXPECT_EQ(KernelInFront::Requests(), kTwoDumps);
}

struct Refusal {
    const char* name;
    int error;
    bool remembered;
};

class OneWalkRefused : public ::testing::TestWithParam<Refusal> {};

// A kernel that refuses the request is asked once per process; a failure
// of the exchange itself is tried again at the next read. Either way the
// read comes through the two dumps.
TEST_P(OneWalkRefused, FallsBackToTwoDumpsAndRemembersOnlyARefusal) {
    KernelInFront front(GetParam().error);
    std::vector<std::uint16_t> firstRead{TCPDIAG_GETSOCK};
    firstRead.insert(firstRead.end(), kTwoDumps.begin(), kTwoDumps.end());
    for (int read = 0; read < 3; ++read) {
        SCOPED_TRACE("read " + std::to_string(read));
        std::vector<sockets::Endpoint> rows;
        ASSERT_TRUE(sockets::ReadEndpoints(sockets::Protocol::Tcp, Source::Netlink, rows));
        EXPECT_EQ(KernelInFront::Requests(), read > 0 && GetParam().remembered ? kTwoDumps : firstRead);
    }
    // The table reads go the same way.
    EXPECT_FALSE(TcpRows(Source::Auto).empty());
    const std::vector<std::uint16_t> requests = KernelInFront::Requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), TCPDIAG_GETSOCK), GetParam().remembered ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, OneWalkRefused,
    ::testing::Values(Refusal{"Invalid", EINVAL, true}, Refusal{"NotSupported", EOPNOTSUPP, true},
                      Refusal{"NoHandler", ENOENT, true}, Refusal{"SilentKernel", EAGAIN, false},
                      Refusal{"Overrun", ENOBUFS, false}, Refusal{"UntrustedAnswer", EBADMSG, false}),
    [](const ::testing::TestParamInfo<Refusal>& p) { return p.param.name; });

// ---- Dual-stack sockets.

struct Reading {
    const char* name;
    Source source;
    bool oneWalkRefused;
};

// IPv6 sockets of every kind next to each other: a dual-stack listener with
// an IPv4 client (its accepted end is an IPv6 socket with v4-mapped
// addresses), a v6-only listener with an IPv6 client, and UDP sockets on
// [::] both ways and on a v4-mapped address. Netlink is read both ways: the
// TCP one walk, and the two dumps it falls back to where the kernel refuses
// it.
class DualStackTables : public ::testing::TestWithParam<Reading> {
protected:
    void SetUp() override {
        if (!Bound6(SOCK_DGRAM, "::1", true).valid()) {
            GTEST_SKIP() << "no IPv6 on this machine";
        }
        if (GetParam().oneWalkRefused) {
            kernel.emplace(EINVAL);
        }
        dual = Bound6(SOCK_STREAM, "::", false);
        v6Only = Bound6(SOCK_STREAM, "::", true);
        ASSERT_TRUE(dual.valid() && v6Only.valid());
        client = Connect(dual.Port());
        ASSERT_TRUE(client.valid());
        accepted = Accept(dual);
        ASSERT_TRUE(accepted.valid());
        client6 = Connect6("::1", v6Only.Port());
        ASSERT_TRUE(client6.valid());
        accepted6 = Accept(v6Only);
        ASSERT_TRUE(accepted6.valid());
        udpDual = Bound6(SOCK_DGRAM, "::", false);
        udpV6Only = Bound6(SOCK_DGRAM, "::", true);
        udpMapped = Bound6(SOCK_DGRAM, "::ffff:127.0.0.1", false);
        ASSERT_TRUE(udpDual.valid() && udpV6Only.valid() && udpMapped.valid());
    }

    // /proc cannot tell v6-only: there the system default decides.
    bool V6OnlyShows() const { return GetParam().source == Source::Proc && !sockets::SystemV6OnlyDefault(); }

    std::optional<KernelInFront> kernel;
    Socket dual, v6Only, client, accepted, client6, accepted6, udpDual, udpV6Only, udpMapped;
};

TEST_P(DualStackTables, TcpHasTheIpv4SideOnly) {
    const std::uint32_t self = static_cast<std::uint32_t>(getpid());
    const std::vector<TcpRow> rows = TcpRows(GetParam().source);
    // Ports of other sockets, time-wait ones of earlier tests among them, may
    // come round again: a connection is picked by both of its ports.
    auto between = [&](std::uint16_t local, std::uint16_t remote) {
        return Matching(rows,
                        [&](const TcpRow& r) { return r.LocalPort() == local && r.RemotePort() == remote; });
    };
    // The listener on 0.0.0.0, both ends of the IPv4 connection, the
    // accepted one with plain IPv4 addresses.
    EXPECT_EQ(between(dual.Port(), 0), (std::vector<TcpRow>{{2, 0, htons(dual.Port()), 0, 0, self}}));
    EXPECT_EQ(
        between(dual.Port(), client.Port()),
        (std::vector<TcpRow>{{5, kLoopback, htons(dual.Port()), kLoopback, htons(client.Port()), self}}));
    EXPECT_EQ(
        between(client.Port(), dual.Port()),
        (std::vector<TcpRow>{{5, kLoopback, htons(client.Port()), kLoopback, htons(dual.Port()), self}}));

    // Neither end of the IPv6 connection; the v6-only listener only where
    // the default says it might serve IPv4.
    EXPECT_TRUE(between(v6Only.Port(), client6.Port()).empty());
    EXPECT_TRUE(between(client6.Port(), v6Only.Port()).empty());
    if (V6OnlyShows()) {
        EXPECT_EQ(between(v6Only.Port(), 0), (std::vector<TcpRow>{{2, 0, htons(v6Only.Port()), 0, 0, self}}));
    } else {
        EXPECT_TRUE(between(v6Only.Port(), 0).empty());
    }
}

TEST_P(DualStackTables, UdpHasTheIpv4SideOnly) {
    const std::uint32_t self = static_cast<std::uint32_t>(getpid());
    const std::vector<UdpRow> rows = UdpRows(GetParam().source);
    auto on = [&](const Socket& s) {
        return Matching(rows, [&](const UdpRow& r) { return r.LocalPort() == s.Port(); });
    };
    EXPECT_EQ(on(udpDual), (std::vector<UdpRow>{{0, htons(udpDual.Port()), self}}));
    EXPECT_EQ(on(udpMapped), (std::vector<UdpRow>{{kLoopback, htons(udpMapped.Port()), self}}));
    EXPECT_EQ(on(udpV6Only).size(), V6OnlyShows() ? 1u : 0u);
}

TEST_P(DualStackTables, RowsStaySortedWithDualStackOnesAmongThem) {
    const std::vector<TcpRow> rows = TcpRows(GetParam().source);
    for (std::size_t i = 1; i < rows.size(); ++i) {
        ASSERT_LE(std::make_tuple(ntohl(rows[i - 1].localAddr), rows[i - 1].LocalPort(),
                                  ntohl(rows[i - 1].remoteAddr), rows[i - 1].RemotePort()),
                  std::make_tuple(ntohl(rows[i].localAddr), rows[i].LocalPort(), ntohl(rows[i].remoteAddr),
                                  rows[i].RemotePort()))
            << "row " << i;
    }
}

// What the kernel said of this test's own sockets, in a fixed order.
using RawRow =
    std::tuple<std::uint32_t, std::uint16_t, std::uint32_t, std::uint16_t, std::uint8_t, std::uint64_t>;

std::vector<RawRow> OwnEndpoints(const std::vector<sockets::Endpoint>& rows,
                                 const std::set<std::uint16_t>& ports) {
    std::vector<RawRow> own;
    for (const sockets::Endpoint& e : rows) {
        if (ports.count(e.localPort) && (e.remotePort == 0 || ports.count(e.remotePort))) {
            own.emplace_back(e.localAddr, e.localPort, e.remoteAddr, e.remotePort, e.state, e.inode);
        }
    }
    std::sort(own.begin(), own.end());
    return own;
}

TEST_P(DualStackTables, NetlinkTcpReadsAgreeEitherWay) {
    if (GetParam().source != Source::Netlink) {
        GTEST_SKIP() << "netlink only";
    }
    Socket ipv4 = TcpListener();
    ASSERT_TRUE(ipv4.valid());
    const std::set<std::uint16_t> ports{dual.Port(), v6Only.Port(), client.Port(), client6.Port(),
                                        ipv4.Port()};
    std::vector<sockets::Endpoint> thisWay, otherWay;
    ASSERT_TRUE(sockets::ReadEndpoints(sockets::Protocol::Tcp, Source::Netlink, thisWay));
    {
        std::optional<KernelInFront> other;
        if (!GetParam().oneWalkRefused) {
            other.emplace(EINVAL);
        } else {
            kernel.reset();
        }
        ASSERT_TRUE(sockets::ReadEndpoints(sockets::Protocol::Tcp, Source::Netlink, otherWay));
    }
    // The IPv4 listener, the dual-stack one, both ends of the IPv4 connection.
    EXPECT_EQ(OwnEndpoints(thisWay, ports).size(), 4u);
    EXPECT_EQ(OwnEndpoints(thisWay, ports), OwnEndpoints(otherWay, ports));
}

INSTANTIATE_TEST_SUITE_P(Sources, DualStackTables,
                         ::testing::Values(Reading{"Netlink", Source::Netlink, false},
                                           Reading{"NetlinkTwoDumps", Source::Netlink, true},
                                           Reading{"Proc", Source::Proc, false}),
                         [](const ::testing::TestParamInfo<Reading>& p) { return p.param.name; });

// With net.ipv6.bindv6only set (in a network namespace of a child's own, so
// nothing else on the machine sees it), a plain [::] socket is v6-only and
// one that turned it off is dual-stack. Netlink tells them apart; /proc
// takes both as v6-only.
TEST(DualStackDefault, BindV6OnlySetIsFollowedByNetlinkAndAssumedByProc) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "a network namespace of its own needs root";
    }
    std::array<std::uint32_t, 6> result{};
    ASSERT_TRUE(RunInChild<6>(result, [](std::array<std::uint32_t, 6>& out) {
        if (unshare(CLONE_NEWNET) != 0) {
            return;
        }
        out[0] = 1;
        FILE* f = std::fopen("/proc/sys/net/ipv6/bindv6only", "w");
        if (!f || std::fputs("1\n", f) < 0 || std::fclose(f) != 0) {
            return;
        }
        out[1] = sockets::SystemV6OnlyDefault() ? 1 : 0;
        Socket plain(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in6 any{};
        any.sin6_family = AF_INET6;
        if (!plain.valid() || ::bind(plain.fd(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
            return;
        }
        Socket dual = Bound6(SOCK_DGRAM, "::", false);
        auto count = [](Source source, const Socket& s) {
            std::vector<sockets::Endpoint> rows;
            sockets::ReadEndpoints(sockets::Protocol::Udp, source, rows);
            return static_cast<std::uint32_t>(
                std::count_if(rows.begin(), rows.end(),
                              [&](const sockets::Endpoint& e) { return e.localPort == s.Port(); }));
        };
        out[2] = count(Source::Netlink, plain);
        out[3] = count(Source::Netlink, dual);
        out[4] = count(Source::Proc, plain);
        out[5] = count(Source::Proc, dual);
    }));
    if (result[0] == 0) {
        GTEST_SKIP() << "no network namespace could be made here";
    }
    EXPECT_EQ(result[1], 1u) << "the default was not read back";
    EXPECT_EQ(result[2], 0u) << "netlink: a v6-only socket by default";
    EXPECT_EQ(result[3], 1u) << "netlink: a socket that turned v6-only off";
    EXPECT_EQ(result[4], 0u) << "/proc: the default";
    EXPECT_EQ(result[5], 0u) << "/proc: the default, even where the socket says otherwise";
}

// ---- Owners.

TEST(Owners, InodeOfOwnSocketMapsToOwnPid) {
    Socket s = UdpBound();
    ASSERT_TRUE(s.valid());
    struct stat st {};
    ASSERT_EQ(fstat(s.fd(), &st), 0);
    const std::vector<std::uint64_t> inodes{1, static_cast<std::uint64_t>(st.st_ino)};
    const std::vector<std::uint32_t> owners = sockets::FindOwners(inodes);
    ASSERT_EQ(owners.size(), 2u);
    EXPECT_EQ(owners[0], 0u) << "inode 1 is no socket";
    EXPECT_EQ(owners[1], static_cast<std::uint32_t>(getpid()));
    EXPECT_TRUE(sockets::FindOwners({}).empty());
}

// Descriptors are usually dense from 0; one far above the rest, beyond a
// run of unused numbers, must still be found.
TEST(Owners, SocketOnAFarDescriptorIsFound) {
    Socket s = UdpBound();
    ASSERT_TRUE(s.valid());
    const int far = 4000;
    ASSERT_EQ(dup2(s.fd(), far), far);
    Socket farSocket(far);
    struct stat st {};
    ASSERT_EQ(fstat(far, &st), 0);
    s.Close();
    const std::vector<std::uint64_t> inode{static_cast<std::uint64_t>(st.st_ino)};
    EXPECT_EQ(sockets::FindOwners(inode), std::vector<std::uint32_t>{static_cast<std::uint32_t>(getpid())});
}

// A child that waits until the pipe closes, holding whatever it inherited.
pid_t ForkHolder(int& release) {
    int fds[2];
    if (pipe(fds) != 0) {
        return -1;
    }
    const pid_t child = fork();
    if (child == 0) {
        ::close(fds[1]);
        alarm(60); // never outlive a test that lost track of us
        char c;
        while (read(fds[0], &c, 1) < 0 && errno == EINTR) {
        }
        _exit(0);
    }
    ::close(fds[0]);
    release = fds[1];
    return child;
}

std::uint32_t UdpOwner(std::uint16_t port) {
    const auto rows = UdpRows(Source::Auto);
    const auto mine = Matching(rows, [&](const UdpRow& r) { return r.LocalPort() == port; });
    return mine.size() == 1 ? mine[0].pid : 0xFFFFFFFFu;
}

TEST(Owners, SocketSharedWithChildReportsTheLowerPid) {
    Socket s = UdpBound();
    ASSERT_TRUE(s.valid());
    int release = -1;
    const pid_t child = ForkHolder(release);
    ASSERT_GT(child, 0);
    const std::uint32_t self = static_cast<std::uint32_t>(getpid());
    const std::uint32_t childPid = static_cast<std::uint32_t>(child);

    EXPECT_EQ(UdpOwner(s.Port()), std::min(self, childPid));
    // Once the parent lets go, only the child holds it; the parent's
    // descriptor number now names another socket, which must not fool a
    // reader that remembers where it saw the first one.
    const std::uint16_t port = s.Port();
    const int oldFd = s.fd();
    s.Close();
    Socket reuse = UdpBound();
    ASSERT_TRUE(reuse.valid());
    EXPECT_EQ(reuse.fd(), oldFd);
    EXPECT_EQ(UdpOwner(port), childPid);
    EXPECT_EQ(UdpOwner(reuse.Port()), self);

    ::close(release);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
}

// A second lookup right after the first may reuse what the first walk saw,
// but only after checking it: here the descriptor where the socket was seen
// names another socket by then, and the socket lives on in the child only.
TEST(Owners, RecentWalkIsCheckedNotTrusted) {
    Socket s = UdpBound();
    ASSERT_TRUE(s.valid());
    struct stat st {};
    ASSERT_EQ(fstat(s.fd(), &st), 0);
    const std::vector<std::uint64_t> inode{static_cast<std::uint64_t>(st.st_ino)};
    int release = -1;
    const pid_t child = ForkHolder(release);
    ASSERT_GT(child, 0);
    const std::uint32_t self = static_cast<std::uint32_t>(getpid());
    const std::uint32_t childPid = static_cast<std::uint32_t>(child);

    EXPECT_EQ(sockets::FindOwners(inode), std::vector<std::uint32_t>{std::min(self, childPid)});
    const int oldFd = s.fd();
    s.Close();
    Socket reuse = UdpBound();
    ASSERT_EQ(reuse.fd(), oldFd);
    EXPECT_EQ(sockets::FindOwners(inode), std::vector<std::uint32_t>{childPid});

    ::close(release);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    // Gone from every process now.
    EXPECT_EQ(sockets::FindOwners(inode), std::vector<std::uint32_t>{0});
}

// A read that knows the owner of a socket checks only that owner, and walks
// the processes started since. A child that inherits the socket under a lower
// PID than its parent's must take over at once, and hand back when it ends.
// Root can have the kernel hand out a chosen free ID below our own.
TEST(Owners, ForkedChildWithALowerPidTakesOverUntilItEnds) {
    const char kLastPid[] = "/proc/sys/kernel/ns_last_pid";
    if (geteuid() != 0 || access(kLastPid, W_OK) != 0) {
        GTEST_SKIP() << "needs root to choose a child's process ID";
    }
    Socket s = UdpBound();
    ASSERT_TRUE(s.valid());
    struct stat st {};
    ASSERT_EQ(fstat(s.fd(), &st), 0);
    const std::vector<std::uint64_t> inode{static_cast<std::uint64_t>(st.st_ino)};
    const std::uint32_t self = static_cast<std::uint32_t>(getpid());
    ASSERT_EQ(sockets::FindOwners(inode), std::vector<std::uint32_t>{self});

    // Other programs start processes too and may take the ID first.
    for (int attempt = 0; attempt < 20; ++attempt) {
        std::uint32_t wanted = 0;
        for (std::uint32_t pid = self - 1; pid > 300 && wanted == 0; --pid) {
            if (access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0) {
                wanted = pid;
            }
        }
        ASSERT_NE(wanted, 0u) << "no free ID below ours";
        FILE* f = std::fopen(kLastPid, "w");
        ASSERT_NE(f, nullptr);
        std::fprintf(f, "%u", wanted - 1);
        std::fclose(f);
        int release = -1;
        const pid_t child = ForkHolder(release);
        ASSERT_GT(child, 0);
        const bool got = static_cast<std::uint32_t>(child) == wanted;
        if (got) {
            EXPECT_EQ(sockets::FindOwners(inode), std::vector<std::uint32_t>{wanted});
        }
        ::close(release);
        int status = 0;
        EXPECT_EQ(waitpid(child, &status, 0), child);
        if (got) {
            EXPECT_EQ(sockets::FindOwners(inode), std::vector<std::uint32_t>{self});
            return;
        }
    }
    GTEST_SKIP() << "other processes took the chosen ID every time";
}

// As another user the child cannot read our /proc/<pid>/fd: our socket must
// come back without owner, its own with its PID.
TEST(Owners, SocketOfUnreadableProcessHasPidZero) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "switching a child to another user needs root";
    }
    const passwd* nobody = getpwnam("nobody");
    const uid_t uid = nobody ? nobody->pw_uid : 65534;
    const gid_t gid = nobody ? nobody->pw_gid : 65534;

    Socket mine = UdpBound();
    ASSERT_TRUE(mine.valid());
    const std::uint16_t minePort = mine.Port();
    const int mineFd = mine.fd();
    std::array<std::uint32_t, 3> result{0xFFFFFFFFu, 0xFFFFFFFFu, 0};
    pid_t child = 0;
    const auto asNobody = [&](std::array<std::uint32_t, 3>& out) {
        ::close(mineFd); // the fork's copy would make the child an owner
        if (setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0) {
            Socket own = UdpBound();
            std::vector<unsigned char> table;
            const std::uint32_t rc = ReadTable(
                [](void* t, std::uint32_t* s) {
                    return sockets::ExtendedUdpTable(t, s, true, AF_INET, sockets::kUdpTableOwnerPid);
                },
                table);
            for (const UdpRow& r : Decode<UdpRow>(table)) {
                if (r.LocalPort() == minePort) {
                    out[0] = r.pid;
                }
                if (own.valid() && r.LocalPort() == own.Port()) {
                    out[1] = r.pid;
                }
            }
            out[2] = rc == 0 ? 1 : 0;
        }
    };
    ASSERT_TRUE(RunInChild<3>(result, asNobody, &child));
    EXPECT_EQ(result[2], 1u) << "the child could not read the table";
    EXPECT_EQ(result[0], 0u) << "a root-owned socket seen by nobody";
    EXPECT_EQ(result[1], static_cast<std::uint32_t>(child)) << "the child's own socket";
}

// ---- The read that follows a size query.

using sockets::Protocol;

// The kept dump's age is read from this clock, which moves only when a test
// moves it, so no test depends on how fast this machine is.
std::atomic<std::int64_t> g_testClockMs{1000000};

std::chrono::steady_clock::time_point TestClock() {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(g_testClockMs.load()));
}

sockets::TableOptions OnTestClock(Source source) {
    sockets::TableOptions options;
    options.source = source;
    options.now = TestClock;
    return options;
}

std::uint32_t CallTable(Protocol protocol, void* table, std::uint32_t* size,
                        const sockets::TableOptions& options, std::uint32_t family = AF_INET) {
    return protocol == Protocol::Tcp
               ? sockets::ExtendedTcpTable(table, size, true, family, sockets::kTcpTableOwnerPidAll, options)
               : sockets::ExtendedUdpTable(table, size, true, family, sockets::kUdpTableOwnerPid, options);
}

// The size query: a null buffer, or one with room for the count alone, too
// small for any table with a row. 0 when the call did not ask for more room.
std::uint32_t SizeQuery(Protocol protocol, const sockets::TableOptions& options, bool smallBuffer = false) {
    std::uint32_t count = 0;
    std::uint32_t size = smallBuffer ? sizeof count : 0;
    const std::uint32_t rc = CallTable(protocol, smallBuffer ? &count : nullptr, &size, options);
    return rc == sockets::kErrorInsufficientBuffer ? size : 0;
}

// A listener, or a bound UDP socket.
Socket OpenEndpoint(Protocol protocol) {
    return protocol == Protocol::Tcp ? TcpListener() : UdpBound();
}

// A read into a buffer of the given size: the local port and owner of each
// row, or nothing when the call failed.
struct TableRead {
    std::uint32_t rc = 0;
    std::vector<std::pair<std::uint16_t, std::uint32_t>> rows;
    std::uint32_t OwnerOf(const Socket& s) const {
        for (const auto& row : rows) {
            if (row.first == s.Port()) {
                return row.second;
            }
        }
        return 0xFFFFFFFFu;
    }
    bool Has(const Socket& s) const { return OwnerOf(s) != 0xFFFFFFFFu; }
};

TableRead Read(Protocol protocol, std::uint32_t size, const sockets::TableOptions& options) {
    TableRead read;
    std::vector<unsigned char> table(size, 0);
    read.rc = CallTable(protocol, table.data(), &size, options);
    if (read.rc != 0) {
        return read;
    }
    if (protocol == Protocol::Tcp) {
        for (const TcpRow& r : Decode<TcpRow>(table)) {
            if (r.remoteAddr == 0 && r.RemotePort() == 0) { // listeners only
                read.rows.emplace_back(r.LocalPort(), r.pid);
            }
        }
    } else {
        for (const UdpRow& r : Decode<UdpRow>(table)) {
            read.rows.emplace_back(r.LocalPort(), r.pid);
        }
    }
    return read;
}

struct QueryThenRead {
    const char* name;
    Protocol protocol;
    Source source;
    bool smallBuffer;
};

class SizeQueryMoment : public ::testing::TestWithParam<QueryThenRead> {};

// The read takes the rows of its size query's moment, so it fits the size it
// was given whatever appears meanwhile; a socket opened in between is in the
// next read. The owners are those at the read.
TEST_P(SizeQueryMoment, ReadRightAfterTheQueryHoldsTheQuerysRows) {
    const QueryThenRead& c = GetParam();
    const sockets::TableOptions options = OnTestClock(c.source);
    const std::uint32_t self = static_cast<std::uint32_t>(getpid());
    Socket before = OpenEndpoint(c.protocol);
    ASSERT_TRUE(before.valid());

    const std::uint32_t size = SizeQuery(c.protocol, options, c.smallBuffer);
    ASSERT_GT(size, 0u);
    Socket between = OpenEndpoint(c.protocol);
    ASSERT_TRUE(between.valid());
    const TableRead read = Read(c.protocol, size, options);
    ASSERT_EQ(read.rc, 0u);
    EXPECT_EQ(read.OwnerOf(before), self);
    EXPECT_FALSE(read.Has(between)) << "a socket opened after the size query";

    const TableRead next = Read(c.protocol, SizeQuery(c.protocol, options), options);
    ASSERT_EQ(next.rc, 0u);
    EXPECT_EQ(next.OwnerOf(before), self);
    EXPECT_EQ(next.OwnerOf(between), self);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SizeQueryMoment,
    ::testing::Values(QueryThenRead{"TcpNetlink", Protocol::Tcp, Source::Netlink, false},
                      QueryThenRead{"TcpProc", Protocol::Tcp, Source::Proc, false},
                      QueryThenRead{"UdpNetlink", Protocol::Udp, Source::Netlink, false},
                      QueryThenRead{"UdpProc", Protocol::Udp, Source::Proc, false},
                      QueryThenRead{"TcpAutoSmallBuffer", Protocol::Tcp, Source::Auto, true},
                      QueryThenRead{"UdpAutoSmallBuffer", Protocol::Udp, Source::Auto, true}),
    [](const ::testing::TestParamInfo<QueryThenRead>& p) { return p.param.name; });

// What comes between the size query and the read of the TCP table.
enum class Between {
    Time,          // the clock moves on by `ms`
    UdpRead,       // the UDP table is read, into a buffer that holds it
    InvalidCall,   // a call refused for its parameters
    OtherSource,   // the read asks for /proc, the query had netlink
    OtherThread,   // the query was made on another thread
    EarlierRead,   // the read right after the query, then this one
    TooSmallBuffer // a call whose buffer cannot hold the query's rows
};

struct FollowUp {
    const char* name;
    Between between;
    int ms;
    bool takesTheQuerysRows;
};

class SizeQueryFollowUp : public ::testing::TestWithParam<FollowUp> {};

// Only the read that directly follows its size query on the same thread, for
// the same table and source, within the dump's life, takes the query's rows;
// anything else reads the system afresh and sees the socket opened between.
TEST_P(SizeQueryFollowUp, OnlyTheDirectReadTakesTheQuerysRows) {
    const FollowUp& c = GetParam();
    const sockets::TableOptions options = OnTestClock(Source::Netlink);
    std::uint32_t size = 0;
    if (c.between == Between::OtherThread) {
        std::thread([&] { size = SizeQuery(Protocol::Tcp, options); }).join();
    } else {
        size = SizeQuery(Protocol::Tcp, options);
    }
    ASSERT_GT(size, 0u);
    Socket between = TcpListener();
    ASSERT_TRUE(between.valid());

    sockets::TableOptions readOptions = options;
    switch (c.between) {
    case Between::Time:
        g_testClockMs += c.ms;
        break;
    case Between::UdpRead: {
        // That read has the UDP table's rows, and of now.
        Socket udp = UdpBound();
        ASSERT_TRUE(udp.valid());
        const TableRead udpRead = Read(Protocol::Udp, 1 << 20, options);
        ASSERT_EQ(udpRead.rc, 0u);
        EXPECT_TRUE(udpRead.Has(udp));
        break;
    }
    case Between::InvalidCall: {
        std::uint32_t ignored = 0;
        ASSERT_EQ(CallTable(Protocol::Tcp, nullptr, &ignored, options, AF_INET6),
                  sockets::kErrorInvalidParameter);
        break;
    }
    case Between::OtherSource:
        readOptions.source = Source::Proc;
        break;
    case Between::OtherThread:
        break;
    case Between::EarlierRead: {
        const TableRead first = Read(Protocol::Tcp, size, options);
        ASSERT_EQ(first.rc, 0u);
        EXPECT_FALSE(first.Has(between));
        break;
    }
    case Between::TooSmallBuffer:
        // The call reads afresh and answers with a size, as any size query.
        size = SizeQuery(Protocol::Tcp, options, true);
        ASSERT_GT(size, 0u);
        break;
    }
    // Room for whatever other programs open meanwhile, should this read
    // dump afresh.
    const TableRead read = Read(Protocol::Tcp, size + 4096 * 24, readOptions);
    ASSERT_EQ(read.rc, 0u);
    EXPECT_EQ(read.Has(between), !c.takesTheQuerysRows);
    if (read.Has(between)) {
        EXPECT_EQ(read.OwnerOf(between), static_cast<std::uint32_t>(getpid()));
    }
}

constexpr int kLifeMs = static_cast<int>(sockets::kSizeQueryDumpLife.count());

INSTANTIATE_TEST_SUITE_P(Cases, SizeQueryFollowUp,
                         ::testing::Values(FollowUp{"AtTheEndOfTheDumpsLife", Between::Time, kLifeMs, true},
                                           FollowUp{"AfterTheDumpsLife", Between::Time, kLifeMs + 1, false},
                                           FollowUp{"AfterAUdpRead", Between::UdpRead, 0, false},
                                           FollowUp{"AfterARefusedCall", Between::InvalidCall, 0, false},
                                           FollowUp{"FromAnotherSource", Between::OtherSource, 0, false},
                                           FollowUp{"OnAnotherThread", Between::OtherThread, 0, false},
                                           FollowUp{"SecondRead", Between::EarlierRead, 0, false},
                                           FollowUp{"AfterABufferTooSmall", Between::TooSmallBuffer, 0,
                                                    false}),
                         [](const ::testing::TestParamInfo<FollowUp>& p) { return p.param.name; });

// The owners come from the read, not from the query: a socket handed to a
// child between the two shows the child.
TEST(SizeQueryOwners, OwnersAreThoseAtTheRead) {
    const sockets::TableOptions options = OnTestClock(Source::Auto);
    Socket s = UdpBound();
    ASSERT_TRUE(s.valid());
    const std::uint16_t port = s.Port();
    const std::uint32_t size = SizeQuery(Protocol::Udp, options);
    ASSERT_GT(size, 0u);
    int release = -1;
    const pid_t child = ForkHolder(release);
    ASSERT_GT(child, 0);
    s.Close(); // the child holds it alone now

    const TableRead read = Read(Protocol::Udp, size, options);
    ::close(release);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    ASSERT_EQ(read.rc, 0u);
    const auto row =
        std::find_if(read.rows.begin(), read.rows.end(),
                     [&](const std::pair<std::uint16_t, std::uint32_t>& r) { return r.first == port; });
    ASSERT_NE(row, read.rows.end());
    EXPECT_EQ(row->second, static_cast<std::uint32_t>(child));
}

// The read right after the query needs no dump of its own: it succeeds with
// netlink refused. A call whose dump fails keeps nothing and lets the earlier
// dump go, so the read after it fails too.
TEST(SizeQueryDump, ReadNeedsNoDumpAndAFailedDumpKeepsNothing) {
#if defined(__x86_64__)
    for (const bool failedCallBetween : {false, true}) {
        SCOPED_TRACE(failedCallBetween ? "a failed size query between" : "the read right after");
        std::array<std::uint32_t, 4> result{};
        ASSERT_TRUE(RunInChild<4>(result, [&](std::array<std::uint32_t, 4>& out) {
            const sockets::TableOptions options = OnTestClock(Source::Netlink);
            Socket own = TcpListener();
            const std::uint32_t size = SizeQuery(Protocol::Tcp, options);
            if (!own.valid() || size == 0 || !RefuseNetlink()) {
                return;
            }
            out[0] = 1;
            if (failedCallBetween) {
                std::uint32_t ignored = 0;
                out[1] = CallTable(Protocol::Tcp, nullptr, &ignored, options);
            }
            const TableRead read = Read(Protocol::Tcp, size, options);
            out[2] = read.rc;
            out[3] = read.OwnerOf(own) == static_cast<std::uint32_t>(getpid()) ? 1 : 0;
        }));
        ASSERT_EQ(result[0], 1u) << "the child could not query or refuse netlink";
        if (failedCallBetween) {
            EXPECT_EQ(result[1], sockets::kErrorNotSupported);
            EXPECT_EQ(result[2], sockets::kErrorNotSupported);
        } else {
            EXPECT_EQ(result[2], sockets::kNoError);
            EXPECT_EQ(result[3], 1u) << "the child's listener, with its PID";
        }
    }
#else
    GTEST_SKIP() << "the seccomp filter here is written for x86-64";
#endif
}

} // namespace
