/*
 * Asks the kernel over a netlink socket which user owns the client end of a TCP connection, and
 * compares that user with this process's effective one. fill_id() turns the connection's two
 * addresses into the lookup key; is_own() sends the request and reads one answer. A failure at any
 * step gives false, so a peer counts as own only on a positive answer. No state is kept between
 * calls.
 */
#include "http/peer_user.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace veldana::http::peer_user {

namespace {

// The peer's socket is the one whose own address is our peer's and whose
// remote address is ours.
bool fill_id(socket_t sock, inet_diag_req_v2& req) {
    sockaddr_storage local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    if (::getsockname(sock, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
        ::getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 || local.ss_family != peer.ss_family) {
        return false;
    }
    req.sdiag_family = std::uint8_t(local.ss_family);
    if (local.ss_family == AF_INET) {
        const auto* l = reinterpret_cast<const sockaddr_in*>(&local);
        const auto* p = reinterpret_cast<const sockaddr_in*>(&peer);
        // The ends are swapped: with the server on port 8080 and the client on 50000, sport
        // becomes 50000 and dport 8080. Both structures hold ports in network byte order, so
        // nothing is converted.
        req.id.idiag_sport = p->sin_port;
        req.id.idiag_dport = l->sin_port;
        std::memcpy(req.id.idiag_src, &p->sin_addr, sizeof p->sin_addr);
        std::memcpy(req.id.idiag_dst, &l->sin_addr, sizeof l->sin_addr);
    } else if (local.ss_family == AF_INET6) {
        const auto* l = reinterpret_cast<const sockaddr_in6*>(&local);
        const auto* p = reinterpret_cast<const sockaddr_in6*>(&peer);
        req.id.idiag_sport = p->sin6_port;
        req.id.idiag_dport = l->sin6_port;
        std::memcpy(req.id.idiag_src, &p->sin6_addr, sizeof p->sin6_addr);
        std::memcpy(req.id.idiag_dst, &l->sin6_addr, sizeof l->sin6_addr);
    } else {
        return false;
    }
    return true;
}

} // namespace

bool is_own(socket_t sock) {
    struct {
        nlmsghdr head;
        inet_diag_req_v2 req;
    } ask{};
    if (!fill_id(sock, ask.req)) return false;
    ask.head.nlmsg_len = sizeof ask;
    ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.head.nlmsg_flags = NLM_F_REQUEST;
    ask.req.sdiag_protocol = IPPROTO_TCP;
    ask.req.idiag_states = ~0u;
    // The peer socket's cookie is not known here; this value makes the kernel match without one.
    ask.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    const int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0) return false;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    bool own = false;
    if (::sendto(nl, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) == ssize_t(sizeof ask)) {
        alignas(nlmsghdr) char answer[8192];
        ssize_t n;
        do {
            n = ::recv(nl, answer, sizeof answer, 0);
        } while (n < 0 && errno == EINTR);
        const auto* head = reinterpret_cast<const nlmsghdr*>(answer);
        // A failed lookup is answered with an error message of another type, which leaves own
        // false. The lengths are checked before the payload is read.
        if (n > 0 && NLMSG_OK(head, std::size_t(n)) && head->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
            head->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(head));
            own = found->idiag_uid == ::geteuid();
        }
    }
    ::close(nl);
    return own;
}

} // namespace veldana::http::peer_user
