// Closing one TCP connection: the call behind SetTcpEntry with the state
// "delete TCB", over the kernel's socket-destroy request (sock_diag
// SOCK_DESTROY, which needs CAP_NET_ADMIN).
#pragma once

#include <cstdint>

namespace sockets {

// Result codes beyond those of the tables, numerically those of Win32.
constexpr std::uint32_t kErrorNotEnoughMemory = 8;
constexpr std::uint32_t kErrorGenFailure = 31;
constexpr std::uint32_t kErrorNotFound = 1168;
constexpr std::uint32_t kErrorTimeout = 1460;

// Both ends of one connection, as the TCP table gives them.
struct TcpConnection {
    std::uint32_t localAddr = 0;  // network byte order
    std::uint32_t remoteAddr = 0; // network byte order
    std::uint16_t localPort = 0;  // host byte order
    std::uint16_t remotePort = 0; // host byte order
};

// Destroys the connection with exactly these ends: its owner sees it aborted
// and the peer gets a reset. The socket is found by a dump first and
// destroyed by the cookie the dump gave it, never by its addresses alone:
// for a connection that has gone, the kernel's lookup by addresses settles
// for a listener on the same local port.
//   kNoError              destroyed
//   kErrorAccessDenied    the caller lacks CAP_NET_ADMIN
//   kErrorNotFound        no such connection (gone, or only in time-wait);
//                         a listener is never destroyed
//   kErrorNotSupported    the kernel offers no socket diagnostics or no
//                         destroy request
//   other Win32 codes     what else went wrong (DestroyResult)
std::uint32_t DestroyTcpConnection(const TcpConnection& connection);

// The result code of the kernel's answer to a destroy request: 0 or the
// errno it gave.
std::uint32_t DestroyResult(int error);

} // namespace sockets
