// The get-progress handle over operations that send chosen items.
#include "corvane_blobs/get/get_progress.h"

#include <gtest/gtest.h>

#include "platform/async/runtime.h"

namespace corvane_blobs::get {
namespace {

namespace asio = boost::asio;
using platform::async::Sender;

Stats some_stats() { return Stats{RequestCounters{0, 39, 20'000, 72}, std::chrono::milliseconds(5)}; }

template <class T>
T run(asio::awaitable<T> op) {
  auto rt = platform::async::Runtime::create({.worker_threads = 1}).value();
  return rt->block_on(std::move(op));
}

// `n` Progress items, then the outcome.
GetProgress sending(int n, bool fails) {
  return make_get_progress([n, fails](Sender<GetProgressItem> progress) -> asio::awaitable<platform::error::Result<Stats, GetError>> {
    for (int i = 1; i <= n; ++i) {
      auto send = progress.send(GetProgressItem{GetProgressItem::Progress{static_cast<std::uint64_t>(i)}});
      (void)co_await std::move(send);
    }
    if (fails) co_return platform::error::unexpected(GetError::bare(GetErrorKind::AtBlobHeaderNext));
    co_return some_stats();
  });
}

TEST(GetProgress, CompleteSkipsProgressAndReturnsTheOutcome) {
  auto done = run(sending(1000, false).complete());
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(*done, some_stats());
  auto failed = run(sending(3, true).complete());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), GetErrorKind::AtBlobHeaderNext);
  // Awaited after the handle it was called on is gone.
  auto later = run([]() -> asio::awaitable<platform::error::Result<Stats, GetError>> {
    auto op = sending(5, false).complete();
    co_return co_await std::move(op);
  }());
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(*later, some_stats());
}

// Every item queued when the operation ends is yielded, in order, before the stream ends; the last is
// the outcome. 200 items pass through a channel of 64, so the operation waits on the reader.
TEST(GetProgress, StreamYieldsEveryQueuedItemThenEnds) {
  auto items = run([]() -> asio::awaitable<std::vector<GetProgressItem>> {
    auto stream = sending(200, false).into_stream();
    std::vector<GetProgressItem> out;
    for (;;) {
      auto next = stream.next();
      auto item = co_await std::move(next);
      if (!item) break;
      out.push_back(std::move(*item));
    }
    co_return out;
  }());
  ASSERT_EQ(items.size(), 201u);
  for (std::size_t i = 0; i < 200; ++i) {
    const auto* p = std::get_if<GetProgressItem::Progress>(&items[i].value);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->payload_bytes_read, i + 1);
  }
  const auto* done = std::get_if<GetProgressItem::Done>(&items[200].value);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->stats, some_stats());
}

// An operation that ends without a final item.
TEST(GetProgress, StreamClosedWithoutResult) {
  auto [tx, rx] = platform::async::channel<GetProgressItem>(GetProgress::kCapacity);
  auto op = [](Sender<GetProgressItem> progress) -> asio::awaitable<void> {
    auto send = progress.send(GetProgressItem{GetProgressItem::Progress{7}});
    (void)co_await std::move(send);
  }(std::move(tx));
  auto outcome = run(GetProgress(std::move(rx), std::move(op)).complete());
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind(), GetErrorKind::LocalFailure);
  EXPECT_EQ(outcome.error().chain(), "local failure: stream closed without result");
}

}  // namespace
}  // namespace corvane_blobs::get
