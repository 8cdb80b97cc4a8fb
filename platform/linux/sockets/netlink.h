// One exchange with the kernel's socket diagnostics (NETLINK_SOCK_DIAG): a
// request sent, its whole answer read.
#pragma once

#include "sockettable.h"

#include <cstddef>
#include <cstdint>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <vector>

namespace sockets {

// The head of every SOCK_DIAG_BY_FAMILY request: the netlink header and the
// sock_diag request.
struct DiagRequest {
    nlmsghdr header;
    inet_diag_req_v2 request;
};

// Clears the head and fills it in for a request of length bytes in all (the
// head and what follows it) about the sockets of one family and protocol.
void InitDiagRequest(DiagRequest& head, std::size_t length, std::uint16_t type, std::uint16_t flags,
                     int family, int protocol);

// Sends request (one complete netlink message) and reads the answer to its
// end; the sockets a dump reports are appended to out. Returns 0 when the
// answer ended well (a dump's end, or an acknowledgement without error),
// otherwise an errno: the kernel's own, that of the exchange (EAGAIN when
// the kernel stays silent), or EBADMSG for an answer that cannot be trusted.
// On failure out is left as it was. v6OnlyDefault: as for ParseDiagReply.
int DiagExchange(const void* request, std::size_t len, std::vector<Endpoint>& out,
                 bool v6OnlyDefault = false);

// The exchange the table reads go through: DiagExchange, unless a test has
// put its own in front of the kernel (to refuse a request, or to count
// them). Null puts DiagExchange back.
using DiagExchangeFn = int (*)(const void* request, std::size_t len, std::vector<Endpoint>& out,
                               bool v6OnlyDefault);
void SetDiagExchangeForTesting(DiagExchangeFn exchange);

// Lets the TCP read try the kernel's one-walk request again, as a process
// that has not yet seen it refused.
void ForgetTcpOneWalkRefusalForTesting();

} // namespace sockets
