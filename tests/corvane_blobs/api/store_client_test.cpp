/*
 * Checks how StoreClient behaves toward whatever answers it, with no real store running.
 * StoreClient::local() gives a client and the receiving end of its messages; the tests play the
 * store by taking messages from that inbox and then answering, staying silent or closing it. A
 * message carries its request together with the sender for the reply or the items, so dropping the
 * message ends the exchange. Where the store side runs as a spawned task, it takes messages in the
 * order the client sends them, and the test joins it at the end.
 */
#include "corvane_blobs/api/store_client.h"

#include "corvane_blobs/api/verified_export_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/async/join_handle.h"
#include "platform/async/runtime.h"
#include "platform/async/span_executor.h"
#include "platform/log/log.h"
#include "support/log/captured_log.h"

namespace corvane_blobs::api {
namespace {

// ASSERT_* cannot return from a coroutine.
#define CO_ASSERT_TRUE(cond)                        \
  if (!(cond)) {                                    \
    ADD_FAILURE() << "expected true: " #cond;       \
    co_return;                                      \
  }
#define CO_ASSERT_FALSE(cond) CO_ASSERT_TRUE(!(cond))

using namespace blobs;
using platform::async::Receiver;
using platform::async::Runtime;
using platform::async::spawn;


std::unique_ptr<Runtime> runtime(std::size_t workers = 2) {
  return std::move(*Runtime::create({.worker_threads = workers}));
}

// Makes a recognisable hash with `n` in the first byte and zeros in the rest. It is not computed
// from content, which is enough here because the messages are merely passed along.
Hash client_hash_n(std::uint8_t n) {
  std::array<std::uint8_t, 32> b{};
  b[0] = n;
  return Hash(b);
}

// With the receiver destroyed, each form of call has to report the failure itself instead of
// waiting for an answer that cannot come.
TEST(StoreClient, CallsFailAtOnceOnceTheStoreIsGone) {
  auto rt = runtime();
  rt->block_on([]() -> asio::awaitable<void> {
    auto [client, inbox] = StoreClient::local();
    { auto gone = std::move(inbox); }
    auto once = co_await client.call_once(BlobStatusRequest{client_hash_n(1)});
    CO_ASSERT_FALSE(once.has_value());
    EXPECT_EQ(once.error().kind(), RpcErrorKind::Send);
    auto items = co_await client.call_items(ObserveRequest{client_hash_n(1)}, 32);
    CO_ASSERT_FALSE(items.has_value());
    EXPECT_EQ(items.error().kind(), RpcErrorKind::Send);
    auto updates = co_await client.call_updates(ImportTrellaneRequest{client_hash_n(1), 10}, 4);
    CO_ASSERT_FALSE(updates.has_value());
    auto both = co_await client.call_updates_items(ImportByteStreamRequest{}, 4, 32);
    CO_ASSERT_FALSE(both.has_value());
    auto down = co_await client.shutdown();
    CO_ASSERT_FALSE(down.has_value());
    EXPECT_EQ(down.error().kind(), RpcErrorKind::Send);
    // An export that cannot send its request reads as "send error".
    EXPECT_EQ(convert_api_error(items.error()).message(), "send error");
  }());
}

// The store's side of the test: takes one message and hands it to `script`.
template <class F>
asio::awaitable<void> serve_one(Receiver<StoreMessage> inbox, F script) {
  auto m = co_await inbox.recv();
  // `script` takes the message by value, so the message and its reply sender are destroyed when
  // the script returns. The next test uses this for a reply that is not given and for a stream
  // without items. If the inbox closes first, the script is not run.
  if (m) script(std::move(*m));
}

TEST(StoreClient, RepliesDroppedOrStreamsClosedEndTheWaitAtOnce) {
  auto rt = runtime();
  rt->block_on([]() -> asio::awaitable<void> {
    auto [client, inbox] = StoreClient::local();
    // The store drops the reply sender unanswered.
    auto store = spawn(serve_one(std::move(inbox), [](StoreMessage m) {
      EXPECT_EQ(m.index(), BlobStatusRequest::kTag);
      EXPECT_EQ(std::get<Message<BlobStatusRequest>>(m).request.hash, client_hash_n(2));
    }));
    auto r = co_await client.call_once(BlobStatusRequest{client_hash_n(2)});
    CO_ASSERT_FALSE(r.has_value());
    // ReplyRecv rather than Send: the request did reach the store side, and it is the answer that
    // was lost.
    EXPECT_EQ(r.error().kind(), RpcErrorKind::ReplyRecv);
    EXPECT_EQ(convert_api_error(r.error()).message(), "oneshot recv error");
    (void)co_await store.join();
  }());
  rt->block_on([]() -> asio::awaitable<void> {
    auto [client, inbox] = StoreClient::local();
    // The store closes an item stream without any item.
    auto store = spawn(serve_one(std::move(inbox), [](StoreMessage m) { EXPECT_EQ(m.index(), ListRequest::kTag); }));
    auto rx = co_await client.call_items(ListRequest{}, 32);
    // Opening succeeds because the request was delivered; the closed stream shows up as an empty
    // first recv, not as an error.
    CO_ASSERT_TRUE(rx.has_value());
    auto first = co_await rx->recv();
    EXPECT_FALSE(first.has_value());
    (void)co_await store.join();
  }());
}

TEST(StoreClient, RepliesItemsAndUpdatesReachTheirEnds) {
  auto rt = runtime();
  rt->block_on([]() -> asio::awaitable<void> {
    auto [client, inbox] = StoreClient::local();
    // The inbox comes in as a parameter, which is kept in the coroutine. A capture would live in
    // the lambda, a temporary that is gone after this statement while the task still runs. The
    // numbered steps must match the order of the client's calls below.
    auto store = spawn([](Receiver<StoreMessage> inbox) -> asio::awaitable<void> {
      // 1: a one-shot reply.
      auto m = co_await inbox.recv();
      // This refers into *m, so it must not be used once `m` is assigned again; the same holds for
      // `obs` and `imp`.
      auto& del = std::get<Message<BlobDeleteRequest>>(*m);
      EXPECT_TRUE(del.request.force);
      (void)std::move(del.tx).send(IoResult<void>{});
      // 2: three items, then the end.
      m = co_await inbox.recv();
      auto& obs = std::get<Message<ObserveRequest>>(*m);
      for (std::uint64_t size = 1; size <= 3; ++size) {
        auto op = obs.tx.send(Bitfield(ChunkRangeSet(), size));
        (void)co_await std::move(op);
      }
      // Destroys the message and with it the item sender, which ends the stream. Waiting for the
      // next message first would hang: the client reads to the end of the stream before it sends
      // another request.
      m.reset();
      // 3: updates read to their end, then the reply.
      m = co_await inbox.recv();
      auto& imp = std::get<Message<ImportTrellaneRequest>>(*m);
      std::uint64_t leaves = 0;
      while (auto item = co_await imp.rx.recv()) leaves += std::holds_alternative<LeafItem>(*item);
      (void)std::move(imp.tx).send(leaves == 2 ? IoResult<void>{}
                                                : IoResult<void>(platform::error::unexpected(
                                                      platform::error::IoError(platform::error::IoKind::Other, "bad"))));
      // 4: shutdown answered.
      m = co_await inbox.recv();
      (void)std::move(std::get<Message<ShutdownRequest>>(*m).tx).send(std::monostate{});
      // 5: shutdown dropped.
      m = co_await inbox.recv();
      EXPECT_EQ(m->index(), ShutdownRequest::kTag);
    }(std::move(inbox)));

    BlobDeleteRequest del;
    del.hashes.push_back(client_hash_n(1));
    del.force = true;
    auto deleted = co_await client.call_once(std::move(del));
    // Two results are nested: the outer one tells whether the call got an answer, the inner one is
    // the store's answer.
    CO_ASSERT_TRUE(deleted.has_value());
    EXPECT_TRUE(deleted->has_value());

    auto rx = co_await client.call_items(ObserveRequest{client_hash_n(1)}, 2);
    CO_ASSERT_TRUE(rx.has_value());
    std::vector<std::uint64_t> sizes;
    while (auto b = co_await rx->recv()) sizes.push_back(b->size());
    EXPECT_EQ(sizes, (std::vector<std::uint64_t>{1, 2, 3}));

    auto pair = co_await client.call_updates(ImportTrellaneRequest{client_hash_n(1), 100}, 1);
    CO_ASSERT_TRUE(pair.has_value());
    auto& updates = pair->first;
    auto& reply = pair->second;
    // Offsets 0 and 16384 are sent and 32768 ends the loop: two leaves, the count the store side
    // answers with success.
    for (std::uint64_t off = 0; off <= 16384; off += 16384) {
      auto op = updates.send(ContentItem(LeafItem{off, Bytes(std::vector<std::uint8_t>(3, 1))}));
      EXPECT_TRUE((co_await std::move(op)).has_value());
    }
    { auto done = std::move(updates); }  // no more updates
    // The store side replies after its update stream has ended, so waiting here with the sender
    // still open would hang.
    auto result = co_await reply.recv();
    CO_ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->has_value());

    EXPECT_TRUE((co_await client.shutdown()).has_value());
    auto dropped = co_await client.shutdown();
    CO_ASSERT_FALSE(dropped.has_value());
    EXPECT_EQ(dropped.error().kind(), RpcErrorKind::ReplyRecv);
    (void)co_await store.join();
  }());
}

TEST(StoreClient, ConcurrentCallersKeepTheirOwnOrderThroughAFullInbox) {
  auto rt = runtime(4);
  rt->block_on([]() -> asio::awaitable<void> {
    auto [client, inbox] = StoreClient::local();
    // Each caller sends 150 observations without waiting for answers: more than the inbox holds.
    std::vector<std::pair<int, int>> seen;
    auto sender = [](StoreClient c, int who) -> asio::awaitable<void> {
      for (int i = 0; i < 150; ++i) {
        std::array<std::uint8_t, 32> b{};
        // The hash carries the caller in byte 0 and its counter in byte 1; the counter stops at
        // 149, so it fits a byte.
        b[0] = static_cast<std::uint8_t>(who);
        b[1] = static_cast<std::uint8_t>(i);
        auto op = c.call_items(ObserveRequest{Hash(b)}, 1);
        EXPECT_TRUE((co_await std::move(op)).has_value());
      }
    };
    auto a = spawn(sender(client, 1));
    auto b = spawn(sender(client, 2));
    // Takes all 2 * 150 messages before joining: the senders wait while the inbox is full, so
    // joining them first would hang.
    for (int n = 0; n < 300; ++n) {
      auto m = co_await inbox.recv();
      CO_ASSERT_TRUE(m.has_value());
      const auto& bytes = std::get<Message<ObserveRequest>>(*m).request.hash.as_bytes();
      seen.emplace_back(bytes[0], bytes[1]);
    }
    (void)co_await a.join();
    (void)co_await b.join();
    int next[3] = {0, 0, 0};
    for (auto [who, i] : seen) {
      CO_ASSERT_TRUE(who == 1 || who == 2);
      // The callers may interleave, but each must count up by one: (1,0) (2,0) (2,1) (1,1) passes,
      // while (1,1) before (1,0) fails because next[1] is still 0.
      EXPECT_EQ(i, next[who]++);
    }
    EXPECT_EQ(next[1], 150);
    EXPECT_EQ(next[2], 150);
  }());
}

TEST(StoreClient, MessageCarriesTheCallersSpanIntoTheStoresWork) {
  test_support::CapturedLog log("trace");
  auto rt = runtime(4);
  rt->block_on([]() -> asio::awaitable<void> {
    auto [client, inbox] = StoreClient::local();
    // Holds the work back until the caller's span object is gone. Capacity 1 lets the try_send
    // below store its value without a waiting receiver.
    auto [go_tx, go_rx] = platform::async::channel<int>(1);
    auto store = spawn([](Receiver<StoreMessage> inbox, Receiver<int> go) -> asio::awaitable<void> {
      auto m = co_await inbox.recv();
      auto& msg = std::get<Message<SyncDbRequest>>(*m);
      auto work = [](Receiver<int> go, SyncDbRequest::Reply::Tx tx) -> asio::awaitable<void> {
        KESTRUNE_TRACE("corvane_blobs::store::fs", "taken");
        (void)co_await go.recv();  // resumes later, on whichever worker
        KESTRUNE_TRACE("corvane_blobs::store::fs", "answered");
        (void)std::move(tx).send(IoResult<void>{});
      };
      auto op = platform::async::in_span(msg.span, work(std::move(go), std::move(msg.tx)));
      co_await std::move(op);
    }(std::move(inbox), std::move(go_rx)));

    // The span object dies when this lambda returns, before the go signal is sent. The "answered"
    // event can therefore show the span because the message brought it along, not because the
    // caller is still inside it.
    platform::async::JoinHandle<RpcResult<IoResult<void>>> call = [](const StoreClient& c) {
      platform::log::Span span("send", {{"file", std::string("a.txt")}});
      return spawn(c.call_once(SyncDbRequest{}));  // the span is taken here, at the call
    }(client);
    (void)go_tx.try_send(1);
    auto r = co_await call.join();
    CO_ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->has_value());
    (void)co_await store.join();
  }());
  int inside = 0;
  for (const auto& e : log.events()) {
    if (e.target != "corvane_blobs::store::fs") continue;
    EXPECT_EQ(e.spans, (std::vector<std::string>{"send"})) << e.message;
    EXPECT_NE(e.line.find("send{file=a.txt}"), std::string::npos) << e.line;
    ++inside;
  }
  // Without this count the loop above would also pass on a log that holds neither event.
  EXPECT_EQ(inside, 2);
}

}  // namespace
}  // namespace corvane_blobs::api

