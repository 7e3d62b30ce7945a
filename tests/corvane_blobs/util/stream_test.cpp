#include "corvane_blobs/util/stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "corvane_blobs/util/quic_pair.h"
#include "corvane_blobs/util/scripted_source.h"
#include "platform/async/join_handle.h"
#include "platform/async/runtime.h"
#include "platform/quic/crypto/raw_public_key.h"
#include "platform/quic/driver/connection.h"
#include "platform/quic/driver/driver_pair.h"
#include "platform/quic/driver/endpoint.h"
#include "platform/quic/driver/udp_datagram_socket.h"

namespace corvane_blobs::util {
namespace {

namespace asio = boost::asio;
namespace quic = platform::quic;
using platform::error::IoKind;
using quic::driver::Connection;

using Bytes = std::vector<std::uint8_t>;

// A client and a server connection over loopback; `run` gets both ends.
void with_connection(const std::function<asio::awaitable<void>(Connection, Connection)>& run,
                     std::uint64_t server_stream_window = 0) {
  corvane_blobs::testing::with_quic_pair(run, server_stream_window);
}

// One byte (braced lists inside co_await trip the compiler).
Bytes one(std::uint8_t b) { return Bytes(1, b); }

Bytes numbered(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i);
  return b;
}

struct Outcome {
  bool ok = false;
  IoKind kind = IoKind::Other;
  std::string message;
  Bytes bytes;
};

template <class R>
Outcome outcome_of(const R& r) {
  Outcome o;
  o.ok = r.has_value();
  if (!r) {
    o.kind = r.error().kind();
    o.message = r.error().message();
  }
  return o;
}

enum class Op { ReadUpTo10, ReadExact8, DecoderRead8, ExpectEnd };

asio::awaitable<Outcome> apply(Op op, ByteSource& source) {
  switch (op) {
    case Op::ReadUpTo10: {
      auto r = co_await recv_stream_read_up_to(source, 10);
      Outcome o = outcome_of(r);
      if (r) o.bytes = *r;
      co_return o;
    }
    case Op::ReadExact8: {
      Bytes buf(8);
      auto r = co_await recv_stream_read_exact(source, buf);
      Outcome o = outcome_of(r);
      if (r) o.bytes = buf;
      co_return o;
    }
    case Op::DecoderRead8: {
      auto r = co_await decoder_stream_read_up_to(source, 8);
      Outcome o = outcome_of(r);
      if (r) o.bytes = *r;
      co_return o;
    }
    case Op::ExpectEnd: co_return outcome_of(co_await expect_stream_end(source));
  }
  co_return Outcome{};
}

// A peer that sends `sent` bytes and then finishes (or resets with code 5 once the reader has taken
// them, so the reset is seen after the data); the reads run on the receiving side.
TEST(BlobStreams, ReadsAtEachWayTheSenderEnds) {
  struct Case {
    Op op;
    std::size_t sent;
    bool reset;
    bool ok;
    IoKind kind;
    std::string message;
    std::size_t got;
  } cases[] = {
      {Op::ReadUpTo10, 0, false, true, {}, "", 0},
      {Op::ReadUpTo10, 5, false, true, {}, "", 5},
      {Op::ReadUpTo10, 10, false, true, {}, "", 10},
      {Op::ReadUpTo10, 3, true, false, IoKind::ConnectionReset, "", 0},
      {Op::ReadExact8, 0, false, false, IoKind::UnexpectedEof, "", 0},
      {Op::ReadExact8, 3, false, false, IoKind::InvalidData, "", 0},
      {Op::ReadExact8, 10, false, true, {}, "", 8},
      {Op::ReadExact8, 3, true, false, IoKind::ConnectionReset, "", 0},
      {Op::DecoderRead8, 0, false, false, IoKind::UnexpectedEof, "", 0},
      {Op::DecoderRead8, 5, false, false, IoKind::InvalidData, "", 0},
      {Op::DecoderRead8, 8, false, true, {}, "", 8},
      {Op::ExpectEnd, 0, false, true, {}, "", 0},
      {Op::ExpectEnd, 1, false, false, IoKind::InvalidData, "unexpected data", 0},
      {Op::ExpectEnd, 0, true, false, IoKind::ConnectionReset, "", 0},
  };
  with_connection([&](Connection client, Connection server) -> asio::awaitable<void> {
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE("case " + std::to_string(i));
      auto opened = co_await client.open_bi();
      auto send = std::move(opened->first);
      auto recv = std::move(opened->second);
      // A one-byte tag first, so the stream exists at the server before the case's bytes or reset.
      EXPECT_TRUE(co_await send_stream_write_slice(send, one(0xff)));
      EXPECT_TRUE(co_await send_stream_write(send, numbered(c.sent)));
      if (!c.reset) {
        EXPECT_TRUE(send.finish());
      }
      auto accepted = co_await server.accept_bi();
      auto ssend = std::move(accepted->first);
      auto srecv = std::move(accepted->second);
      RecvStreamSource source(srecv);
      Bytes tag(1 + (c.reset ? c.sent : 0));
      EXPECT_TRUE(co_await recv_stream_read_exact(source, tag));
      if (c.reset) {
        // The reader has taken the data; now the sender resets.
        EXPECT_TRUE(co_await send_stream_write_slice(ssend, one(1)));
        Bytes ack(1);
        RecvStreamSource back(recv);
        EXPECT_TRUE(co_await recv_stream_read_exact(back, ack));
        EXPECT_TRUE(send.reset(5));
      }
      Outcome o = co_await apply(c.op, source);
      EXPECT_EQ(o.ok, c.ok) << o.message;
      if (!c.ok) {
        EXPECT_EQ(o.kind, c.kind);
        if (c.kind != IoKind::ConnectionReset) {
          EXPECT_EQ(o.message, c.message);
        }
      } else {
        EXPECT_EQ(o.bytes, numbered(c.got));
      }
    }
  });
}

