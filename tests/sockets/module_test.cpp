// The IP Helper module as the program loads it: dlopen'ed from the build
// folder, its calls bound by name, the size protocol of the real calls, and
// SetTcpEntry deleting loopback connections.
#include "linux/win32.h"
#include "loopback.h"

#include <dlfcn.h>
#include <elf.h>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <iterator>
#include <poll.h>
#include <pwd.h>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using namespace testnet;

namespace {

// Status codes and table-class values, as the module's calls return and take them.
constexpr std::uint32_t kNoError = 0;
constexpr std::uint32_t kInvalidParameter = 87;
constexpr std::uint32_t kInsufficientBuffer = 122;
constexpr int kTcpOwnerPidAll = 5;
constexpr int kUdpOwnerPid = 1;

// The exact types, as the program binds them.
using TcpTableFn = DWORD (*)(PVOID, PDWORD, BOOL, ULONG, TCP_TABLE_CLASS, ULONG);
using UdpTableFn = DWORD (*)(PVOID, PDWORD, BOOL, ULONG, UDP_TABLE_CLASS, ULONG);
using SetTcpEntryFn = DWORD (*)(PMIB_TCPROW);

// Loads the module once per suite into the static members below, which every derived fixture
// shares. Each test then checks that all three entry points were found.
class Module : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // RTLD_NOW resolves every symbol at load time, so an unresolved dependency fails here with
        // a dlerror message. RTLD_LOCAL keeps the module's symbols from serving other libraries.
        handle = dlopen(TARVEX_IPHLPAPI_MODULE, RTLD_NOW | RTLD_LOCAL);
        // An ASSERT inside a static void function only returns from it, so a failed load leaves
        // all three pointers null.
        ASSERT_NE(handle, nullptr) << dlerror();
        // dlsym gives null for a missing name. The pointer types must match the real signatures,
        // since calls go through them unchecked.
        tcp = reinterpret_cast<TcpTableFn>(dlsym(handle, "GetExtendedTcpTable"));
        udp = reinterpret_cast<UdpTableFn>(dlsym(handle, "GetExtendedUdpTable"));
        setTcpEntry = reinterpret_cast<SetTcpEntryFn>(dlsym(handle, "SetTcpEntry"));
    }
    // Each fixture class runs this pair around its own suite, so the module is opened and closed
    // once per suite.
    static void TearDownTestSuite() {
        if (handle) {
            dlclose(handle);
        }
        handle = nullptr;
    }
    // A failed load or missing symbol fails every test at its start, instead of the test calling
    // through a null pointer.
    void SetUp() override {
        ASSERT_NE(tcp, nullptr);
        ASSERT_NE(udp, nullptr);
        ASSERT_NE(setTcpEntry, nullptr);
    }

    static void* handle;
    // Either table call, by protocol; the class stays within its enum.
    static DWORD Table(bool isTcp, PVOID table, PDWORD size, BOOL order, ULONG family, int tableClass) {
        // Lets one test body drive both protocols. The int class is cast to whichever enum the
        // chosen call takes, and the last argument is always 0.
        return isTcp ? tcp(table, size, order, family, static_cast<TCP_TABLE_CLASS>(tableClass), 0)
                     : udp(table, size, order, family, static_cast<UDP_TABLE_CLASS>(tableClass), 0);
    }

    static TcpTableFn tcp;
    static UdpTableFn udp;
    static SetTcpEntryFn setTcpEntry;
};

void* Module::handle = nullptr;
TcpTableFn Module::tcp = nullptr;
UdpTableFn Module::udp = nullptr;
SetTcpEntryFn Module::setTcpEntry = nullptr;

