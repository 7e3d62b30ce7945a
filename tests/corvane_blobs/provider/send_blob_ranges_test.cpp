#include "corvane_blobs/provider/send_blob_ranges.h"

#include <gtest/gtest.h>

#include <random>

#include "corvane_blobs/provider/error.h"
#include "corvane_blobs/util/quic_pair.h"
#include "corvane_blobs/util/stream.h"
#include "platform/async/join_handle.h"
#include "trellane/outboard.h"
#include "trellane/verified_decoder.h"
#include "trellane/verified_encoder.h"

namespace corvane_blobs::provider {
namespace {

namespace asio = boost::asio;
using api::VerifiedExportErrorKind;
using api::blobs::EncodedItem;
using platform::error::IoKind;
using platform::quic::driver::Connection;
using platform::quic::driver::StreamError;
using trellane::ChunkRangeSet;
using util::RecvStreamSource;

using Bytes = std::vector<std::uint8_t>;

Bytes blob(std::size_t n) {
  Bytes b(n);
  std::mt19937 rng(11);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// A 20,000-byte blob requested whole: size, the root pair, groups of 16,384 and 3,616 bytes, as
// the store's export yields them (cut from the Trellane encoder's verified stream).
struct Export {
  format::Hash hash;
  trellane::Hash root;
  Bytes stream;
  std::vector<EncodedItem> items;  // without Finished
};

Export export_20000() {
  const Bytes data = blob(20000);
  auto ob = trellane::compute_outboard(data);
  auto enc = trellane::encode_ranges(data, ob.outboard, ob.root, ChunkRangeSet::all());
  Export e{format::Hash(ob.root), ob.root, std::move(*enc), {}};
  EXPECT_EQ(e.stream.size(), 8u + 64 + 16384 + 3616);
  e.items.push_back({EncodedItem::Size{20000}});
  EncodedItem::Parent p;
  std::copy(e.stream.begin() + 8, e.stream.begin() + 72, p.pair.begin());
  e.items.push_back({p});
  const util::Bytes all(Bytes(e.stream.begin() + 72, e.stream.end()));
  e.items.push_back({EncodedItem::Leaf{0, all.slice(0, 16384)}});
  e.items.push_back({EncodedItem::Leaf{16384, all.slice(16384, 3616)}});
  return e;
}

std::size_t item_bytes(const EncodedItem& item) {
  if (std::holds_alternative<EncodedItem::Size>(item.value)) return 8;
  if (std::holds_alternative<EncodedItem::Parent>(item.value)) return 64;
  if (auto* l = std::get_if<EncodedItem::Leaf>(&item.value)) return l->data.size();
  return 0;
}

platform::async::Receiver<EncodedItem> filled(std::vector<EncodedItem> items) {
  auto [tx, rx] = platform::async::channel<EncodedItem>(items.size() + 1);
  for (auto& i : items) EXPECT_TRUE(tx.try_send(std::move(i)));
  return std::move(rx);  // the sender is dropped: the stream ends after these items
}

struct Sent {
  SendResult result;
  std::uint64_t payload = 0;
  std::uint64_t other = 0;
};

// The provider's side: accepts the requester's stream, sends the items (or asks `store`), then
// finishes on success; on failure waits for the requester to have read what was written (one byte
// back) and resets with the error's code.
asio::awaitable<Sent> provide(Connection server, std::optional<platform::async::Receiver<EncodedItem>> items,
                              const api::StoreClient* store, const Export& e,
                              std::optional<RequestTracker> tracker = std::nullopt) {
  auto accepted = co_await server.accept_bi();
  RecvStreamSource source(accepted->second);
  Bytes first(1);
  EXPECT_TRUE(co_await util::recv_stream_read_exact(source, first));
  SendSide side{std::move(accepted->first), tracker ? std::move(*tracker) : RequestTracker(0, 0)};
  Sent out{SendResult{}};
  if (items) {
    out.result = co_await send_export_items(side, std::move(*items), e.hash, 0);
  } else {
    out.result = co_await send_blob_ranges(side, *store, e.hash, ChunkRangeSet::all(), 0);
  }
  out.payload = side.payload_bytes_written;
  out.other = side.other_bytes_written;
  if (out.result) {
    EXPECT_TRUE(side.stream.finish());
  } else {
    Bytes ack(1);
    EXPECT_TRUE(co_await util::recv_stream_read_exact(source, ack));
    EXPECT_TRUE(side.stream.reset(stream_error_code(out.result.error())));
  }
  co_return out;
}

// The requester's side: `expect` bytes, then the end (code nullopt) or a reset with `code`.
asio::awaitable<void> request(Connection client, const Bytes& expect, std::optional<std::uint64_t> code) {
  auto opened = co_await client.open_bi();
  auto send = std::move(opened->first);
  RecvStreamSource source(opened->second);
  EXPECT_TRUE(co_await util::send_stream_write_slice(send, Bytes(1, 0)));
  Bytes got(expect.size());
  EXPECT_TRUE(co_await util::recv_stream_read_exact(source, got));
  EXPECT_TRUE(got == expect);
  if (!code) {
    EXPECT_TRUE(co_await util::expect_stream_end(source));
    co_return;
  }
  EXPECT_TRUE(co_await util::send_stream_write_slice(send, Bytes(1, 1)));
  auto rest = co_await util::recv_stream_read_up_to(source, 1);
  EXPECT_FALSE(rest.has_value());
  if (rest) co_return;
  EXPECT_EQ(rest.error().kind(), IoKind::ConnectionReset);
  auto* stream_error = dynamic_cast<const StreamError*>(rest.error().cause());
  EXPECT_TRUE(stream_error != nullptr && stream_error->code() == code);
}

TEST(SendBlobRanges, ItemsBecomeTheVerifiedStreamOrFailWithTheirCause) {
  const Export e = export_20000();
  struct Case {
    const char* name;
    std::size_t keep;      // items of the export kept, from the start
    bool failed_item;      // a Failed item follows them
    bool finished;         // Finished follows them
    std::optional<VerifiedExportErrorKind> error;
  } cases[] = {
      {"whole blob", 4, false, true, std::nullopt},
      {"closed before its end item", 4, false, false, VerifiedExportErrorKind::MpscRecv},
      {"closed after the first group", 3, false, false, VerifiedExportErrorKind::MpscRecv},
      {"closed before any item", 0, false, false, VerifiedExportErrorKind::MpscRecv},
      {"error item mid-way", 3, true, false, VerifiedExportErrorKind::ExportTrellaneInner},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<EncodedItem> items(e.items.begin(), e.items.begin() + c.keep);
    std::size_t bytes = 0;
    for (const auto& i : items) bytes += item_bytes(i);
    if (c.failed_item) items.push_back({EncodedItem::Failed{trellane::TreeEncodeError::leaf_hash_mismatch({16})}});
    if (c.finished) items.push_back({EncodedItem::Finished{}});
    const Bytes expect(e.stream.begin(), e.stream.begin() + bytes);
    testing::with_quic_pair([&](Connection client, Connection server) -> asio::awaitable<void> {
      auto provider = platform::async::spawn(provide(server, filled(std::move(items)), nullptr, e));
      const std::optional<std::uint64_t> code = c.error ? std::optional<std::uint64_t>(3) : std::nullopt;
      co_await request(client, expect, code);
      auto joined = co_await provider.join();
      const Sent& sent = joined.value();
      EXPECT_EQ(sent.result.has_value(), !c.error);
      if (c.error && !sent.result) {
        EXPECT_EQ(sent.result.error().kind(), *c.error);
      }
      const std::uint64_t header = c.keep >= 2 ? 72 : (c.keep == 1 ? 8 : 0);
      EXPECT_EQ(sent.other, header);
      EXPECT_EQ(sent.payload, bytes - header);
    });
  }
  // What the whole send wrote verifies against the hash.
  EXPECT_EQ(trellane::decode_ranges(e.stream, e.root, ChunkRangeSet::all(), [](std::uint64_t, std::span<const std::uint8_t>) {}).value(),
            20000u);
}

// A consumer that fails the transfer does so after the first chunk group: that group is written and
// counted, the send fails with `ClientError` carrying the consumer's `ProgressError`, and the code
// follows from it.
TEST(SendBlobRanges, TheConsumerEndsTheSendAfterTheGroupItHeardOf) {
  const Export e = export_20000();
  enum class Script { UpdatesClosed, RefuseLimit, RefusePermission, DropAnswer };
  struct Case {
    const char* name;
    Script script;
    api::ProgressErrorKind kind;
    std::uint64_t code;
  } cases[] = {
      {"update channel closed", Script::UpdatesClosed, api::ProgressErrorKind::Internal, 3},
      {"throttle refused for a limit", Script::RefuseLimit, api::ProgressErrorKind::Limit, 2},
      {"throttle refused for permission", Script::RefusePermission, api::ProgressErrorKind::Permission, 1},
      {"throttle answer dropped", Script::DropAnswer, api::ProgressErrorKind::Internal, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<EncodedItem> items = e.items;
    items.push_back({EncodedItem::Finished{}});
    const Bytes expect(e.stream.begin(), e.stream.begin() + 8 + 64 + 16384);
    testing::with_quic_pair([&](Connection client, Connection server) -> asio::awaitable<void> {
      auto [events, inbox] = EventClient::local();
      std::optional<RequestTracker> tracker;
      std::optional<platform::async::JoinHandle<void>> consumer;
      if (c.script == Script::UpdatesClosed) {
        auto [tx, rx] = platform::async::channel<RequestUpdate>(kRequestUpdateCapacity);
        { auto gone = std::move(rx); }
        tracker.emplace(4, 5, std::move(tx), true, std::nullopt);
      } else {
        tracker.emplace(4, 5, std::nullopt, false, events);
        consumer = platform::async::spawn(
            [](platform::async::Receiver<ProviderEvent> inbox, Script script) -> asio::awaitable<void> {
              auto ev = co_await inbox.recv();
              if (!ev || !ev->answer) {
                ADD_FAILURE() << "no throttle request";
                co_return;
              }
              EXPECT_EQ(ev->message, ProviderProto::throttle({4, 5, 16384}));
              if (script == Script::RefuseLimit) (void)std::move(*ev->answer).send(EventAnswer::refuse(RefusalReason::Limit));
              if (script == Script::RefusePermission) {
                (void)std::move(*ev->answer).send(EventAnswer::refuse(RefusalReason::Permission));
              }
            }(std::move(inbox), c.script));
      }
      auto provider = platform::async::spawn(provide(server, filled(std::move(items)), nullptr, e, std::move(tracker)));
      const std::optional<std::uint64_t> code = c.code;
      co_await request(client, expect, code);
      auto joined = co_await provider.join();
      const Sent& sent = joined.value();
      EXPECT_FALSE(sent.result.has_value());
      if (!sent.result) {
        EXPECT_EQ(sent.result.error().kind(), VerifiedExportErrorKind::ClientError);
        auto* progress = dynamic_cast<const api::ProgressError*>(sent.result.error().cause());
        EXPECT_TRUE(progress != nullptr && progress->kind() == c.kind) << sent.result.error().chain();
      }
      EXPECT_EQ(sent.payload, 16384u);
      EXPECT_EQ(sent.other, 72u);
      if (consumer) (void)co_await consumer->join();
    });
  }
}

TEST(SendBlobRanges, AStoppedStreamFailsAtTheSizeHeaderWithNothingCounted) {
  const Export e = export_20000();
  testing::with_quic_pair([&](Connection client, Connection server) -> asio::awaitable<void> {
    auto opened = co_await client.open_bi();
    auto send = std::move(opened->first);
    auto recv = std::move(opened->second);
    EXPECT_TRUE(co_await util::send_stream_write_slice(send, Bytes(1, 0)));
    auto accepted = co_await server.accept_bi();
    EXPECT_TRUE(recv.stop(0));
    SendSide side{std::move(accepted->first), RequestTracker(0, 0)};
    EXPECT_TRUE(co_await side.stream.stopped());
    std::vector<EncodedItem> items = e.items;
    items.push_back({EncodedItem::Finished{}});
    auto sent = co_await send_export_items(side, filled(std::move(items)), e.hash, 0);
    EXPECT_FALSE(sent.has_value());
    if (sent) co_return;
    EXPECT_EQ(sent.error().kind(), VerifiedExportErrorKind::ExportTrellaneIo);
    auto* io = dynamic_cast<const platform::error::IoError*>(sent.error().cause());
    EXPECT_TRUE(io != nullptr && io->kind() == IoKind::ConnectionReset);
    EXPECT_EQ(side.other_bytes_written, 0u);
    EXPECT_EQ(side.payload_bytes_written, 0u);
    EXPECT_EQ(stream_error_code(sent.error()), 3u);
  });
}

// Through the store client: the export request names the hash and ranges and asks for 32 items; a
// store that has stopped fails the send with `Send` before anything is written.
TEST(SendBlobRanges, AsksTheStoreForTheExport) {
  const Export e = export_20000();
  for (bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "store stopped" : "store running");
    testing::with_quic_pair([&](Connection client, Connection server) -> asio::awaitable<void> {
      auto [store, inbox] = api::StoreClient::local();
      std::optional<platform::async::JoinHandle<void>> store_task;
      if (stopped) {
        inbox.close();
      } else {
        store_task = platform::async::spawn(
            [](platform::async::Receiver<api::StoreMessage> inbox, Export e) -> asio::awaitable<void> {
              auto m = co_await inbox.recv();
              auto* ex = m ? std::get_if<api::Message<api::blobs::ExportTrellaneRequest>>(&*m) : nullptr;
              if (ex == nullptr) {
                ADD_FAILURE() << "no export request";
                co_return;
              }
              EXPECT_EQ(ex->request.hash, e.hash);
              EXPECT_EQ(ex->request.ranges, ChunkRangeSet::all());
              for (auto& i : e.items) EXPECT_TRUE(co_await ex->tx.send(std::move(i)));
              EXPECT_TRUE(co_await ex->tx.send(EncodedItem{EncodedItem::Finished{}}));
            }(std::move(inbox), e));
      }
      auto provider = platform::async::spawn(provide(server, std::nullopt, &store, e));
      // Named, not temporaries: the compiler mishandles temporaries in a co_await's operands.
      const Bytes expect = stopped ? Bytes() : e.stream;
      const std::optional<std::uint64_t> code = stopped ? std::optional<std::uint64_t>(3) : std::nullopt;
      co_await request(client, expect, code);
      auto joined = co_await provider.join();
      const Sent& sent = joined.value();
      EXPECT_EQ(sent.result.has_value(), !stopped);
      if (stopped && !sent.result) {
        EXPECT_EQ(sent.result.error().kind(), VerifiedExportErrorKind::Send);
      }
      if (store_task) (void)co_await store_task->join();
    });
  }
}

}  // namespace
}  // namespace corvane_blobs::provider
