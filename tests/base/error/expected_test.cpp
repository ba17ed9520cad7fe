#include "error/expected.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using veldana::Expected;
using veldana::unexpected;

namespace {

struct Fault {
    int code = 0;
    std::string text;
};

// A text that is both a value and a cause: only unexpected() makes the cause.
TEST(Expected, ErrorThatConvertsToTheValueNeedsUnexpected) {
    using Name = Expected<std::string, std::string>;
    const Name value = std::string("alice");
    ASSERT_TRUE(value.ok());
    EXPECT_EQ(*value, "alice");

    const Name literal = "bob";
    ASSERT_TRUE(literal.ok());
    EXPECT_EQ(literal.value(), "bob");

    const Name refused = unexpected(std::string("name taken"));
    ASSERT_FALSE(refused.ok());
    EXPECT_FALSE(static_cast<bool>(refused));
    EXPECT_EQ(refused.error(), "name taken");
    EXPECT_EQ(refused.value_or("fallback"), "fallback");
}

// Where the cause cannot pass for a value, a bare cause (even a literal) is the error.
TEST(Expected, ValueAndErrorRoundTrip) {
    using Bytes = Expected<std::vector<int>, std::string>;
    const Bytes bytes = std::vector<int>{1, 2, 3};
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(bytes->size(), 3u);
    const Bytes cause = "bad padding";
    ASSERT_FALSE(cause.ok());
    EXPECT_EQ(cause.error(), "bad padding");

    Expected<Fault, int> fault_value = Fault{7, "seven"};
    ASSERT_TRUE(fault_value.ok());
    EXPECT_EQ(fault_value->code, 7);
    Expected<int, Fault> fault = Fault{404, "missing"};
    ASSERT_FALSE(fault.ok());
    EXPECT_EQ(fault.error().code, 404);
    EXPECT_EQ(std::move(fault).error().text, "missing");

    // A value that cannot be copied comes out whole.
    Expected<std::unique_ptr<int>, Fault> owned = std::make_unique<int>(42);
    ASSERT_TRUE(owned.ok());
    std::unique_ptr<int> taken = std::move(owned).value();
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(*taken, 42);

    Expected<void, Fault> done;
    EXPECT_TRUE(done.ok());
    Expected<void, Fault> failed = Fault{1, "no"};
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().text, "no");
    Expected<void, std::string> said = unexpected("refused");
    ASSERT_FALSE(said.ok());
    EXPECT_EQ(said.error(), "refused");
}

} // namespace
