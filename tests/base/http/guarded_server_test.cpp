#include "http/guarded_server.hpp"

#include <gtest/gtest.h>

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

} // namespace
} // namespace veldana::http