// The defined, global names of the module's dynamic symbol table.
std::set<std::string> ExportedNames(const char* path) {
    // Reads the whole file into memory. An unreadable path gives an empty string and so an empty
    // set.
    std::ifstream in(path, std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::set<std::string> names;
    Elf64_Ehdr eh;
    if (file.size() < sizeof eh) {
        return names;
    }
    std::memcpy(&eh, file.data(), sizeof eh);
    // Only ELF64 files with the standard section-header size pass. The section-header table must
    // lie inside the file before any header is read, and dividing keeps e_shnum times the header
    // size from overflowing.
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shoff > file.size() ||
        eh.e_shnum > (file.size() - eh.e_shoff) / sizeof(Elf64_Shdr)) {
        return names;
    }
    auto section = [&](std::size_t i) {
        Elf64_Shdr sh;
        // memcpy avoids unaligned access. The check above keeps every index below e_shnum in
        // range.
        std::memcpy(&sh, file.data() + eh.e_shoff + i * sizeof sh, sizeof sh);
        return sh;
    };
    for (std::size_t i = 0; i < eh.e_shnum; ++i) {
        const Elf64_Shdr sym = section(i);
        // A dynamic symbol table's sh_link names its string table. A link outside the header table
        // skips that table.
        if (sym.sh_type != SHT_DYNSYM || sym.sh_link >= eh.e_shnum) {
            continue;
        }
        const Elf64_Shdr str = section(sym.sh_link);
        // Offsets and sizes are compared by subtraction so that offset plus size cannot overflow.
        // A table lying outside the file ends the scan with the names found so far.
        if (sym.sh_offset > file.size() || sym.sh_size > file.size() - sym.sh_offset ||
            str.sh_offset > file.size() || str.sh_size > file.size() - str.sh_offset) {
            return names;
        }
        for (std::size_t off = 0; off + sizeof(Elf64_Sym) <= sym.sh_size; off += sizeof(Elf64_Sym)) {
            Elf64_Sym s;
            std::memcpy(&s, file.data() + sym.sh_offset + off, sizeof s);
            const int bind = ELF64_ST_BIND(s.st_info);
            // Undefined entries are imports and local ones cannot be bound by name, so both are
            // skipped, as is any name offset past the string table. The all-zero first entry is
            // undefined and is skipped as well.
            if (s.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK) ||
                s.st_name >= str.sh_size) {
                continue;
            }
            const char* name = file.data() + str.sh_offset + s.st_name;
            // strnlen stops at the string table's end, so an unterminated last name cannot run
            // past it.
            names.insert(std::string(name, strnlen(name, str.sh_size - s.st_name)));
        }
    }
    return names;
}

TEST_F(Module, ExportsExactlyTheThreeCalls) {
    // Comparing whole sets fails on an extra export as well as a missing one.
    const std::set<std::string> expected{"GetExtendedTcpTable", "GetExtendedUdpTable", "SetTcpEntry"};
    EXPECT_EQ(ExportedNames(TARVEX_IPHLPAPI_MODULE), expected);
}

// A loopback listener and connection, so the TCP table has several rows.
class ModuleTables : public Module {
protected:
    // The listener, the client and the accepted server end give at least three TCP rows owned by
    // this process, the floor the size checks rely on. The UDP socket gives at least one UDP row.
    void SetUp() override {
        Module::SetUp();
        listener = TcpListener();
        ASSERT_TRUE(listener.valid());
        client = Connect(listener.Port());
        ASSERT_TRUE(client.valid());
        server = Accept(listener);
        ASSERT_TRUE(server.valid());
        udpSocket = UdpBound();
        ASSERT_TRUE(udpSocket.valid());
    }
    // Another connection to the listener: its client's and its server's end.
    bool Connected(Socket& clientEnd, Socket& serverEnd) {
        clientEnd = Connect(listener.Port());
        // Accept is skipped when connect failed, since accept4 would block with nothing queued.
        serverEnd = clientEnd.valid() ? Accept(listener) : Socket();
        return serverEnd.valid();
    }
    Socket listener, client, server, udpSocket;
};