namespace corvane_blobs::api {
namespace {

TEST(StoreClient, ImportTrellaneWithCapacityOneWaitsForEveryItemAndFailsAtOnceWithoutAStore) {
  auto rt = runtime();
  rt->block_on([]() -> asio::awaitable<void> {
    auto [client, inbox] = StoreClient::local();
    auto opened = co_await client.import_trellane(ImportTrellaneRequest{client_hash_n(3), 5000}, 1);
    CO_ASSERT_TRUE(opened.has_value());
    auto m = co_await inbox.recv();
    CO_ASSERT_TRUE(m.has_value());
    auto& message = std::get<Message<ImportTrellaneRequest>>(*m);
    EXPECT_EQ(message.request.size, 5000u);
    // One item fits; the second waits until the store has taken the first.
    // (items built outside the co_await expressions: g++ 12 cannot take a braced list there)
    LeafItem one{0, Bytes(std::vector<std::uint8_t>(3, 1))};
    LeafItem two{3, Bytes(std::vector<std::uint8_t>(1, 2))};
    auto first = co_await opened->items.send(one);
    CO_ASSERT_TRUE(first.has_value());
    // try_send reports Full instead of waiting, which shows that the slot is taken without
    // blocking the test.
    auto full = opened->items.try_send(two);
    CO_ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error().kind, platform::async::TrySendErrorKind::Full);
    auto taken = co_await message.rx.recv();
    CO_ASSERT_TRUE(taken.has_value());
    // The recv above freed the one slot, so this send finishes although the second item is not
    // read.
    auto second = co_await opened->items.send(two);
    EXPECT_TRUE(second.has_value());
    (void)std::move(message.tx).send(IoResult<void>());
    // The answer arrives while the items sender is still open, so ending the updates is not a
    // condition for receiving the result.
    auto result = co_await opened->result.recv();
    CO_ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->has_value());
  }());
  rt->block_on([]() -> asio::awaitable<void> {
    auto [client, inbox] = StoreClient::local();
    { auto gone = std::move(inbox); }
    auto opened = co_await client.import_trellane(ImportTrellaneRequest{client_hash_n(3), 5000}, 1);
    CO_ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind(), RpcErrorKind::Send);
  }());
}

}  // namespace
}  // namespace corvane_blobs::api
