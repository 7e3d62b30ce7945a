/*
 * Connects a test to a relay, over TLS or plain TCP, and exchanges messages with it. connect
 * drives the TCP, optional TLS, websocket and relay handshakes on the calling thread, then hands
 * the io_context to a background thread. From then on sends are run on that thread while the
 * caller blocks for the result, and read_loop pushes what arrives into a mutex-guarded queue that
 * the next functions drain. Nothing is queued until resume_reading has started the loop, which
 * connect does itself unless told otherwise.
 */
#include "tools/relay/relay_test_client.h"

#include <openssl/ssl.h>

#include <functional>
#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "corvane_relay/client/relay_conn.h"
#include "corvane_relay/client/tls_key_export.h"
#include "corvane_relay/protos/beast_websocket.h"
#include "corvane_relay/protos/relay_protocol_version.h"

namespace relay_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using corvane_relay::client::RelayConn;
namespace protos = corvane_relay::protos;
// Makes an awaited operation yield its error_code in a tuple instead of throwing, so a failure can
// be turned into text or false at the call.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct RelayTestClient::Impl {
  // Declared first, so destroyed last: the websocket, the connection and the work guard are built
  // on it.
  asio::io_context io;
  std::unique_ptr<asio::ssl::context> ssl;
  std::shared_ptr<protos::Websocket> ws;
  // Set by upgrade, where the concrete stream type is still known; ws holds the stream only
  // through its base type.
  std::function<websocket::close_reason()> close_reason;
  // Filled only once the relay handshake succeeded; connect uses that to tell success from a
  // timeout.
  std::optional<RelayConn> conn;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::thread thread;

  // Guards items, which the io thread fills and the test's thread empties.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Item> items;
  // Touched only on the io thread, hence not under the mutex.
  bool reading = false;

  void push(Item item) {
    {
      std::lock_guard lock(mu);
      items.push_back(std::move(item));
    }
    cv.notify_all();
  }

  // Runs until next() yields an empty optional, which is the end of the connection. A receive
  // error is queued as text and the loop goes on, so errors and messages keep their order and one
  // Closed comes last.
  asio::awaitable<void> read_loop() {
    for (;;) {
      auto op = conn->next();
      auto item = co_await std::move(op);
      if (!item) {
        // A code of 0 means no close frame gave one; it is queued as 1006, so a test can tell it
        // from a close the relay sent.
        const auto r = close_reason();
        push(Closed{r.code == 0 ? std::uint16_t{1006} : static_cast<std::uint16_t>(r.code),
                    std::string(r.reason.c_str())});
        co_return;
      }
      if (!*item) {
        push(item->error().chain());
        continue;
      }
      push(std::move(**item));
    }
  }

  // Runs `op` on the client's thread and waits for it.
  template <class T>
  T call(std::function<asio::awaitable<T>()> op) {
    // The coroutine refers to this local promise, which works because get() below blocks until the
    // value is set. Calling this from the io thread would deadlock, as that thread has to run
    // `op`.
    std::promise<T> done;
    auto f = done.get_future();
    asio::co_spawn(
        io, [op, &done]() -> asio::awaitable<void> {
          auto a = op();
          done.set_value(co_await std::move(a));
        },
        asio::detached);
    return f.get();
  }
};

