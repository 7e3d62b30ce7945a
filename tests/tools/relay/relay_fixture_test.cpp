// The relay fixture as a process on 127.0.0.1 and [::1] of a network namespace this test process
// made, with a certificate made at test time, met by relay clients made of the client pieces.

#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "corvane_relay/protos/relay_frame_error.h"
#include "platform/encoding/base64.h"
#include "platform/quic/crypto/tls_config.h"
#include "platform/quic/endpoint.h"
#include "support/net/namespace.h"
#include "support/paths.h"
#include "support/process/child.h"
#include "support/process/test_ca.h"
#include "tools/relay/relay_test_client.h"
#include "udp_loop.h"

namespace relay_test {
namespace {

namespace fs = std::filesystem;
namespace protos = corvane_relay::protos;
using namespace std::chrono_literals;
using test_support::process::Child;
using Message = protos::RelayMessage;

// Lowercase, high half of the byte first, 64 characters for a key. The tests use this form in
// arguments and commands and to find a key in the relay's output.
std::string hex(const corvane::PublicKey& k) {
  static const char* const kDigits = "0123456789abcdef";
  std::string s;
  for (auto b : k.as_bytes()) {
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 15]);
  }
  return s;
}

// Adding i >> 8 keeps the pattern from repeating every 256 bytes: byte 0 is `seed`, byte 256 is
// `seed` + 1. Contents moved by a whole block are noticed too.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 8));
  return v;
}

// Copies the T out of an item, or gives nullopt when there is no item, when it is no relay
// message, or when it is a message of another kind. The result does not point into `item`.
template <class T>
std::optional<T> as(const std::optional<Item>& item) {
  if (!item) return std::nullopt;
  const auto* m = std::get_if<Message>(&*item);
  if (m == nullptr) return std::nullopt;
  const auto* v = std::get_if<T>(&m->value);
  if (v == nullptr) return std::nullopt;
  return *v;
}

// The next relay message of kind T, skipping the relay's Pings.
template <class T>
std::optional<T> next_of(RelayTestClient& c, std::chrono::milliseconds limit) {
  // One deadline for the whole search: each wait below gets only the time that is left, so a
  // steady run of Pings cannot stretch the limit.
  const auto stop = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < stop) {
    auto item = c.next(std::chrono::duration_cast<std::chrono::milliseconds>(stop - std::chrono::steady_clock::now()));
    if (!item) return std::nullopt;
    // Whatever is not a T is consumed and lost, reader error texts included. A test that expects
    // several kinds must ask for them in the order they arrive.
    if (auto v = as<T>(item)) return v;
    // Nothing follows a close, so the rest of the time is not waited out.
    if (std::holds_alternative<Closed>(*item)) return std::nullopt;
  }
  return std::nullopt;
}

