/*
 * Checks that a command which cannot reach its entity still gets an answer, on whichever reply
 * channel that command carries and for both reasons, `Busy` and `Dead`. Each block builds a
 * channel pair, gives the sending side to `reply_entity_unavailable`, runs the returned coroutine
 * to its end with `block_on` and then looks at what is left on the test's side. The first test
 * keeps the receiver and reads the failure from it. The second destroys the receiver beforehand
 * and requires the call to return within a time limit.
 */
#include "corvane_blobs/store/fs/entity_unavailable.h"

#include <chrono>

#include <gtest/gtest.h>

#include "platform/async/clock.h"
#include "platform/async/join_handle.h"
#include "platform/async/oneshot.h"
#include "platform/async/runtime.h"
#include "platform/async/timeout.h"

namespace corvane_blobs::store::fs {
namespace {

using namespace api::blobs;
using platform::error::IoError;
using platform::error::IoKind;

// The message owns the sending half of the reply channel, so the test keeps the receiver beside it
// and can still read after the message has been moved away.
template <class R>
struct Sent {
  api::Message<R> message;
  typename R::Reply::Rx rx;
};
template <class R>
Sent<R> items_message(R request) {
  // Room for one item lets the single failure be stored with nobody receiving yet, so `block_on`
  // can return before the test reads.
  auto [tx, rx] = platform::async::channel<typename R::Reply::Value>(1);
  return {api::Message<R>{std::move(request), std::move(tx), {}, {}}, std::move(rx)};
}

TEST(EntityUnavailable, EveryCommandGetsItsFailureAnswerOnItsOwnChannel) {
  auto rt = std::move(*platform::async::Runtime::create({.worker_threads = 1}));
  for (auto why : {EntityUnavailable::Busy, EntityUnavailable::Dead}) {
    // `Busy` must arrive as `ResourceBusy` and `Dead` as `Other`, so a requester can tell the two
    // apart by kind alone.
    const IoKind kind = why == EntityUnavailable::Busy ? IoKind::ResourceBusy : IoKind::Other;
    const std::string text = why == EntityUnavailable::Busy ? "" : "entity is dead";
    auto check = [&](const IoError& e) {
      EXPECT_EQ(e.kind(), kind);
      EXPECT_EQ(e.message(), text);
    };
    {
      auto [tx, rx] = platform::async::oneshot<IoResult<void>>();
      auto [items_tx, items_rx] = platform::async::channel<ContentItem>(1);
      rt->block_on(reply_entity_unavailable(
          api::Message<ImportTrellaneRequest>{{}, std::move(tx), std::move(items_rx), {}}, why));
      // The reply coroutine has already finished, so a non-waiting read is enough. The outer test
      // asks whether a reply came, the inner one whether it is an error.
      auto reply = rx.try_recv();
      ASSERT_TRUE(reply && !*reply);
      check(reply->error());
      // The item receiver is gone: nothing an importer sends is read.
      EXPECT_TRUE(items_tx.is_closed());
    }
    {
      auto s = items_message(ExportTrellaneRequest{});
      rt->block_on(reply_entity_unavailable(std::move(s.message), why));
      auto item = s.rx.try_recv();
      ASSERT_TRUE(item);
      // `std::get` throws if the item holds another alternative, which fails the test. The error
      // here has a tree encoding kind, so it is compared with `Io` and not through `check`.
      const auto& failed = std::get<EncodedItem::Failed>(item->value);
      EXPECT_EQ(failed.error.kind(), trellane::TreeEncodeKind::Io);
      // The failure is the only item: nothing follows it on the channel.
      EXPECT_FALSE(s.rx.try_recv());
    }
    {
      auto s = items_message(ExportRangesRequest{});
      rt->block_on(reply_entity_unavailable(std::move(s.message), why));
      auto item = s.rx.try_recv();
      ASSERT_TRUE(item);
      check(std::get<ExportRangesItem::Error>(item->value).error);
    }
    {
      auto s = items_message(ExportPathRequest{});
      rt->block_on(reply_entity_unavailable(std::move(s.message), why));
      auto item = s.rx.try_recv();
      ASSERT_TRUE(item);
      check(std::get<ExportPathItem::Failed>(item->value).error);
    }
    {
      auto [tx, rx] = platform::async::channel<ImportProgressItem>(1);
      // This overload takes the bare progress sender instead of a whole message.
      rt->block_on(reply_entity_unavailable(std::move(tx), why));
      auto item = rx.try_recv();
      ASSERT_TRUE(item);
      check(std::get<ImportProgressItem::Failed>(item->value).error);
    }
  }
}

// A requester that has gone before the answer: every kind's answer is dropped at once (no wait for
// room that never comes, no crash), and the worker goes on running tasks.
TEST(EntityUnavailable, AnAnswerToARequesterThatHasGoneIsDroppedAndTheCallReturns) {
  auto rt = std::move(*platform::async::Runtime::create({.worker_threads = 1}));
  auto& clock = platform::async::Clock::real();
  // Gives false when ten seconds pass first, so a reply stuck waiting for room fails the
  // expectation instead of hanging the test.
  auto bounded = [&](asio::awaitable<void> reply) {
    return rt->block_on(platform::async::timeout(clock, std::chrono::seconds(10), std::move(reply))).has_value();
  };
  for (auto why : {EntityUnavailable::Busy, EntityUnavailable::Dead}) {
    {
      // The receiver is moved into a local of the nested block and dies at its closing brace,
      // before the reply is attempted. The other blocks do the same.
      auto [tx, rx] = platform::async::oneshot<IoResult<void>>();
      auto [items_tx, items_rx] = platform::async::channel<ContentItem>(1);
      { auto gone = std::move(rx); }
      EXPECT_TRUE(bounded(reply_entity_unavailable(
          api::Message<ImportTrellaneRequest>{{}, std::move(tx), std::move(items_rx), {}}, why)));
      EXPECT_TRUE(items_tx.is_closed());
    }
    {
      auto s = items_message(ExportTrellaneRequest{});
      { auto gone = std::move(s.rx); }
      EXPECT_TRUE(bounded(reply_entity_unavailable(std::move(s.message), why)));
    }
    {
      auto s = items_message(ExportRangesRequest{});
      { auto gone = std::move(s.rx); }
      EXPECT_TRUE(bounded(reply_entity_unavailable(std::move(s.message), why)));
    }
    {
      auto s = items_message(ExportPathRequest{});
      { auto gone = std::move(s.rx); }
      EXPECT_TRUE(bounded(reply_entity_unavailable(std::move(s.message), why)));
    }
    {
      auto [tx, rx] = platform::async::channel<ImportProgressItem>(1);
      { auto gone = std::move(rx); }
      EXPECT_TRUE(bounded(reply_entity_unavailable(std::move(tx), why)));
    }
  }
  auto after = platform::async::spawn(*rt, []() -> asio::awaitable<int> { co_return 7; }());
  auto join = after.join();
  EXPECT_EQ(rt->block_on(std::move(join)).value(), 7);
}

}  // namespace
}  // namespace corvane_blobs::store::fs
