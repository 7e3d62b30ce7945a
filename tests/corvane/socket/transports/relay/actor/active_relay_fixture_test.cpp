// Active relay actors on the real clock against the relay fixture as a process, in a network namespace
// of the test's own (entered by the test's thread, so the fixtures run in it too), dialling through
// the real connect over ws and wss with a certificate made at test time as an extra root.

#include "corvane/socket/transports/relay/actor/active_relay_actor.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "corvane/secret_key.h"
#include "corvane_dns/lookup_harness.h"
#include "corvane_relay/protos/relay_frame_error.h"
#include "corvane_relay/relay_fixture_child.h"
#include "corvane_relay/tls/default_tls_client_config.h"
#include "support/log/captured_log.h"
#include "support/net/namespace.h"
#include "corvane_relay/test_ca_tls.h"
#include "support/process/test_ca.h"

namespace corvane::socket::transports::relay::actor {
namespace {

namespace asio = boost::asio;
namespace async = platform::async;
namespace fs = std::filesystem;
namespace tls = corvane_relay::tls;
using namespace std::chrono_literals;
using corvane_relay::testing::RelayFixtureChild;
using platform::log::Level;
using SteadyClock = std::chrono::steady_clock;

// The exact target whose messages lines() keeps. The filter below also opens corvane::_events at
// debug, so events from there reach the captured log too, but lines() and count_prefix() leave
// them out by comparing targets.
constexpr std::string_view kLiveTarget = "corvane::socket::transports::relay::actor";
constexpr const char* kLiveFilter = "corvane::socket::transports::relay::actor=trace,corvane::_events=debug";

// Lower-case hex, high nibble first, two digits a byte: 0x1f becomes "1f". The tests look for this
// text after "auth " and "closed " in the fixture's output and pass it in the "raw " command, so
// its form must match the fixture's.
std::string key_text(const PublicKey& k) {
  static const char* const kDigits = "0123456789abcdef";
  std::string s;
  for (auto b : k.as_bytes()) {
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 15]);
  }
  return s;
}

// The search goes on one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// "27.361834ms", "1.279999971s", "750µs" as a duration; none for another form.
std::optional<std::chrono::nanoseconds> parse_debug_duration(const std::string& s) {
  std::size_t used = 0;
  double v = 0;
  try {
    // stod stops at the first character that is not part of the number and leaves the count of
    // those read in `used`: for "27.361834ms" that is 9, and the rest, "ms", is the unit.
    v = std::stod(s, &used);
  } catch (...) {
    // stod throws when no number leads the text or when it does not fit a double; both mean that
    // this is no duration.
    return std::nullopt;
  }
  const std::string unit = s.substr(used);
  double scale = 0;
  if (unit == "s") scale = 1e9;
  if (unit == "ms") scale = 1e6;
  if (unit == "µs") scale = 1e3;
  if (unit == "ns") scale = 1;
  // A scale still at zero means that no unit matched, be it missing, unknown or followed by more
  // text.
  if (scale == 0) return std::nullopt;
  // The cast truncates, so half a nanosecond is added first to round to the nearest; otherwise a
  // product a hair below 1279999971 would lose a whole nanosecond.
  return std::chrono::nanoseconds(static_cast<std::int64_t>(v * scale + 0.5));
}

// One actor driven by the test's io_context with the real connect and the real clock.
struct LiveActor {
  RelayUrl url;
  SecretKey key;
  // Starts empty and gets a Connecting status only for a home actor. state() and the last_error
  // checks read it.
  HomeRelayWatch home{std::optional<RelayStatus>()};
  std::shared_ptr<Metrics> metrics = std::make_shared<Metrics>();
  // The orderly way to end the actor: cancelling it should let the task return and set `finished`.
  async::CancellationToken token;
  std::optional<async::Sender<RouteQuery>> priority_tx;
  std::optional<async::Sender<ActiveRelayMessage>> inbox_tx;
  std::optional<async::Sender<RelayTransmit>> datagram_tx;
  std::optional<async::Receiver<RelayRecvDatagram>> received;
  // Set through a pointer once the actor's task returns. A task that ends by an exception skips
  // the assignment and the completion handler swallows the exception, so the flag then stays
  // false.
  bool finished = false;
  // The forced way out, for an actor that does not return after its token is cancelled. The
  // spawned coroutine is bound to its slot, so this object has to live as long as the coroutine
  // can be cancelled.
  asio::cancellation_signal stop;

