/*
 * Checks how the event sender decides on a request and how its tracker reports on the transfer
 * that follows. A sender combines a mask of modes with an optional consumer: request_received
 * either refuses with an error, which maps to a stream error code, or returns a tracker that
 * carries the two ids. The tests go through refusal without a consumer, the decoding of a
 * consumer's answer, the size limit on messages, the behaviour of a full or closed update channel,
 * and the statistics. The asynchronous ones run their body as a coroutine through `run`.
 */
#include "corvane_blobs/provider/events.h"

#include <gtest/gtest.h>

#include "corvane_blobs/api/verified_export_error.h"
#include "corvane_blobs/provider/error.h"
#include "platform/async/runtime.h"

namespace corvane_blobs::provider {
namespace {

namespace asio = boost::asio;
using protocol::BlobRequest;
using trellane::ChildRangesSeq;
using trellane::ChunkRangeSet;

// Blocks until the body has finished on a runtime with one worker. The function object outlives
// the coroutine it creates, so captures by reference in the tests stay valid.
void run(const std::function<asio::awaitable<void>()>& body) {
  auto rt = platform::async::Runtime::create({.worker_threads = 1}).value();
  rt->block_on(body());
}

// Builds the smallest request of each kind. The tests care about the kind only, so the child
// ranges are left empty.
BlobRequest request_of(protocol::BlobRequestKind kind) {
  const std::uint8_t bytes[] = {1, 2, 3};
  const format::Hash h = format::Hash::of(bytes);
  switch (kind) {
    case protocol::BlobRequestKind::Get: return protocol::GetRequest{h, ChildRangesSeq()};
    case protocol::BlobRequestKind::GetMany: return protocol::GetManyRequest{{h}, ChildRangesSeq()};
    case protocol::BlobRequestKind::Push: return protocol::PushRequest{h, ChildRangesSeq()};
    case protocol::BlobRequestKind::Observe: return protocol::ObserveRequest{h, ChunkRangeSet::all()};
  }
  return {};
}

// Without a consumer only `Disabled` has an effect; a tracker then never reports nor throttles.
TEST(ProviderEvents, WithoutAConsumerOnlyDisabledRefuses) {
  using protocol::BlobRequestKind;
  const EventSender sender;
  EXPECT_EQ(sender.debug(),
            "EventSender { mask: EventMask { connected: None, get: None, get_many: None, push: Disabled, observe: None, "
            "throttle: None }, inner: None }");
  // A default-constructed mask is not the same as EventMask::defaults(): the latter disables push,
  // while this one lets push through, as the last case below expects.
  EventMask get_disabled;
  get_disabled.get = RequestEventMode::Disabled;
  get_disabled.throttle = ThrottleEventMode::Intercept;  // no consumer: still no throttle handle
  get_disabled.connected = ConnectionEventMode::Intercept;
  struct Case {
    EventMask mask;
    BlobRequestKind kind;
    bool refused;
  } cases[] = {
      {EventMask::defaults(), BlobRequestKind::Get, false},
      {EventMask::defaults(), BlobRequestKind::GetMany, false},
      {EventMask::defaults(), BlobRequestKind::Observe, false},
      {EventMask::defaults(), BlobRequestKind::Push, true},
      {get_disabled, BlobRequestKind::Get, true},
      {get_disabled, BlobRequestKind::Push, false},
  };
  run([&]() -> asio::awaitable<void> {
    for (const Case& c : cases) {
      SCOPED_TRACE(static_cast<int>(c.kind));
      // Built from a mask alone, so there is no consumer to ask, whatever modes the mask names.
      const EventSender s(c.mask);
      // Opening a connection succeeds even for the mask that sets `connected` to Intercept,
      // because nobody is there to answer.
      auto opened = s.connection_opened(7, std::nullopt);
      EXPECT_TRUE(co_await std::move(opened));
      const BlobRequest request = request_of(c.kind);
      auto op = s.request_received(request, 7, 3);
      auto tracker = co_await std::move(op);
      EXPECT_EQ(tracker.has_value(), !c.refused);
      if (!tracker) {
        // A disabled kind is reported as a missing permission, which becomes code 1 on the stream.
        // There is no tracker in this case, so the remaining checks are skipped.
        EXPECT_EQ(tracker.error().kind(), api::ProgressErrorKind::Permission);
        EXPECT_EQ(stream_error_code(tracker.error()), 1u);
        continue;
      }
      EXPECT_EQ(tracker->connection_id(), 7u);
      EXPECT_EQ(tracker->request_id(), 3u);
      // The tracker has neither an update channel nor a throttle handle, yet both calls succeed,
      // so the transfer code can use it without asking whether anyone listens.
      EXPECT_FALSE(tracker->has_updates());
      EXPECT_FALSE(tracker->has_throttle());
      EXPECT_TRUE(tracker->transfer_progress(16384));
      auto leave = tracker->throttle(16384);
      EXPECT_TRUE(co_await std::move(leave));
    }
  });
}

TEST(ProviderEvents, ModeNamesAndRefusalCodesThroughAnExportError) {
  // The value 7 is outside the enumeration; the name function must still return a string, and it
  // falls back to the last name.
  EXPECT_STREQ(throttle_event_mode_name(static_cast<ThrottleEventMode>(7)), "Intercept");
  EXPECT_STREQ(request_event_mode_name(RequestEventMode::InterceptLog), "InterceptLog");
  // The code is found through the error that wraps the refusal: limit gives 2 and permission gives
  // 1. An error that is no refusal, such as a failed send, gives 3.
  EXPECT_EQ(stream_error_code(api::VerifiedExportError::client(api::ProgressError::limit())), 2u);
  EXPECT_EQ(stream_error_code(api::VerifiedExportError::client(api::ProgressError::permission())), 1u);
  EXPECT_EQ(stream_error_code(api::VerifiedExportError::from_rpc(api::RpcError::send())), 3u);
}

// The answer's wire form: proceed, the two refusals, and everything else undecodable (`Internal`).
TEST(ProviderEvents, AnswerBytesDecodeToTheirOutcome) {
  // The first byte selects proceed (0) or refuse (1), and a refusal needs one more byte, 0 for
  // limit or 1 for permission. Unknown values, missing bytes and bytes left over all fail, so
  // {0x00, 0x00} is not taken as proceed although it starts like one.
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::optional<api::ProgressErrorKind> refusal;  // nullopt: proceed
  } cases[] = {
      {{0x00}, std::nullopt},
      {{0x01, 0x00}, api::ProgressErrorKind::Limit},
      {{0x01, 0x01}, api::ProgressErrorKind::Permission},
      {{0x01, 0x02}, api::ProgressErrorKind::Internal},
      {{0x02}, api::ProgressErrorKind::Internal},
      {{0x01}, api::ProgressErrorKind::Internal},
      {{}, api::ProgressErrorKind::Internal},
      {{0x00, 0x00}, api::ProgressErrorKind::Internal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    auto outcome = answer_outcome(c.bytes);
    ASSERT_EQ(outcome.has_value(), !c.refusal);
    if (c.refusal) {
      EXPECT_EQ(outcome.error().kind(), *c.refusal);
    }
    // Comparing an empty optional with a kind gives false, so this block never touches the error
    // of a case that proceeds.
    if (c.refusal == api::ProgressErrorKind::Internal) {
      EXPECT_NE(outcome.error().chain().find("invalid event answer"), std::string::npos) << outcome.error().chain();
    }
  }
  // Encoding and decoding must bring back an equal answer, for each of the three answers.
  for (const EventAnswer& a : {EventAnswer::proceed(), EventAnswer::refuse(RefusalReason::Limit),
                               EventAnswer::refuse(RefusalReason::Permission)}) {
    EXPECT_EQ(decode_event_answer(encode_event_answer(a)).value(), a);
  }
}

// The 16 MiB bound holds for messages that never leave the process: the largest get-many event that
// fits is delivered, one hash more is refused (`Internal`) and the consumer sees nothing of it.
TEST(ProviderEvents, AMessageOver16MiBIsNotSent) {
  // 1 tag + 2 one-byte ids + 3-byte count + 32 per hash + 1-byte empty ranges.
  struct Case {
    // The other fields add up to 7 bytes. 524,287 hashes take 16,777,184 bytes, in total
    // 16,777,191, which is below the limit of 16,777,216. One more hash takes the hashes alone to
    // the limit, and the total of 16,777,223 exceeds it.
    std::size_t hashes;
    bool sent;
  } cases[] = {{524'287, true}, {524'288, false}};
  run([&]() -> asio::awaitable<void> {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.hashes);
      // A new channel for each case, so the inbox length below counts this case's message only.
      auto [client, inbox] = EventClient::local();
      EventMask mask;
      // Notify sends without waiting for an answer. This matters because nothing reads the inbox
      // here, so a mode that waits for a reply would get none.
      mask.get_many = RequestEventMode::Notify;
      const EventSender sender(mask, client);
      // The hashes are left at their default value, as only their number affects the size.
      const BlobRequest request = protocol::GetManyRequest{std::vector<format::Hash>(c.hashes), ChildRangesSeq()};
      // Checks the computed length first, to show that the case lies on the intended side of the
      // limit; a message of exactly the limit would still fit.
      EXPECT_EQ(provider_message_encoded_len(ProviderProto::get_many({0, 0, std::get<protocol::GetManyRequest>(request)},
                                                                     EventForm::Notify)) <= kMaxEventMessageSize,
                c.sent);
      auto op = sender.request_received(request, 0, 0);
      auto tracker = co_await std::move(op);
      EXPECT_EQ(tracker.has_value(), c.sent);
      EXPECT_EQ(inbox.len(), c.sent ? 1u : 0u);
      if (!tracker) {
        EXPECT_EQ(tracker.error().kind(), api::ProgressErrorKind::Internal);
      }
    }
  });
}

