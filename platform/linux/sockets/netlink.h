// One exchange with the kernel's socket diagnostics (NETLINK_SOCK_DIAG): a
// request sent, its whole answer read.
#pragma once

#include "sockettable.h"

#include <cstddef>
#include <vector>

namespace sockets {

// Sends request (one complete netlink message) and reads the answer to its
// end; the sockets a dump reports are appended to out. Returns 0 when the
// answer ended well (a dump's end, or an acknowledgement without error),
// otherwise an errno: the kernel's own, that of the exchange (EAGAIN when
// the kernel stays silent), or EBADMSG for an answer that cannot be trusted.
// On failure out is left as it was. v6OnlyDefault: as for ParseDiagReply.
int DiagExchange(const void* request, std::size_t len, std::vector<Endpoint>& out,
                 bool v6OnlyDefault = false);

} // namespace sockets
