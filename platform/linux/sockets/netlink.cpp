/*
 * Runs one sock_diag exchange with the kernel over a fresh netlink socket. InitDiagRequest fills
 * the common header and request of a message the caller may extend behind it. DiagExchange sends
 * that message, then reads datagrams and hands each to ParseDiagReply, which appends its endpoints
 * to out, until the dump is done or fails. On failure out is cut back to its size before the call,
 * so a caller gets every row or none.
 */
#include "netlink.h"

#include "uniquefd.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/time.h>

namespace sockets {

namespace {

// A dump of 60 000 sockets comes in a few hundred datagrams; this bound
// only stops a kernel that never says NLMSG_DONE.
constexpr int kMaxDatagrams = 1 << 20;

} // namespace

// length is that of the whole message, so a caller that appends attributes after head, such as a
// filter, passes the larger size.
void InitDiagRequest(DiagRequest& head, std::size_t length, std::uint16_t type, std::uint16_t flags,
                     int family, int protocol) {
    std::memset(&head, 0, sizeof head);
    head.header.nlmsg_len = static_cast<std::uint32_t>(length);
    head.header.nlmsg_type = type;
    head.header.nlmsg_flags = flags;
    head.header.nlmsg_seq = 1;
    head.request.sdiag_family = static_cast<std::uint8_t>(family);
    head.request.sdiag_protocol = static_cast<std::uint8_t>(protocol);
}

int DiagExchange(const void* request, std::size_t len, std::vector<Endpoint>& out, bool v6OnlyDefault) {
    UniqueFd sock(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (sock.get() < 0) {
        return errno;
    }
    // A silent kernel must not hang the caller.
    timeval timeout{2, 0};
    ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    sockaddr_nl kernel;
    std::memset(&kernel, 0, sizeof kernel);
    kernel.nl_family = AF_NETLINK;
    const ssize_t sent =
        ::sendto(sock.get(), request, len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    // A send that took only part of the message counts as EIO.
    if (sent != static_cast<ssize_t>(len)) {
        return sent < 0 ? errno : EIO;
    }

    std::vector<unsigned char> buffer(64 * 1024);
    const std::size_t start = out.size();
    // Kept when the loop ends on a datagram not from the kernel, on an empty or cut one, or on the
    // datagram bound.
    int result = EBADMSG;
    for (int i = 0; i < kMaxDatagrams; ++i) {
        sockaddr_nl from;
        iovec iov{buffer.data(), buffer.size()};
        msghdr hdr;
        std::memset(&hdr, 0, sizeof hdr);
        hdr.msg_name = &from;
        hdr.msg_namelen = sizeof from;
        hdr.msg_iov = &iov;
        hdr.msg_iovlen = 1;
        const ssize_t got = ::recvmsg(sock.get(), &hdr, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            result = errno;
            break;
        }
        // Only the kernel (port 0) speaks for the kernel; a cut datagram
        // cannot be trusted either.
        if (got == 0 || (hdr.msg_flags & MSG_TRUNC) || hdr.msg_namelen < sizeof from || from.nl_pid != 0) {
            break;
        }
        int error = 0;
        const DiagStatus status =
            ParseDiagReply(buffer.data(), static_cast<std::size_t>(got), out, &error, v6OnlyDefault);
        if (status == DiagStatus::More) {
            continue;
        }
        // An error reply with code 0 is netlink's acknowledgment, the answer to a request sent
        // with NLM_F_ACK.
        if (status == DiagStatus::Done || (status == DiagStatus::Error && error == 0)) {
            return 0;
        }
        if (status == DiagStatus::Error) {
            result = error;
        }
        break;
    }
    out.resize(start);
    return result;
}

} // namespace sockets