// Starts relay processes for the tests and connects clients to them. One certificate and one
// directory serve the whole suite, while each test starts its own relays through start() and reads
// their ports from their output.
class RelayFixtureTest : public ::testing::Test {
 protected:
  // An early return leaves ca_pem_ empty, and SetUp() then fails every test with a clear message.
  // ca_pem_ is set only after the leaf certificate exists, so a non-empty value vouches for both.
  static void SetUpTestSuite() {
    auto ca = test_support::process::TestCa::shared();
    if (!ca) return;
    auto leaf = (*ca)->leaf("relay", {"relay.test"}, {"127.0.0.1", "::1"});
    if (!leaf) return;
    leaf_ = *leaf;
    // This is the path of the CA file, not its text; whoever needs the PEM itself has to read the
    // file.
    ca_pem_ = (*ca)->ca_pem().string();
    // The process id keeps test processes that run at the same time out of each other's files.
    dir_ = fs::temp_directory_path() / ("relay-fixture-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  static void TearDownTestSuite() {
    // With an error code remove_all does not throw, so a failed cleanup cannot bring down the run.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void SetUp() override { ASSERT_FALSE(ca_pem_.empty()) << "the test CA could not be made"; }
  // A sanitizer report of a fixture is a failure of the test that ran it.
  void TearDown() override {
    // The test body has returned by now, so its local Relay objects and their Child objects are
    // already destroyed.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_, ec)) {
      if (e.path().extension() != ".err") continue;
      const std::string err = test_support::process::slurp(e.path());
      EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << e.path() << ":\n" << err;
      EXPECT_EQ(err.find("runtime error:"), std::string::npos) << e.path() << ":\n" << err;
      // Removed so that a report is charged to this test alone and not again to the next one. The
      // .out files stay until the suite ends.
      fs::remove(e.path(), ec);
    }
  }

  // Owns the process and holds the ports it printed. A port of 0 means that no matching line was
  // found; `qad` stays 0 unless the relay was started with --qad.
  struct Relay {
    std::unique_ptr<Child> child;
    std::uint16_t ws = 0, wss = 0, ws6 = 0, qad = 0;
  };

  static std::uint16_t port_of(const std::string& out, const std::string& prefix) {
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
      if (line.rfind(prefix, 0) == 0) return static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size())));
    return 0;
  }

  // A fixture on 127.0.0.1 and [::1] (ws) and 127.0.0.1 (wss), with `extra` arguments.
  Relay start(std::vector<std::string> extra = {}, std::uint16_t ws_port = 0, std::vector<std::string> env = {}) {
    // Port 0 lets the system choose a free port, so relays in one test do not collide. Only the
    // IPv4 ws port can be fixed by the caller, which is how a second relay takes over the port of
    // a first.
    std::vector<std::string> argv{test_support::binary_dir() + "/tools/relay/relay",
                                  "--listen",
                                  "127.0.0.1:" + std::to_string(ws_port),
                                  "--listen",
                                  "[::1]:0",
                                  "--listen-tls",
                                  "127.0.0.1:0",
                                  "--tls",
                                  leaf_.chain.string(),
                                  leaf_.key.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // The counter runs on across tests, so no two relays of a run share output files, and started_
    // always names the files of the latest one.
    const std::string tag = std::to_string(++started_);
    Child::Options o;
    // Gives the child a pipe for standard input; send_line() and close_commands() depend on it.
    o.command_pipe = true;
    o.env = std::move(env);
    Relay r;
    r.child = std::make_unique<Child>(argv, dir_ / ("relay" + tag + ".out"), dir_ / ("relay" + tag + ".err"), o);
    // The output is read once after this wait, so the ws ports are found only because their lines
    // precede the wss line. EXPECT is used because a function that returns a value cannot contain
    // a fatal ASSERT.
    EXPECT_TRUE(r.child->wait_for_output("listening wss", 10s)) << r.child->report();
    const std::string out = r.child->out();
    r.ws = port_of(out, "listening ws 127.0.0.1 ");
    r.ws6 = port_of(out, "listening ws ::1 ");
    r.wss = port_of(out, "listening wss 127.0.0.1 ");
    if (std::find(extra.begin(), extra.end(), "--qad") != extra.end()) {
      // Waits for the IPv6 line and then reads the IPv4 port, which relies on the IPv4 line having
      // been printed first.
      EXPECT_TRUE(r.child->wait_for_output("listening qad ::1", 10s)) << r.child->report();
      r.qad = port_of(r.child->out(), "listening qad 127.0.0.1 ");
    }
    return r;
  }

  // Returns a fresh set of options that a test may change, for instance by adding a token, without
  // affecting later connects.
  ConnectOptions ws(const Relay& r) const {
    ConnectOptions o;
    o.port = r.ws;
    return o;
  }
  ConnectOptions wss(const Relay& r) const {
    ConnectOptions o;
    o.port = r.wss;
    o.tls = true;
    o.ca_pem = ca_pem_;
    return o;
  }

  // A failed connect is recorded as a test failure and gives nullptr. The failure is not fatal, so
  // callers must check the pointer before they use it.
  static std::unique_ptr<RelayTestClient> connect(const corvane::SecretKey& key, const ConnectOptions& o) {
    auto c = RelayTestClient::connect(key, o);
    if (auto* e = std::get_if<std::string>(&c)) {
      ADD_FAILURE() << *e;
      return nullptr;
    }
    return std::move(std::get<std::unique_ptr<RelayTestClient>>(c));
  }
  // For connects that should fail. Success gives "", in which no expected text can be found, so a
  // relay that wrongly lets the client in fails the caller's search.
  static std::string connect_error(const corvane::SecretKey& key, const ConnectOptions& o) {
    auto c = RelayTestClient::connect(key, o);
    if (auto* e = std::get_if<std::string>(&c)) return *e;
    return "";
  }

  // A datagram from `a` arrives at `b` unchanged.
  static void expect_delivery(RelayTestClient& a, RelayTestClient& b, std::uint8_t seed) {
    // A different seed for each call tells this datagram from a late one of an earlier call. The
    // ASSERTs here leave only this helper, not the test that called it.
    const auto contents = pattern(700, seed);
    ASSERT_TRUE(a.send_datagram(b.key().public_key(), contents));
    auto d = b.next_datagram(3s);
    ASSERT_TRUE(d) << "no datagram arrived";
    EXPECT_EQ(d->remote_endpoint_id, a.key().public_key());
    EXPECT_EQ(std::vector<std::uint8_t>(d->datagrams.contents.span().begin(), d->datagrams.contents.span().end()),
              contents);
  }

  // Static because gtest makes a new fixture object for every test, while the certificate, the
  // directory and the counter must outlive it.
  static inline fs::path dir_;
  static inline std::string ca_pem_;
  static inline test_support::process::Leaf leaf_;
  static inline int started_ = 0;
};

// On plain ws there is no TLS session to export keys from, so the client has to sign a challenge.
// Over TLS the proof travels in the upgrade request, with TLS 1.2 as well as 1.3.
TEST_F(RelayFixtureTest, AuthenticatesByChallengeOnWsAndByTheKeyExportHeaderOnWss) {
  auto relay = start();
  auto relay12 = start({"--tls-max", "1.2"});
  const auto key = corvane::SecretKey::generate();
  struct Case {
    const char* name;
    Relay* relay;
    bool tls;
    bool tls_max_12;
    const char* path;
  };
  for (const Case& c : {Case{"ws", &relay, false, false, "challenge"}, Case{"wss TLS 1.3", &relay, true, false, "header"},
                        Case{"wss TLS 1.2", &relay12, true, true, "header"}}) {
    SCOPED_TRACE(c.name);
    auto o = c.tls ? wss(*c.relay) : ws(*c.relay);
    o.tls_max_12 = c.tls_max_12;
    // The same key logs in to `relay` twice. Searching only the output after this mark keeps the
    // line of the ws round from being taken for that of the TLS round.
    const auto from = c.relay->child->out().size();
    auto client = connect(key, o);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->version(), "corvane-relay-v2");
    EXPECT_TRUE(c.relay->child->wait_for_output("auth " + hex(key.public_key()) + " " + c.path, 3s, from))
        << c.relay->child->report();
  }
  // The request line tells what came: the offer, and the header's length (151) on wss only.
  const std::string out = relay.child->out();
  // The exact request line of the ws round, so that a header sent over plain ws by mistake would
  // show.
  EXPECT_NE(out.find("request GET /relay host=127.0.0.1:" + std::to_string(relay.ws) +
                     " protocols=corvane-relay-v2,corvane-relay-v1 authorization=none client-auth=none"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("authorization=none client-auth=151"), std::string::npos) << out;
}

