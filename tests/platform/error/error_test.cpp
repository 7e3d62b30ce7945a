#include "platform/error/error.h"

#include <gtest/gtest.h>

#include "platform/error/io_error.h"

namespace platform::error {
namespace {

TEST(ErrorTest, ChainJoinsCausesOnOneLine) {
  Error top = context("opening store", context("reading header", IoError(IoKind::UnexpectedEof, "early eof")));
  EXPECT_EQ(top.chain(), "opening store: reading header: early eof");
  ASSERT_NE(find_in_chain<IoError>(top), nullptr);
  EXPECT_EQ(find_in_chain<IoError>(top)->kind(), IoKind::UnexpectedEof);
}

TEST(ErrorTest, ReportWithoutCauseIsOneLine) { EXPECT_EQ(Error("boom").report(), "Error: boom"); }

TEST(ErrorTest, FromErrnoMapsKindAndKeepsCode) {
  IoError e = IoError::from_errno(ENOENT, "opening x");
  EXPECT_TRUE(e.is_not_found());
  EXPECT_EQ(e.os_error(), ENOENT);
  EXPECT_EQ(e.message(), "opening x: No such file or directory");
}

}  // namespace
}  // namespace platform::error