TEST_F(ModuleTables, OneRowBufferThenTheReturnedSize) {
    const std::uint32_t self = static_cast<std::uint32_t>(getpid());
    bool read = false;
    // Other programs may open sockets between the two calls; a few rounds
    // give a quiet moment.
    for (int attempt = 0; attempt < 10 && !read; ++attempt) {
        // 28 bytes are the 4-byte count plus one 24-byte row, too small for the fixture's three
        // rows, so the call must refuse and report the size.
        std::vector<unsigned char> table(28, 0);
        std::uint32_t size = 28;
        ASSERT_EQ(Table(true, table.data(), &size, 1, AF_INET, kTcpOwnerPidAll), kInsufficientBuffer);
        // The reported size is the count plus whole rows. With three connections it is at least 4
        // + 72 = 76, and size - 4 is a multiple of 24.
        ASSERT_GE(size, 4u + 3 * 24u);
        ASSERT_EQ((size - 4) % 24, 0u);
        const std::uint32_t needed = size;
        table.assign(size, 0);
        const std::uint32_t rc = Table(true, table.data(), &size, 1, AF_INET, kTcpOwnerPidAll);
        // Sockets opened elsewhere since the query make the exact size too small, so the next
        // round asks again.
        if (rc == kInsufficientBuffer) {
            continue;
        }
        ASSERT_EQ(rc, kNoError);
        EXPECT_EQ(size, needed) << "the size is left alone on success";
        const auto rows = Decode<TcpRow>(table);
        // Fewer rows than the size allowed may be written, for example when sockets closed in
        // between.
        EXPECT_LE(4 + rows.size() * 24, needed);
        const auto own = std::count_if(rows.begin(), rows.end(), [&](const TcpRow& r) {
            // Matches the client's own row: local port the client's, remote port the listener's,
            // owned by this process. Exactly one row may match.
            return r.LocalPort() == client.Port() && r.RemotePort() == listener.Port() && r.state == 5 &&
                   r.pid == self;
        });
        EXPECT_EQ(own, 1);
        read = true;
    }
    EXPECT_TRUE(read);

    read = false;
    for (int attempt = 0; attempt < 10 && !read; ++attempt) {
        // 16 bytes are the count plus one 12-byte UDP row. If that fits, the first call succeeds
        // and the same buffer is simply read again.
        std::vector<unsigned char> table(16, 0);
        std::uint32_t size = 16;
        const std::uint32_t first = Table(false, table.data(), &size, 1, AF_INET, kUdpOwnerPid);
        if (first == kInsufficientBuffer) {
            // A refusal reports the count plus whole 12-byte rows, and the buffer grows to that
            // size.
            ASSERT_EQ((size - 4) % 12, 0u);
            table.assign(size, 0);
        } else {
            ASSERT_EQ(first, kNoError) << "a one-row UDP table fits 16 bytes";
        }
        const std::uint32_t rc = Table(false, table.data(), &size, 1, AF_INET, kUdpOwnerPid);
        if (rc == kInsufficientBuffer) {
            continue;
        }
        ASSERT_EQ(rc, kNoError);
        const auto rows = Decode<UdpRow>(table);
        const auto own = std::count_if(rows.begin(), rows.end(), [&](const UdpRow& r) {
            return r.LocalPort() == udpSocket.Port() && r.pid == self;
        });
        EXPECT_EQ(own, 1);
        read = true;
    }
    EXPECT_TRUE(read);
}

TEST_F(ModuleTables, NullBufferGivesTheNeededSize) {
    // A huge preset shows a null buffer is refused whatever size is passed. The size is then
    // replaced by the real need, which is below 2^30.
    std::uint32_t size = 1u << 30;
    EXPECT_EQ(Table(true, nullptr, &size, 1, AF_INET, kTcpOwnerPidAll), kInsufficientBuffer);
    EXPECT_GE(size, 4u + 3 * 24u);
    EXPECT_LT(size, 1u << 30);
    size = 0;
    // UDP is asked unsorted and starting from size 0. Its need is at least the count plus the
    // fixture's one row.
    EXPECT_EQ(Table(false, nullptr, &size, 0, AF_INET, kUdpOwnerPid), kInsufficientBuffer);
    EXPECT_GE(size, 4u + 12u);
}