TEST_F(RelayFixtureTest, ForgedOrMisplacedProofsAreDeniedWithTheirReason) {
  auto relay = start();
  const auto key = corvane::SecretKey::generate();
  // A header made for one session, kept to replay on another.
  std::string first_header;
  // The hook sees the header before it is sent, keeps a copy and hands it on unchanged. This
  // connect must succeed, so the later replay uses a header that was once valid.
  auto record = wss(relay);
  record.mangle_header = [&first_header](std::string h) {
    first_header = h;
    return h;
  };
  ASSERT_TRUE(connect(key, record));
  ASSERT_EQ(first_header.size(), 151u);

  struct Case {
    const char* name;
    bool tls;
    std::function<std::string(std::string)> mangle;
    const char* reason;
  };
  // The replayed header is wrong for its new session in both halves, signature and suffix, yet the
  // reason names the suffix: the relay has to compare that first. The flipped bit leaves the
  // suffix right, so the check gets as far as the signature.
  const Case cases[] = {
      {"a header on ws", false, [&first_header](std::string) { return first_header; },
       "client-auth header on a plain connection"},
      {"a flipped signature bit", true,
       [](std::string h) {
         // Byte 40 lies within the signature, which fills bytes 33 to 96. Key, length byte and
         // suffix stay intact.
         auto bytes = platform::encoding::base64url_decode(h);
         (*bytes)[40] ^= 0x10;
         return platform::encoding::base64url_encode(*bytes);
       },
       "signature over the exported keying material does not verify"},
      {"a suffix from another session", true, [&first_header](std::string) { return first_header; },
       "key-material suffix does not match this session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = c.tls ? wss(relay) : ws(relay);
    o.mangle_header = c.mangle;
    const auto from = relay.child->out().size();
    const std::string error = connect_error(key, o);
    // The reason is checked at both ends: as the client is told it and, below, as the relay prints
    // it.
    EXPECT_NE(error.find(std::string("The relay denied our authentication (") + c.reason + ")"), std::string::npos)
        << error;
    EXPECT_TRUE(relay.child->wait_for_output(std::string("denied ") + c.reason, 3s, from)) << relay.child->report();
  }
}

TEST_F(RelayFixtureTest, AllowListBearerTokenAndClientBoundGateTheUpgrade) {
  const auto allowed = corvane::SecretKey::generate();
  const auto other = corvane::SecretKey::generate();
  // Both gates are on at once, so each refusal below breaks just one of them: first a foreign key
  // with the right token, then the allowed key with a missing or wrong token.
  auto relay = start({"--allow", hex(allowed.public_key()), "--token", "s3cret"});
  auto o = ws(relay);
  o.token = "s3cret";
  EXPECT_TRUE(connect(allowed, o));
  auto tls = wss(relay);
  tls.token = "s3cret";
  EXPECT_TRUE(connect(allowed, tls));
  // The token is accepted here, so the refusal comes from the key, in the authentication step and
  // not as an HTTP status.
  EXPECT_NE(connect_error(other, o).find("(endpoint id not allowed)"), std::string::npos);

  for (std::optional<std::string> token : {std::optional<std::string>{}, std::optional<std::string>{"wrong"}}) {
    auto t = ws(relay);
    t.token = token;
    EXPECT_NE(connect_error(allowed, t).find("status 401"), std::string::npos);
  }

  // Past --max-clients the upgrade is refused, and a place that frees up is taken again.
  auto bounded = start({"--max-clients", "1"});
  auto first = connect(allowed, ws(bounded));
  ASSERT_TRUE(first);
  // This relay has no allow list and no token, which leaves the client bound as the only ground
  // for refusing `other`.
  EXPECT_NE(connect_error(other, ws(bounded)).find("status 503"), std::string::npos);
  first.reset();
  // Destroying the client does not free the place at once; the relay must first notice that the
  // connection ended. Connecting before this line appears could still meet a 503.
  ASSERT_TRUE(bounded.child->wait_for_output("closed " + hex(allowed.public_key()), 3s));
  EXPECT_TRUE(connect(other, ws(bounded)));
}

TEST_F(RelayFixtureTest, ForwardsBothFrameTypesBitExactBothWaysWithTheSendersKey) {
  auto relay = start();
  // One client comes in over IPv6 without TLS and the other over IPv4 with TLS, so every datagram
  // crosses from one kind of listener to the other.
  auto a6 = ws(relay);
  a6.host = "::1";
  a6.port = relay.ws6;
  auto a = connect(corvane::SecretKey::generate(), a6);
  auto b = connect(corvane::SecretKey::generate(), wss(relay));
  ASSERT_TRUE(a && b);
  struct Case {
    RelayTestClient* from;
    RelayTestClient* to;
    std::uint8_t ecn;
    std::optional<std::uint16_t> segment;
    std::size_t size;
  };
  // The second case is a batch of 500, 500 and 400 bytes, the third the smallest batch there is.
  // In the last, the 34 header bytes bring the whole message to 65,536 bytes, close below the size
  // limit.
  for (const Case& c : {Case{a.get(), b.get(), 2, std::nullopt, 1200}, Case{b.get(), a.get(), 3, 500, 1400},
                        Case{a.get(), b.get(), 1, 1, 1}, Case{b.get(), a.get(), 0, std::nullopt, 65'536 - 34}}) {
    SCOPED_TRACE(c.size);
    const auto contents = pattern(c.size, static_cast<std::uint8_t>(c.size));
    ASSERT_TRUE(c.from->send_datagram(c.to->key().public_key(), contents, c.ecn, c.segment));
    auto d = c.to->next_datagram(3s);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->remote_endpoint_id, c.from->key().public_key());
    EXPECT_EQ(d->datagrams.ecn, c.ecn);
    EXPECT_EQ(d->datagrams.segment_size, c.segment);
    EXPECT_EQ(std::vector<std::uint8_t>(d->datagrams.contents.span().begin(), d->datagrams.contents.span().end()),
              contents);
  }
}

TEST_F(RelayFixtureTest, EndpointGoneForAnAbsentDestinationOnceASecondAndWhenAPeerIsDropped) {
  auto relay = start();
  auto a = connect(corvane::SecretKey::generate(), ws(relay));
  ASSERT_TRUE(a);
  const auto absent = corvane::SecretKey::generate().public_key();
  ASSERT_TRUE(a->send_datagram(absent, {1, 2, 3}));
  auto gone = next_of<Message::EndpointGone>(*a, 2s);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->id, absent);
  // Within the second: no second notice.
  ASSERT_TRUE(a->send_datagram(absent, {4}));
  EXPECT_FALSE(next_of<Message::EndpointGone>(*a, 500ms));
  // Together with the 500 ms that the search above waited in vain, this makes 1.1 s since the
  // first notice, enough to be past the second in which repeats are held back.
  std::this_thread::sleep_for(600ms);
  ASSERT_TRUE(a->send_datagram(absent, {5}));
  EXPECT_TRUE(next_of<Message::EndpointGone>(*a, 2s));

  auto b = connect(corvane::SecretKey::generate(), ws(relay));
  ASSERT_TRUE(b);
  // Shows that `b` was reachable before the drop, so the notice further down can only come from
  // its leaving.
  expect_delivery(*a, *b, 9);
  const auto b_key = b->key().public_key();
  ASSERT_TRUE(relay.child->send_line("drop " + hex(b_key)));
  auto closed = b->wait_closed(3s);
  ASSERT_TRUE(closed);
  // 1000 is the normal WebSocket close code: a dropped client sees an orderly close with a reason,
  // not a broken connection.
  EXPECT_EQ(closed->code, 1000);
  EXPECT_EQ(closed->reason, "dropped");
  gone = next_of<Message::EndpointGone>(*a, 3s);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->id, b_key);
}

