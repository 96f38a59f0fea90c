#include "common/error.h"

#include <gtest/gtest.h>

namespace kvmd {
namespace {

TEST(ErrorTest, WrapKeepsCauseAndReadsContextColonCause) {
  Error inner("connection refused");
  Error outer = wrapError("failed to send request", inner);
  EXPECT_EQ(outer.message(), "failed to send request: connection refused");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "connection refused");
  EXPECT_EQ(inner.cause(), nullptr);
}

}  // namespace
}  // namespace kvmd
