// The blob protocol served by the protocol router from the real file-system store, over loopback:
// what the store holds arrives whole on every connection, each connection has a span id of its own,
// and the router's shutdown shuts the store down.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "corvane/endpoint.h"
#include "corvane/endpoint_builder.h"
#include "corvane/protocol/protocol_router.h"
#include "corvane_blobs/api/blobs/import_progress.h"
#include "corvane_blobs/protocol/request.h"
#include "corvane_blobs/provider/blobs_protocol.h"
#include "corvane_blobs/store/fs/fs_store.h"
#include "corvane_blobs/util/stream.h"
#include "platform/async/runtime.h"
#include "scripted_store.h"
#include "support/log/captured_log.h"
#include "support/net/loopback_endpoint.h"

namespace corvane_blobs::provider {
namespace {

namespace asio = boost::asio;
namespace async = platform::async;
using testing::Bytes;
using trellane::ChunkRangeSet;
using namespace std::chrono_literals;

// Server and client are built with the same settings. The builder is returned by value, so each
// bind in the test works on a builder of its own.
corvane::EndpointBuilder loopback() {
  return test_support::net::loopback_endpoint_builder({}, {.short_initial_rtt = true});
}

// Makes one request for a whole blob on a fresh stream of the given connection. Each failure to
// open or read ends in empty bytes, and a failed write or finish is left to show up in what is
// read, so the caller needs just one comparison.
asio::awaitable<Bytes> router_get_whole(corvane::Connection conn, format::Hash h) {
  auto open_op = conn.open_bi();
  auto opened = co_await std::move(open_op);
  if (!opened) co_return Bytes();
  // The empty set at child 1 ends the full range given at child 0, so the request covers the blob
  // alone and none of its children.
  const Bytes request =
      protocol::GetRequest{h, *trellane::ChildRangesSeq::from_entries({{0, ChunkRangeSet::all()}, {1, {}}})}
          .to_request_bytes();
  auto write_op = util::send_stream_write_slice(opened->first, request);
  (void)co_await std::move(write_op);
  (void)opened->first.finish();
  // The limit is 16,777,216 bytes; the largest blob here has 1,000,000, which leaves ample room
  // for the hashes sent along with its data.
  auto read_op = opened->second.read_to_end(std::size_t{16} << 20);
  auto got = co_await std::move(read_op);
  co_return got ? std::move(*got) : Bytes();
}

TEST(BlobsRouter, ServesTheRunningStoreOnEveryConnectionInSpansOfTheirOwn) {
  // A writable array is needed because mkdtemp replaces the six X characters in place. The
  // directory is new for each run, so no earlier store is picked up.
  char tmpl[] = "/tmp/kst-blobs-router-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  test_support::CapturedLog log("corvane_blobs::provider=debug");
  // Sizes around the inline limit and a few chunk groups.
  std::vector<Bytes> blobs = {testing::random_bytes(0, 1), testing::random_bytes(1000, 2),
                              testing::random_bytes(20'000, 3), testing::random_bytes(1'000'000, 4)};
  // Filled in the order of `blobs`, so hashes[i] belongs to blobs[i]; the requests below rely on
  // that.
  std::vector<format::Hash> hashes;
  auto rt = std::move(*async::Runtime::create({.worker_threads = 2}));
  // The coroutine reads its captures through the lambda object. That object is a temporary of this
  // statement and lives until block_on returns, so the captures stay valid across each suspension.
  rt->block_on([&]() -> asio::awaitable<void> {
    auto start_op = store::fs::start_fs_store(dir / "store");
    auto started = co_await std::move(start_op);
    EXPECT_TRUE(started.has_value());
    // The ASSERT macros contain a plain return, which a coroutine does not allow. Hence the
    // pattern used throughout: EXPECT records the failure and co_return leaves.
    if (!started) co_return;
    // The tags of the imports are kept until both connections have fetched everything and are
    // released before the shutdown starts.
    std::vector<util::TempTag> held;
    for (const auto& b : blobs) {
      api::blobs::ImportBytes request;
      request.data = util::Bytes(b);
      auto import_op = api::blobs::await_import_done(started->client.import_bytes(std::move(request)));
      auto tag = co_await std::move(import_op);
      EXPECT_TRUE(tag.has_value());
      if (!tag) co_return;
      // The hash has to be taken before the tag is moved into `held` on the next line.
      hashes.push_back(tag->hash());
      held.push_back(std::move(*tag));
    }
    // `bind` consumes the builder it runs on: each stays alive until its bind completes.
    corvane::EndpointBuilder server_builder = loopback();
    auto server_bind = std::move(server_builder).bind(*async::Runtime::current());
    auto server = co_await std::move(server_bind);
    corvane::EndpointBuilder client_builder = loopback();
    auto client_bind = std::move(client_builder).bind(*async::Runtime::current());
    auto client = co_await std::move(client_bind);
    EXPECT_TRUE(server && client);
    if (!server || !client) co_return;
    corvane::protocol::ProtocolRouterBuilder builder(*server);
    // The handler is registered under the same protocol name the client passes to connect, which
    // is how the router finds it for an incoming connection.
    builder.add_handler(std::string(protocol::kBlobsAlpn), std::make_unique<BlobsProtocol>(started->client));
    auto router = std::move(builder).spawn();
    // The connections follow one another, and each fetches the four blobs in order. The log
    // therefore holds four lines of the first connection followed by four of the second, an order
    // the checks at the end depend on.
    for (int c = 0; c < 2; ++c) {
      auto connect_op = client->connect(test_support::net::loopback_addr_of(*server), std::string(protocol::kBlobsAlpn));
      auto conn = co_await std::move(connect_op);
      EXPECT_TRUE(conn.has_value());
      if (!conn) break;
      for (std::size_t i = 0; i < blobs.size(); ++i) {
        auto get_op = router_get_whole(*conn, hashes[i]);
        const Bytes got = co_await std::move(get_op);
        EXPECT_TRUE(got == testing::verified_stream(blobs[i], ChunkRangeSet::all())) << "blob " << i;
      }
      conn->close(0, "done");
    }
    held.clear();
    // The router's shutdown shuts the store down through the handler; the owner then finds it
    // stopped.
    auto shutdown_op = router.shutdown();
    co_await std::move(shutdown_op);
    { auto gone = std::move(started->client); }
    // The test's own client is dropped just before this. The close waits for at most ten seconds,
    // and the outcome must be that the store had stopped.
    auto close_op = started->owner.close(10s);
    auto closed = co_await std::move(close_op);
    EXPECT_EQ(closed, store::fs::CloseOutcome::Stopped);
    auto client_close = client->close();
    co_await std::move(client_close);
  }());
  // The runtime is shut down before the log is read, so its worker threads add no more events
  // while the ids are collected.
  rt->shutdown();
  // Each connection's requests carry its own connection id.
  std::vector<std::string> ids;
  for (const auto& e : log.events()) {
    if (e.message != "get received request") continue;
    const auto at = e.line.find("connection{connection_id=");
    EXPECT_NE(at, std::string::npos) << e.line;
    if (at == std::string::npos) continue;
    // Cuts from the span name up to, but not including, the closing brace, which gives text such
    // as connection{connection_id=5. Equal texts mean the same connection.
    ids.push_back(e.line.substr(at, e.line.find('}', at) - at));
  }
  // Two connections with four requests each make eight lines. This check must come before the
  // indexing below, which reaches up to index 7.
  ASSERT_EQ(ids.size(), 2 * blobs.size());
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    EXPECT_EQ(ids[i], ids[0]);
    EXPECT_EQ(ids[blobs.size() + i], ids[blobs.size()]);
  }
  // Without this the loop above would also pass if both connections were logged under a single id.
  EXPECT_NE(ids[0], ids[blobs.size()]);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvane_blobs::provider