  LiveActor(asio::io_context& io, RelayUrl u, SecretKey k, corvane_relay::client::RelayDialSettings settings, bool is_home)
      : url(std::move(u)), key(std::move(k)) {
    // Of each channel one end goes to the actor and the other stays here: the test keeps the three
    // senders that feed the actor and the receiver for the datagrams it hands up.
    auto [ptx, prx] = async::channel<RouteQuery>(kPriorityInboxCapacity);
    auto [itx, irx] = async::channel<ActiveRelayMessage>(kInboxCapacity);
    auto [dtx, drx] = async::channel<RelayTransmit>(kDatagramQueueCapacity);
    auto [rtx, rrx] = async::channel<RelayRecvDatagram>(512);
    priority_tx.emplace(std::move(ptx));
    inbox_tx.emplace(std::move(itx));
    datagram_tx.emplace(std::move(dtx));
    received.emplace(std::move(rrx));
    // Set before the actor first runs, so the watch already names this relay's URL when state()
    // compares it.
    if (is_home) home.set(RelayStatus{url, RelayState{RelayState::Kind::Connecting, nullptr}});
    ActiveRelaySetup setup{
        .url = url,
        .connect = relay_connect_hook(std::move(settings)),
        .priority_inbox = std::move(prx),
        .inbox = std::move(irx),
        .datagram_queue = std::move(drx),
        .relay_datagram_recv_queue = std::move(rtx),
        .cancel_token = token,
        .home_relay = home,
        .metrics = metrics,
        .clock = &async::Clock::real(),
    };
    // The constructor runs while nobody runs the io_context, so this only queues the coroutine;
    // its first step comes in pump(). The home flag sent below is therefore in the inbox before
    // the actor looks at it.
    asio::co_spawn(io,
                   [](ActiveRelaySetup s, bool* done) -> asio::awaitable<void> {
                     // The setup and the flag's address come in as parameters, which the coroutine
                     // frame keeps. Captures would sit in the temporary lambda, which is gone
                     // before the coroutine first runs.
                     auto task = active_relay_actor_task(std::move(s));
                     co_await std::move(task);
                     *done = true;
                   }(std::move(setup), &finished),
                   asio::bind_cancellation_slot(stop.slot(), [](std::exception_ptr) {}));
    if (is_home) (void)inbox_tx->try_send(ActiveRelayMessage{ActiveRelayMessage::HomeRelayFlag{true}});
  }

  // None when the watch is empty or holds another relay's status, so comparing the result with a
  // kind also checks the URL.
  std::optional<RelayState::Kind> state() const {
    auto v = home.get();
    if (!v || v->url != url) return std::nullopt;
    return v->state.kind;
  }
  // Queues 600 bytes that all equal `seed`, which delivered() checks by size and first byte. A
  // refused try_send is ignored here because delivered() sends again.
  void send(const PublicKey& to, std::uint8_t seed) {
    Datagrams d;
    d.contents = platform::codec::SharedBytes(std::vector<std::uint8_t>(600, seed));
    (void)datagram_tx->try_send(RelayTransmit{url, to, std::move(d)});
  }
};

class ActiveRelayFixtureTest : public ::testing::Test {
 protected:
  // Makes what the tests share: the namespace, the fixtures' certificate and the client
  // configuration that accepts it. An ASSERT returns early from here, so SetUp checks for the
  // namespace again before entering it.
  static void SetUpTestSuite() {
    auto ns = test_support::net::Namespace::create_lone();
    ASSERT_TRUE(ns) << ns.error().message();
    ns_ = std::move(*ns);
    auto ca = test_support::process::TestCa::shared();
    ASSERT_TRUE(ca) << ca.error().message();
    auto leaf = (*ca)->leaf("active-relay", {"relay.test"}, {"127.0.0.1"});
    ASSERT_TRUE(leaf) << leaf.error().message();
    leaf_ = *leaf;
    auto config = test_support::relay::test_ca_client_config();
    ASSERT_TRUE(config) << config.error().message();
    tls_ = *config;
  }
  static void TearDownTestSuite() { ns_.reset(); }

