#include "destroy.h"

#include "netlink.h"
#include "sockettable.h"

#include <cerrno>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <vector>

namespace sockets {

namespace {

// One condition of the kernel's socket filter: an operation, the end it
// looks at (family, prefix length, port) and the address.
constexpr std::size_t kAddrSize = sizeof(std::uint32_t);
constexpr std::size_t kConditionSize = sizeof(inet_diag_bc_op) + sizeof(inet_diag_hostcond) + kAddrSize;
constexpr std::size_t kFilterSize = 2 * kConditionSize;

// Appends "this end is exactly addr:port" to the filter; on a match the
// filter goes on with the next condition, otherwise it jumps past its end,
// which rejects the socket.
unsigned char* PutEndCondition(unsigned char* p, unsigned char code, std::size_t left, std::uint32_t addr,
                               std::uint16_t port) {
    inet_diag_bc_op op;
    op.code = code;
    op.yes = static_cast<unsigned char>(kConditionSize);
    op.no = static_cast<unsigned short>(left + 4);
    std::memcpy(p, &op, sizeof op);
    p += sizeof op;
    inet_diag_hostcond cond;
    std::memset(&cond, 0, sizeof cond);
    // An IPv4 condition also matches an IPv6 socket whose end is the
    // IPv4-mapped form of this address.
    cond.family = AF_INET;
    cond.prefix_len = 32;
    cond.port = port;
    std::memcpy(p, &cond, sizeof cond);
    p += sizeof cond;
    std::memcpy(p, &addr, kAddrSize);
    return p + kAddrSize;
}

// Dumps the TCP sockets of one family whose ends are those of the
// connection, listeners and time-wait sockets left out.
int DumpConnection(int family, const TcpConnection& c, std::vector<Endpoint>& out) {
    struct {
        DiagRequest head;
        nlattr filterHeader;
        unsigned char filter[kFilterSize];
    } message;
    static_assert(sizeof message == NLMSG_LENGTH(sizeof(inet_diag_req_v2)) + NLA_HDRLEN + kFilterSize,
                  "the request's parts lie back to back");
    std::memset(&message, 0, sizeof message);
    InitDiagRequest(message.head, sizeof message, SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST | NLM_F_DUMP, family,
                    IPPROTO_TCP);
    message.head.request.idiag_states = ~((1u << TCP_LISTEN) | (1u << TCP_TIME_WAIT));
    message.filterHeader.nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + kFilterSize);
    message.filterHeader.nla_type = INET_DIAG_REQ_BYTECODE;
    unsigned char* p = message.filter;
    p = PutEndCondition(p, INET_DIAG_BC_S_COND, kFilterSize, c.localAddr, c.localPort);
    PutEndCondition(p, INET_DIAG_BC_D_COND, kConditionSize, c.remoteAddr, c.remotePort);
    return DiagExchange(&message, sizeof message, out);
}

bool IsConnection(const Endpoint& e, const TcpConnection& c) {
    return e.localAddr == c.localAddr && e.localPort == c.localPort && e.remoteAddr == c.remoteAddr &&
           e.remotePort == c.remotePort && e.state != TCP_LISTEN && e.state != TCP_TIME_WAIT &&
           e.cookie != ~std::uint64_t{0}; // "no cookie" would destroy by addresses alone
}

// The connection's socket from a fresh dump of both families (an IPv6
// socket may hold an IPv4 connection). 0 with *found set, 0 with *found
// clear when there is none, or the errno of a failed dump.
int FindConnection(const TcpConnection& c, Endpoint* found, bool* pbFound) {
    *pbFound = false;
    for (const int family : {AF_INET, AF_INET6}) {
        std::vector<Endpoint> rows;
        const int error = DumpConnection(family, c, rows);
        if (error == ENOENT && family == AF_INET6) {
            continue; // a kernel without IPv6 has none of its sockets either
        }
        if (error != 0) {
            return error;
        }
        for (const Endpoint& e : rows) {
            if (IsConnection(e, c)) {
                *found = e;
                *pbFound = true;
                return 0;
            }
        }
    }
    return 0;
}

int SendDestroy(const TcpConnection& c, const Endpoint& socket) {
    DiagRequest message;
    // The kernel looks an IPv4 connection up by its addresses, whichever
    // family its socket has, and then insists on the cookie.
    InitDiagRequest(message, sizeof message, SOCK_DESTROY, NLM_F_REQUEST | NLM_F_ACK, AF_INET, IPPROTO_TCP);
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = htons(c.localPort);
    message.request.id.idiag_dport = htons(c.remotePort);
    message.request.id.idiag_src[0] = c.localAddr;
    message.request.id.idiag_dst[0] = c.remoteAddr;
    message.request.id.idiag_if = socket.ifindex;
    std::memcpy(message.request.id.idiag_cookie, &socket.cookie, sizeof message.request.id.idiag_cookie);
    std::vector<Endpoint> none;
    return DiagExchange(&message, sizeof message, none);
}

} // namespace

std::uint32_t DestroyResult(int error) {
    switch (error) {
    case 0:
        return kNoError;
    case EPERM:
    case EACCES:
        return kErrorAccessDenied;
    case ENOENT:
    case ESTALE: // the socket the addresses lead to is not the one dumped
        return kErrorNotFound;
    case EOPNOTSUPP:
    case EPROTONOSUPPORT:
    case EAFNOSUPPORT:
    case ENOSYS:
    case EINVAL: // a kernel older than the destroy request does not know it
        return kErrorNotSupported;
    case ENOMEM:
    case ENOBUFS:
        return kErrorNotEnoughMemory;
    case EAGAIN:
    case ETIMEDOUT:
        return kErrorTimeout;
    default:
        return kErrorGenFailure;
    }
}

std::uint32_t DestroyTcpConnection(const TcpConnection& connection) {
    Endpoint socket;
    bool bFound = false;
    const int error = FindConnection(connection, &socket, &bFound);
    if (error != 0) {
        // Here ENOENT means the kernel has no diagnostics for TCP at all.
        return error == ENOENT ? kErrorNotSupported : DestroyResult(error);
    }
    if (!bFound) {
        return kErrorNotFound;
    }
    return DestroyResult(SendDestroy(connection, socket));
}

} // namespace sockets
