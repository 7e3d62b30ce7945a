// The relay client connect against the relay fixture as a process, in a network namespace of the test's
// own (entered by the test's thread, so the fixture and tinyproxy run in it too), with a certificate made
// at test time that the client trusts as an extra root. `relay.test` resolves through a scripted backend.
// Scripted servers on loopback stand in for proxies and relays where the fault is in what they send.

#include "corvane_relay/client/relay_client.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <openssl/sha.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>

#include "corvane_dns/lookup_harness.h"
#include "corvane_relay/client/proxy.h"
#include "platform/encoding/base64.h"
#include "support/log/captured_log.h"
#include "support/net/namespace.h"
#include "support/paths.h"
#include "support/process/child.h"
#include "corvane_relay/test_ca_tls.h"
#include "support/process/test_ca.h"

namespace corvane_relay::client {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Tcp = asio::ip::tcp;
using corvane_dns::dns::testing::addrs;
using corvane_dns::dns::testing::ScriptedBackend;
using test_support::process::Child;
using namespace std::chrono_literals;
constexpr auto kClientTestTuple = asio::as_tuple(asio::use_awaitable);

std::string hex(const corvane::PublicKey& k) {
  static const char* const kDigits = "0123456789abcdef";
  std::string s;
  for (auto b : k.as_bytes()) {
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 15]);
  }
  return s;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::size_t open_descriptor_count() {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

// A scripted server on one loopback port: each accepted connection is handed to `serve`.
class ScriptedServer {
 public:
  using Serve = std::function<asio::awaitable<void>(Tcp::socket)>;
  ScriptedServer(asio::io_context& io, Serve serve) : acceptor_(io, Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io, run(std::move(serve)), asio::detached);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  ~ScriptedServer() {
    boost::system::error_code ec;
    acceptor_.close(ec);
  }

 private:
  asio::awaitable<void> run(Serve serve) {
    for (;;) {
      auto op = acceptor_.async_accept(kClientTestTuple);
      auto [ec, s] = co_await std::move(op);
      if (ec) co_return;
      asio::co_spawn(acceptor_.get_executor(), serve(std::move(s)), asio::detached);
    }
  }
  Tcp::acceptor acceptor_;
};

template <class Stream>
asio::awaitable<std::string> read_head(Stream& s) {
  asio::streambuf buf;
  auto op = asio::async_read_until(s, buf, "\r\n\r\n", kClientTestTuple);
  auto [ec, n] = co_await std::move(op);
  if (ec) co_return std::string();
  std::string all(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
  co_return all.substr(0, n);
}

inline Tcp::socket& beast_lowest(Tcp::socket& s) { return s; }
inline Tcp::socket& beast_lowest(asio::ssl::stream<Tcp::socket>& s) { return s.next_layer(); }

// Pipes bytes both ways between `a` and a new connection to 127.0.0.1:`port`, until either side ends.
template <class Stream>
asio::awaitable<void> pipe_to(Stream& a, std::uint16_t port) {
  Tcp::socket b(a.get_executor());
  auto c = b.async_connect(Tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kClientTestTuple);
  auto [cec] = co_await std::move(c);
  if (cec) co_return;
  auto one = [](auto& from, auto& to) -> asio::awaitable<void> {
    std::array<char, 16384> buf{};
    for (;;) {
      auto r = from.async_read_some(asio::buffer(buf), kClientTestTuple);
      auto [ec, n] = co_await std::move(r);
      if (ec) break;
      auto w = asio::async_write(to, asio::buffer(buf.data(), n), kClientTestTuple);
      auto [wec, wn] = co_await std::move(w);
      (void)wn;
      if (wec) break;
    }
    boost::system::error_code ignored;
    asio::ip::tcp::socket& lowest = beast_lowest(to);
    lowest.shutdown(Tcp::socket::shutdown_both, ignored);
    asio::ip::tcp::socket& other = beast_lowest(from);
    other.shutdown(Tcp::socket::shutdown_both, ignored);
  };
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, one(b, a), asio::detached);
  auto op = one(a, b);
  co_await std::move(op);
  // Keeps `b` until its reader ended too.
  asio::steady_timer t(ex);
  t.expires_after(200ms);
  auto w = t.async_wait(kClientTestTuple);
  co_await std::move(w);
}

class RelayClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto ns = test_support::net::Namespace::create_lone();
    ASSERT_TRUE(ns) << ns.error().message();
    ns_ = std::move(*ns);
    auto nft = ns_->sh(
        "nft add table inet relaytest && "
        "nft add chain inet relaytest out { type filter hook output priority 0 \\; } && "
        "nft add rule inet relaytest out ip daddr 127.0.0.3 drop");
    ASSERT_TRUE(nft) << nft.error().message();
    auto ca = test_support::process::TestCa::shared();
    ASSERT_TRUE(ca) << ca.error().message();
    auto leaf = (*ca)->leaf("relay-client", {"relay.test"}, {"127.0.0.1", "::1"});
    ASSERT_TRUE(leaf) << leaf.error().message();
    leaf_ = *leaf;
    ca_pem_ = slurp((*ca)->ca_pem());
    dir_ = fs::temp_directory_path() / ("relay-client-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    auto config = test_support::relay::test_ca_client_config();
    ASSERT_TRUE(config) << config.error().message();
    tls_ = *config;
  }
  static void TearDownTestSuite() {
    ns_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void SetUp() override {
    ASSERT_TRUE(ns_);
    auto entered = ns_->enter();
    ASSERT_TRUE(entered) << entered.error().message();
    inside_.emplace(std::move(*entered));
  }
  void TearDown() override {
    for (auto& r : relays_) {
      const std::string err = slurp(r.err);
      EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
      EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err;
    }
    relays_.clear();
    inside_.reset();
  }

  struct Relay {
    std::unique_ptr<Child> child;
    fs::path err;
    std::uint16_t ws = 0, wss = 0, wss6 = 0;
    std::string out() const { return child->out(); }
  };

  static std::uint16_t port_of(const std::string& out, const std::string& prefix) {
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
      if (line.rfind(prefix, 0) == 0) return static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size())));
    return 0;
  }

  // A fixture with ws on 127.0.0.1 and wss on 127.0.0.1 and [::1], with `extra` arguments.
  Relay& start(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{test_support::binary_dir() + "/tools/relay/relay", "--listen", "127.0.0.1:0",
                                  "--listen-tls", "127.0.0.1:0", "--listen-tls", "[::1]:0", "--tls",
                                  leaf_.chain.string(), leaf_.key.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    const std::string tag = std::to_string(++started_);
    Relay r;
    r.err = dir_ / ("relay" + tag + ".err");
    Child::Options o;
    o.command_pipe = true;
    r.child = std::make_unique<Child>(argv, dir_ / ("relay" + tag + ".out"), r.err, o);
    EXPECT_TRUE(r.child->wait_for_output("listening wss ::1", 10s)) << r.child->report();
    const std::string out = r.child->out();
    r.ws = port_of(out, "listening ws 127.0.0.1 ");
    r.wss = port_of(out, "listening wss 127.0.0.1 ");
    r.wss6 = port_of(out, "listening wss ::1 ");
    relays_.push_back(std::move(r));
    return relays_.back();
  }

  RelayDialSettings settings(const std::string& url) {
    auto parsed = corvane::RelayUrl::parse(url);
    if (!parsed) throw std::runtime_error("not a relay URL: " + url);
    backend_ = std::make_shared<ScriptedBackend>(platform::async::Clock::real(),
                                                 std::vector{addrs({"127.0.0.1"})}, std::vector{addrs({})});
    return RelayDialSettings{*parsed,
                             key_,
                             tls_,
                             corvane_dns::dns::DnsResolver(backend_),
                             std::nullopt,
                             std::nullopt,
                             nullptr,
                             KeyCache(KeyCache::kConnectionCapacity)};
  }

  using Outcome = platform::error::Result<RelayClient, RelayClientConnectError>;

  // Runs the connect on io_, at most `limit`; after `cancel_after` it is cancelled (terminal).
  std::optional<Outcome> connect(RelayDialSettings s, std::chrono::milliseconds limit = 10s,
                                 std::optional<std::chrono::milliseconds> cancel_after = std::nullopt) {
    std::optional<Outcome> out;
    bool done = false;
    asio::cancellation_signal cancel;
    auto body = [](RelayDialSettings s, std::optional<Outcome>* out) -> asio::awaitable<void> {
      auto op = relay_client_connect(std::move(s));
      out->emplace(co_await std::move(op));
    };
    asio::co_spawn(io_, body(std::move(s), &out),
                   asio::bind_cancellation_slot(cancel.slot(), [&done](std::exception_ptr) { done = true; }));
    const auto start = std::chrono::steady_clock::now();
    bool cancelled = false;
    while (!done && std::chrono::steady_clock::now() - start < limit) {
      run_some(10ms);
      if (cancel_after && !cancelled && std::chrono::steady_clock::now() - start >= *cancel_after) {
        cancel.emit(asio::cancellation_type::terminal);
        cancelled = true;
      }
    }
    EXPECT_TRUE(done) << "the connect did not finish";
    return out;
  }

  // Runs the io_context for a while (scripted servers, tunnels).
  void spin(std::chrono::milliseconds d) { run_some(d); }
  // One slice of the io_context, which stops whenever it runs out of work.
  void run_some(std::chrono::milliseconds d) {
    io_.restart();
    io_.run_for(d);
  }

  static std::string error_text(const Outcome& o) {
    return o ? std::string("(connected)") : platform::error::alternate_display(o.error());
  }

  // The relay answers a Ping with its Pong: the connection is usable and took no stray frame.
  void expect_usable(RelayClient& client) {
    const std::array<std::uint8_t, 8> data{1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(client.conn.start_send(protos::ClientToRelayMessage{protos::ClientToRelayMessage::Ping{data}}));
    std::optional<RelayRecvItem> item;
    auto body = [](RelayClient* c, std::optional<RelayRecvItem>* item) -> asio::awaitable<void> {
      auto f = c->conn.flush();
      (void)co_await std::move(f);
      for (;;) {
        auto n = c->conn.next();
        auto got = co_await std::move(n);
        if (got && *got && std::holds_alternative<protos::RelayMessage::Ping>((**got).value)) continue;
        item->emplace(std::move(got));
        co_return;
      }
    };
    asio::co_spawn(io_, body(&client, &item), asio::detached);
    for (int i = 0; i < 300 && !item; ++i) run_some(10ms);
    ASSERT_TRUE(item && *item && **item) << "no answer to the ping: "
                                         << (!item ? "nothing" : !*item ? "the end" : (**item).error().chain())
                                         << "\n" << (relays_.empty() ? "" : relays_.back().out());
    const auto* pong = std::get_if<protos::RelayMessage::Pong>(&(***item).value);
    ASSERT_NE(pong, nullptr);
    EXPECT_EQ(pong->data, data);
  }

  static std::unique_ptr<test_support::net::Namespace> ns_;
  static inline test_support::process::Leaf leaf_;
  static inline std::string ca_pem_;
  static inline fs::path dir_;
  static inline std::shared_ptr<const tls::RelayTlsClientConfig> tls_;
  static inline int started_ = 0;
  std::optional<test_support::net::Namespace::Entered> inside_;
  std::deque<Relay> relays_;
  asio::io_context io_;
  std::shared_ptr<ScriptedBackend> backend_;
  corvane::SecretKey key_ = corvane::SecretKey::generate();
};

std::unique_ptr<test_support::net::Namespace> RelayClientTest::ns_;

TEST_F(RelayClientTest, AuthenticatesByTheKeyExportHeaderOverTlsAndByTheChallengeOnWs) {
  auto& relay = start();
  auto& relay12 = start({"--tls-max", "1.2"});
  auto& challenger = start({"--fault", "always-challenge"});
  struct Case {
    const char* name;
    Relay* relay;
    std::string url;
    const char* path;
  };
  const std::vector<Case> cases = {
      {"wss, TLS 1.3, IP literal", &relay, "https://127.0.0.1:" + std::to_string(relay.wss), "header"},
      {"wss, TLS 1.2", &relay12, "https://127.0.0.1:" + std::to_string(relay12.wss), "header"},
      {"wss by name against the DNS SAN", &relay, "https://relay.test:" + std::to_string(relay.wss), "header"},
      {"wss on an IPv6 literal", &relay, "https://[::1]:" + std::to_string(relay.wss6), "header"},
      {"ftp becomes wss", &relay, "ftp://127.0.0.1:" + std::to_string(relay.wss), "header"},
      {"ws: no header, challenged", &relay, "http://127.0.0.1:" + std::to_string(relay.ws), "challenge"},
      {"wss, challenged although the header came", &challenger,
       "https://127.0.0.1:" + std::to_string(challenger.wss), "challenge"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int asked = 0;
    auto s = settings(c.url);
    s.prefer_ipv6 = [&asked] {
      ++asked;
      return false;
    };
    auto out = connect(std::move(s));
    ASSERT_TRUE(out && *out) << (out ? error_text(*out) : "");
    EXPECT_EQ(asked, 1);
    EXPECT_EQ((*out)->conn.version(), protos::RelayProtocolVersion::V2);
    EXPECT_TRUE(c.relay->child->wait_for_output("auth " + hex(key_.public_key()) + " " + c.path, 5s))
        << c.relay->out();
    EXPECT_NE((*out)->local_addr.port(), 0);
    expect_usable(**out);
    relays_.front().child->out();  // keeps the fixtures' outputs readable in a failure report
  }
}

TEST_F(RelayClientTest, TheRelayRecordsTheUpgradeHeadOfThePart) {
  auto& relay = start({"--token", "t0k=n/+"});
  struct Case {
    std::string url;
    std::string line;
  };
  const std::string wss = std::to_string(relay.wss), ws = std::to_string(relay.ws);
  const std::vector<Case> cases = {
      {"https://127.0.0.1:" + wss + "/some/path?x=1",
       "request GET /relay?x=1 host=127.0.0.1:" + wss +
           " protocols=corvane-relay-v2,corvane-relay-v1 authorization=14 client-auth=151 "
           "headers=Host,Upgrade,Connection,Sec-WebSocket-Key,Sec-WebSocket-Version,sec-websocket-protocol,"
           "authorization,x-corvane-relay-client-auth-v1\n"},
      {"http://127.0.0.1:" + ws,
       "request GET /relay host=127.0.0.1:" + ws +
           " protocols=corvane-relay-v2,corvane-relay-v1 authorization=14 client-auth=none "
           "headers=Host,Upgrade,Connection,Sec-WebSocket-Key,Sec-WebSocket-Version,sec-websocket-protocol,"
           "authorization\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto s = settings(c.url);
    s.auth_token = "t0k=n/+";
    auto out = connect(std::move(s));
    ASSERT_TRUE(out && *out) << (out ? error_text(*out) : "");
    EXPECT_NE(relay.out().find(c.line), std::string::npos) << relay.out();
  }
}

TEST_F(RelayClientTest, TheUpgradeHeadIsExactlyThePartsLines) {
  std::string head;
  ScriptedServer server(io_, [&head](Tcp::socket s) -> asio::awaitable<void> {
    auto op = read_head(s);
    head = co_await std::move(op);
  });
  auto s = settings("http://127.0.0.1:" + std::to_string(server.port()) + "/a?b=c");
  s.auth_token = "tok\tx";
  auto out = connect(std::move(s));
  ASSERT_TRUE(out);
  ASSERT_FALSE(*out);
  EXPECT_EQ(out->error().kind(), RelayClientConnectErrorKind::Websocket);
  const std::string key_line = "Sec-WebSocket-Key: ";
  const auto at = head.find(key_line);
  ASSERT_NE(at, std::string::npos) << head;
  const std::string key = head.substr(at + key_line.size(), 24);
  EXPECT_EQ(platform::encoding::base64_encode(std::vector<std::uint8_t>(16, 0)).size(), key.size());
  EXPECT_EQ(head, "GET /relay?b=c HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                      "\r\nSec-WebSocket-Version: 13\r\nsec-websocket-protocol: corvane-relay-v2, corvane-relay-v1"
                      "\r\nauthorization: Bearer tok\tx\r\n\r\n");
}

TEST_F(RelayClientTest, TheAnswerIsCheckedForStatusAcceptAndVersion) {
  struct Case {
    std::vector<std::string> faults;
    RelayClientConnectErrorKind kind;  // Websocket also for none: see `ok`
    std::optional<protos::RelayProtocolVersion> ok;
    std::string text;  // alternate display contains this
  };
  const std::vector<Case> cases = {
      {{"version=v1"}, {}, protos::RelayProtocolVersion::V1, ""},
      {{"version=v2"}, {}, protos::RelayProtocolVersion::V2, ""},
      {{"version=list"},
       RelayClientConnectErrorKind::BadVersionHeader,
       std::nullopt,
       "Server replied with invalid corvane-relay version header: corvane-relay-v2, corvane-relay-v1"},
      {{"version=missing"}, RelayClientConnectErrorKind::BadVersionHeader, std::nullopt,
       "Server replied with invalid corvane-relay version header: <empty>"},
      {{"version=capital"}, RelayClientConnectErrorKind::BadVersionHeader, std::nullopt,
       "Server replied with invalid corvane-relay version header: Corvane-relay-v2"},
      {{"version=non-ascii"}, RelayClientConnectErrorKind::BadVersionHeader, std::nullopt,
       "Server replied with invalid corvane-relay version header: <empty>"},
      {{"status-200"}, RelayClientConnectErrorKind::Websocket, std::nullopt, "200 OK"},
      {{"bad-accept"}, RelayClientConnectErrorKind::Websocket, std::nullopt, ""},
      {{"close-before-frame"}, RelayClientConnectErrorKind::Handshake, std::nullopt,
       "Handshake stream ended prematurely"},
      {{"deny=not allowed"}, RelayClientConnectErrorKind::Handshake, std::nullopt,
       "The relay denied our authentication (not allowed)"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args;
    for (const auto& f : c.faults) args.insert(args.end(), {"--fault", f});
    SCOPED_TRACE(c.faults.front());
    auto& relay = start(args);
    for (const std::string& url :
         {"http://127.0.0.1:" + std::to_string(relay.ws), "https://127.0.0.1:" + std::to_string(relay.wss)}) {
      SCOPED_TRACE(url);
      auto out = connect(settings(url));
      ASSERT_TRUE(out);
      if (c.ok) {
        ASSERT_TRUE(*out) << error_text(*out);
        EXPECT_EQ((*out)->conn.version(), *c.ok);
        continue;
      }
      ASSERT_FALSE(*out);
      EXPECT_EQ(out->error().kind(), c.kind) << error_text(*out);
      EXPECT_NE(error_text(*out).find(c.text), std::string::npos) << error_text(*out);
    }
  }
}

TEST_F(RelayClientTest, UrlAndSettingsFailuresComeBeforeTheNetwork) {
  auto& relay = start();
  struct Case {
    const char* name;
    std::string url;
    bool no_tls = false;
    std::optional<std::string> token;
    RelayClientConnectErrorKind kind;
    bool resolver_asked;
    const char* text;
  };
  const std::string ws = std::to_string(relay.ws);
  const std::vector<Case> cases = {
      {"a non-special scheme", "foo://relay.test:" + ws, false, {}, RelayClientConnectErrorKind::InvalidWebsocketUrl,
       false, "Invalid URL for websocket: foo://relay.test:" },
      {"no TLS configuration, https", "https://relay.test:" + ws, true, {},
       RelayClientConnectErrorKind::MissingCryptoProvider, false,
       "no TLS crypto provider is configured for relay connections (both built-in crypto back ends are switched off)"},
      {"no TLS configuration, http", "http://relay.test:" + ws, true, {},
       RelayClientConnectErrorKind::MissingCryptoProvider, false, "no TLS crypto provider"},
      {"a token with a line feed", "http://relay.test:" + ws, false, "a\nb", RelayClientConnectErrorKind::InvalidAuthToken,
       true, "Authorization token set to a string that is not a valid HTTP header value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = settings(c.url);
    if (c.no_tls) s.tls_config = nullptr;
    s.auth_token = c.token;
    auto out = connect(std::move(s));
    ASSERT_TRUE(out);
    ASSERT_FALSE(*out);
    EXPECT_EQ(out->error().kind(), c.kind);
    EXPECT_NE(error_text(*out).find(c.text), std::string::npos) << error_text(*out);
    EXPECT_EQ(backend_->a_calls > 0, c.resolver_asked);
  }
  spin(100ms);
  EXPECT_EQ(relay.out().find("request "), std::string::npos) << relay.out();
}

TEST_F(RelayClientTest, WebsocketUrlAndServerNameRules) {
  struct Case {
    const char* in;
    const char* out;  // null: refused
  };
  const Case cases[] = {
      {"https://r.test/some/path?x=1", "wss://r.test/relay?x=1"},
      {"http://r.test:8080/p", "ws://r.test:8080/relay"},
      {"ws://r.test", "ws://r.test/relay"},
      {"wss://r.test:443", "wss://r.test/relay"},
      {"ftp://r.test/x", "wss://r.test/relay"},
      {"http://r.test:443", "ws://r.test:443/relay"},
      {"https://r.test:80", "wss://r.test:80/relay"},
      {"foo://r.test", nullptr},
      {"file:///etc", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto url = corvane::RelayUrl::parse(c.in);
    ASSERT_TRUE(url);
    auto ws = relay_websocket_url(*url);
    if (c.out == nullptr) {
      ASSERT_FALSE(ws);
      EXPECT_EQ(ws.error().kind(), RelayClientConnectErrorKind::InvalidWebsocketUrl);
    } else {
      ASSERT_TRUE(ws) << ws.error().message();
      EXPECT_EQ(ws->buffer(), c.out);
    }
  }
  const std::string long_label(64, 'a');
  const std::string long_name = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                                std::string(62, 'd');  // 254 characters
  const std::pair<std::string, std::optional<std::string>> names[] = {
      {"https://relay.test/", "relay.test"},
      {"https://relay.test./", "relay.test."},
      {"https://127.0.0.1/", "127.0.0.1"},
      {"https://[::1]:8/", "::1"},
      {"https://" + long_label + ".test/", std::nullopt},
      {"https://" + std::string(63, 'a') + ".test/", std::string(63, 'a') + ".test"},
      {"https://" + long_name + "/", std::nullopt},
      {"https://-a.test/", std::nullopt},
      {"https://a..test/", std::nullopt},
      {"https://a%20b.test/", std::nullopt},
  };
  for (const auto& [text, name] : names) {
    SCOPED_TRACE(text);
    auto u = boost::urls::parse_uri(text);
    ASSERT_TRUE(u);
    EXPECT_EQ(tls_server_name(*u), name);
  }
  auto secret = boost::urls::parse_uri("http://user:secret@proxy.test:3128/");
  EXPECT_EQ(redacted_url(*secret), "http://user:****@proxy.test:3128/");
}

// Dropping the connect at each step closes what it opened.
TEST_F(RelayClientTest, CancelledAtAnyStepLeavesNoDescriptorOpen) {
  auto& silent = start({"--fault", "silent"});
  auto& stopped = start();
  // Answers the upgrade properly, then says nothing: the handshake waits for a frame.
  ScriptedServer upgrader(io_, [](Tcp::socket s) -> asio::awaitable<void> {
    auto op = read_head(s);
    const std::string head = co_await std::move(op);
    const auto at = head.find("Sec-WebSocket-Key: ");
    if (at == std::string::npos) co_return;
    const std::string key = head.substr(at + 19, 24) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::array<std::uint8_t, SHA_DIGEST_LENGTH> digest{};
    SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest.data());
    const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Accept: " +
                               platform::encoding::base64_encode(digest) +
                               "\r\nsec-websocket-protocol: corvane-relay-v2\r\n\r\n";
    auto w = asio::async_write(s, asio::buffer(answer), kClientTestTuple);
    co_await std::move(w);
    // Reads (and ignores) until the client goes.
    std::array<char, 512> sink{};
    for (;;) {
      auto r = s.async_read_some(asio::buffer(sink), kClientTestTuple);
      auto [ec, n] = co_await std::move(r);
      (void)n;
      if (ec) break;
    }
  });
  ASSERT_EQ(::kill(stopped.child->pid(), SIGSTOP), 0);
  struct Case {
    const char* step;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"the dial (a silent address)", "http://127.0.0.3:9/"},
      {"TLS (a relay that reads nothing)", "https://127.0.0.1:" + std::to_string(silent.wss)},
      {"the upgrade (a stopped relay)", "http://127.0.0.1:" + std::to_string(stopped.ws)},
      {"the upgrade over TLS (a stopped relay)", "https://127.0.0.1:" + std::to_string(stopped.wss)},
      {"the handshake", "http://127.0.0.1:" + std::to_string(upgrader.port())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    spin(50ms);
    const std::size_t before = open_descriptor_count();
    test_support::CapturedLog log("corvane_relay=trace");
    auto out = connect(settings(c.url), 10s, 300ms);
    EXPECT_FALSE(out && *out);
    spin(50ms);
    EXPECT_EQ(open_descriptor_count(), before);
    if (std::string(c.step) == "the handshake") {
      EXPECT_TRUE(log.contains(platform::log::Level::Trace, "corvane_relay::client::conn", "server_handshake: started"));
    }
  }
  ::kill(stopped.child->pid(), SIGCONT);
}

// --- the proxy ---------------------------------------------------------------------------------

struct ScriptedProxy {
  std::string head;                    // the CONNECT request's head as it came
  std::string answer;                  // sent after the head; empty: close without answering
  std::uint16_t tunnel_to = 0;         // after the answer, pipe to this port (0: hold)
  std::shared_ptr<asio::ssl::context> server_tls;
};

TEST_F(RelayClientTest, TheProxyLegSpeaksConnectAndChecksTheAnswer) {
  auto& relay = start();
  auto script = std::make_shared<ScriptedProxy>();
  auto serve = [script](Tcp::socket s) -> asio::awaitable<void> {
    auto op = read_head(s);
    script->head = co_await std::move(op);
    if (script->answer.empty()) co_return;
    auto w = asio::async_write(s, asio::buffer(script->answer), kClientTestTuple);
    co_await std::move(w);
    if (script->tunnel_to == 0) {
      asio::steady_timer t(s.get_executor());
      t.expires_after(2s);
      auto wait = t.async_wait(kClientTestTuple);
      co_await std::move(wait);
      co_return;
    }
    auto p = pipe_to(s, script->tunnel_to);
    co_await std::move(p);
  };
  ScriptedServer proxy(io_, serve);
  const std::string at = "127.0.0.1:" + std::to_string(proxy.port());
  const std::string ws = std::to_string(relay.ws);
  struct Case {
    const char* name;
    std::string relay_url, proxy_url, answer;
    std::uint16_t tunnel_to;
    std::string head;  // expected CONNECT head
    std::optional<DialErrorKind> kind;  // none: connected
    std::string text;
  };
  const std::vector<Case> cases = {
      {"https relay without a port: R:443", "https://r.test", "http://" + at, "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
       0, "CONNECT r.test:443 HTTP/1.1\r\nHost: r.test\r\nProxy-Connection: Keep-Alive\r\n\r\n",
       DialErrorKind::ProxyConnectInvalidStatus, "Failed proxy connection: 407 Proxy Authentication Required"},
      {"http relay with address and port", "http://10.0.0.1:8080", "http://" + at, "HTTP/1.1 460 Whatever\r\n\r\n", 0,
       "CONNECT 10.0.0.1:8080 HTTP/1.1\r\nHost: 10.0.0.1\r\nProxy-Connection: Keep-Alive\r\n\r\n",
       DialErrorKind::ProxyConnectInvalidStatus, "Failed proxy connection: 460 <unknown status code>"},
      {"user without password", "https://[fd00::5]:7", "http://u@" + at, "HTTP/1.1 500 Internal Server Error\r\n\r\n", 0,
       "CONNECT [fd00::5]:7 HTTP/1.1\r\nHost: [fd00::5]\r\nProxy-Connection: Keep-Alive\r\n"
       "Proxy-Authorization: Basic dTo=\r\n\r\n",
       DialErrorKind::ProxyConnectInvalidStatus, "500 Internal Server Error"},
      {"password without user: no header", "http://r.test", "http://:pw@" + at, "HTTP/1.1 403 Forbidden\r\n\r\n", 0,
       "CONNECT r.test:80 HTTP/1.1\r\nHost: r.test\r\nProxy-Connection: Keep-Alive\r\n\r\n",
       DialErrorKind::ProxyConnectInvalidStatus, "403 Forbidden"},
      {"a close before the answer", "http://r.test", "http://" + at, "", 0,
       "CONNECT r.test:80 HTTP/1.1\r\nHost: r.test\r\nProxy-Connection: Keep-Alive\r\n\r\n",
       DialErrorKind::ProxyConnect, "failed to establish proxy connection"},
      {"204 opens the tunnel", "http://127.0.0.1:" + ws, "http://us%40r:p%3Ass@" + at, "HTTP/1.1 204 No Content\r\n\r\n",
       relay.ws,
       "CONNECT 127.0.0.1:" + ws + " HTTP/1.1\r\nHost: 127.0.0.1\r\nProxy-Connection: Keep-Alive\r\n"
       "Proxy-Authorization: Basic " + platform::encoding::base64_encode(std::vector<std::uint8_t>{
           'u', 's', '%', '4', '0', 'r', ':', 'p', '%', '3', 'A', 's', 's'}) + "\r\n\r\n",
       std::nullopt, ""},
      {"299 opens the tunnel", "http://127.0.0.1:" + ws, "http://" + at, "HTTP/1.1 299 Odd\r\n\r\n", relay.ws,
       "CONNECT 127.0.0.1:" + ws + " HTTP/1.1\r\nHost: 127.0.0.1\r\nProxy-Connection: Keep-Alive\r\n\r\n",
       std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script->head.clear();
    script->answer = c.answer;
    script->tunnel_to = c.tunnel_to;
    auto s = settings(c.relay_url);
    s.proxy_url = boost::urls::url(*boost::urls::parse_uri(c.proxy_url));
    test_support::CapturedLog log("corvane_relay=trace");
    auto out = connect(std::move(s));
    ASSERT_TRUE(out);
    EXPECT_EQ(script->head, c.head);
    if (!c.kind) {
      ASSERT_TRUE(*out) << error_text(*out);
      EXPECT_EQ((*out)->local_addr.address(), asio::ip::make_address("127.0.0.1"));
      expect_usable(**out);
    } else {
      ASSERT_FALSE(*out);
      ASSERT_EQ(out->error().kind(), RelayClientConnectErrorKind::Dial);
      const auto* dial = dynamic_cast<const DialError*>(out->error().cause());
      ASSERT_NE(dial, nullptr);
      EXPECT_EQ(dial->kind(), *c.kind);
      EXPECT_NE(error_text(*out).find(c.text), std::string::npos) << error_text(*out);
      EXPECT_EQ(dial->message(), c.text.rfind("Failed", 0) == 0 || c.text.rfind("failed", 0) == 0
                                     ? c.text
                                     : "Failed proxy connection: " + c.text);
    }
    bool sent = false;
    for (const auto& e : log.events()) {
      EXPECT_EQ(e.line.find("p%3Ass"), std::string::npos) << e.line;
      EXPECT_EQ(e.line.find("pw@"), std::string::npos) << e.line;
      EXPECT_EQ(e.line.find("Basic "), std::string::npos) << e.line;
      sent = sent || e.message.rfind("Sending proxy request: Request { method: CONNECT", 0) == 0;
    }
    EXPECT_TRUE(sent);
    EXPECT_TRUE(log.contains(platform::log::Level::Debug, "corvane_relay::client::tls", "dial url via proxy"));
  }
}

TEST_F(RelayClientTest, TunnelBytesAfterTheAnswerAreReadFirst) {
  ScriptedServer proxy(io_, [](Tcp::socket s) -> asio::awaitable<void> {
    auto op = read_head(s);
    co_await std::move(op);
    const std::string answer = "HTTP/1.1 200 Connection established\r\nX-A: b\r\n\r\nfirst bytes";
    auto w = asio::async_write(s, asio::buffer(answer), kClientTestTuple);
    co_await std::move(w);
    asio::steady_timer t(s.get_executor());
    t.expires_after(50ms);
    auto wait = t.async_wait(kClientTestTuple);
    co_await std::move(wait);
    const std::string more = " and more";
    auto w2 = asio::async_write(s, asio::buffer(more), kClientTestTuple);
    co_await std::move(w2);
  });
  std::string got;
  auto body = [](std::uint16_t port, std::shared_ptr<const tls::RelayTlsClientConfig> tls,
                 corvane_dns::dns::DnsResolver r, std::string* got) -> asio::awaitable<void> {
    auto op = relay_dial_proxy(*boost::urls::parse_uri("http://r.test"),
                               *boost::urls::parse_uri("http://127.0.0.1:" + std::to_string(port)), tls, r, false,
                               platform::async::Clock::real());
    auto tunnel = co_await std::move(op);
    if (!tunnel) co_return;
    ErasedStream s(std::move(*tunnel));
    std::array<char, 64> buf{};
    while (got->size() < 20) {
      auto rd = s.async_read_some(asio::buffer(buf), kClientTestTuple);
      auto [ec, n] = co_await std::move(rd);
      if (ec) break;
      got->append(buf.data(), n);
    }
  };
  auto s = settings("http://r.test");
  asio::co_spawn(io_, body(proxy.port(), tls_, s.resolver, &got), asio::detached);
  for (int i = 0; i < 300 && got.size() < 20; ++i) run_some(10ms);
  EXPECT_EQ(got, "first bytes and more");
}

TEST_F(RelayClientTest, AnHttpsProxyRunsTheRelaysTlsInsideItsOwn) {
  auto& relay = start();
  auto script = std::make_shared<ScriptedProxy>();
  script->answer = "HTTP/1.1 200 OK\r\n\r\n";
  script->tunnel_to = relay.wss;
  script->server_tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  script->server_tls->use_certificate_chain_file(leaf_.chain.string());
  script->server_tls->use_private_key_file(leaf_.key.string(), asio::ssl::context::pem);
  ScriptedServer proxy(io_, [script](Tcp::socket s) -> asio::awaitable<void> {
    asio::ssl::stream<Tcp::socket> t(std::move(s), *script->server_tls);
    auto hs = t.async_handshake(asio::ssl::stream_base::server, kClientTestTuple);
    auto [ec] = co_await std::move(hs);
    if (ec) co_return;
    auto op = read_head(t);
    script->head = co_await std::move(op);
    auto w = asio::async_write(t, asio::buffer(script->answer), kClientTestTuple);
    co_await std::move(w);
    auto p = pipe_to(t, script->tunnel_to);
    co_await std::move(p);
  });
  for (const std::string proxy_host : {"relay.test", "127.0.0.1"}) {
    SCOPED_TRACE(proxy_host);
    auto s = settings("https://relay.test:" + std::to_string(relay.wss));
    s.proxy_url = boost::urls::url(*boost::urls::parse_uri("https://" + proxy_host + ":" + std::to_string(proxy.port())));
    auto out = connect(std::move(s));
    ASSERT_TRUE(out && *out) << (out ? error_text(*out) : "");
    EXPECT_EQ(script->head.rfind("CONNECT relay.test:" + std::to_string(relay.wss) + " HTTP/1.1\r\n", 0), 0u)
        << script->head;
    EXPECT_TRUE(relay.child->wait_for_output("auth " + hex(key_.public_key()) + " header", 5s)) << relay.out();
    expect_usable(**out);
  }
  // A scheme without a default port and no port given.
  auto s = settings("https://relay.test:" + std::to_string(relay.wss));
  s.proxy_url = boost::urls::url(*boost::urls::parse_uri("socks://127.0.0.1"));
  auto out = connect(std::move(s));
  ASSERT_TRUE(out);
  ASSERT_FALSE(*out);
  const auto* dial = dynamic_cast<const DialError*>(out->error().cause());
  ASSERT_NE(dial, nullptr);
  EXPECT_EQ(dial->kind(), DialErrorKind::ProxyInvalidTargetPort);
  EXPECT_EQ(dial->message(), "Invalid proxy target port");
}

// tinyproxy from Debian, run by the test in its namespace with a configuration of its own.
TEST_F(RelayClientTest, ThroughTinyproxyWithCredentials) {
  auto& relay = start();
  Tcp::acceptor probe(io_, Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = probe.local_endpoint().port();
  probe.close();
  const fs::path conf = dir_ / "tinyproxy.conf";
  std::ofstream(conf) << "Port " << port << "\nListen 127.0.0.1\nAllow 127.0.0.1\nConnectPort " << relay.wss
                      << "\nBasicAuth u p\nLogFile \"" << (dir_ / "tinyproxy.log").string() << "\"\nPidFile \""
                      << (dir_ / "tinyproxy.pid").string() << "\"\nLogLevel Info\nTimeout 60\n";
  Child proxy({"tinyproxy", "-d", "-c", conf.string()}, dir_ / "tinyproxy.out", dir_ / "tinyproxy.err");
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    Tcp::socket s(io_);
    boost::system::error_code ec;
    s.connect(Tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    up = !ec;
    if (!up) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(up) << slurp(dir_ / "tinyproxy.err") << slurp(dir_ / "tinyproxy.log");
  struct Case {
    std::string proxy;
    bool ok;
  };
  for (const Case& c : {Case{"http://u:p@127.0.0.1:" + std::to_string(port), true},
                        Case{"http://127.0.0.1:" + std::to_string(port), false}}) {
    SCOPED_TRACE(c.proxy);
    auto s = settings("https://127.0.0.1:" + std::to_string(relay.wss));
    s.proxy_url = boost::urls::url(*boost::urls::parse_uri(c.proxy));
    auto out = connect(std::move(s));
    ASSERT_TRUE(out);
    if (c.ok) {
      ASSERT_TRUE(*out) << error_text(*out) << slurp(dir_ / "tinyproxy.log");
      expect_usable(**out);
    } else {
      ASSERT_FALSE(*out);
      EXPECT_NE(error_text(*out).find("Failed proxy connection: 407 Proxy Authentication Required"), std::string::npos)
          << error_text(*out);
    }
  }
  proxy.signal(SIGTERM);
  EXPECT_GE(proxy.wait(5s), 0);
}

}  // namespace
}  // namespace corvane_relay::client
