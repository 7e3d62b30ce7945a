// The connection handler on a real QUIC connection over loopback: streams served in spans of their
// own, unidirectional streams dropped, the store's shutdown.
#include "corvane_blobs/provider/blobs_protocol.h"

#include <gtest/gtest.h>

#include "corvane/secret_key.h"
#include "corvane_blobs/util/quic_pair.h"
#include "corvane_blobs/util/stream.h"
#include "platform/async/clock.h"
#include "platform/async/join_handle.h"
#include "scripted_store.h"
#include "support/log/captured_log.h"

namespace corvane_blobs::provider {
namespace {

namespace asio = boost::asio;
using platform::quic::driver::Connection;
using testing::Bytes;
using testing::ScriptedStore;
using trellane::ChunkRangeSet;

// The peer identity is the public key of a key generated on the spot, so it differs on each call
// and belongs to no endpoint; the protocol name is fixed in the same way. Only the QUIC connection
// underneath is real.
corvane::Connection handed_over(Connection quic) {
  return corvane::Connection(std::move(quic), corvane::SecretKey::generate().public_key(), "/corvane-bytes/4", nullptr);
}

// Sends one request on a new bidirectional stream and reads the answer to its end. A failed read
// marks the test as failed and gives empty bytes, so the comparison in the caller fails as well
// instead of the coroutine ending early.
asio::awaitable<Bytes> get_whole(Connection client, format::Hash h) {
  auto op = client.open_bi();
  auto opened = co_await std::move(op);
  // Child 0 is the blob itself and is asked for whole. The entry for child 1 with an empty set
  // ends that selection; without it the full range would also hold for the children that follow.
  const Bytes request =
      protocol::GetRequest{h, *trellane::ChildRangesSeq::from_entries({{0, ChunkRangeSet::all()}, {1, {}}})}
          .to_request_bytes();
  EXPECT_TRUE(co_await util::send_stream_write_slice(opened->first, request));
  EXPECT_TRUE(opened->first.finish());
  util::RecvStreamSource source(opened->second);
  // The limit is 1,048,576 bytes, far above the verified stream of the 3000-byte blob this test
  // serves.
  auto read = util::recv_stream_read_up_to(source, 1 << 20);
  auto got = co_await std::move(read);
  EXPECT_TRUE(got.has_value());
  co_return got ? std::move(*got) : Bytes();
}

// Three streams are served in spans "stream" with stream_id 0, 1, 2 inside the connection's span;
// a unidirectional stream is stopped at once; the handler completes when the peer closes.
TEST(BlobsProtocol, ServesEachStreamInItsOwnSpanAndDropsUnidirectionalStreams) {
  // The capture has to exist before the handler runs, because the request lines are read from it
  // once the connection is over.
  test_support::CapturedLog log("corvane_blobs=debug");
  auto store = std::make_shared<ScriptedStore>();
  const Bytes data = testing::random_bytes(3000, 1);
  const format::Hash h = store->add(data);
  std::uint64_t connection_id = 0;
  testing::with_quic_pair([&](Connection client, Connection server) -> asio::awaitable<void> {
    auto [client_api, inbox] = api::StoreClient::local();
    auto store_task = platform::async::spawn(testing::serve_store(std::move(inbox), store));
    // Read while `server` still holds the connection: the handle is moved away below, and the id
    // is needed after the pair is gone to find the connection's span in the log.
    connection_id = server.stable_id();
    {
      const BlobsProtocol protocol(client_api);
      EXPECT_EQ(protocol.debug(),
                "BlobsProtocol { inner: BlobsInner { store: StoreClient, events: EventSender { mask: EventMask { "
                "connected: None, get: None, get_many: None, push: Disabled, observe: None, throttle: None }, inner: "
                "None } } }");
      // The handler runs as a task of its own so that this coroutine can play the client against
      // it. It gets its own handle to the connection, and the block after it drops the test's
      // handle, so the test no longer holds the server side while the handler works.
      auto accepting = platform::async::spawn(protocol.accept(handed_over(server)));
      { Connection gone = std::move(server); }
      // Each answer is read to its end before the next stream is opened. That fixes the stream ids
      // at 0, 1 and 2 and puts the log lines in the same order.
      for (int i = 0; i < 3; ++i) {
        auto op = get_whole(client, h);
        const Bytes got = co_await std::move(op);
        EXPECT_TRUE(got == testing::verified_stream(data, ChunkRangeSet::all()));
      }
      // 1 MB on a unidirectional stream: the provider stops it with code 0.
      auto open = client.open_uni();
      auto uni = co_await std::move(open);
      EXPECT_TRUE(uni.has_value());
      if (uni) {
        // The result of the write is ignored on purpose: the provider may stop the stream while
        // the megabyte is still on its way, and then the write fails although all is well. What
        // counts is the stop code read next.
        const Bytes mb(1'000'000, 0x11);
        (void)co_await uni->write_all(mb);
        auto stopped = co_await uni->stopped();
        EXPECT_TRUE(stopped.has_value());
        if (stopped) {
          EXPECT_EQ(*stopped, std::optional<std::uint64_t>(0));
        }
      }
      // The close lets the handler finish, so it must come before the join. The protocol and then
      // the last client are dropped after that, and only then is the store task joined.
      client.close(0, "done");
      auto joined = co_await accepting.join();
      EXPECT_TRUE(joined.has_value());
    }
    { api::StoreClient gone = std::move(client_api); }
    (void)co_await store_task.join();
  });
  // Only request lines are collected. The unidirectional stream must not add one, so the count of
  // three covers it too.
  std::vector<std::string> lines;
  for (const auto& e : log.events()) {
    if (e.message == "get received request") lines.push_back(e.line);
  }
  ASSERT_EQ(lines.size(), 3u);
  const std::string conn = "connection{connection_id=" + std::to_string(connection_id) + "}";
  // Line i belongs to stream i because the requests ran one after another; the second line, for
  // example, must contain stream{stream_id=1} as well as the connection's span.
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(lines[i].find(conn), std::string::npos) << lines[i];
    EXPECT_NE(lines[i].find("stream{stream_id=" + std::to_string(i) + "}"), std::string::npos) << lines[i];
  }
}

// Shutdown asks the store to shut down and waits for it; a store already stopped is logged once at
// ERROR and the shutdown completes all the same.
TEST(BlobsProtocol, ShutdownWaitsForTheStoreOrLogsItsFailure) {
  for (bool stopped : {true, false}) {
    SCOPED_TRACE(stopped ? "store stopped" : "store busy");
    test_support::CapturedLog log("corvane_blobs=debug");
    auto store = std::make_shared<ScriptedStore>();
    store->shutdown_replies = 1;  // answered once one more message came in
    testing::with_quic_pair([&](Connection, Connection) -> asio::awaitable<void> {
      auto [client_api, inbox] = api::StoreClient::local();
      std::optional<platform::async::JoinHandle<void>> store_task;
      // With the inbox closed and no serving task, the shutdown request cannot reach a store.
      // `store_task` stays empty in this case, so the join at the end is skipped.
      if (stopped) {
        inbox.close();
      } else {
        store_task = platform::async::spawn(testing::serve_store(std::move(inbox), store));
      }
      // Held by pointer so that it can be destroyed at a chosen point: after the shutdown task,
      // which runs on this object, has been joined, and before the store task is joined.
      auto protocol = std::make_unique<const BlobsProtocol>(client_api);
      auto shutting = platform::async::spawn(protocol->shutdown());

      // The 50 ms give the shutdown time to reach the store, which holds its reply back. An
      // unfinished handle then shows that the shutdown really waits; the idle request is the one
      // further message that releases the reply.
      if (!stopped) {
        co_await platform::async::sleep_for(platform::async::Clock::real(), std::chrono::milliseconds(50));
        EXPECT_FALSE(shutting.is_finished());
        auto idle = client_api.call_once(api::blobs::WaitIdleRequest{});
        (void)co_await std::move(idle);
      }
      (void)co_await shutting.join();
      protocol.reset();
      { api::StoreClient gone = std::move(client_api); }
      if (store_task) (void)co_await store_task->join();
    });
    int errors = 0;
    // A line counts only if level, target and the start of the message all match; rfind with
    // position 0 tests for a prefix.
    for (const auto& e : log.events()) {
      if (e.level == platform::log::Level::Error && e.target == "corvane_blobs::net_protocol" &&
          e.message.rfind("error shutting down store: ", 0) == 0) {
        ++errors;
      }
    }
    EXPECT_EQ(errors, stopped ? 1 : 0);
    // The counter is checked only in the busy case, since nothing serves the store when its inbox
    // was closed.
    if (!stopped) {
      EXPECT_EQ(store->shutdowns, 1);
    }
  }
}

}  // namespace
}  // namespace corvane_blobs::provider
