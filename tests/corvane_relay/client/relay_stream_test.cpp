/*
 * Drives a RelayStream over a layer that keeps a copy of what it is asked to write, to check that
 * gathered writes are held until a flush, that a short layer write is continued, and that a write
 * error is reported again by later operations. `run` plays one script on its own io_context:
 * gathered writes, a flush, an optional direct write, a second flush. The tests then read the
 * returned Run, whose results stand in the order of those steps.
 */
#include "corvane_relay/client/relay_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane_relay::client {
namespace {

namespace asio = boost::asio;
constexpr auto kStreamTestTuple = asio::as_tuple(asio::use_awaitable);

// A layer that records each write it is given (taking at most `chunk` bytes of it) and reads nothing.
struct RecordingLayer final : ByteLayer {
  RecordingLayer(asio::io_context& io, std::vector<std::string>* writes, std::size_t chunk, bool fail)
      : io_(io), socket_(io), writes_(writes), chunk_(chunk), fail_(fail) {}
  asio::any_io_executor get_executor() override { return io_.get_executor(); }
  void read_some(asio::mutable_buffer, ByteHandler h) override {
    asio::post(io_, [h = std::move(h)]() mutable { std::move(h)(asio::error::eof, 0); });
  }
  void write_some(asio::const_buffer b, ByteHandler h) override {
    const std::size_t n = std::min(b.size(), chunk_);
    // Recorded before the outcome is decided, so a write that then fails is counted in the list
    // too.
    writes_->emplace_back(static_cast<const char*>(b.data()), n);
    const auto ec = fail_ ? asio::error::connection_reset : boost::system::error_code{};
    // Completes through post, not from inside the call, and a failure reports zero bytes taken.
    asio::post(io_, [h = std::move(h), ec, n]() mutable { std::move(h)(ec, ec ? 0 : n); });
  }
  asio::ip::tcp::socket& tcp() override { return socket_; }
  asio::io_context& io_;
  asio::ip::tcp::socket socket_;
  std::vector<std::string>* writes_;
  std::size_t chunk_;
  bool fail_;
};

struct Run {
  std::vector<std::string> layer_writes;
  std::size_t buffered_before_flush = 0;
  std::vector<boost::system::error_code> results;  // each write, then each flush
};

// Writes `gathered` with gather on, one `direct` write with it off, then flushes twice.
Run run(std::vector<std::string> gathered, std::string direct, std::size_t chunk = 1 << 20, bool fail = false) {
  // Declared before the stream, so destroyed after it: the layer keeps a reference to io and a
  // socket made on it.
  asio::io_context io;
  Run out;
  RelayStream stream(std::make_unique<RecordingLayer>(io, &out.layer_writes, chunk, fail), nullptr);
  // The state comes in as parameters, which are copied into the coroutine's frame and so last
  // across its suspensions.
  auto body = [](RelayStream* sp, std::vector<std::string> gathered, std::string direct, Run* op) -> asio::awaitable<void> {
    RelayStream& s = *sp;
    Run& out = *op;
    s.gather(true);
    for (const auto& g : gathered) {
      auto w = s.async_write_some(asio::buffer(g), kStreamTestTuple);
      auto [ec, n] = co_await std::move(w);
      out.results.push_back(ec);
      EXPECT_EQ(n, g.size());
    }
    // Read while gather is still on and before the flush, the only moment when the whole batch
    // must be waiting.
    out.buffered_before_flush = s.buffered();
    s.gather(false);
    auto f = s.async_flush(kStreamTestTuple);
    auto [fec] = co_await std::move(f);
    out.results.push_back(fec);
    if (!direct.empty()) {
      auto w = s.async_write_some(asio::buffer(direct), kStreamTestTuple);
      auto [ec, n] = co_await std::move(w);
      (void)n;
      out.results.push_back(ec);
    }
    auto again = s.async_flush(kStreamTestTuple);
    auto [aec] = co_await std::move(again);
    out.results.push_back(aec);
    // Holds after a failed flush too: unsent bytes do not stay counted as buffered.
    EXPECT_EQ(s.buffered(), 0u);
  };
  asio::co_spawn(io, body(&stream, std::move(gathered), std::move(direct), &out), asio::detached);
  io.run();
  return out;
}

TEST(RelayStreamTest, GatheredWritesLeaveAsOneWriteAtFlush) {
  const auto r = run({"frame-one|", "frame-two|", "frame-three"}, "pong");
  // 10 + 10 + 11 bytes.
  EXPECT_EQ(r.buffered_before_flush, 31u);
  EXPECT_EQ(r.layer_writes, (std::vector<std::string>{"frame-one|frame-two|frame-three", "pong"}));
  for (const auto& ec : r.results) EXPECT_FALSE(ec) << ec.message();
}

TEST(RelayStreamTest, AShortLayerWriteIsContinuedAndAFailureSticks) {
  // Eight bytes at three per write go out as 3 + 3 + 2; the empty `direct` adds no write, and the
  // second flush finds nothing to send.
  const auto partial = run({"abcdefgh"}, "", 3);
  EXPECT_EQ(partial.layer_writes, (std::vector<std::string>{"abc", "def", "gh"}));
  const auto failed = run({"abc"}, "x", 16, true);
  ASSERT_EQ(failed.results.size(), 4u);
  // A gathered write only fills the buffer, so it succeeds although the layer fails.
  EXPECT_FALSE(failed.results[0]);
  EXPECT_EQ(failed.results[1], asio::error::connection_reset);  // the flush
  EXPECT_EQ(failed.results[2], asio::error::connection_reset);  // a later write
  EXPECT_EQ(failed.results[3], asio::error::connection_reset);  // a later flush
  // The later write and flush return the stored error without trying the layer again.
  EXPECT_EQ(failed.layer_writes.size(), 1u);
}

}  // namespace
}  // namespace corvane_relay::client
