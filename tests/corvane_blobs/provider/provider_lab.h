#pragma once
// A provider to talk to with raw requests: a real file-system store in a temporary directory, a server
// endpoint whose router serves the blob protocol with chosen event settings, and a client endpoint,
// all inside a network namespace of the test process with only `lo`. Shared by the event and push
// tests.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/endpoint.h"
#include "corvane/endpoint_builder.h"
#include "corvane/protocol/protocol_router.h"
#include "corvane_blobs/protocol/request.h"
#include "corvane_blobs/provider/blobs_protocol.h"
#include "corvane_blobs/store/fs/fs_store.h"
#include "corvane_blobs/util/stream.h"
#include "platform/async/runtime.h"
#include "platform/quic/driver/connection_error.h"
#include "platform/quic/driver/stream_error.h"
#include "support/net/loopback_endpoint.h"
#include "support/net/namespace.h"

namespace corvane_blobs::testing {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Runs `body` on a runtime inside a fresh namespace with only `lo`.
inline void in_namespace(const std::function<asio::awaitable<void>()>& body) {
  auto ns = test_support::net::Namespace::create_lone();
  ASSERT_TRUE(ns.has_value()) << ns.error().chain();
  auto entered = (*ns)->enter();
  ASSERT_TRUE(entered.has_value()) << entered.error().chain();
  auto rt = std::move(*platform::async::Runtime::create({.worker_threads = 2}));
  rt->block_on(body());
  rt->shutdown();
}

class Provider {
 public:
  // A fresh store and both endpoints; the router serves `BlobsProtocol(store, events)`. Null (and a
  // test failure) when any of it cannot start.
  static asio::awaitable<std::unique_ptr<Provider>> start(std::optional<provider::EventSender> events) {
    auto p = std::unique_ptr<Provider>(new Provider());
    char tmpl[] = "/tmp/kst-provider-XXXXXX";
    p->dir_ = ::mkdtemp(tmpl);
    auto start_op = store::fs::start_fs_store(p->dir_ / "store");
    auto started = co_await std::move(start_op);
    EXPECT_TRUE(started.has_value());
    if (!started) co_return nullptr;
    p->store_.emplace(std::move(*started));
    corvane::EndpointBuilder server_builder = builder();
    auto server_bind = std::move(server_builder).bind(*platform::async::Runtime::current());
    auto server = co_await std::move(server_bind);
    corvane::EndpointBuilder client_builder = builder();
    auto client_bind = std::move(client_builder).bind(*platform::async::Runtime::current());
    auto client = co_await std::move(client_bind);
    EXPECT_TRUE(server && client);
    if (!server || !client) co_return nullptr;
    p->server_.emplace(std::move(*server));
    p->client_.emplace(std::move(*client));
    corvane::protocol::ProtocolRouterBuilder rb(*p->server_);
    rb.add_handler(std::string(protocol::kBlobsAlpn), std::make_unique<provider::BlobsProtocol>(p->store_->client, std::move(events)));
    p->router_.emplace(std::move(rb).spawn());
    co_return p;
  }

  const api::StoreClient& store() const { return store_->client; }
  const corvane::Endpoint& client_endpoint() const { return *client_; }

  // A new connection from the client endpoint with the blob ALPN; a failure fails the test.
  asio::awaitable<std::optional<corvane::Connection>> connect() {
    auto op = try_connect();
    auto conn = co_await std::move(op);
    EXPECT_TRUE(conn.has_value()) << conn.error().chain();
    if (!conn) co_return std::nullopt;
    co_return std::move(*conn);
  }
  // The same, failing as it comes: a provider that closes a connection at once may close it before
  // the client's handshake is through.
  asio::awaitable<platform::error::Result<corvane::Connection, corvane::ConnectError>> try_connect() {
    auto op = client_->connect(test_support::net::loopback_addr_of(*server_), std::string(protocol::kBlobsAlpn));
    co_return co_await std::move(op);
  }

  // Shuts the router (and with it the store) down and closes everything.
  asio::awaitable<void> stop() {
    auto client_close = client_->close();
    co_await std::move(client_close);
    auto shutdown_op = router_->shutdown();
    co_await std::move(shutdown_op);
    { auto gone = std::move(store_->client); }
    auto close_op = store_->owner.close(10s);
    (void)co_await std::move(close_op);
    std::filesystem::remove_all(dir_);
  }

 private:
  Provider() = default;
  static corvane::EndpointBuilder builder() {
    return test_support::net::loopback_endpoint_builder({}, {.family = test_support::net::LoopbackFamily::V4Only,
                                                             .short_initial_rtt = true});
  }

  std::filesystem::path dir_;
  std::optional<store::fs::FsStore> store_;
  std::optional<corvane::Endpoint> server_;
  std::optional<corvane::Endpoint> client_;
  std::optional<corvane::protocol::ProtocolRouter> router_;
};

// The connection close in the chain of `e`, if there is one.
inline const platform::quic::driver::ConnectionError* connection_close_in(const platform::error::Error& e) {
  for (const platform::error::Error* at = &e; at != nullptr; at = at->cause()) {
    if (auto* close = dynamic_cast<const platform::quic::driver::ConnectionError*>(at)) return close;
  }
  return nullptr;
}

// What a raw requester read on a response stream: the bytes, then a clean end or a reset's code.
struct Answer {
  Bytes bytes;
  std::optional<std::uint64_t> reset;
};

inline asio::awaitable<Answer> read_answer(platform::quic::driver::RecvStream& recv) {
  util::RecvStreamSource source(recv);
  Answer a;
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto op = source.read_some(buf);
    auto got = co_await std::move(op);
    if (!got) {
      if (auto* se = dynamic_cast<const platform::quic::driver::StreamError*>(got.error().cause())) a.reset = se->code();
      co_return a;
    }
    if (*got == 0) co_return a;
    a.bytes.insert(a.bytes.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*got));
  }
}

// Opens a stream, writes `request` (and finishes it when `finish`), reads the whole answer. A write
// may fail: a provider that refuses a request stops reading it.
inline asio::awaitable<Answer> ask(corvane::Connection conn, Bytes request, bool finish = true) {
  auto open = conn.open_bi();
  auto opened = co_await std::move(open);
  if (!opened) co_return Answer{{}, std::nullopt};
  auto send = std::move(opened->first);
  auto write = util::send_stream_write_slice(send, request);
  if (co_await std::move(write) && finish) (void)send.finish();
  auto read = read_answer(opened->second);
  co_return co_await std::move(read);
}

}  // namespace corvane_blobs::testing
