#include "corvane_blobs/provider/events.h"

#include <gtest/gtest.h>

#include "corvane_blobs/api/verified_export_error.h"
#include "corvane_blobs/provider/error.h"

namespace corvane_blobs::provider {
namespace {

using protocol::BlobRequestKind;

TEST(ProviderEvents, DefaultSenderRefusesOnlyPushAndTrackersStaySilent) {
  const EventSender sender;
  EXPECT_EQ(sender.debug(),
            "EventSender { mask: EventMask { connected: None, get: None, get_many: None, push: Disabled, observe: None, "
            "throttle: None }, inner: None }");
  EXPECT_TRUE(sender.connection_opened(7));
  struct Case {
    EventMask mask;
    BlobRequestKind kind;
    bool refused;
  };
  EventMask get_disabled;
  get_disabled.get = RequestEventMode::Disabled;
  get_disabled.throttle = ThrottleEventMode::Intercept;  // no consumer: still no throttle handle
  const Case cases[] = {
      {EventMask::defaults(), BlobRequestKind::Get, false},
      {EventMask::defaults(), BlobRequestKind::GetMany, false},
      {EventMask::defaults(), BlobRequestKind::Observe, false},
      {EventMask::defaults(), BlobRequestKind::Push, true},
      {get_disabled, BlobRequestKind::Get, true},
      {get_disabled, BlobRequestKind::Push, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    auto tracker = EventSender(c.mask).request_received(c.kind, 7, 3);
    ASSERT_EQ(tracker.has_value(), !c.refused);
    if (c.refused) {
      EXPECT_EQ(tracker.error().kind(), api::ProgressErrorKind::Permission);
      EXPECT_EQ(stream_error_code(tracker.error()), 1u);
      continue;
    }
    EXPECT_EQ(tracker->connection_id(), 7u);
    EXPECT_EQ(tracker->request_id(), 3u);
    EXPECT_FALSE(tracker->reporting());
    EXPECT_FALSE(tracker->has_throttle());
    EXPECT_TRUE(tracker->transfer_progress(16384));
  }
}

TEST(ProviderEvents, ModeNamesAndRefusalCodesThroughAnExportError) {
  EXPECT_STREQ(throttle_event_mode_name(static_cast<ThrottleEventMode>(7)), "Intercept");
  EXPECT_STREQ(request_event_mode_name(RequestEventMode::InterceptLog), "InterceptLog");
  EXPECT_EQ(stream_error_code(api::VerifiedExportError::client(api::ProgressError::limit())), 2u);
  EXPECT_EQ(stream_error_code(api::VerifiedExportError::client(api::ProgressError::permission())), 1u);
  EXPECT_EQ(stream_error_code(api::VerifiedExportError::from_rpc(api::RpcError::send())), 3u);
}

}  // namespace
}  // namespace corvane_blobs::provider
