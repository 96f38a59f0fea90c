/*
 * Checks that wrapping an error joins the texts, keeps the cause reachable and carries the
 * innermost kind outward.
 */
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
  // The wrapped error was passed by value, so inner itself gains no cause.
  EXPECT_EQ(inner.cause(), nullptr);
}

TEST(ErrorTest, WrappingKeepsTheCausesKind) {
  Error timedOut(ErrorKind::kTimeLimit, "killed after exceeding the time limit of 1m0s");
  // Two nested wraps show that the kind survives more than one level.
  Error outer = wrapError("virsh domblkstat", wrapError("cycle", timedOut));
  EXPECT_EQ(outer.kind(), ErrorKind::kTimeLimit);
  EXPECT_EQ(Error("plain").kind(), ErrorKind::kOther);
}

}  // namespace
}  // namespace kvmd