  // Each test enters the shared namespace anew and stays in it until TearDown drops inside_;
  // fixtures and sockets have to be made between the two.
  void SetUp() override {
    ASSERT_TRUE(ns_);
    auto entered = ns_->enter();
    ASSERT_TRUE(entered) << entered.error().message();
    inside_.emplace(std::move(*entered));
  }
  void TearDown() override {
    // The actors end before the fixtures and the namespace go.
    for (auto& a : actors_) {
      // Orderly first: the token is cancelled and the actor gets up to 3 s of running to return.
      // The terminal signal is for one that is still suspended after that.
      a->token.cancel();
      pump([&] { return a->finished; }, 3s);
      a->stop.emit(asio::cancellation_type::terminal);
    }
    // The predicate never holds, so this just runs the io_context for 20 ms. The coroutines
    // cancelled above need that time to unwind before actors_ is cleared, as they point into the
    // LiveActor objects.
    pump([] { return false; }, 20ms);
    actors_.clear();
    inside_.reset();
  }

  // A fixture on 127.0.0.1 (ws, or wss with the test certificate) at `port` (0: any).
  RelayFixtureChild start(bool tls, std::vector<std::string> extra = {}, std::uint16_t port = 0) {
    // With port 0 the system picks a free port, so callers have to read the real one with port(),
    // as url_of() does.
    std::vector<std::string> args{tls ? "--listen-tls" : "--listen", "127.0.0.1:" + std::to_string(port)};
    if (tls) args.insert(args.end(), {"--tls", leaf_.chain.string(), leaf_.key.string()});
    args.insert(args.end(), extra.begin(), extra.end());
    const std::string kind = tls ? "wss" : "ws";
    // The counter is static and goes up before use, so the fixtures of all tests in this process
    // get different names: "active-1", "active-2" and so on.
    auto r = corvane_relay::testing::start_relay_fixture(args, "listening " + kind,
                                                         "active-" + std::to_string(++started_));
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot stand in
    // a function that returns one.
    EXPECT_NE(r.port(kind, "127.0.0.1"), 0) << r.child->report();
    return r;
  }
  static std::string url_of(const RelayFixtureChild& r, bool tls) {
    const std::string kind = tls ? "wss" : "ws";
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(r.port(kind, "127.0.0.1"));
  }

  // Creates an actor and leaves it queued; nothing is dialled until pump() runs. The reference
  // stays good until TearDown clears actors_, also when more actors are added. Only an actor made
  // with is_home starts with a status to wait on; for the others the tests use delivered().
  LiveActor& actor(const std::string& url, const SecretKey& key, bool is_home = true) {
    auto parsed = RelayUrl::parse(url);
    EXPECT_TRUE(parsed) << url;
    auto backend = std::make_shared<corvane_dns::dns::testing::ScriptedBackend>(
        async::Clock::real(), std::vector{corvane_dns::dns::testing::addrs({"127.0.0.1"})},
        std::vector{corvane_dns::dns::testing::addrs({})});
    corvane_relay::client::RelayDialSettings settings{*parsed,
                                                      key,
                                                      tls_,
                                                      corvane_dns::dns::DnsResolver(backend),
                                                      std::nullopt,
                                                      std::nullopt,
                                                      nullptr,
                                                      corvane_relay::KeyCache(corvane_relay::KeyCache::kConnectionCapacity)};
    actors_.push_back(std::make_unique<LiveActor>(io_, *parsed, key, std::move(settings), is_home));
    return *actors_.back();
  }