TEST_F(RelayFixtureTest, PingsAreAnsweredAndASilentClientIsClosedAtTheIdleLimit) {
  // Short times keep the test quick: several Pings fall within the idle limit, and the 3 s waits
  // leave ample room beyond the 600 ms.
  auto relay = start({"--ping-interval", "100", "--idle-limit", "600"});
  auto a = connect(corvane::SecretKey::generate(), ws(relay));
  ASSERT_TRUE(a);
  const protos::PingData data{8, 7, 6, 5, 4, 3, 2, 1};
  ASSERT_TRUE(a->send(protos::ClientToRelayMessage{protos::ClientToRelayMessage::Ping{data}}));
  auto pong = next_of<Message::Pong>(*a, 2s);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->data, data);
  // The relay pings us; we answer nothing further and are closed.
  auto silent = connect(corvane::SecretKey::generate(), ws(relay));
  ASSERT_TRUE(silent);
  // Receiving a Ping first proves that the connection was alive and being probed, so the close
  // that follows is due to the missing answers.
  EXPECT_TRUE(next_of<Message::Ping>(*silent, 2s));
  auto closed = silent->wait_closed(3s);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, 1000);
  EXPECT_EQ(closed->reason, "idle limit");
}

TEST_F(RelayFixtureTest, TestFaultsWithholdThePongOrCloseRightAfterIt) {
  for (const std::string fault : {"no-pong", "drop-after-pong"}) {
    SCOPED_TRACE(fault);
    auto relay = start({"--fault", fault});
    auto a = connect(corvane::SecretKey::generate(), ws(relay));
    ASSERT_TRUE(a);
    const protos::PingData data{1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(a->send(protos::ClientToRelayMessage{protos::ClientToRelayMessage::Ping{data}}));
    if (fault == "no-pong") {
      // Waits the full second, since nothing but the passing of time can show that the Pong stays
      // away.
      EXPECT_FALSE(next_of<Message::Pong>(*a, 1s));
      auto b = connect(corvane::SecretKey::generate(), ws(relay));
      ASSERT_TRUE(b);
      expect_delivery(*a, *b, 3);  // otherwise served as ever
      continue;
    }
    // The Pong has to be read before the close: if the relay closed first, next_of() would return
    // empty here.
    auto pong = next_of<Message::Pong>(*a, 2s);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->data, data);
    auto closed = a->wait_closed(3s);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->code, 1000);
    EXPECT_EQ(closed->reason, "dropped after pong");
  }
}

TEST_F(RelayFixtureTest, TheSameKeyTwiceNoticesTheOlderAndHandsDatagramsOverInBothVersions) {
  for (bool v1 : {false, true}) {
    SCOPED_TRACE(v1 ? "v1" : "v2");
    // The version is limited for the whole relay, so all three clients of a round speak the same
    // one.
    auto relay = v1 ? start({"--version", "v1"}) : start();
    const auto key = corvane::SecretKey::generate();
    auto peer = connect(corvane::SecretKey::generate(), ws(relay));
    // The order of the connects decides who is older. `newer` uses the same key over wss, so the
    // takeover also works across listeners.
    auto older = connect(key, ws(relay));
    ASSERT_TRUE(peer && older);
    EXPECT_EQ(older->version(), v1 ? "corvane-relay-v1" : "corvane-relay-v2");
    auto newer = connect(key, wss(relay));
    ASSERT_TRUE(newer);
    // The two versions carry the notice in different frames: v1 has a Health text, v2 a Status
    // with a kind.
    if (v1) {
      auto h = next_of<Message::Health>(*older, 2s);
      ASSERT_TRUE(h);
      EXPECT_EQ(h->problem, "Another endpoint connected with the same endpoint id");
    } else {
      auto s = next_of<Message::Status>(*older, 2s);
      ASSERT_TRUE(s);
      EXPECT_EQ(s->status.kind, protos::RelayServerStatus::Kind::SameEndpointIdConnected);
    }
    {
      SCOPED_TRACE("to the newer");
      expect_delivery(*peer, *newer, 1);
    }
    EXPECT_FALSE(older->next_datagram(300ms)) << relay.child->report();
    // Taken before the client goes. Read after the reset, the mark could already lie behind the
    // "closed" line, and the wait would time out.
    const auto before_leaving = relay.child->out().size();
    newer.reset();
    // Without a notice on v1, the fixture's own line tells when the newer one is gone.
    ASSERT_TRUE(relay.child->wait_for_output("closed " + hex(key.public_key()), 3s, before_leaving));
    // In v2 the older connection is told that it is the active one again.
    if (!v1) {
      auto s = next_of<Message::Status>(*older, 2s);
      ASSERT_TRUE(s);
      EXPECT_EQ(s->status.kind, protos::RelayServerStatus::Kind::Healthy);
    }
    // The datagram is addressed to the same key as before and now reaches the older connection,
    // which was kept open all along.
    expect_delivery(*peer, *older, 2);
  }
}

