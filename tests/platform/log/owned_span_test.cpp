/*
 * Checks that a copy of the current span chain stays usable after its spans have closed, and that
 * entering it on another thread puts events there under the same spans.
 */
#include "platform/log/owned_span.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "platform/log/log.h"
#include "support/log/captured_log.h"

namespace platform::log {
namespace {

TEST(OwnedSpan, CopyOutlivesTheSpansAndCarriesThemToAnotherThread) {
  test_support::CapturedLog log("trace");
  OwnedSpan copy;
  {
    Span outer("store", {{"id", 7u}});
    Span inner("export", {{"hash", std::string("af1349b9f5")}});
    // Taken while both spans are open; it has to hold names, fields and parent links by itself.
    copy = OwnedSpan::current();
  }
  EXPECT_EQ(current_span_context(), nullptr);
  ASSERT_FALSE(copy.empty());
  ASSERT_NE(copy.innermost(), nullptr);
  EXPECT_EQ(copy.innermost()->name(), "export");
  ASSERT_NE(copy.innermost()->parent(), nullptr);
  EXPECT_EQ(copy.innermost()->parent()->name(), "store");
  EXPECT_EQ(copy.innermost()->parent()->parent(), nullptr);

  std::thread([&] {
    // Makes the copy this thread's context, so "step" nests under "export".
    OwnedSpanScope in(copy);
    Span nested("step");
    KESTRUNE_INFO("corvane_blobs::store::fs", "inside");
  }).join();
  // The main thread has no open span, so the other thread's scope must not show here.
  KESTRUNE_INFO("corvane_blobs::store::fs", "outside");

  auto events = log.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].spans, (std::vector<std::string>{"store", "export", "step"}));
  EXPECT_NE(events[0].line.find("store{id=7}:export{hash=af1349b9f5}:step:"), std::string::npos) << events[0].line;
  EXPECT_TRUE(events[1].spans.empty());
}

TEST(OwnedSpan, EmptyOutsideSpansAndWhenLoggingIsOff) {
  {
    test_support::CapturedLog log("trace");
    EXPECT_TRUE(OwnedSpan::current().empty());
  }
  test_support::CapturedLog off("off");
  // With logging off this span isn't recorded, so there is nothing to copy.
  Span ignored("store");
  EXPECT_TRUE(OwnedSpan::current().empty());
  // Entering an empty copy is allowed and leaves the context null.
  OwnedSpanScope in{OwnedSpan()};
  EXPECT_EQ(current_span_context(), nullptr);
}

}  // namespace
}  // namespace platform::log