// Sockets that appear between the size query and a read that reads the
// system again still fit: the size handed out leaves room for them, so the
// read does not fail. (The read right after the query takes the query's
// rows; asking for the other table in between makes this one read afresh.)
TEST_F(ModuleTables, SocketsOpenedBetweenTheTwoReadsStillFit) {
    for (const bool isTcp : {true, false}) {
        SCOPED_TRACE(isTcp ? "TCP" : "UDP");
        const int cls = isTcp ? kTcpOwnerPidAll : kUdpOwnerPid;
        std::uint32_t size = 0;
        // The size is taken before the 20 new sockets exist.
        ASSERT_EQ(Table(isTcp, nullptr, &size, 1, AF_INET, cls), kInsufficientBuffer);
        std::vector<Socket> opened;
        for (int i = 0; i < 20; ++i) {
            opened.push_back(Bound(isTcp ? SOCK_STREAM : SOCK_DGRAM, "127.0.0.1"));
            ASSERT_TRUE(opened.back().valid());
        }
        std::uint32_t otherSize = 0;
        ASSERT_EQ(Table(!isTcp, nullptr, &otherSize, 1, AF_INET, isTcp ? kUdpOwnerPid : kTcpOwnerPidAll),
                  kInsufficientBuffer);
        std::vector<unsigned char> table(size, 0);
        // The read uses the size from before the new sockets, so it succeeds only if that size
        // left room for their rows.
        ASSERT_EQ(Table(isTcp, table.data(), &size, 1, AF_INET, cls), kNoError);
        const std::uint32_t count = [&] {
            std::uint32_t n = 0;
            std::memcpy(&n, table.data(), sizeof n);
            return n;
        }();
        EXPECT_LE(4 + count * (isTcp ? 24u : 12u), size);
        for (const Socket& s : opened) {
            const std::uint16_t port = s.Port();
            bool found = false;
            for (std::uint32_t i = 0; i < count && !found; ++i) {
                std::uint32_t mibPort = 0;
                // The port sits after the 4-byte count and the row's start, past 8 bytes (state
                // and local address) for TCP or 4 (local address) for UDP. For TCP row 2 that is 4
                // + 2*24 + 8 = 60.
                const std::size_t at = 4 + i * (isTcp ? 24u : 12u) + (isTcp ? 8u : 4u);
                std::memcpy(&mibPort, table.data() + at, sizeof mibPort);
                // The stored port is in network order in the low 16 bits, read the same way as
                // TcpRow::LocalPort.
                found = ntohs(static_cast<std::uint16_t>(mibPort)) == port;
            }
            EXPECT_TRUE(found) << "port " << port;
        }
    }
}

// Guard bytes around the buffer: nothing may change beyond the size given,
// and a refused call changes nothing at all.
TEST_F(ModuleTables, NeverWritesPastTheGivenSize) {
    constexpr unsigned char kGuard = 0xA5;
    constexpr std::uint32_t kRoom = 64 * 24; // rows other programs may add meanwhile
    constexpr std::size_t kTail = 256;
    // True when every byte from index from to the end still holds the guard value.
    auto untouched = [&](const std::vector<unsigned char>& b, std::size_t from) {
        return std::all_of(b.begin() + static_cast<long>(from), b.end(),
                           [&](unsigned char c) { return c == kGuard; });
    };
    for (const bool isTcp : {true, false}) {
        SCOPED_TRACE(isTcp ? "TCP" : "UDP");
        const int cls = isTcp ? kTcpOwnerPidAll : kUdpOwnerPid;

        // One byte short of the rows this test holds itself, so the call is
        // refused whatever other programs do meanwhile.
        std::vector<unsigned char> buffer(1024, kGuard);
        // 75 bytes for TCP and 15 for UDP.
        const std::uint32_t tooSmall = isTcp ? 4 + 3 * 24 - 1 : 4 + 12 - 1;
        std::uint32_t size = tooSmall;
        ASSERT_EQ(Table(isTcp, buffer.data(), &size, 1, AF_INET, cls), kInsufficientBuffer);
        EXPECT_GT(size, tooSmall);
        EXPECT_TRUE(untouched(buffer, 0)) << "a refused call wrote into the buffer";

        bool read = false;
        for (int attempt = 0; attempt < 10 && !read; ++attempt) {
            std::uint32_t needed = 0;
            ASSERT_EQ(Table(isTcp, nullptr, &needed, 1, AF_INET, cls), kInsufficientBuffer);
            // Room for 64 more TCP rows lets the read succeed while others open sockets. The kTail
            // guard bytes past given catch any write beyond the size handed in. For example, a
            // need of 100 gives given = 1636 and a buffer of 1892.
            const std::uint32_t given = needed + kRoom;
            buffer.assign(given + kTail, kGuard);
            size = given;
            const std::uint32_t rc = Table(isTcp, buffer.data(), &size, 1, AF_INET, cls);
            if (rc == kInsufficientBuffer) {
                EXPECT_TRUE(untouched(buffer, 0)) << "a refused call wrote into the buffer";
                continue;
            }
            ASSERT_EQ(rc, kNoError);
            // On success the size stays at what was given, not cut down to the bytes used.
            EXPECT_EQ(size, given);
            std::uint32_t count = 0;
            std::memcpy(&count, buffer.data(), sizeof count);
            // Every byte from the end of the last row onward, both the unused part of given and
            // the tail, must still be a guard byte.
            const std::size_t used = 4 + count * (isTcp ? 24u : 12u);
            ASSERT_LE(used, given);
            EXPECT_TRUE(untouched(buffer, used)) << "bytes past the rows were written";
            read = true;
        }
        EXPECT_TRUE(read);
    }
}