TEST_F(RelayFixtureTest, SigtermSendsRestartingThenCloses1012AndASecondFixtureOnThePortTakesClientsBack) {
  auto relay = start({"--restart-ms", "750"});
  const auto ka = corvane::SecretKey::generate(), kb = corvane::SecretKey::generate();
  auto a = connect(ka, ws(relay));
  auto b = connect(kb, wss(relay));
  ASSERT_TRUE(a && b);
  const auto port = relay.ws;
  relay.child->signal(SIGTERM);
  // Each client must get the announcement first and the close second. The 750 ms come from
  // --restart-ms, while the 10 s were not set by this test.
  for (auto* c : {a.get(), b.get()}) {
    auto r = next_of<Message::Restarting>(*c, 2s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->reconnect_in, 750ms);
    EXPECT_EQ(r->try_for, 10'000ms);
    auto closed = c->wait_closed(2s);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->code, 1012);
  }
  // The old process must be gone before the next start, because the second relay binds the same
  // port.
  EXPECT_EQ(relay.child->wait(1500ms), 0) << relay.child->report();
  EXPECT_NE(relay.child->out().find("restarting"), std::string::npos);

  auto second = start({}, port);
  ASSERT_EQ(second.ws, port);
  // Both return over ws, since only that port was carried over; the second relay's wss port is a
  // newly chosen one.
  a = connect(ka, ws(second));
  b = connect(kb, ws(second));
  ASSERT_TRUE(a && b);
  expect_delivery(*a, *b, 3);
}

TEST_F(RelayFixtureTest, StandardInputCommandsSendOneFrameToTheKeysNewestConnection) {
  auto relay = start();
  const auto key = corvane::SecretKey::generate(), v1_key = corvane::SecretKey::generate();
  const auto gone = corvane::SecretKey::generate().public_key();
  auto older = connect(key, ws(relay));
  auto client = connect(key, wss(relay));  // the newest of the key: the commands go here
  auto other = connect(corvane::SecretKey::generate(), ws(relay));
  auto v1_options = ws(relay);
  // Offering only the old protocol gives one v1 client on a relay that serves v2 to the others, so
  // both can be tested side by side.
  v1_options.protocols = "corvane-relay-v1";
  auto v1 = connect(v1_key, v1_options);
  ASSERT_TRUE(older && client && other && v1);
  ASSERT_EQ(v1->version(), "corvane-relay-v1");
  // The notice is taken out here because the check near the end accepts nothing but Pings on this
  // connection.
  ASSERT_TRUE(next_of<Message::Status>(*older, 2s));  // the same-key notice
  const std::string k = hex(key.public_key());
  struct Case {
    RelayTestClient* to;
    std::string line;
    std::optional<Message> expected;  // none: the client's reader reports `fault`
    std::string fault;
  };
  // The health text is everything behind the key, with its double space kept. Status 7 is no known
  // kind and arrives as Unknown with its number. The raw command sends the bytes as given: type 9
  // and eight data bytes, the last 0x0a, that is 10.
  const std::vector<Case> cases = {
      // Sent right after the connect: a client counts as soon as it holds the confirmation.
      {v1.get(), "health " + hex(v1_key.public_key()) + " relay under  maintenance",
       Message{Message::Health{"relay under  maintenance"}}, ""},
      {client.get(), "status " + k + " 0", Message{Message::Status{{protos::RelayServerStatus::Kind::Healthy, 0}}}, ""},
      {client.get(), "status " + k + " 7", Message{Message::Status{{protos::RelayServerStatus::Kind::Unknown, 7}}}, ""},
      {client.get(), "restarting " + k + " 1500 4000", Message{Message::Restarting{1500ms, 4000ms}}, ""},
      {client.get(), "gone " + k + " " + hex(gone), Message{Message::EndpointGone{gone}}, ""},
      {client.get(), "raw " + k + " 09010203040506070a", Message{Message::Ping{{1, 2, 3, 4, 5, 6, 7, 10}}}, ""},
      // Frames a client must refuse reach it as they were written.
      {client.get(), "health " + k + " v1 only", std::nullopt, "not allowed in this protocol version"},
      {client.get(), "raw " + k + " 06010203", std::nullopt, protos::RelayFrameError::invalid_frame().message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_TRUE(relay.child->send_line(c.line));
    // next() and not next_of(), which would skip the error texts that the last two cases wait for.
    auto item = c.to->next(2s);
    ASSERT_TRUE(item) << relay.child->report();
    const auto* m = std::get_if<Message>(&*item);
    const auto* text = std::get_if<std::string>(&*item);
    if (c.expected) {
      ASSERT_NE(m, nullptr) << (text ? *text : "closed");
      EXPECT_EQ(*m, *c.expected) << m->debug();
    } else {
      ASSERT_NE(text, nullptr) << (m ? m->debug() : "closed");
      EXPECT_NE(text->find(c.fault), std::string::npos) << *text;
    }
  }
  // Wrong commands and an unknown key are complained about; nothing reaches anyone.
  const std::vector<std::string> wrong = {"status " + k + " 256", "restarting " + k + " 1", "gone " + k + " 00",
                                          "raw " + k + " 0",      "raw " + k + " zz",        "health 00 x",
                                          "health " + hex(gone) + " nobody"};
  for (const auto& line : wrong) ASSERT_TRUE(relay.child->send_line(line));
  // Lines in a pipe keep their order, so the answer to this one shows that the wrong ones before
  // it have been read. The count of 4 also shows that none of them cost a connection.
  ASSERT_TRUE(relay.child->send_line("stats"));
  ASSERT_TRUE(relay.child->wait_for_output("stats connections=4", 2s));
  for (auto* c : {older.get(), client.get(), other.get(), v1.get()}) {
    // Reads each client until it has been quiet for 300 ms. The relay's own Pings may still turn
    // up; anything else would come from a wrong command.
    for (auto item = c->next(300ms); item; item = c->next(300ms)) {
      const auto* m = std::get_if<Message>(&*item);
      EXPECT_TRUE(m && std::holds_alternative<Message::Ping>(m->value)) << (m ? m->debug() : "not a message");
    }
  }
  // started_ is the number of the latest start, and this test made only one, so this is its error
  // output.
  const std::string err = test_support::process::slurp(dir_ / ("relay" + std::to_string(started_) + ".err"));
  EXPECT_NE(err.find("relay: status KEY BYTE"), std::string::npos) << err;
  EXPECT_NE(err.find("relay: no client with that key: health " + hex(gone)), std::string::npos) << err;
  expect_delivery(*other, *client, 4);  // the connections go on
  expect_delivery(*other, *v1, 5);
}

TEST_F(RelayFixtureTest, SigintAndTheEndOfStandardInputClose1001AndExit0) {
  for (bool by_signal : {true, false}) {
    SCOPED_TRACE(by_signal ? "SIGINT" : "end of input");
    auto relay = start();
    auto a = connect(corvane::SecretKey::generate(), ws(relay));
    ASSERT_TRUE(a);
    if (by_signal) {
      relay.child->signal(SIGINT);
    } else {
      // Closing the pipe gives the relay an end of file on standard input, which has to stop it
      // just as SIGINT does.
      relay.child->close_commands();
    }
    auto closed = a->wait_closed(2s);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->code, 1001);
    EXPECT_EQ(relay.child->wait(1500ms), 0) << relay.child->report();
  }
}

