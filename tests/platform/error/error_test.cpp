/*
 * Checks how errors nest and how they are printed. context() puts a message around a cause;
 * chain() joins the levels on one line, while report() sets the causes out in a block below the
 * top message. A transparent level gives way to its cause in both forms, and a typed error such as
 * IoError can still be found beneath its wrappers.
 */
#include "platform/error/error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// Builds an error whose chain holds `messages`, outermost first.
Error chain_of(std::vector<std::string> messages) {
  // Starts from the innermost message and wraps outwards, so `messages` must not be empty. The
  // test i-- > 0 compares before it decrements, which lets the unsigned index reach 0 without
  // wrapping: three messages wrap with index 1, then 0.
  Error e(messages.back());
  for (std::size_t i = messages.size() - 1; i-- > 0;) e = context(messages[i], e);
  return e;
}

TEST(ErrorTest, ReportLayout) {
  struct Case {
    std::vector<std::string> chain;
    const char* report;
  };
  // A lone cause is indented by four spaces and has no number; two or more are numbered from 0.
  // Continuation lines align with the text after the number, and an empty message or a trailing
  // newline still keeps its line.
  const Case cases[] = {
      {{"boom"}, "Error: boom"},
      {{"could not open store", "permission denied"},
       "Error: could not open store\n\nCaused by:\n    permission denied"},
      {{"a", "b", "c", "d"}, "Error: a\n\nCaused by:\n    0: b\n    1: c\n    2: d"},
      {{"a", "first line\nsecond line"}, "Error: a\n\nCaused by:\n    first line\n    second line"},
      {{"a", "b", "one\ntwo\nthree"}, "Error: a\n\nCaused by:\n    0: b\n    1: one\n       two\n       three"},
      {{"a", "", "trailing\n"}, "Error: a\n\nCaused by:\n    0: \n    1: trailing\n       "},
  };
  for (const auto& c : cases) EXPECT_EQ(chain_of(c.chain).report(), c.report);
}

TEST(ErrorTest, ReportIndexesStayRightAlignedPastOneDigit) {
  std::vector<std::string> messages = {"top"};
  for (int i = 0; i < 12; ++i) messages.push_back("cause " + std::to_string(i));
  const std::string report = chain_of(messages).report();
  // The number takes five columns, so 10 starts one column further left than 9 and the messages
  // stay aligned.
  EXPECT_NE(report.find("\n    9: cause 9\n   10: cause 10\n   11: cause 11"), std::string::npos) << report;
  EXPECT_EQ(chain_of(messages).chain().substr(0, 22), "top: cause 0: cause 1:");
}

TEST(ErrorTest, TransparentLevelsShowTheirCauseInTheirPlace) {
  Error inner = context("Store::Internal", Error("send error"));
  inner.set_transparent();
  EXPECT_EQ(inner.message(), "Store::Internal");
  EXPECT_EQ(inner.display(), "send error");
  EXPECT_EQ(inner.report(), "Error: send error");
  // The transparent level does not count as a cause of its own, so one cause remains and it is
  // printed without a number.
  Error outer = context("client error", inner);
  EXPECT_EQ(outer.chain(), "client error: send error");
  EXPECT_EQ(outer.report(), "Error: client error\n\nCaused by:\n    send error");
  // Without a cause there is nothing to show instead.
  Error alone("Store::Internal");
  alone.set_transparent();
  // The setter has no effect without a cause, so the level's own message stays visible.
  EXPECT_FALSE(alone.is_transparent());
  EXPECT_EQ(alone.display(), "Store::Internal");
  EXPECT_EQ(alone.report(), "Error: Store::Internal");
}

TEST(ErrorTest, FromErrnoMapsKindAndKeepsCode) {
  IoError e = IoError::from_errno(ENOENT, "opening x");
  EXPECT_TRUE(e.is_not_found());
  EXPECT_EQ(e.os_error(), ENOENT);
  EXPECT_EQ(e.message(), "opening x: No such file or directory");
}

}  // namespace
}  // namespace platform::error
