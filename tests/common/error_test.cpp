/*
 * Tests the Error chain. wrap puts a context and ": " before the inner message and keeps the inner
 * error as its cause, and errorf fills {} placeholders. Status is true when it holds no error and
 * otherwise carries just that error.
 */
#include <gtest/gtest.h>

#include "common/error.hpp"

namespace velmorad {
namespace {

// fail around errorf yields a failed Result<int> whose error has no cause, the innermost link of
// the chain below.
Result<int> failing() { return fail(errorf("failed to query records: {}", "disk I/O error")); }

TEST(ErrorValue, WrappingPrefixesContextAndKeepsTheChain) {
    auto inner = failing();
    ASSERT_FALSE(inner);
    Error outer = wrap("发送命令失败", wrap("transfer", inner.error()));
    EXPECT_EQ(outer.message(), "发送命令失败: transfer: failed to query records: disk I/O error");
    ASSERT_NE(outer.cause(), nullptr);
    EXPECT_EQ(outer.cause()->message(), "transfer: failed to query records: disk I/O error");
    ASSERT_NE(outer.cause()->cause(), nullptr);
    EXPECT_EQ(outer.cause()->cause()->message(), "failed to query records: disk I/O error");
    EXPECT_EQ(outer.cause()->cause()->cause(), nullptr);
}

TEST(ErrorValue, StatusCarriesOnlyTheError) {
    Status ok;
    EXPECT_TRUE(ok);
    Status bad = fail("database connection is nil");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "database connection is nil");
    EXPECT_EQ(errorf("未知错误: {}", -7).message(), "未知错误: -7");
}

}  // namespace
}  // namespace velmorad