  // Runs the actors until `done` holds, at most `limit`; whether it held.
  bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto stop = SteadyClock::now() + limit;
    // The condition is tested before the deadline, so one that already holds succeeds whatever the
    // limit. Time is checked between slices of up to 5 ms, so the limit can be overrun by about
    // one slice.
    while (!done()) {
      if (SteadyClock::now() >= stop) return false;
      // run_for() leaves the context stopped when it runs out of work, and a stopped context
      // returns at once from the next run, so each slice starts with a restart.
      io_.restart();
      io_.run_for(5ms);
    }
    return true;
  }

  // Sends from `from` to `to` until one datagram arrives there; whether one did within `limit`.
  bool delivered(LiveActor& from, LiveActor& to, std::uint8_t seed, std::chrono::milliseconds limit = 10s) {
    const auto stop = SteadyClock::now() + limit;
    while (SteadyClock::now() < stop) {
      // A datagram may be lost while either side is still connecting or redialling, so it is sent
      // again every 200 ms, about 50 times in the default 10 s. The last round can end up to 200
      // ms past the limit.
      from.send(to.key.public_key(), seed);
      const bool got = pump(
          [&] {
            // Takes everything that waits and drops what does not match. Repeats of an earlier
            // seed may still arrive late, so each call in a test needs a seed of its own: a
            // leftover 1 must not pass for the 3 sent after a restart.
            while (auto d = to.received->try_recv()) {
              if (d->src == from.key.public_key() && d->datagrams.contents.size() == 600 &&
                  d->datagrams.contents.span()[0] == seed)
                return true;
            }
            return false;
          },
          200ms);
      if (got) return true;
    }
    return false;
  }

  // The actor's own messages at `min` or above, in the order logged; Level::Warn therefore
  // includes errors.
  static std::vector<std::string> lines(const test_support::CapturedLog& log, Level min = Level::Trace) {
    std::vector<std::string> out;
    for (const auto& e : log.events())
      if (e.target == kLiveTarget && e.level >= min) out.push_back(e.message);
    return out;
  }
  // rfind with position 0 can match only at the start, which makes it a prefix test; the resulting
  // bool adds 0 or 1.
  static std::size_t count_prefix(const test_support::CapturedLog& log, const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& l : lines(log)) n += l.rfind(prefix, 0) == 0;
    return n;
  }

  static inline std::unique_ptr<test_support::net::Namespace> ns_;
  static inline test_support::process::Leaf leaf_;
  static inline std::shared_ptr<const tls::RelayTlsClientConfig> tls_;
  static inline int started_ = 0;
  std::optional<test_support::net::Namespace::Entered> inside_;
  asio::io_context io_;
  // Held by pointer so that an actor's address stays the same when the vector grows: its coroutine
  // writes to `finished` and hangs on the slot of `stop`.
  std::vector<std::unique_ptr<LiveActor>> actors_;
};

// The relay accepts the connection but never answers a ping, so the actor reaches Connected and
// must then give up by itself. The time from one to the other shows both when the ping was sent
// and how long it was waited for.
TEST_F(ActiveRelayFixtureTest, AnUnansweredFirstPingFailsTheHandshakeFiveSecondsAfterItWentOutAtOnce) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    auto relay = start(tls, {"--fault", "no-pong"});
    // A new log for each transport, so that the ws round's failure line cannot satisfy the wss
    // round.
    test_support::CapturedLog log(kLiveFilter);
    const auto key = SecretKey::generate();
    auto& a = actor(url_of(relay, tls), key);
    ASSERT_TRUE(pump([&] { return a.state() == RelayState::Kind::Connected; }, 10s)) << relay.child->report();
    // Taken when pump() notices the state, a little after the actor set it and maybe after the
    // ping left. The measured time can thus fall short of 5 s, which is why the lower bound is 4.5
    // s.
    const auto connected = SteadyClock::now();
    const std::string failure = "Failed to handshake with relay server: Ping timeout";
    ASSERT_TRUE(pump([&] { return count_prefix(log, failure) > 0; }, 15s)) << relay.child->report();
    const auto after = SteadyClock::now() - connected;
    // The ping went out with the connection, not a ping interval later, and waited its 5 s.
    EXPECT_GE(after, 4500ms);
    // Had the first ping waited for the interval to pass, the failure would have come at the
    // interval plus 5 s, beyond this bound.
    EXPECT_LT(after, kRelayPingInterval);
    EXPECT_EQ(a.state(), RelayState::Kind::Disconnected);
    const auto v = a.home.get();
    ASSERT_TRUE(v && v->state.last_error);
    // The stored error's message is the outer text alone; the log line appends its cause, ": Ping
    // timeout".
    EXPECT_EQ(v->state.last_error->message(), "Failed to handshake with relay server");
    const auto warns = lines(log, Level::Warn);
    ASSERT_FALSE(warns.empty());
    EXPECT_EQ(warns[0], failure);
    // Ends this round's actor while its relay still runs, since `relay` goes out of scope with the
    // iteration, long before TearDown.
    a.token.cancel();
    ASSERT_TRUE(pump([&] { return a.finished; }, 3s));
  }
}