// ---- SetTcpEntry on loopback connections the tests make.

constexpr std::uint32_t kAccessDenied = 5;
// Further status codes that SetTcpEntry returns in the tests below.
constexpr std::uint32_t kNotFound = 1168;
constexpr std::uint32_t kNotSupported = 50;

// The row that names a socket's connection, ends as the TCP table has them;
// an IPv6 socket's ends are v4-mapped.
MIB_TCPROW RowOf(const Socket& s, DWORD state = MIB_TCP_STATE_DELETE_TCB) {
    auto end = [](const sockaddr_storage& a, DWORD* addr, DWORD* port) {
        if (a.ss_family == AF_INET6) {
            const auto& a6 = reinterpret_cast<const sockaddr_in6&>(a);
            // Bytes 12 to 15 of a v4-mapped address are the IPv4 address, already in network order
            // like the table's fields. Ports also stay in network order.
            std::memcpy(addr, a6.sin6_addr.s6_addr + 12, sizeof *addr);
            *port = a6.sin6_port;
        } else {
            const auto& a4 = reinterpret_cast<const sockaddr_in&>(a);
            *addr = a4.sin_addr.s_addr;
            *port = a4.sin_port;
        }
    };
    sockaddr_storage local{}, remote{};
    socklen_t len = sizeof local;
    // The results are not checked. On failure the zeroed storage has family 0 and takes the IPv4
    // branch, giving address and port 0.
    getsockname(s.fd(), reinterpret_cast<sockaddr*>(&local), &len);
    len = sizeof remote;
    getpeername(s.fd(), reinterpret_cast<sockaddr*>(&remote), &len);
    // Fields follow declaration order: the state first, then the four address and port fields
    // filled in below.
    MIB_TCPROW row{state, 0, 0, 0, 0};
    end(local, &row.dwLocalAddr, &row.dwLocalPort);
    end(remote, &row.dwRemoteAddr, &row.dwRemotePort);
    return row;
}

// The error a socket reports on its next read, waiting up to 10 s for one
// to arrive; 0 while it is still connected and quiet.
int ReadError(const Socket& s) {
    pollfd p{s.fd(), POLLIN, 0};
    // A timeout or poll error gives 0, so a quiet live connection and a failed wait look alike.
    if (poll(&p, 1, 10000) != 1) {
        return 0;
    }
    char c;
    // recv gives 0 at end of stream or 1 with data, and both read as 0. Only a failed read returns
    // its errno. A waiting byte of data is consumed.
    return recv(s.fd(), &c, 1, 0) < 0 ? errno : 0;
}

// One byte each way.
bool StillConnected(const Socket& a, const Socket& b) {
    char c = 'x';
    pollfd p{b.fd(), POLLIN, 0};
    // MSG_NOSIGNAL turns a send on a broken connection into an error instead of SIGPIPE. The
    // checks short-circuit, and b must receive the byte within 10 s.
    return send(a.fd(), &c, 1, MSG_NOSIGNAL) == 1 && poll(&p, 1, 10000) == 1 && recv(b.fd(), &c, 1, 0) == 1;
}