TEST_F(RelayFixtureTest, HardeningRulesCloseOnlyTheOffenderWithItsCodeAndReason) {
  auto relay = start();
  auto a = connect(corvane::SecretKey::generate(), ws(relay));
  auto b = connect(corvane::SecretKey::generate(), ws(relay));
  ASSERT_TRUE(a && b);
  // Like a frame with a valid or invalid type byte in front and filler behind; the type byte adds
  // one to the `fill` size.
  auto bytes = [](std::initializer_list<std::uint8_t> head, std::size_t fill) {
    std::vector<std::uint8_t> v(head);
    v.insert(v.end(), fill, 0x5A);
    return v;
  };
  std::vector<std::uint8_t> zero_segment = bytes({5}, 33);
  zero_segment.insert(zero_segment.end(), {0, 0, 7});
  struct Case {
    const char* name;
    std::vector<std::uint8_t> message;
    bool text;
    std::uint16_t code;
    const char* reason;
  };
  // Two limits apply in turn. 65,545 bytes break the message limit and give 1009. 65,538 bytes
  // pass it, but leave 65,537 behind the type byte, one too many for a payload, and give 1008. The
  // text is plain ASCII, so it is refused for being text and not for its encoding.
  const Case cases[] = {
      {"message above 65,544 bytes", bytes({4}, 65'544), false, 1009, "message too big"},
      // Far more than the socket buffers hold: the relay must take the rest in or its close is lost.
      {"message of 4 MiB", bytes({4}, 4 << 20), false, 1009, "message too big"},
      {"payload above 65,536 bytes", bytes({4}, 65'537), false, 1008, "frame too large"},
      {"a second ClientAuth", bytes({1}, 97), false, 1008, "ClientAuth after authentication"},
      {"a server frame type", bytes({8}, 32), false, 1002, "EndpointGone is no client frame"},
      {"type 14", bytes({14}, 4), false, 1002, "unknown frame type 14"},
      {"datagram shorter than its header", bytes({4}, 20), false, 1002, "ClientToRelayDatagram shorter than its header"},
      {"datagram without contents", bytes({4}, 33), false, 1002, "ClientToRelayDatagram without contents"},
      {"batch with segment size 0", zero_segment, false, 1002, "batch with segment size 0"},
      {"ping of 7 bytes", bytes({9}, 7), false, 1002, "Ping not of 8 bytes"},
      {"text message", {'h', 'i'}, true, 1003, "text message"},
  };
  // Three deliveries for each of the 11 cases make 33 seeds, all different, so a leftover datagram
  // from an earlier round cannot pass for a new one.
  std::uint8_t round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto offender = connect(corvane::SecretKey::generate(), ws(relay));
    ASSERT_TRUE(offender);
    // The bystanders exchange datagrams with the offender connected and again, both ways, after
    // its close. A fault that spread to other connections would show in the round that caused it.
    expect_delivery(*a, *b, ++round);
    // The relay may close before taking the whole message, failing the write: the close is what counts.
    offender->send_raw(c.message, c.text);
    auto closed = offender->wait_closed(3s);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->code, c.code);
    EXPECT_EQ(closed->reason, c.reason);
    expect_delivery(*b, *a, ++round);
    expect_delivery(*a, *b, ++round);
  }
}

TEST_F(RelayFixtureTest, ADatagramOrAnOversizedMessageInPlaceOfTheChallengeAnswerClosesAndASilentOneIsDropped) {
  namespace asio = boost::asio;
  namespace websocket = boost::beast::websocket;
  auto relay = start({"--handshake-timeout", "500"});
  auto target = connect(corvane::SecretKey::generate(), ws(relay));
  ASSERT_TRUE(target);
  asio::io_context io;
  // A bare WebSocket stream, because the handshake has to stop halfway: it receives the challenge
  // but does not answer it as a relay client would.
  websocket::stream<asio::ip::tcp::socket> raw(io);
  raw.next_layer().connect({asio::ip::make_address("127.0.0.1"), relay.ws});
  raw.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.set("sec-websocket-protocol", "corvane-relay-v2"); }));
  raw.handshake("127.0.0.1", "/relay");
  raw.binary(true);
  boost::beast::flat_buffer buf;
  raw.read(buf);
  // One type byte and the 16 bytes of the challenge. Reading it first puts the relay in the state
  // where it waits for the answer.
  ASSERT_EQ(buf.size(), 17u);  // ServerChallenge
  // A well-formed datagram for a client that is really connected. Nothing but the missing
  // authentication stands in the way of its delivery.
  std::vector<std::uint8_t> datagram{4};
  const auto& dest = target->key().public_key().as_bytes();
  datagram.insert(datagram.end(), dest.begin(), dest.end());
  datagram.insert(datagram.end(), {0, 1, 2, 3});
  raw.write(asio::buffer(datagram));
  boost::system::error_code ec;
  // read() appends to the buffer, so the challenge has to be cleared out before the next message.
  buf.clear();
  raw.read(buf, ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(raw.reason().code, 1008);
  // The close alone would not prove that the datagram was discarded; the target must stay without
  // one as well.
  EXPECT_FALSE(target->next_datagram(500ms));

  // An answer far above the message limit: 1009 arrives although the rest of the message was still
  // on its way when the relay decided.
  websocket::stream<asio::ip::tcp::socket> big(io);
  big.next_layer().connect({asio::ip::make_address("127.0.0.1"), relay.ws});
  big.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.set("sec-websocket-protocol", "corvane-relay-v2"); }));
  big.handshake("127.0.0.1", "/relay");
  big.binary(true);
  buf.clear();
  big.read(buf);
  // The write has to finish without an error although the relay refuses the message early. That
  // works only while the relay keeps reading what is still coming in.
  big.write(asio::buffer(std::vector<std::uint8_t>(4 << 20, 1)), ec);
  EXPECT_FALSE(ec) << ec.message();
  buf.clear();
  big.read(buf, ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(big.reason().code, 1009);

  // Upgraded, challenged, silent: dropped once the handshake deadline passed.
  websocket::stream<asio::ip::tcp::socket> silent(io);
  silent.next_layer().connect({asio::ip::make_address("127.0.0.1"), relay.ws});
  silent.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.set("sec-websocket-protocol", "corvane-relay-v2"); }));
  silent.handshake("127.0.0.1", "/relay");
  buf.clear();
  // Takes the challenge, so that the next read can end only through the relay dropping the
  // connection.
  silent.read(buf);
  const auto t0 = std::chrono::steady_clock::now();
  buf.clear();
  silent.read(buf, ec);
  // Any error will do, as the relay may drop the connection without a close frame. 1006 in the
  // line below is the code WebSocket reserves for such an ending and is not sent to the peer.
  EXPECT_TRUE(ec);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  // The "-" stands where a key would be printed; this client never gave one.
  EXPECT_TRUE(relay.child->wait_for_output("closed - 1006 handshake timeout", 3s)) << relay.child->report();
}