// Progress never waits: a full channel drops it, a closed one fails with `Internal`; the other
// updates are dropped silently when the channel is closed.
TEST(ProviderEvents, ProgressIsDroppedWhenFullAndFailsWhenClosed) {
  run([&]() -> asio::awaitable<void> {
    // Room for two updates: the start takes the first place and the progress at 10 the second.
    auto [tx, rx] = platform::async::channel<RequestUpdate>(2);
    RequestTracker tracker(1, 2, std::move(tx), true, std::nullopt);
    auto started = tracker.transfer_started(0, format::Hash(), 100);
    co_await std::move(started);
    // The updates for 20 and 30 find the channel full and are dropped, yet the calls report
    // success. A slow consumer thus loses progress but does not hold up the transfer.
    for (std::uint64_t end : {10, 20, 30}) EXPECT_TRUE(tracker.transfer_progress(end));
    EXPECT_EQ(rx.len(), 2u);
    auto first = rx.try_recv();
    EXPECT_TRUE(first && std::holds_alternative<TransferStarted>(*first));
    auto second = rx.try_recv();
    EXPECT_TRUE(second && std::get<TransferProgress>(*second).end_offset == 10);
    { auto gone = std::move(rx); }
    // The receiver is gone by now. Unlike a full channel this is an error, which tells the
    // transfer that its consumer has left.
    auto closed = tracker.transfer_progress(40);
    EXPECT_FALSE(closed.has_value());
    if (!closed) {
      EXPECT_EQ(closed.error().kind(), api::ProgressErrorKind::Internal);
    }
    auto completed = tracker.transfer_completed({});
    co_await std::move(completed);  // nothing to report to, nothing reported
  });
}

TEST(ProviderEvents, StatisticsDurationIsZeroWhenTheClockReadsEarlier) {
  // All end times are computed from this one reading, so the results do not depend on how long the
  // test takes.
  const auto accepted = std::chrono::steady_clock::now();
  // The duration is split into whole seconds and the rest: 2,000,000,123 ns become 2 and 123.
  const TransferStats later = request_transfer_stats(5, 6, 7, accepted, accepted + std::chrono::nanoseconds(2'000'000'123));
  EXPECT_EQ(later, (TransferStats{5, 6, 7, 2, 123}));
  EXPECT_EQ(request_transfer_stats(5, 6, 7, accepted, accepted - std::chrono::seconds(1)), (TransferStats{5, 6, 7, 0, 0}));
  // The single count goes into the third field and the first two stay zero; 3 ms is less than a
  // second and appears as 3,000,000 ns.
  EXPECT_EQ(make_transfer_stats(41, accepted, accepted + std::chrono::milliseconds(3)), (TransferStats{0, 0, 41, 0, 3'000'000}));
}

}  // namespace
}  // namespace corvane_blobs::provider