namespace {

// Returns nullopt on success and the error's text otherwise. On success impl owns the websocket
// and the relay connection, and version_out holds the version string as the relay sent it.
template <class Stream>
asio::awaitable<std::optional<std::string>> upgrade(RelayTestClient::Impl& impl, websocket::stream<Stream> ws,
                                                    const corvane::SecretKey& key, const ConnectOptions& o,
                                                    std::optional<std::string> header, std::string* version_out) {
  // The decorator runs while the handshake request is being built, so it has to be set before
  // async_handshake. It captures copies of the options and the header.
  ws.set_option(websocket::stream_base::decorator([o, header](websocket::request_type& req) {
    req.set("sec-websocket-protocol", o.protocols);
    if (o.token) req.set("authorization", "Bearer " + *o.token);
    if (header) req.set("x-corvane-relay-client-auth-v1", *header);
  }));
  websocket::response_type res;
  auto hs = ws.async_handshake(res, o.host + ":" + std::to_string(o.port), o.target, kTuple);
  auto [ec] = co_await std::move(hs);
  if (ec) co_return "upgrade failed: " + ec.message() + " (status " + std::to_string(res.result_int()) + ")";
  // A response without the header gives an empty name, which goes through the same parse as any
  // other value.
  const auto it = res.find("sec-websocket-protocol");
  const std::string named = it == res.end() ? std::string() : std::string(it->value());
  const auto version = protos::parse_relay_protocol_version(named);
  if (!version) co_return "bad version header: " + named;
  *version_out = named;
  auto beast_ws = std::make_shared<protos::BeastWebsocket<Stream>>(std::move(ws));
  // The raw pointer stays valid as long as impl.ws holds the object, so close_reason must not be
  // called after ws is released.
  auto* raw = beast_ws.get();
  impl.close_reason = [raw] { return raw->stream().reason(); };
  impl.ws = beast_ws;
  auto create = RelayConn::create(impl.ws, corvane_relay::KeyCache(corvane_relay::KeyCache::kConnectionCapacity), key,
                                  *version);
  auto conn = co_await std::move(create);
  if (!conn) co_return "handshake failed: " + conn.error().chain();
  impl.conn.emplace(std::move(*conn));
  co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> connect_plain(RelayTestClient::Impl& impl, const corvane::SecretKey& key,
                                                          const ConnectOptions& o, std::string* version) {
  beast::tcp_stream stream(impl.io);
  // make_address parses an IP literal and resolves no names, so the host has to be numeric.
  auto c = stream.async_connect(tcp::endpoint(asio::ip::make_address(o.host), o.port), kTuple);
  auto [ec] = co_await std::move(c);
  if (ec) co_return "connect failed: " + ec.message();
  // A header on a plain connection, which the relay must refuse.
  std::optional<std::string> header;
  if (o.mangle_header) header = o.mangle_header(std::string());
  auto up = upgrade(impl, websocket::stream<beast::tcp_stream>(std::move(stream)), key, o, header, version);
  co_return co_await std::move(up);
}

asio::awaitable<std::optional<std::string>> connect_tls(RelayTestClient::Impl& impl, const corvane::SecretKey& key,
                                                        const ConnectOptions& o, std::string* version) {
  impl.ssl = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  impl.ssl->load_verify_file(o.ca_pem);
  impl.ssl->set_verify_mode(asio::ssl::verify_peer);
  // Set on the context before the stream is made, because an SSL object copies its protocol limits
  // from the context at creation.
  if (o.tls_max_12) SSL_CTX_set_max_proto_version(impl.ssl->native_handle(), TLS1_2_VERSION);
  using TlsStream = asio::ssl::stream<beast::tcp_stream>;
  TlsStream stream(beast::tcp_stream(impl.io), *impl.ssl);
  SSL_set_tlsext_host_name(stream.native_handle(), o.server_name.c_str());
  stream.set_verify_callback(asio::ssl::host_name_verification(o.server_name));
  auto c = stream.next_layer().async_connect(tcp::endpoint(asio::ip::make_address(o.host), o.port), kTuple);
  auto [ec] = co_await std::move(c);
  if (ec) co_return "connect failed: " + ec.message();
  auto hs = stream.async_handshake(asio::ssl::stream_base::client, kTuple);
  auto [hec] = co_await std::move(hs);
  if (hec) co_return "tls failed: " + hec.message();
  std::optional<std::string> header;
  if (o.key_export_header) {
    // Keying material can be exported only after the TLS handshake, since it derives from that
    // session's secrets. If the export gives no value, the upgrade goes out without the header and
    // mangle_header is not called.
    corvane_relay::client::OpenSslKeyingMaterialExporter exporter(stream.native_handle());
    if (auto auth = corvane_relay::client::client_auth_from_tls_export(key, &exporter)) {
      header = auth->into_header_value();
      if (o.mangle_header) header = o.mangle_header(*header);
    }
  }
  auto up = upgrade(impl, websocket::stream<TlsStream>(std::move(stream)), key, o, header, version);
  co_return co_await std::move(up);
}

}  // namespace

std::variant<std::unique_ptr<RelayTestClient>, std::string> RelayTestClient::connect(const corvane::SecretKey& key,
                                                                                    const ConnectOptions& options) {
  std::unique_ptr<RelayTestClient> c(new RelayTestClient(key));
  c->impl_ = std::make_unique<Impl>();
  Impl& impl = *c->impl_;
  std::optional<std::string> error;
  std::string version;
  asio::co_spawn(
      impl.io,
      [&]() -> asio::awaitable<void> {
        auto op = options.tls ? connect_tls(impl, c->key_, options, &version)
                              : connect_plain(impl, c->key_, options, &version);
        error = co_await std::move(op);
      },
      asio::detached);
  // Runs the whole connect on this thread and returns when the coroutine ends or ten seconds have
  // passed. The coroutine's references to locals rely on this call staying in scope meanwhile.
  impl.io.run_for(std::chrono::seconds(10));
  if (!impl.conn && !error) error = "connect timed out";
  if (error) return *error;
  c->version_ = version;
  // run_for leaves the context stopped once it runs out of work, and run() would then return at
  // once without restart. The guard comes before the thread for a like reason: with no work
  // pending, run() would end immediately.
  impl.io.restart();
  impl.guard.emplace(asio::make_work_guard(impl.io));
  impl.thread = std::thread([&impl] { impl.io.run(); });
  if (options.start_reading) c->resume_reading();
  return c;
}

RelayTestClient::RelayTestClient(corvane::SecretKey key) : key_(std::move(key)) {}

RelayTestClient::~RelayTestClient() {
  // impl_ is null if connect fails before creating it.
  if (!impl_) return;
  impl_->guard.reset();
  // Stops the loop even with a read pending; the join then ensures no handler is running when
  // impl_ is destroyed.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void RelayTestClient::resume_reading() {
  // Posting puts the check and the set of `reading` on the io thread, so repeated calls start a
  // single loop and two loops never call conn->next() side by side.
  asio::post(impl_->io, [this] {
    if (impl_->reading) return;
    impl_->reading = true;
    asio::co_spawn(impl_->io, impl_->read_loop(), asio::detached);
  });
}

bool RelayTestClient::send(const protos::ClientToRelayMessage& msg) {
  Impl* impl = impl_.get();
  return impl->call<bool>([impl, msg]() -> asio::awaitable<bool> {
    // A message the connection refuses gives false with nothing flushed.
    if (!impl->conn->start_send(msg)) co_return false;
    auto f = impl->conn->flush();
    auto r = co_await std::move(f);
    co_return r.has_value();
  });
}

bool RelayTestClient::send_raw(std::vector<std::uint8_t> bytes, bool text) {
  Impl* impl = impl_.get();
  if (text) {
    // The relay websocket writes binary only; a text message goes through Beast directly.
    return impl->call<bool>([impl, bytes]() -> asio::awaitable<bool> {
      // Text works only on a plain connection; over TLS the cast yields null and the call returns
      // false.
      auto* plain = dynamic_cast<protos::BeastWebsocket<beast::tcp_stream>*>(impl->ws.get());
      if (plain == nullptr) co_return false;
      plain->stream().text(true);
      auto w = plain->stream().async_write(asio::buffer(bytes), kTuple);
      auto [ec, n] = co_await std::move(w);
      (void)n;
      // The text flag sticks to the stream, so it is reset after a failed write too; otherwise
      // later binary sends would go out as text.
      plain->stream().binary(true);
      co_return !ec;
    });
  }
  return impl->call<bool>([impl, bytes]() -> asio::awaitable<bool> {
    // Writes to the websocket beneath conn, which skips the checks start_send makes.
    if (!impl->ws->write_binary(bytes)) co_return false;
    auto f = impl->ws->flush();
    auto r = co_await std::move(f);
    co_return r.has_value();
  });
}

bool RelayTestClient::send_datagram(const corvane::PublicKey& to, std::vector<std::uint8_t> contents, std::uint8_t ecn,
                                    std::optional<std::uint16_t> segment_size) {
  protos::ClientToRelayMessage msg{protos::ClientToRelayMessage::Datagrams{
      to, protos::Datagrams{ecn, segment_size, platform::codec::SharedBytes(std::move(contents))}}};
  return send(msg);
}

std::optional<Item> RelayTestClient::next(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mu);
  // The predicate is tested before waiting, so an item already queued is returned even with a
  // limit of zero.
  if (!impl_->cv.wait_for(lock, limit, [this] { return !impl_->items.empty(); })) return std::nullopt;
  Item item = std::move(impl_->items.front());
  impl_->items.pop_front();
  return item;
}

std::optional<protos::RelayMessage::Datagrams> RelayTestClient::next_datagram(std::chrono::milliseconds limit) {
  // One deadline covers all the items skipped: with a limit of 500 ms and a Ping after 120 ms, the
  // next wait is at most 380 ms. A limit of zero returns none without looking at the queue.
  const auto stop = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(stop - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto item = next(left);
    if (!item) return std::nullopt;
    auto* m = std::get_if<protos::RelayMessage>(&*item);
    if (m == nullptr) {
      // Nothing follows a Closed, so waiting on would be pointless. It has been taken off the
      // queue here, so a later wait_closed will not find it.
      if (std::holds_alternative<Closed>(*item)) return std::nullopt;
      continue;
    }
    if (auto* d = std::get_if<protos::RelayMessage::Datagrams>(&m->value)) return *d;
  }
}

// Messages and error texts queued before the end are discarded, so take those of interest first.
std::optional<Closed> RelayTestClient::wait_closed(std::chrono::milliseconds limit) {
  const auto stop = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(stop - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto item = next(left);
    if (!item) return std::nullopt;
    if (auto* c = std::get_if<Closed>(&*item)) return *c;
  }
}

}  // namespace relay_test