TEST_F(ActiveRelayFixtureTest, ARelayThatDropsEachConnectionAfterItsFirstPongIsRedialledAfterGrowingDelays) {
  auto relay = start(false, {"--fault", "drop-after-pong"});
  test_support::CapturedLog log(kLiveFilter);
  const auto key = SecretKey::generate();
  auto& a = actor(url_of(relay, false), key);
  // 10 + 20 + ... + 640 ms of delays: seven losses within about 1.3 s, and no more than their count.
  ASSERT_TRUE(pump([&] { return count_prefix(log, "retry in ") >= 7; }, 20s)) << relay.child->report();
  std::vector<std::chrono::nanoseconds> delays;
  for (const auto& l : lines(log)) {
    if (l.rfind("retry in ", 0) != 0) continue;
    // "retry in " is 9 characters long; the duration follows.
    auto d = parse_debug_duration(l.substr(9));
    ASSERT_TRUE(d) << l;
    delays.push_back(*d);
  }
  double d = 0.010;  // seconds; doubled in single precision like the backoff
  // The third delay as an example: 0.04 in single precision gives 39999999 ns, so `lo` is 39999997
  // and the upper bound 79999998, twice the delay. The 2 ns absorb the truncating cast. The loop
  // knows no cap: the eleven delays before the capped one already add up to more than the 20 s
  // waited above.
  for (std::size_t i = 0; i < delays.size(); ++i, d = static_cast<float>(d) * 2.0f) {
    SCOPED_TRACE("delay " + std::to_string(i));
    const auto lo = std::chrono::nanoseconds(static_cast<std::int64_t>(d * 1e9)) - 2ns;
    EXPECT_GE(delays[i], lo);
    EXPECT_LT(delays[i], 2 * lo + 4ns);
  }
  const std::string lost = "Lost connection to relay server: Stream closed by server.";
  EXPECT_GE(count_prefix(log, lost), 7u);
  // The redials are the delays' count, no tight loop.
  const std::string hex_key = key_text(key.public_key());
  // One more than the delays because the first connection has none before it: seven delays allow
  // eight logins. Fewer is fine, as the last delay may still be running.
  EXPECT_LE(occurrences(relay.child->out(), "auth " + hex_key), delays.size() + 1) << relay.child->out();
  EXPECT_FALSE(a.finished);
  // Each was dropped right after its Pong (the relay notes it once its close handshake is over).
  EXPECT_TRUE(pump([&] { return occurrences(relay.child->out(), "closed " + hex_key + " 1000 dropped after pong") >= 7; },
                   5s))
      << relay.child->out();
}

TEST_F(ActiveRelayFixtureTest, ARelayRestartIsRidOutAndDatagramsFlowAgainOnceANewRelayHasThePort) {
  auto relay = start(false, {"--restart-ms", "300"});
  const auto port = relay.port("ws", "127.0.0.1");
  const std::string url = url_of(relay, false);
  test_support::CapturedLog log(kLiveFilter);
  auto& a = actor(url, SecretKey::generate());
  // Not the home relay's actor, so there is no state to wait on; the deliveries below show that it
  // is connected.
  auto& b = actor(url, SecretKey::generate(), false);
  ASSERT_TRUE(pump([&] { return a.state() == RelayState::Kind::Connected; }, 10s)) << relay.child->report();
  ASSERT_TRUE(delivered(a, b, 1)) << relay.child->report();
  ASSERT_TRUE(delivered(b, a, 2));

  relay.child->signal(SIGTERM);
  // The actors read on meanwhile: the relay's close handshake completes before it exits.
  ASSERT_TRUE(pump([&] { return relay.child->wait(0ms) != -1; }, 3s)) << relay.child->report();
  // The wait above takes -1 for still running. Asked again, it must give status 0, an orderly exit
  // after SIGTERM.
  EXPECT_EQ(relay.child->wait(0ms), 0);
  // The 300ms is the --restart-ms given to the fixture.
  const std::string restarting = "Ignoring Restarting { reconnect_in: 300ms, try_for: 10s }";
  const std::string lost = "Lost connection to relay server: Stream closed by server.";
  const std::string refused = "Failed to connect to relay server: unable to connect";
  // Nothing listens: the redials fail, and the actor keeps trying.
  ASSERT_TRUE(pump([&] { return count_prefix(log, refused) >= 2; }, 10s));
  const auto all = lines(log);
  // Index of the first line with the prefix, or -1; signed so that a missing line compares below
  // the found ones. Both actors write to this log, so the order checked is that of the first such
  // line from either.
  const auto at = [&](const std::string& prefix) {
    for (std::size_t i = 0; i < all.size(); ++i)
      if (all[i].rfind(prefix, 0) == 0) return static_cast<std::ptrdiff_t>(i);
    return std::ptrdiff_t{-1};
  };
  ASSERT_GE(at(restarting), 0) << ::testing::PrintToString(all);
  ASSERT_GE(at(lost), 0) << ::testing::PrintToString(all);
  EXPECT_LT(at(restarting), at(lost));
  EXPECT_LT(at(lost), at(refused));
  const auto v = a.home.get();
  ASSERT_TRUE(v && v->state.last_error);
  EXPECT_EQ(a.state(), RelayState::Kind::Disconnected);
  EXPECT_FALSE(a.finished);
  std::size_t lost_warns = 0;
  for (const auto& e : log.events())
    if (e.level == Level::Warn && e.message == lost) ++lost_warns;
  EXPECT_EQ(lost_warns, 2u);  // each actor's connection, as Established

  // On the same port, because the actors redial the URL they were made with.
  auto second = start(false, {}, port);
  ASSERT_EQ(second.port("ws", "127.0.0.1"), port);
  // The backoff has grown while nothing listened, hence the longer limit. Only a's state is
  // awaited; delivered() goes on sending until b is back as well.
  ASSERT_TRUE(pump([&] { return a.state() == RelayState::Kind::Connected; }, 20s)) << second.child->report();
  EXPECT_TRUE(delivered(a, b, 3)) << second.child->report();
  EXPECT_TRUE(delivered(b, a, 4));
}

