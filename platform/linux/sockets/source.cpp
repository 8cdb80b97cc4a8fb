// Where the sockets come from: the kernel's sock_diag dumps, or the /proc
// text files when netlink is not available to us. Both read the IPv6 sockets
// too, for the IPv4 side of dual-stack ones.
#include "netlink.h"
#include "readall.h"
#include "sockettable.h"
#include "uniquefd.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <unistd.h>

namespace sockets {

namespace {

std::atomic<DiagExchangeFn> g_exchange{nullptr};

int Exchange(const void* request, std::size_t len, std::vector<Endpoint>& out, bool v6OnlyDefault) {
    const DiagExchangeFn exchange = g_exchange.load(std::memory_order_relaxed);
    return (exchange ? exchange : DiagExchange)(request, len, out, v6OnlyDefault);
}

// One dump of one address family, appended to out; on failure out is left
// as it was.
bool DumpNetlink(Protocol protocol, std::uint8_t family, bool v6OnlyDefault, std::vector<Endpoint>& out) {
    DiagRequest message;
    InitDiagRequest(message, sizeof message, SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST | NLM_F_DUMP, family,
                    protocol == Protocol::Tcp ? IPPROTO_TCP : IPPROTO_UDP);
    message.request.idiag_states = ~0u;
    return Exchange(&message, sizeof message, out, v6OnlyDefault) == 0;
}

// Each dump walks every bucket of the kernel's TCP hash, however few the
// sockets, so the TCP table asks the kernel's older request, which walks it
// once for both families. Its replies are the same messages under its own
// type. Set once a kernel has refused it: from then on, two dumps.
std::atomic<bool> g_tcpOneWalkRefused{false};

// What a kernel without the request answers (or one that knows it but has no
// handler for it). Any other failure falls back for that read only: a
// silent or overrun kernel may do better next time.
bool IsRefusal(int error) {
    return error == EINVAL || error == EOPNOTSUPP || error == ENOENT;
}

// Both families' TCP sockets in one walk, appended to out; an errno on
// failure, with out left as it was.
int DumpTcpBothFamilies(bool v6OnlyDefault, std::vector<Endpoint>& out) {
    struct {
        nlmsghdr header;
        inet_diag_req request;
    } message;
    std::memset(&message, 0, sizeof message);
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = TCPDIAG_GETSOCK;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.header.nlmsg_seq = 1;
    // The kernel dumps every family for this request whatever is asked here.
    message.request.idiag_family = AF_UNSPEC;
    message.request.idiag_states = ~0u;
    return Exchange(&message, sizeof message, out, v6OnlyDefault);
}

// The IPv4 dump, then the IPv6 one for the IPv4 side of dual-stack sockets;
// for TCP both in one walk where the kernel allows it.
bool ReadNetlink(Protocol protocol, std::vector<Endpoint>& out) {
    const std::size_t start = out.size();
    if (protocol == Protocol::Tcp && !g_tcpOneWalkRefused.load(std::memory_order_relaxed)) {
        const int error = DumpTcpBothFamilies(SystemV6OnlyDefault(), out);
        if (error == 0) {
            return true;
        }
        if (IsRefusal(error)) {
            g_tcpOneWalkRefused.store(true, std::memory_order_relaxed);
        }
    }
    if (DumpNetlink(protocol, AF_INET, false, out) &&
        DumpNetlink(protocol, AF_INET6, SystemV6OnlyDefault(), out)) {
        return true;
    }
    out.resize(start);
    return false;
}

// False when the file cannot be read; *missing tells whether it is absent.
bool ReadWholeFile(const char* path, std::vector<char>& text, bool* missing = nullptr) {
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (missing) {
        *missing = fd.get() < 0 && errno == ENOENT;
    }
    if (fd.get() < 0) {
        return false;
    }
    // 150 bytes a line: 256 MiB holds well over a million sockets.
    return ReadToEnd(fd.get(), text, 64 * 1024, std::size_t{256} << 20);
}

// The IPv4 file, then the IPv6 one, which a system without IPv6 lacks.
bool ReadProc(Protocol protocol, std::vector<Endpoint>& out) {
    const bool tcp = protocol == Protocol::Tcp;
    std::vector<char> text;
    if (!ReadWholeFile(tcp ? "/proc/net/tcp" : "/proc/net/udp", text)) {
        return false;
    }
    ParseProcNet(text.data(), text.size(), out);
    bool missing = false;
    if (ReadWholeFile(tcp ? "/proc/net/tcp6" : "/proc/net/udp6", text, &missing)) {
        ParseProcNet(text.data(), text.size(), out, SystemV6OnlyDefault());
        return true;
    }
    return missing;
}

} // namespace

void SetDiagExchangeForTesting(DiagExchangeFn exchange) {
    g_exchange.store(exchange, std::memory_order_relaxed);
}

void ForgetTcpOneWalkRefusalForTesting() {
    g_tcpOneWalkRefused.store(false, std::memory_order_relaxed);
}

bool SystemV6OnlyDefault() {
    std::vector<char> text;
    return ReadWholeFile("/proc/sys/net/ipv6/bindv6only", text) && !text.empty() && text[0] == '1';
}

bool ReadEndpoints(Protocol protocol, Source source, std::vector<Endpoint>& out) {
    out.clear();
    switch (source) {
    case Source::Netlink:
        return ReadNetlink(protocol, out);
    case Source::Proc:
        return ReadProc(protocol, out);
    case Source::Auto:
        break;
    }
    if (ReadNetlink(protocol, out)) {
        return true;
    }
    out.clear();
    return ReadProc(protocol, out);
}

} // namespace sockets