// Resident memory of `pid` in KiB.
long rss_kib(pid_t pid) {
  // The line reads like "VmRSS:   5120 kB", and stol skips the blanks before the number. The
  // result is -1 when the process or the line is not there, which the caller catches by demanding
  // more than 0.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

TEST_F(RelayFixtureTest, AClientThatStopsReadingStallsNeitherItsFlooderNorTheFixturesMemory) {
  // The sanitizer's quarantine keeps freed buffers resident; what is measured is what stays live.
  std::string asan = "ASAN_OPTIONS=quarantine_size_mb=0";
  // Options that are already set are kept and this one is put behind them.
  if (const char* v = std::getenv("ASAN_OPTIONS")) asan = std::string("ASAN_OPTIONS=") + v + ":quarantine_size_mb=0";
  auto relay = start({}, 0, {asan});
  auto o = ws(relay);
  // This client connects but takes nothing in, so the socket buffers towards it fill up and the
  // relay has to choose between storing, waiting and dropping.
  o.start_reading = false;
  auto stalled = connect(corvane::SecretKey::generate(), o);
  auto flooder = connect(corvane::SecretKey::generate(), ws(relay));
  ASSERT_TRUE(stalled && flooder);
  // Warm up: the fixture's buffers for this size exist before the start is read.
  const auto chunk = pattern(16 * 1024, 1);
  // 200 chunks of 16 KiB, a little over 3 MiB.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(flooder->send_datagram(stalled->key().public_key(), chunk));
  std::this_thread::sleep_for(300ms);
  const long start_kib = rss_kib(relay.child->pid());
  ASSERT_GT(start_kib, 0);
  // Another 3000 chunks are about 47 MiB. A relay that stored them for the stalled client would
  // grow far beyond the 16 MiB allowed below, and one that stopped reading from the flooder would
  // hold up these sends.
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(flooder->send_datagram(stalled->key().public_key(), chunk)) << i;
  const long end_kib = rss_kib(relay.child->pid());
  EXPECT_LT(end_kib - start_kib, 16 * 1024) << "start " << start_kib << " KiB, end " << end_kib << " KiB";
  // The flooder keeps its connection.
  const protos::PingData data{1, 1, 2, 3, 5, 8, 13, 21};
  // Sent behind all the datagrams on the same connection, so its Pong shows that the relay has
  // read through them before the counters are asked for.
  ASSERT_TRUE(flooder->send(protos::ClientToRelayMessage{protos::ClientToRelayMessage::Ping{data}}));
  auto pong = next_of<Message::Pong>(*flooder, 3s);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->data, data);
  const auto from = relay.child->out().size();
  ASSERT_TRUE(relay.child->send_line("stats"));
  ASSERT_TRUE(relay.child->wait_for_output("drops=", 3s, from));
  std::smatch m;
  const std::string out = relay.child->out().substr(from);
  // A dot does not match a line break, so both numbers come from the same stats line.
  ASSERT_TRUE(std::regex_search(out, m, std::regex("received_frames=(\\d+) .* drops=(\\d+)"))) << out;
  // The 200 warm-up chunks and the 3000 after them, with the Ping not counted. Every datagram was
  // read, and the drops happened on the way out.
  EXPECT_EQ(std::stoul(m[1]), 3200u);
  EXPECT_GT(std::stoul(m[2]), 0u);
}