// Closes with a reset, so no time-wait socket is left behind.
void CloseWithReset(Socket& s) {
    linger l{1, 0};
    // Lingering on with a timeout of 0 makes close abort the connection with a reset instead of
    // the normal close sequence.
    setsockopt(s.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    s.Close();
}

bool HasNetAdmin() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("CapEff:", 0) == 0) {
            // stoull skips the tab after the label and parses the mask as hex. A status file with
            // no CapEff line yields false.
            return (std::stoull(line.substr(7), nullptr, 16) >> 12) & 1; // CAP_NET_ADMIN
        }
    }
    return false;
}

// Deleting needs CAP_NET_ADMIN and a kernel with the destroy request; a
// probe on a connection nobody has tells whether this machine offers both.
class SetTcpEntryTest : public ModuleTables {
protected:
    void SetUp() override {
        ModuleTables::SetUp();
        if (!HasNetAdmin()) {
            GTEST_SKIP() << "needs CAP_NET_ADMIN";
        }
        MIB_TCPROW nobody{MIB_TCP_STATE_DELETE_TCB, htonl(INADDR_LOOPBACK), htons(1), htonl(INADDR_LOOPBACK),
                          htons(1)};
        if (setTcpEntry(&nobody) == kNotSupported) {
            GTEST_SKIP() << "the kernel offers no socket-destroy request";
        }
    }
};

