/*
 * Checks two tests that a local server can apply to a caller: whether the Host header names this
 * server, and whether a loopback connection comes from the same user. The first is a plain table
 * of header values. The second needs real sockets, and a second user for its negative half.
 */
#include "http/guarded_server.hpp"

#include "http/peer_user.hpp"
#include "support/stranger.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace veldana::http {
namespace {

TEST(GuardedServer, OwnHostIsTheLoopbackNameWithThisPortOrNone) {
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1:5001", true},
        {"127.0.0.1", true},
        {"localhost:5001", true},
        {"LocalHost:5001", true},
        {"localhost", true},
        {"127.0.0.1:5002", false},
        {"127.0.0.1:", false},
        {"rebind.example:5001", false},
        {"rebind.example", false},
        {"127.0.0.1.evil:5001", false},
        {"localhost.evil:5001", false},
        {"[::1]:5001", false},
        {"", false},
        {"127.0.0.1:5001:5001", false},
    };
    for (const auto& [host, own] : cases) EXPECT_EQ(is_own_host(host, 5001), own) << host;
}

// The owner of the other end of an accepted loopback connection: this
// process's user for its own, not for another user's.
TEST(PeerUser, TellsTheOwnUsersConnectionsFromAnothers) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::uint16_t port = ntohs(addr.sin_port);
    {
        const int own = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The kernel completes the handshake into the listen queue, so this blocking connect
        // returns before accept4() is called on the same thread.
        ASSERT_EQ(::connect(own, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        EXPECT_TRUE(peer_user::is_own(accepted));
        ::close(own);
        ::close(accepted);
    }
    // This half runs only where another user is available to connect from; elsewhere it is skipped
    // without failing.
    if (const auto who = test::stranger()) {
        test::StrangerConnections theirs(*who, port, 1, 1, "");
        const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        EXPECT_FALSE(peer_user::is_own(accepted));
        ::close(accepted);
    }
    ::close(listener);
}

} // namespace
} // namespace veldana::http