// One HTTP request; the status and the x-corvane-response header ("-" when absent).
std::pair<int, std::string> http_get(std::uint16_t port, bool tls, const std::string& ca, boost::beast::http::verb verb,
                                     const std::string& target, std::optional<std::string> challenge,
                                     std::size_t padding) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  asio::io_context io;
  // 11 stands for HTTP/1.1.
  http::request<http::empty_body> req{verb, target, 11};
  req.set(http::field::host, "relay.test");
  if (challenge) req.set("X-Corvane-Challenge", *challenge);
  if (padding > 0) req.set("X-Padding", std::string(padding, 'p'));
  http::response<http::string_body> res;
  boost::beast::flat_buffer buf;
  asio::ip::tcp::socket sock(io);
  sock.connect({asio::ip::make_address("127.0.0.1"), port});
  if (tls) {
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.load_verify_file(ca);
    // The TLS stream only refers to the socket, so `sock` must outlive it; the inner scope takes
    // care of that.
    asio::ssl::stream<asio::ip::tcp::socket&> s(sock, ctx);
    s.set_verify_mode(asio::ssl::verify_peer);
    // Names the host in the TLS handshake; the context above accepts only a chain that leads to
    // the test CA.
    SSL_set_tlsext_host_name(s.native_handle(), "relay.test");
    s.handshake(asio::ssl::stream_base::client);
    http::write(s, req);
    http::read(s, buf, res);
  } else {
    http::write(sock, req);
    http::read(sock, buf, res);
  }
  // Holds for every answer, the errors included: status and headers carry all there is.
  EXPECT_TRUE(res.body().empty());
  auto it = res.find("x-corvane-response");
  return {res.result_int(), it == res.end() ? "-" : std::string(it->value())};
}

TEST_F(RelayFixtureTest, ProbesAndHttpErrorsOnWsAndWss) {
  auto relay = start();
  using boost::beast::http::verb;
  struct Case {
    verb method;
    const char* target;
    std::optional<std::string> challenge;
    int status;
    const char* response;
    std::size_t padding = 0;
  };
  // 9 KiB of padding make the header too large, and that counts before the path, which is a valid
  // one. The challenge comes back with "response " in front of it, and a query behind /relay gives
  // 400, not 404.
  const Case cases[] = {
      {verb::get, "/ping", std::nullopt, 431, "-", 9 * 1024},
      {verb::get, "/ping", std::nullopt, 200, "-"},
      {verb::get, "/generate_204", std::nullopt, 204, "-"},
      {verb::get, "/generate_204", "c4ll3nge", 204, "response c4ll3nge"},
      {verb::get, "/elsewhere", std::nullopt, 404, "-"},
      {verb::post, "/ping", std::nullopt, 405, "-"},
      {verb::get, "/relay?x=1", std::nullopt, 400, "-"},
  };
  for (bool tls : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(tls ? "https " : "http ") + c.target);
      auto [status, response] = http_get(tls ? relay.wss : relay.ws, tls, ca_pem_, c.method, c.target, c.challenge, c.padding);
      EXPECT_EQ(status, c.status);
      EXPECT_EQ(response, c.response);
    }
  }
  EXPECT_NE(relay.child->out().find("probe generate_204"), std::string::npos);
}

TEST_F(RelayFixtureTest, AQuicClientLearnsItsOwnAddressFromAddressDiscovery) {
  namespace quic = platform::quic;
  auto relay = start({"--qad", "0"});
  ASSERT_NE(relay.qad, 0);
  // This function wants the PEM text, so the file is read here, while the Boost code is given its
  // path.
  auto tls = quic::crypto::make_x509_client_tls_config(quic::crypto::default_crypto_provider(),
                                                       test_support::process::slurp(ca_pem_));
  ASSERT_TRUE(tls);
  tls->alpn_protocols = {"/corvane-qad/0"};
  quic::ConnectionConfig config;
  config.address_discovery = quic::AddressDiscoveryRole::ReceiveOnly;
  quic::Endpoint ep(config);
  auto socket = platform::udp::UdpSocket::bind({boost::asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(socket);
  // Read before the socket is moved into the loop, and after bind(), when the system has already
  // filled in the port chosen for 0.
  const auto local = (*socket)->local_addr();
  ASSERT_TRUE(local);
  quic_interop::UdpLoop loop(ep, std::move(*socket));
  const auto h = ep.connect(*tls, "relay.test",
                            quic_interop::to_peer({boost::asio::ip::make_address("127.0.0.1"), relay.qad}),
                            quic_interop::UdpLoop::now());
  std::optional<quic::PeerAddress> seen;
  const auto stop = std::chrono::steady_clock::now() + 5s;
  // Handshake and address report advance only while turn() is called, so waiting means turning the
  // loop. The connection is looked up afresh each time and may not be there.
  while (!seen && std::chrono::steady_clock::now() < stop) {
    ASSERT_TRUE(loop.turn(20ms));
    if (auto* c = ep.connection(h)) seen = c->observed_address(0);
  }
  ASSERT_TRUE(seen);
  // There is no address translation on loopback, so the address the relay saw must equal the bound
  // one, port included.
  EXPECT_EQ(quic_interop::to_udp(*seen), *local);
  EXPECT_TRUE(relay.child->wait_for_output("qad 127.0.0.1:" + std::to_string(local->port()) + " observed", 3s))
      << relay.child->report();
}

}  // namespace
}  // namespace relay_test

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The CA is made before the namespace (certtool needs nothing of the network, but threads must not
  // exist when the namespace is entered).
  auto entered = test_support::net::enter_private_network();
  // Ends with an error before any test has run: the relays and clients are meant to meet in the
  // private network and not on the machine's own loopback. Child processes started later inherit
  // the namespace.
  if (!entered) {
    std::fprintf(stderr, "%s\n", entered.error().message().c_str());
    return 1;
  }
  return RUN_ALL_TESTS();
}