TEST_F(ActiveRelayFixtureTest, AMalformedFrameRedialsThatRelayWhileAnotherRelayCarriesTheDatagramsThroughout) {
  auto first = start(false);
  auto second = start(true);
  // a1 and a2 share one key on two relays, so the same "auth" text appears in both outputs and has
  // to be counted per relay.
  const auto key = SecretKey::generate(), peer_key = SecretKey::generate();
  test_support::CapturedLog log(kLiveFilter);
  auto& a1 = actor(url_of(first, false), key);
  auto& a2 = actor(url_of(second, true), key, false);
  auto& peer = actor(url_of(second, true), peer_key, false);
  ASSERT_TRUE(pump([&] { return a1.state() == RelayState::Kind::Connected; }, 10s)) << first.child->report();
  // An arrival also proves that both actors on the second relay are connected before the fault is
  // caused on the first.
  ASSERT_TRUE(delivered(peer, a2, 1)) << second.child->report();
  const std::string k = key_text(key.public_key());
  // The raw command names the connection by its key, so the relay must have logged the login
  // before it is sent.
  ASSERT_TRUE(first.child->wait_for_output("auth " + k, 2s));

  // A RelayToClientDatagram too short for its source key.
  ASSERT_TRUE(first.child->send_line("raw " + k + " 06010203"));
  std::uint8_t seed = 2;
  const auto seen_failure = [&] {
    for (const auto& e : log.events())
      if (e.level == Level::Warn) return true;
    return false;
  };
  // The datagrams through the second relay keep arriving while the first connection fails and comes back.
  while (!seen_failure() || occurrences(first.child->out(), "auth " + k) < 2) {
    // The loop ends once a warning is logged and the first relay has seen the key log in twice.
    // Seeds run from 2 to 59, so there are at most 58 rounds, each with its own seed and 2 s to
    // deliver.
    ASSERT_LT(seed, 60) << first.child->report();
    ASSERT_TRUE(delivered(peer, a2, seed++, 2s)) << second.child->report();
  }
  ASSERT_TRUE(delivered(peer, a2, seed++, 2s));
  std::vector<std::string> warns;
  // Reads the log directly and not through lines(), so a warning from any captured target would
  // break the count of one.
  for (const auto& e : log.events())
    if (e.level == Level::Warn) warns.push_back(e.message);
  ASSERT_EQ(warns.size(), 1u) << ::testing::PrintToString(warns);
  // Lost once the first Pong came, else still in its handshake.
  const std::string chain = ": Client stream read failed: RecvError::Protocol: " +
                            corvane_relay::protos::RelayFrameError::invalid_frame().message();
  EXPECT_TRUE(warns[0] == "Lost connection to relay server" + chain ||
              warns[0] == "Failed to handshake with relay server" + chain)
      << warns[0];
  EXPECT_TRUE(pump([&] { return a1.state() == RelayState::Kind::Connected; }, 5s));
  // Only the first relay's connection was lost.
  EXPECT_EQ(occurrences(second.child->out(), "auth " + k), 1u);
}

}  // namespace
}  // namespace corvane::socket::transports::relay::actor