TEST(BlobStreams, WritesWaitForCreditAndMapStreamFailures) {
  with_connection(
      [&](Connection client, Connection server) -> asio::awaitable<void> {
        // 16 KiB against 4 KiB of stream credit: the write completes as the reader takes bytes.
        auto opened = co_await client.open_bi();
        auto send = std::move(opened->first);
        auto recv = std::move(opened->second);
        const Bytes big = numbered(16 * 1024);
        auto writer = platform::async::spawn(
            [](SendStream s, Bytes b) -> asio::awaitable<bool> {
              bool ok = static_cast<bool>(co_await send_stream_write(s, std::move(b)));
              co_return ok && s.finish().has_value();
            }(std::move(send), big));
        auto accepted = co_await server.accept_bi();
        auto ssend = std::move(accepted->first);
        auto srecv = std::move(accepted->second);
        RecvStreamSource source(srecv);
        auto all = co_await recv_stream_read_up_to(source, 1 << 20);
        EXPECT_TRUE(all && *all == big);
        auto joined = co_await writer.join();
        EXPECT_TRUE(joined.value());

        // A write to a stream the peer stopped: connection reset.
        auto second = co_await client.open_bi();
        auto send2 = std::move(second->first);
        auto recv2 = std::move(second->second);
        EXPECT_TRUE(co_await send_stream_write_slice(send2, one(1)));
        auto accepted2 = co_await server.accept_bi();
        EXPECT_TRUE(accepted2->second.stop(9));
        EXPECT_TRUE(co_await send2.stopped());
        auto stopped = co_await send_stream_write_slice(send2, Bytes(100, 2));
        EXPECT_TRUE(!stopped && stopped.error().kind() == IoKind::ConnectionReset);

        // After the connection closed: not connected.
        auto third = co_await client.open_bi();
        auto send3 = std::move(third->first);
        auto recv3 = std::move(third->second);
        client.close(0, "bye");
        auto closed = co_await send_stream_write_slice(send3, one(1));
        EXPECT_TRUE(!closed && closed.error().kind() == IoKind::NotConnected);
        RecvStreamSource gone(recv3);
        auto read = co_await recv_stream_read_up_to(gone, 1);
        EXPECT_TRUE(!read && read.error().kind() == IoKind::NotConnected);
      },
      4096);
}

TEST(BlobStreams, RequestStreamEndHandsBackTheSendHalf) {
  with_connection([&](Connection client, Connection server) -> asio::awaitable<void> {
    for (bool extra : {false, true}) {
      auto opened = co_await client.open_bi();
      auto send = std::move(opened->first);
      auto recv = std::move(opened->second);
      EXPECT_TRUE(co_await send_stream_write_slice(send, one(0)));
      if (extra) {
        EXPECT_TRUE(co_await send_stream_write_slice(send, one(7)));
      }
      EXPECT_TRUE(send.finish());
      auto accepted = co_await server.accept_bi();
      auto ssend = std::move(accepted->first);
      auto srecv = std::move(accepted->second);
      RecvStreamSource source(srecv);
      Bytes kind(1);
      EXPECT_TRUE(co_await recv_stream_read_exact(source, kind));
      auto ended = co_await await_request_stream_end(std::move(srecv), std::move(ssend), 42);
      EXPECT_EQ(ended.has_value(), !extra);
      if (ended) {
        EXPECT_EQ(ended->second, 42);
        EXPECT_TRUE(co_await send_stream_write_slice(ended->first, one(9)));
        EXPECT_TRUE(ended->first.finish());
        RecvStreamSource answer(recv);
        auto got = co_await recv_stream_read_up_to(answer, 10);
        EXPECT_EQ(*got, one(9));
      } else {
        EXPECT_EQ(ended.error().message(), "unexpected data");
      }
    }
  });
}

