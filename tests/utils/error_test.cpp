/*
 * Checks that wrapping an errno error keeps its text chain, code, root and cause, and that a
 * default Error is false.
 */
#include "utils/error.hpp"

#include <gtest/gtest.h>

namespace agent::utils {
namespace {

TEST(ErrorTest, WrappingKeepsTheCauseAndItsCode) {
  Error cause = Error::FromErrno("open /x", ENOENT);
  Error wrapped("download", Error("fetch", cause));
  EXPECT_TRUE(wrapped);
  EXPECT_EQ(wrapped.Text(), "download: fetch: open /x: No such file or directory");
  EXPECT_EQ(wrapped.Code(), ENOENT);
  EXPECT_EQ(wrapped.Root().Text(), "open /x: No such file or directory");
  ASSERT_NE(wrapped.Cause(), nullptr);
  EXPECT_EQ(wrapped.Cause()->Text(), "fetch: open /x: No such file or directory");
  EXPECT_FALSE(Error());
  // An empty Error logs as "<nil>".
  EXPECT_EQ(Error().LogText(), "<nil>");
}

}  // namespace
}  // namespace agent::utils