// Either end of a connection may be named; the server's end has the
// listener's port, and the listener lives on. A socket bound to a device is
// found only on that device; a dual-stack IPv6 socket holds its IPv4
// connection under v4-mapped addresses.
TEST_F(SetTcpEntryTest, DeletesTheConnectionNamed) {
    enum Named { ClientEnd, ServerEnd, ClientBoundToLoopback, ClientOnIpv6Socket };
    for (const Named which : {ClientEnd, ServerEnd, ClientBoundToLoopback, ClientOnIpv6Socket}) {
        SCOPED_TRACE(which == ClientEnd               ? "client end"
                     : which == ServerEnd             ? "server end"
                     : which == ClientBoundToLoopback ? "bound to lo"
                                                      : "dual-stack IPv6 socket");
        Socket named, peer;
        if (which == ClientBoundToLoopback) {
            named = Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            const sockaddr_in to = Loopback(listener.Port());
            // SO_BINDTODEVICE takes the device name with its terminating NUL, hence length 3 for
            // "lo". It is set before connect so the connection is tied to that device.
            ASSERT_EQ(setsockopt(named.fd(), SOL_SOCKET, SO_BINDTODEVICE, "lo", 3), 0) << errno;
            ASSERT_EQ(::connect(named.fd(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0) << errno;
            peer = Accept(listener);
            ASSERT_TRUE(peer.valid());
        } else if (which == ClientOnIpv6Socket) {
            named = Socket(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
            if (!named.valid()) {
                // Only this case is skipped. The checks after the loop still run.
                continue; // no IPv6 here
            }
            const int off = 0;
            // With V6ONLY off, this IPv6 socket can reach the IPv4 listener through the v4-mapped
            // address below.
            ASSERT_EQ(setsockopt(named.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off), 0) << errno;
            sockaddr_in6 to{};
            to.sin6_family = AF_INET6;
            to.sin6_port = htons(listener.Port());
            ASSERT_EQ(inet_pton(AF_INET6, "::ffff:127.0.0.1", &to.sin6_addr), 1);
            ASSERT_EQ(::connect(named.fd(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0) << errno;
            peer = Accept(listener);
            ASSERT_TRUE(peer.valid());
        } else {
            ASSERT_TRUE(Connected(named, peer));
        }
        if (which == ServerEnd) {
            // After the swap, named is the accepted end whose local port is the listener's, and
            // peer is the client.
            std::swap(named, peer);
        }
        MIB_TCPROW row = RowOf(named);
        EXPECT_EQ(setTcpEntry(&row), kNoError);
        EXPECT_EQ(row.dwState, DWORD(MIB_TCP_STATE_DELETE_TCB)) << "the row is the caller's";
        // The deleted end reports ECONNABORTED. Its peer, sent a reset, reports ECONNRESET. Each
        // wait lasts up to 10 s.
        EXPECT_EQ(ReadError(named), ECONNABORTED);
        EXPECT_EQ(ReadError(peer), ECONNRESET);
        // The row is unchanged, so this call repeats the first request exactly.
        EXPECT_EQ(setTcpEntry(&row), kNotFound) << "a second delete finds nothing";
    }
    // Neither the listener nor the fixture's other connection was touched.
    EXPECT_TRUE(StillConnected(client, server));
    Socket lateClient, lateServer;
    // A fresh connection shows that the listener, which shares the deleted server ends' port,
    // still accepts.
    EXPECT_TRUE(Connected(lateClient, lateServer));
}

// The connection has gone while a listener still holds its local port: a
// lookup by addresses alone would land on the listener.
TEST_F(SetTcpEntryTest, GoneConnectionNeverHitsTheListener) {
    for (const bool reset : {true, false}) {
        SCOPED_TRACE(reset ? "closed with a reset" : "server closed first, its end in time-wait");
        Socket client2, server2;
        ASSERT_TRUE(Connected(client2, server2));
        MIB_TCPROW row = RowOf(server2);
        // The server end's row shares the listener's local address and port and differs only in
        // its remote end.
        ASSERT_EQ(ntohs(static_cast<std::uint16_t>(row.dwLocalPort)), listener.Port());
        if (reset) {
            CloseWithReset(server2);
        } else {
            server2.Close();
            // The normal close sends a FIN. ReadError gives 0 at end of stream, so this checks
            // that no error reached the client before it closes too.
            ASSERT_EQ(ReadError(client2), 0);
        }
        client2.Close();
        // Only the listener holds the port now. The delete must report nothing found rather than
        // act on the listener.
        EXPECT_EQ(setTcpEntry(&row), kNotFound);
        int error = -1;
        socklen_t len = sizeof error;
        // SO_ERROR of 0 shows no error was posted on the listener.
        ASSERT_EQ(getsockopt(listener.fd(), SOL_SOCKET, SO_ERROR, &error, &len), 0);
        EXPECT_EQ(error, 0);
        Socket lateClient, lateServer;
        EXPECT_TRUE(Connected(lateClient, lateServer)) << "the listener was destroyed";
    }
    EXPECT_TRUE(StillConnected(client, server));
}

TEST_F(Module, SetTcpEntryTakesOnlyTheDeleteState) {
    // This fixture does not skip without CAP_NET_ADMIN, so every rejection below is expected
    // whatever the caller's privileges.
    Socket listener = TcpListener();
    ASSERT_TRUE(listener.valid());
    Socket client = Connect(listener.Port());
    ASSERT_TRUE(client.valid());
    Socket server = Accept(listener);
    ASSERT_TRUE(server.valid());
    // Each listed state, from 0 to the all-ones value, must be refused as invalid, as must a null
    // row.
    for (const DWORD state : {0u, 1u, 2u, 5u, 11u, 13u, 0xFFFFFFFFu}) {
        MIB_TCPROW row = RowOf(client, state);
        EXPECT_EQ(setTcpEntry(&row), kInvalidParameter) << "state " << state;
    }
    EXPECT_EQ(setTcpEntry(nullptr), kInvalidParameter);
    EXPECT_TRUE(StillConnected(client, server));
    // Checking both directions shows neither end was disturbed.
    EXPECT_TRUE(StillConnected(server, client));
}

// An unprivileged caller is refused and the connection lives on; what it
// asks about is no secret (anyone may dump the sockets), so a connection
// that is not there is reported as such to it as well.
TEST_F(ModuleTables, SetTcpEntryRefusesAnUnprivilegedCaller) {
    // Switching to another user needs root. The user nobody must exist and must not be uid 0.
    const passwd* pw = geteuid() == 0 ? getpwnam("nobody") : nullptr;
    if (pw == nullptr || pw->pw_uid == 0) {
        GTEST_SKIP() << "needs root and the user nobody";
    }
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    // The rows are built before fork from the fixture's connection, plus a port-1 row for which
    // the test expects nothing found.
    MIB_TCPROW rows[] = {RowOf(client), RowOf(server),
                         MIB_TCPROW{MIB_TCP_STATE_DELETE_TCB, htonl(INADDR_LOOPBACK), htons(1),
                                    htonl(INADDR_LOOPBACK), htons(1)}};
    int fds[2];
    // The pipe carries the child's three codes back. The parent closes its write end so that read
    // sees end of file if the child exits early.
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // Supplementary groups and the gid are dropped first, since after setuid to nobody the
        // process could no longer change them. Exit code 3 marks a failed switch.
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
            _exit(3);
        }
        std::uint32_t codes[3];
        for (int i = 0; i < 3; ++i) {
            codes[i] = setTcpEntry(&rows[i]);
        }
        // _exit skips the atexit handlers and destructors inherited from the parent. Exit code 4
        // marks a short write.
        _exit(write(fds[1], codes, sizeof codes) == sizeof codes ? 0 : 4);
    }
    close(fds[1]);
    std::uint32_t codes[3] = {0, 0, 0};
    const ssize_t got = read(fds[0], codes, sizeof codes);
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Exit status 0 confirms both the switch and the write before the codes are checked.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof codes));
    EXPECT_EQ(codes[0], kAccessDenied);
    EXPECT_EQ(codes[1], kAccessDenied);
    EXPECT_EQ(codes[2], kNotFound);
    EXPECT_TRUE(StillConnected(client, server));
    EXPECT_TRUE(StillConnected(server, client));
}

// One refused call. name labels the test instance, tcp picks the table, nullSize passes a null
// size pointer, and family and tableClass are passed through as given.
struct BadCall {
    const char* name;
    bool tcp;
    bool nullSize;
    std::uint32_t family;
    int tableClass;
};

class ModuleRejects : public Module, public ::testing::WithParamInterface<BadCall> {};

TEST_P(ModuleRejects, InvalidParameter) {
    const BadCall& c = GetParam();
    std::vector<unsigned char> table(4096, 0);
    std::uint32_t size = static_cast<std::uint32_t>(table.size());
    // With nullSize set the module gets no size pointer, so size cannot change in those cases.
    EXPECT_EQ(Table(c.tcp, table.data(), c.nullSize ? nullptr : &size, 1, c.family, c.tableClass),
              kInvalidParameter);
    // A refused call must change neither the size nor the buffer: all 4096 bytes stay zero.
    EXPECT_EQ(size, table.size());
    EXPECT_TRUE(std::all_of(table.begin(), table.end(), [](unsigned char b) { return b == 0; }));
}

// The generator turns each name field into the instance's test-name suffix, so names must be
// unique, valid identifiers.
INSTANTIATE_TEST_SUITE_P(Cases, ModuleRejects,
                         ::testing::Values(BadCall{"TcpNullSize", true, true, AF_INET, kTcpOwnerPidAll},
                                           BadCall{"UdpNullSize", false, true, AF_INET, kUdpOwnerPid},
                                           BadCall{"TcpInet6", true, false, AF_INET6, kTcpOwnerPidAll},
                                           BadCall{"UdpInet6", false, false, AF_INET6, kUdpOwnerPid},
                                           BadCall{"TcpFamilyNone", true, false, AF_UNSPEC, kTcpOwnerPidAll},
                                           BadCall{"TcpBasicAll", true, false, AF_INET, 2},
                                           BadCall{"TcpOwnerModuleAll", true, false, AF_INET, 8},
                                           BadCall{"TcpClassBeyondTheList", true, false, AF_INET, 15},
                                           BadCall{"UdpBasic", false, false, AF_INET, 0},
                                           BadCall{"UdpOwnerModule", false, false, AF_INET, 2},
                                           BadCall{"UdpClassBeyondTheList", false, false, AF_INET, 3}),
                         [](const ::testing::TestParamInfo<BadCall>& p) { return p.param.name; });

} // namespace