// A source that records what each read asked for and serves at most `piece` bytes per read.
class RecordingSource final : public ByteSource {
 public:
  RecordingSource(Bytes bytes, std::size_t piece, std::optional<platform::error::IoError> error = std::nullopt)
      : inner_(std::move(bytes), piece, std::move(error)) {}
  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    return read_at_least(buffer, 1);
  }
  asio::awaitable<IoResult<std::size_t>> read_at_least(std::span<std::uint8_t> buffer, std::size_t need) override {
    asks.push_back({buffer.size(), need});
    return inner_.read_some(buffer);
  }
  std::size_t consumed() const { return inner_.consumed(); }
  struct Ask {
    std::size_t buffer;
    std::size_t need;
  };
  std::vector<Ask> asks;

 private:
  corvane_blobs::testing::ScriptedSource inner_;
};

// The read-ahead gives every byte in order whatever the item sizes and the pieces the source hands
// out, never asks its source to wait for more than the reader needs, takes all that fits with each
// read, and passes the end and a failure through once what it holds is read.
TEST(BlobStreams, ReadAheadServesItemsFromBurstsAndNeverWaitsForMore) {
  struct Case {
    const char* name;
    std::size_t total;
    std::size_t piece;  // the most the source gives per read
    std::size_t capacity;
    std::vector<std::size_t> items;  // exact reads, repeated until the end
  };
  const Case cases[] = {
      {"small items from large bursts", 100000, 30000, 4096, {8, 64, 1024, 3}},
      {"items larger than the buffer go straight through", 50000, 50000, 1000, {8, 4000, 64}},
      {"one-byte pieces", 3000, 1, 512, {64, 100}},
      {"items that straddle refills", 10007, 700, 1000, {999, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rt = platform::async::Runtime::create({.worker_threads = 1}).value();
    const Bytes all = numbered(c.total);
    auto inner = std::make_unique<RecordingSource>(all, c.piece);
    RecordingSource* rec = inner.get();
    ReadAheadSource source(std::move(inner), c.capacity);
    Bytes got;
    rt->block_on([&]() -> asio::awaitable<void> {
      for (std::size_t i = 0; got.size() < c.total; ++i) {
        const std::size_t n = std::min(c.items[i % c.items.size()], c.total - got.size());
        auto r = co_await decoder_stream_read_up_to(source, n);
        EXPECT_TRUE(r.has_value()) << got.size();
        if (!r) co_return;
        got.insert(got.end(), r->begin(), r->end());
      }
      auto end = co_await expect_stream_end(source);
      EXPECT_TRUE(end.has_value());
    }());
    EXPECT_TRUE(got == all);
    EXPECT_EQ(rec->consumed(), c.total);
    for (const auto& ask : rec->asks) {
      EXPECT_LE(ask.need, ask.buffer);
      EXPECT_LE(ask.need, *std::max_element(c.items.begin(), c.items.end()));
      // A refill offers the whole buffer; only a read larger than it goes to the source directly.
      EXPECT_GE(ask.buffer, std::min(c.capacity, ask.need));
    }
    // Bursts: with pieces larger than the items, one read of the source serves several items.
    if (c.piece >= c.capacity && c.capacity > c.items[0]) {
      EXPECT_LT(rec->asks.size(), c.total / c.items[0] / 2);
    }
  }

  // Held bytes first, then the source's failure; an end inside a shared read fails it as inside a
  // copying one, and its bytes are gone with it.
  auto rt = platform::async::Runtime::create({.worker_threads = 1}).value();
  ReadAheadSource failing(std::make_unique<RecordingSource>(numbered(10), 10,
                                                            platform::error::IoError(IoKind::ConnectionReset, "reset")),
                          64);
  ReadAheadSource ending(std::make_unique<RecordingSource>(numbered(10), 3), 64);
  rt->block_on([&]() -> asio::awaitable<void> {
    auto first = co_await decoder_stream_read_up_to(failing, 4);
    EXPECT_TRUE(first.has_value());
    auto second = co_await failing.read_shared(6);
    EXPECT_TRUE(second && second->size() == 6 && second->span()[0] == 4);
    auto third = co_await failing.read_shared(1);
    EXPECT_TRUE(!third && third.error().kind() == IoKind::ConnectionReset);

    auto whole = co_await ending.read_shared(4);
    EXPECT_TRUE(whole && whole->span()[3] == 3);
    auto cut = co_await ending.read_shared(7);
    EXPECT_TRUE(!cut && cut.error().kind() == IoKind::InvalidData);
    auto none = co_await ending.read_shared(1);
    EXPECT_TRUE(!none && none.error().kind() == IoKind::UnexpectedEof);
  }());
}

// Shared reads are slices of the read-ahead buffer: every byte in order whatever the item sizes, the
// reads the source serves and the mix with copying reads; a slice keeps its bytes however long it is
// held while reading goes on; a try takes what the source holds without asking it for more, or takes
// nothing; and buffers whose slices were dropped are reused, so a long stream needs only a few.
TEST(BlobStreams, ReadAheadSharesItsBufferButNeverOverwritesAHeldSlice) {
  constexpr std::size_t kAll = SIZE_MAX;
  struct Case {
    const char* name;
    std::size_t total;
    std::size_t per_read;  // the most the source gives per read
    std::size_t capacity;
    std::vector<std::size_t> items;  // every third a copying read, the others shared
    std::size_t hold;                // the latest slices kept; the others are dropped at once
    std::size_t max_buffers;         // distinct buffers the slices may come from
  };
  const Case cases[] = {
      {"groups from large bursts, dropped at once", 2'000'000, 1 << 20, 65536, {64, 16384, 64, 16384, 9000}, 0, 1},
      {"groups held like an import channel", 4'000'000, 20000, 262144, {64, 16384, 64, 16384, 16384}, 20, 4},
      {"every slice held", 400'000, 30000, 65536, {16384, 64, 5000}, kAll, kAll},
      {"slices straddle every refill", 100'000, 700, 4096, {1000, 3000, 7}, 3, kAll},
      {"items larger than the buffer", 50'000, 5000, 1000, {4000, 64, 999}, kAll, kAll},
      {"one-byte reads", 5000, 1, 512, {100, 3}, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rt = platform::async::Runtime::create({.worker_threads = 1}).value();
    const Bytes all = numbered(c.total);
    auto inner = std::make_unique<RecordingSource>(all, c.per_read);
    RecordingSource* rec = inner.get();
    ReadAheadSource source(std::move(inner), c.capacity);
    std::vector<std::pair<std::size_t, util::Bytes>> held;  // offset, slice
    std::vector<const void*> buffers;
    std::size_t at = 0;
    rt->block_on([&]() -> asio::awaitable<void> {
      for (std::size_t i = 0; at < c.total; ++i) {
        const std::size_t n = std::min(c.items[i % c.items.size()], c.total - at);
        const std::size_t asked = rec->asks.size();
        if (i % 3 == 2) {
          Bytes copy(n);
          if (!source.try_read_exact(copy)) {
            auto r = co_await recv_stream_read_exact(source, copy);
            EXPECT_TRUE(r.has_value()) << at;
            if (!r) co_return;
          } else {
            EXPECT_EQ(rec->asks.size(), asked);
          }
          EXPECT_TRUE(std::equal(copy.begin(), copy.end(), all.begin() + at)) << at;
          at += n;
          continue;
        }
        auto slice = source.try_read_shared(n);
        if (slice) {
          EXPECT_EQ(rec->asks.size(), asked);
        } else {
          auto r = co_await source.read_shared(n);
          EXPECT_TRUE(r.has_value()) << at;
          if (!r) co_return;
          slice = std::move(*r);
        }
        EXPECT_EQ(slice->size(), n);
        EXPECT_TRUE(std::equal(slice->span().begin(), slice->span().end(), all.begin() + at)) << at;
        if (std::find(buffers.begin(), buffers.end(), slice->buffer().get()) == buffers.end()) {
          buffers.push_back(slice->buffer().get());
        }
        held.emplace_back(at, std::move(*slice));
        if (held.size() > c.hold) held.erase(held.begin());
        at += n;
      }
      auto end = co_await expect_stream_end(source);
      EXPECT_TRUE(end.has_value());
    }());
    EXPECT_EQ(at, c.total);
    for (const auto& [offset, slice] : held) {
      EXPECT_TRUE(std::equal(slice.span().begin(), slice.span().end(), all.begin() + offset)) << offset;
    }
    EXPECT_LE(buffers.size(), c.max_buffers);
  }
}

}  // namespace
}  // namespace corvane_blobs::util
