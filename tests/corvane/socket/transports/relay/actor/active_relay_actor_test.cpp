/*
 * Drives a relay actor through scripted dials, frames and messages, and checks what it writes,
 * logs, publishes and answers. Bench starts the actor on its own io_context with a virtual clock,
 * so nothing happens until a test calls run or advance, and time limits of seconds or minutes are
 * crossed without waiting. DialScript decides how a dial ends, and ScriptedConnection stands for
 * the relay, feeding frames in and recording operations in order. Outcomes are read from that
 * record, the captured log, the home relay watch and the reachability answers. Connections have to
 * be scripted before the run in which the dial starts, and a queued frame or message takes effect
 * at the next run.
 */
#include "corvane/socket/transports/relay/actor/active_relay_actor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "corvane/secret_key.h"
#include "corvane_relay/protos/websocket.h"
#include "platform/async/thread_rng.h"
#include "platform/error/stack_error.h"
#include "support/async/virtual_clock.h"
#include "support/log/captured_log.h"

namespace corvane::socket::transports::relay::actor {
namespace {

namespace asio = boost::asio;
namespace async = platform::async;
namespace protos = corvane_relay::protos;
using namespace std::chrono_literals;
using async::testing::VirtualClock;
using corvane_relay::client::RelayRecvItem;
using corvane_relay::client::RelaySendResult;
using platform::log::Level;

constexpr std::string_view kTarget = "corvane::socket::transports::relay::actor";

RelayUrl url_of(std::string_view text) { return *RelayUrl::parse(text); }

// The seed depends on n alone, so equal numbers give the same id and a test can name a sender
// again later just by its number.
EndpointId endpoint(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed{};
  seed[0] = n;
  seed[1] = 0x5a;
  return SecretKey::from_bytes(seed).public_key();
}

Datagrams contents(std::size_t len, std::optional<std::uint16_t> segment = std::nullopt) {
  Datagrams d;
  d.segment_size = segment;
  d.contents = platform::codec::SharedBytes(std::vector<std::uint8_t>(len, 0xab));
  return d;
}

// A relay connection whose frames the test feeds and whose writes it records (one thread: the test's).
class ScriptedConnection final : public RelayClientConnection {
 public:
  // Both channels are made here because the senders sit in optionals: destroying the frame sender
  // is how the stream is ended. The second channel is a gate whose tokens let held flushes
  // through.
  ScriptedConnection() {
    auto [tx, rx] = async::channel<RelayRecvItem>(1024);
    frames_tx_.emplace(std::move(tx));
    frames_rx_ = std::make_shared<async::Receiver<RelayRecvItem>>(std::move(rx));
    auto [gtx, grx] = async::channel<int>(16);
    gate_tx_.emplace(std::move(gtx));
    gate_rx_ = std::make_shared<async::Receiver<int>>(std::move(grx));
  }

  asio::awaitable<RelayRecvItem> next() override {
    // The shared pointer is copied into the coroutine frame, so the receiver outlives a read that
    // is still suspended when the connection object itself is destroyed.
    auto rx = frames_rx_;
    auto op = rx->recv();
    std::optional<RelayRecvItem> item = co_await std::move(op);
    // A closed channel yields no item; the default RelayRecvItem returned here is how the end of
    // the stream is told apart from a frame or a read error.
    if (!item) co_return RelayRecvItem();
    co_return std::move(*item);
  }
  RelaySendResult start_send(const protos::ClientToRelayMessage& msg) override {
    // The check comes before recording, so a frame it rejects appears in neither sent nor ops, and
    // the caller gets the failure.
    if (auto checked = corvane_relay::client::check_client_frame(msg); !checked) return checked;
    sent.push_back(msg);
    ops.push_back(describe(msg));
    return {};
  }
  asio::awaitable<RelaySendResult> flush() override {
    auto gate = gate_rx_;
    // The flag is read once, when the flush starts. Clearing it later doesn't free a flush already
    // waiting at the gate; that one needs a token from release_flush. The operation is recorded
    // after the gate, so "flush" in ops means a completed flush.
    if (hold_flushes) {
      auto op = gate->recv();
      co_await std::move(op);
    }
    ops.push_back("flush");
    co_return RelaySendResult();
  }
  asio::awaitable<RelaySendResult> close() override {
    // Recorded before the failure branch, so a close that fails still shows up in ops.
    ops.push_back("close");
    if (fail_close)
      co_return RelaySendResult(platform::error::unexpected(
          corvane_relay::client::RelaySendError::stream_error(protos::WebsocketError::already_closed())));
    co_return RelaySendResult();
  }

  // The send result is discarded, so a frame beyond the 1024 unread ones the channel holds would
  // vanish silently. Tests that feed more must run the actor in between.
  void frame(protos::RelayMessage msg) { (void)frames_tx_->try_send(RelayRecvItem(std::move(msg))); }
  void read_error(corvane_relay::client::RelayRecvError e) {
    (void)frames_tx_->try_send(RelayRecvItem(platform::error::unexpected(std::move(e))));
  }
  // Dropping the sender closes the channel and makes next return its end-of-stream item. frame and
  // read_error dereference this sender, so neither may be called afterwards.
  void end_stream() { frames_tx_.reset(); }
  // Leaves one token in the gate, enough for one held flush. To let the following flushes pass as
  // well, clear hold_flushes before the actor runs again.
  void release_flush() { (void)gate_tx_->try_send(1); }

  // Gives the short text that ops is compared with: a Pong shows the first byte of its payload and
  // a datagram frame its payload size, as in "Pong 2" or "Datagrams 64800". Another message kind
  // would make std::get throw.
  static std::string describe(const protos::ClientToRelayMessage& msg) {
    if (std::holds_alternative<protos::ClientToRelayMessage::Ping>(msg.value)) return "Ping";
    if (auto* p = std::get_if<protos::ClientToRelayMessage::Pong>(&msg.value))
      return "Pong " + std::to_string(p->data[0]);
    return "Datagrams " + std::to_string(std::get<protos::ClientToRelayMessage::Datagrams>(msg.value).datagrams.contents.size());
  }
  // The payload of the last Ping sent.
  protos::PingData last_ping() const {
    // Searches from the newest message backwards. It reads sent rather than ops, so it still finds
    // the ping after a test has cleared ops; with no ping sent it returns a value-initialised
    // payload.
    for (auto it = sent.rbegin(); it != sent.rend(); ++it)
      if (auto* p = std::get_if<protos::ClientToRelayMessage::Ping>(&it->value)) return p->data;
    return {};
  }
  std::size_t count(std::string_view op) const {
    std::size_t n = 0;
    for (const auto& o : ops) n += o == op;
    return n;
  }

  bool hold_flushes = false;
  bool fail_close = false;
  std::vector<protos::ClientToRelayMessage> sent;
  std::vector<std::string> ops;

 private:
  std::optional<async::Sender<RelayRecvItem>> frames_tx_;
  std::shared_ptr<async::Receiver<RelayRecvItem>> frames_rx_;
  std::optional<async::Sender<int>> gate_tx_;
  std::shared_ptr<async::Receiver<int>> gate_rx_;
};

// What the next dials do: connect with the given connection, fail at once, or never complete.
struct DialScript {
  struct Fail {};
  struct Hang {};
  struct Later {  // connects after `after`
    VirtualClock::Duration after;
    std::shared_ptr<ScriptedConnection> conn;
  };
  // A dial takes one step from the front. With the list empty, a dial fails if fail_when_empty is
  // set and hangs otherwise.
  std::deque<std::variant<std::shared_ptr<ScriptedConnection>, Fail, Hang, Later>> steps;
  VirtualClock* clock = nullptr;
  bool fail_when_empty = false;
  int dials = 0;
  // The home relay's published state as each dial starts.
  std::vector<std::optional<RelayState::Kind>> state_at_dial;
  std::optional<asio::ip::tcp::endpoint> local_addr{asio::ip::tcp::endpoint(asio::ip::make_address("10.0.0.2"), 40000)};
};

// One actor on a virtual clock, run on the test's thread by hand.
struct Bench {
  // The clock is declared first so that it is destroyed last, after the io_context and the dial
  // script, which hold a pointer to it or work that uses it.
  VirtualClock clock;
  RelayUrl url = url_of("https://relay-a.invalid./");
  std::shared_ptr<DialScript> dial = std::make_shared<DialScript>();
  // Starts with no home relay published. Tests that look at the published state set one first, for
  // this relay or for another.
  HomeRelayWatch home{std::optional<RelayStatus>()};
  std::shared_ptr<Metrics> metrics = std::make_shared<Metrics>();
  async::CancellationToken token;
  std::optional<async::Sender<RouteQuery>> priority_tx;
  std::optional<async::Sender<ActiveRelayMessage>> inbox_tx;
  std::optional<async::Sender<RelayTransmit>> datagram_tx;
  std::optional<async::Receiver<RelayRecvDatagram>> received;
  // Set after the actor's task returns normally. An exception skips the assignment and is
  // swallowed by the completion handler, so it shows up as an actor that never finished.
  bool finished = false;
  asio::io_context io;
  asio::cancellation_signal stop;

  // The receive capacity is a parameter because one test needs a queue that overflows after two
  // datagrams and another needs room for thousands.
  explicit Bench(std::size_t recv_capacity = 512) {
    dial->clock = &clock;
    auto [ptx, prx] = async::channel<RouteQuery>(kPriorityInboxCapacity);
    auto [itx, irx] = async::channel<ActiveRelayMessage>(kInboxCapacity);
    auto [dtx, drx] = async::channel<RelayTransmit>(kDatagramQueueCapacity);
    auto [rtx, rrx] = async::channel<RelayRecvDatagram>(recv_capacity);
    priority_tx.emplace(std::move(ptx));
    inbox_tx.emplace(std::move(itx));
    datagram_tx.emplace(std::move(dtx));
    received.emplace(std::move(rrx));
    ActiveRelaySetup setup{
        .url = url,
        .connect = [dial = dial, watch = home]() -> asio::awaitable<ConnectResult> {
          // The captures belong to the closure stored in the setup, not to the coroutine frame, so
          // that closure has to outlive a dial in progress.
          ++dial->dials;
          // Read before the step is chosen, so the recorded state is what the actor had published
          // by the time it called connect.
          const auto published = watch.get();
          dial->state_at_dial.push_back(published ? std::optional(published->state.kind) : std::nullopt);
          if (dial->steps.empty() && dial->fail_when_empty) dial->steps.push_back(DialScript::Fail{});
          if (dial->steps.empty()) dial->steps.push_back(DialScript::Hang{});
          auto step = std::move(dial->steps.front());
          // The step is moved out and removed before the first suspension, so a dial that is given
          // up midway has still used up its step.
          dial->steps.pop_front();
          if (auto* conn = std::get_if<std::shared_ptr<ScriptedConnection>>(&step))
            co_return ConnectedRelay{*conn, dial->local_addr};
          if (auto* later = std::get_if<DialScript::Later>(&step)) {
            auto wait = async::sleep_for(*dial->clock, later->after);
            co_await std::move(wait);
            co_return ConnectedRelay{later->conn, dial->local_addr};
          }
          if (std::holds_alternative<DialScript::Fail>(step))
            co_return platform::error::unexpected(corvane_relay::client::RelayClientConnectError::no_local_addr());
          // tx must stay alive in this frame: if it were dropped, the channel would close and the
          // receive would complete instead of waiting.
          auto [tx, rx] = async::channel<int>(1);
          auto forever = rx.recv();
          co_await std::move(forever);  // cancelled when the actor gives the dial up
          co_return platform::error::unexpected(corvane_relay::client::RelayClientConnectError::no_local_addr());
        },
        .priority_inbox = std::move(prx),
        .inbox = std::move(irx),
        .datagram_queue = std::move(drx),
        .relay_datagram_recv_queue = std::move(rtx),
        .cancel_token = token,
        .home_relay = home,
        .metrics = metrics,
        .clock = &clock,
    };
    // The lambda captures nothing and takes the setup and the flag as parameters, which live in
    // the coroutine frame, so the temporary lambda may die at once. Spawning from outside the
    // io_context only queues the start, which lets tests script dials and send messages after the
    // constructor returns.
    asio::co_spawn(io,
                   [](ActiveRelaySetup s, bool* done) -> asio::awaitable<void> {
                     auto task = active_relay_actor_task(std::move(s));
                     co_await std::move(task);
                     *done = true;
                   }(std::move(setup), &finished),
                   asio::bind_cancellation_slot(stop.slot(), [](std::exception_ptr) {}));
  }
  ~Bench() {
    // The actor may be suspended on timers, channels or a held flush. Cancelling it and running
    // until idle unwinds its coroutines while the members they use still exist.
    stop.emit(asio::cancellation_type::terminal);
    run();
  }

  void run() {
    for (;;) {
      // A poll that runs out of work stops the context, so restart is needed before the next poll.
      // The loop ends when a poll runs no handler, meaning that everything possible at the current
      // virtual time is done.
      io.restart();
      if (io.poll() == 0) break;
    }
  }
  // Moves the clock on in steps, letting the actor run after each.
  void advance(VirtualClock::Duration d, VirtualClock::Duration step = 1ms) {
    while (d > VirtualClock::Duration::zero()) {
      const auto s = std::min(d, step);
      clock.advance(s);
      run();
      d -= s;
    }
  }
  // Sets only the published status, which decides whether the actor may publish its own state.
  // Whether it may end for inactivity depends on HomeRelayFlag instead, so tests set the two
  // separately.
  void make_home() {
    home.set(RelayStatus{url, RelayState{RelayState::Kind::Connecting, nullptr}});
  }
  std::optional<RelayState::Kind> home_state() const {
    auto v = home.get();
    if (!v) return std::nullopt;
    return v->state.kind;
  }
  // Asks whether `id` is reachable; none while unanswered.
  std::optional<bool> route(const EndpointId& id) {
    auto [tx, rx] = async::oneshot<bool>();
    (void)priority_tx->try_send(RouteQuery{id, std::move(tx)});
    // The clock doesn't move here, so an answer proves that the actor served the query at the
    // present instant, even in the middle of a dial or a delay.
    run();
    auto r = rx.try_recv();
    if (!r) return std::nullopt;
    return *r;
  }
  void queue(std::size_t len, std::optional<std::uint16_t> segment = std::nullopt, std::uint8_t to = 1) {
    // The actor doesn't see the item until the next run, so several calls in a row build one
    // backlog. A failed ASSERT returns from this helper and not from the calling test.
    ASSERT_TRUE(datagram_tx->try_send(RelayTransmit{url, endpoint(to), contents(len, segment)}));
  }
  void message(ActiveRelayMessage m) { ASSERT_TRUE(inbox_tx->try_send(std::move(m))); }
  // Appends one successful dial and returns its connection, so the test can feed it frames and
  // inspect it.
  std::shared_ptr<ScriptedConnection> connect_next() {
    auto conn = std::make_shared<ScriptedConnection>();
    dial->steps.push_back(conn);
    return conn;
  }
};

// Keeps lines logged under the actor's own target, so back() is the actor's last line even when
// events under corvane::_events follow it. Those are checked through log.events() instead.
std::vector<std::string> messages(const test_support::CapturedLog& log, Level min = Level::Trace) {
  std::vector<std::string> out;
  for (const auto& e : log.events())
    if (e.target == kTarget && e.level >= min) out.push_back(e.message);
  return out;
}

bool has(const std::vector<std::string>& lines, std::string_view line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The actor is captured at trace because some expected lines, such as the one for Restarting, are
// logged at that level.
constexpr const char* kFilter = "corvane::socket::transports::relay::actor=trace,corvane::_events=debug,corvane_relay=debug";

// ---- dialing ----

TEST(ActiveRelayActorTest, RefusedDialsBackOffInDTo2DAndOnlyTheHomeActorPublishes) {
  // The base delay doubles from 10 ms until it is held at 16 s. The odd digits are expected
  // results: 39.999999ms is slightly less than twice 20 ms, and the later values carry such small
  // losses on.
  const std::vector<std::string> retry = {
      "retry in 10ms",        "retry in 20ms",         "retry in 39.999999ms",  "retry in 79.999998ms",
      "retry in 159.999996ms", "retry in 319.999993ms", "retry in 639.999986ms", "retry in 1.279999971s",
      "retry in 2.559999943s", "retry in 5.119999886s", "retry in 10.239999771s", "retry in 16s",
      "retry in 16s"};
  for (const bool home : {true, false}) {
    SCOPED_TRACE(home ? "home relay" : "another relay is home");
    Bench b;
    b.dial->fail_when_empty = true;
    const RelayUrl other = url_of("https://relay-b.invalid./");
    if (home)
      b.make_home();
    else
      b.home.set(RelayStatus{other, RelayState{RelayState::Kind::Connected, nullptr}});
    test_support::CapturedLog log(kFilter);
    async::testing::InjectedDraws zero(std::vector<std::uint64_t>(retry.size(), 0));  // waits of exactly d
    std::vector<std::optional<RelayState::Kind>> seen;
    b.run();
    seen.push_back(b.home_state());
    for (std::size_t i = 0; i < retry.size(); ++i) {
      // Each delay is served at once: route queries are answered false meanwhile.
      EXPECT_EQ(b.route(endpoint(1)), false);
      // Moves just past the current delay. For i = 10 that is 10.24 s and 1 ns against a delay of
      // 10.239999771 s; the last two turns use the 16 s ceiling. The small surplus is what lets
      // the next dial happen within its own turn.
      b.advance(VirtualClock::Duration(1ns) + (i < 11 ? 10ms * (1 << i) : 16000ms), 1ms);
      seen.push_back(b.home_state());
    }
    EXPECT_GE(b.dial->dials, static_cast<int>(retry.size()));
    std::vector<std::string> retries;
    for (const auto& m : messages(log))
      if (m.rfind("retry in ", 0) == 0) retries.push_back(m);
    // The run before the loop logs one delay and the thirteen turns log one more apiece, so there
    // can be fourteen. The list is cut to the expected thirteen, and min keeps a shorter list from
    // being padded with empty strings.
    retries.resize(std::min(retries.size(), retry.size()));
    EXPECT_EQ(retries, retry);
    const auto warns = messages(log, Level::Warn);
    ASSERT_FALSE(warns.empty());
    EXPECT_EQ(warns[0], "Failed to connect to relay server: unable to connect: " +
                            corvane_relay::client::RelayClientConnectError::no_local_addr().message());
    for (const auto& s : seen) {
      if (home) {
        EXPECT_EQ(s, RelayState::Kind::Disconnected);  // after every failed attempt
      } else {
        EXPECT_EQ(s, RelayState::Kind::Connected);  // the other relay's status is left alone
      }
    }
    ASSERT_EQ(b.dial->state_at_dial.size(), static_cast<std::size_t>(b.dial->dials));
    for (const auto& s : b.dial->state_at_dial)
      EXPECT_EQ(s, home ? RelayState::Kind::Connecting : RelayState::Kind::Connected);  // during each attempt
    if (home) {
      const auto v = b.home.get();
      ASSERT_TRUE(v && v->state.last_error);
      // The published error's own message is just the outer one, while the warning above shows the
      // causes as well, joined by colons.
      EXPECT_EQ(v->state.last_error->message(), "Failed to connect to relay server");
    } else {
      EXPECT_EQ(b.home.get()->url, other);
    }
    // The delays add up to 20.47 s and twice 16 s, about 52.5 s. That has to stay below the
    // inactivity limit, because in the second case the actor isn't home and would otherwise end.
    EXPECT_FALSE(b.finished);
  }
}

std::size_t count(const std::vector<std::string>& lines, std::string_view line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// With no step scripted, the dial hangs. Two datagrams are queued before a tick but one line is
// expected per tick, so three lines show that a tick drops its whole backlog in one go.
TEST(ActiveRelayActorTest, ADialThatNeverCompletesEndsAfterTenSecondsAndQueuedDatagramsGoEveryThree) {
  Bench b;
  test_support::CapturedLog log(kFilter);
  b.run();
  for (int at : {1, 4, 7}) {  // one batch before each of the ticks at 3, 6 and 9 s
    b.advance(at == 1 ? 1s : 3s, 10ms);
    b.queue(100);
    b.queue(100);
  }
  // The clock stands at 7 s here, so this reaches 9.999 s, past the last tick but 1 ms short of
  // the dial's limit.
  b.advance(3s - 1ms, 10ms);
  EXPECT_FALSE(has(messages(log), "Failed to connect to relay server: timeout (>10s) trying to establish a connection"));
  b.advance(1ms);
  const auto lines = messages(log);
  EXPECT_EQ(count(lines, "Dropping datagrams to send."), 3u);
  EXPECT_TRUE(has(lines, "Failed to connect to relay server: timeout (>10s) trying to establish a connection"));
  for (const auto& e : log.events())
    if (e.message == "Dropping datagrams to send.") {
      EXPECT_EQ(e.field("UNDELIVERABLE_DATAGRAM_TIMEOUT"), "3s");
    }
  // An open channel means the actor still holds its receiving end: the timeout ended the dial, not
  // the actor.
  EXPECT_EQ(b.datagram_tx->is_closed(), false);
}

TEST(ActiveRelayActorTest, TheHomeRelayIsConnectingThroughoutADialThatHangs) {
  Bench b;
  b.make_home();
  // Overwrites the Connecting state set by make_home, so that the Connecting seen below can only
  // have come from the actor.
  b.home.set(RelayStatus{b.url, RelayState{RelayState::Kind::Disconnected, nullptr}});
  b.run();
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(b.home_state(), RelayState::Kind::Connecting);
    b.advance(1s, 10ms);
  }
  b.advance(1s, 10ms);  // the dial's 10 s are over
  EXPECT_EQ(b.home_state(), RelayState::Kind::Disconnected);
  // Connecting was published before connect was called, and one entry shows that no second dial
  // has started yet.
  EXPECT_EQ(b.dial->state_at_dial, (std::vector<std::optional<RelayState::Kind>>{RelayState::Kind::Connecting}));
}

TEST(ActiveRelayActorTest, ADatagramQueuedWhileDialingIsSentOnceConnected) {
  Bench b;
  auto conn = std::make_shared<ScriptedConnection>();
  b.dial->steps.push_back(DialScript::Later{2s, conn});
  b.run();
  b.advance(1s, 10ms);
  // Queued at 1 s and sent at 2 s, ahead of the tick at 3 s that would drop it.
  b.queue(300);
  b.advance(1s, 10ms);
  EXPECT_EQ(conn->count("Datagrams 300"), 1u);
  EXPECT_EQ(b.metrics->send_relay.get(), 300u);
}

TEST(ActiveRelayActorTest, TheBackoffDelayServesQueriesFlagsDropsAndTheStopToken) {
  Bench b;
  b.dial->fail_when_empty = true;
  async::testing::InjectedDraws zero(std::vector<std::uint64_t>(16, 0));
  test_support::CapturedLog log(kFilter);
  b.run();
  // The eleven delays before it add up to 10 ms × 2047 = 20.47 s, so the 16 s delay is 10 ms old
  // here and ends near 36.47 s. The 3 s step below stays well inside it.
  b.advance(20480ms, 1ms);  // the delays 10 ms ... 10.24 s: now in the first 16 s one
  ASSERT_EQ(messages(log).back(), "retry in 16s");
  const int dials = b.dial->dials;
  EXPECT_EQ(b.route(endpoint(3)), false);  // answered at once
  b.message(ActiveRelayMessage{ActiveRelayMessage::HomeRelayFlag{true}});
  b.run();
  std::size_t home_events = 0;
  for (const auto& e : log.events())
    if (e.target == "corvane::_events::relay::home_changed") {
      ++home_events;
      EXPECT_EQ(e.field("home_relay"), "true");
      EXPECT_EQ(e.field("url"), b.url.text());
    }
  EXPECT_EQ(home_events, 1u);
  b.queue(100);
  b.advance(3s, 10ms);
  // The datagram queue is cleared during a delay as well as during a dial, so stale datagrams
  // don't wait for the next connection.
  EXPECT_EQ(count(messages(log), "Dropping datagrams to send."), 1u);
  EXPECT_EQ(b.dial->dials, dials);  // still waiting
  b.token.cancel();
  // The clock isn't advanced after the cancellation, so the actor must leave the delay at once and
  // not when it runs out.
  b.run();
  EXPECT_TRUE(b.finished);
  const auto lines = messages(log);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "Shutdown.");
  EXPECT_EQ(lines.back(), "exiting");
}

// ---- reconnection after an established connection ----

TEST(ActiveRelayActorTest, OnlyAConnectionUpTenSecondsResetsTheBackoffAndRedialsAtOnce) {
  struct Case {
    const char* name;
    VirtualClock::Duration up;
    bool redial_at_once;
  };
  for (const Case& c : {Case{"dropped after 1 s", 1s, false}, Case{"dropped after 11 s", 11s, true}}) {
    SCOPED_TRACE(c.name);
    Bench b;
    async::testing::InjectedDraws zero(std::vector<std::uint64_t>(8, 0));
    auto conn = b.connect_next();
    // The first dial takes the scripted connection; the refusal applies from the second dial on.
    b.dial->fail_when_empty = true;
    test_support::CapturedLog log(kFilter);
    b.run();
    ASSERT_EQ(conn->count("Ping"), 1u);  // the first ping goes out at once
    // Answers the first ping, which would otherwise time out after 5 s. The longer case lasts 11
    // s, short of the next ping at 15 s, so one answer is enough.
    conn->frame(protos::RelayMessage{protos::RelayMessage::Pong{conn->last_ping()}});
    b.advance(c.up, 10ms);
    const int dials = b.dial->dials;
    conn->end_stream();
    b.run();
    const auto lines = messages(log);
    EXPECT_TRUE(has(lines, "Lost connection to relay server: Stream closed by server."));
    std::vector<std::string> retries;
    for (const auto& m : lines)
      if (m.rfind("retry in ", 0) == 0) retries.push_back(m);
    // Both cases log "retry in 10ms" once, so the dial count tells them apart: after a long
    // connection a dial was made before that delay, after a short one it wasn't. The 20 ms that
    // follows in the short case shows the backoff carrying on.
    if (c.redial_at_once) {
      EXPECT_EQ(b.dial->dials, dials + 1);  // no delay
      ASSERT_EQ(retries.size(), 1u);        // the redial failed: the backoff starts again
      EXPECT_EQ(retries[0], "retry in 10ms");
    } else {
      EXPECT_EQ(b.dial->dials, dials);  // waits for the next delay first
      ASSERT_EQ(retries.size(), 1u);
      EXPECT_EQ(retries[0], "retry in 10ms");
      b.advance(10ms);
      EXPECT_EQ(messages(log).back(), "retry in 20ms");
    }
  }
}

// ---- the connected loop ----

struct ConnectedBench : Bench {
  // Leaves the actor connected and its first ping answered at 0 s, with ops emptied so that tests
  // compare just what follows. sent is kept and still holds that first ping.
  explicit ConnectedBench(std::size_t recv_capacity = 512) : Bench(recv_capacity) {
    conn = connect_next();
    run();
    conn->frame(protos::RelayMessage{protos::RelayMessage::Pong{conn->last_ping()}});
    run();
    conn->ops.clear();
  }
  std::shared_ptr<ScriptedConnection> conn;
};

// The backlog of 45 is larger than two batches, so the last five show that a partial batch is
// flushed without waiting for more.
TEST(ActiveRelayActorTest, QueuedTransmitsLeaveInBatchesOfTwentyEachFlushedOnce) {
  ConnectedBench b;
  for (int i = 0; i < 45; ++i) b.queue(100);
  b.run();
  std::vector<std::string> expected;
  for (int batch : {20, 20, 5}) {
    for (int i = 0; i < batch; ++i) expected.push_back("Datagrams 100");
    expected.push_back("flush");
  }
  EXPECT_EQ(b.conn->ops, expected);
  EXPECT_EQ(b.metrics->send_relay.get(), 4500u);
}

TEST(ActiveRelayActorTest, AnItemAboveTheFrameLimitIsCutAtSegmentsOrDroppedAndTheConnectionStays) {
  ConnectedBench b;
  test_support::CapturedLog log(kFilter);
  b.queue(76800, 1200);  // one GSO batch of 64 segments
  b.queue(70000);        // one datagram no frame can carry
  b.queue(100);
  b.run();
  // The first item is cut at whole segments: 54 × 1200 = 64800 fits under 65536, while 55 × 1200 =
  // 66000 doesn't, and the remaining 10 segments make 12000. The 70000-byte item has no segment
  // size to cut at and is dropped. One flush shows that the pieces and the small datagram went out
  // as one batch.
  const std::vector<std::string> expected = {"Datagrams 64800", "Datagrams 12000", "Datagrams 100", "flush"};
  EXPECT_EQ(b.conn->ops, expected);
  for (const auto& m : b.conn->sent) {
    const auto* d = std::get_if<protos::ClientToRelayMessage::Datagrams>(&m.value);
    // sent also holds the first ping, hence the null check. The 100-byte datagram is left out
    // because it was queued without a segment size.
    if (d != nullptr && d->datagrams.contents.size() != 100) {
      EXPECT_EQ(d->datagrams.segment_size, 1200);
    }
  }
  // Bytes are counted per queued item, so cutting one into two frames doesn't count it twice and
  // the dropped item is still included.
  EXPECT_EQ(b.metrics->send_relay.get(), 76800u + 70000u + 100u);  // each item once
  const auto warns = messages(log, Level::Warn);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0], "Dropping datagrams no relay frame can carry: Exceeds max packet size (65536): 70034");
  b.queue(100);
  b.run();
  EXPECT_EQ(b.conn->count("Datagrams 100"), 2u);  // still connected
  EXPECT_EQ(b.dial->dials, 1);
}

TEST(ActiveRelayActorTest, PingsDuringALongWriteAreAnsweredOnceWithTheLastPayloadAfterIt) {
  ConnectedBench b;
  b.conn->hold_flushes = true;
  b.queue(100);
  b.run();
  b.conn->frame(protos::RelayMessage{protos::RelayMessage::Ping{{1}}});
  b.conn->frame(protos::RelayMessage{protos::RelayMessage::Ping{{2}}});
  b.run();
  EXPECT_EQ(b.conn->count("Pong 2") + b.conn->count("Pong 1"), 0u);
  // Cleared before the token is given, because the Pong brings a flush of its own that would
  // otherwise wait at the gate too.
  b.conn->hold_flushes = false;
  b.conn->release_flush();
  b.run();
  const std::vector<std::string> expected = {"Datagrams 100", "flush", "Pong 2", "flush"};
  EXPECT_EQ(b.conn->ops, expected);
}

// The same frame arrives at 10 s in both cases. Read by the main loop it moves the next ping from
// 15 s to 25 s; read during a write it leaves the ping at 15 s.
TEST(ActiveRelayActorTest, FramesReadByTheMainLoopPostponeTheNextPingButNotThoseReadDuringAWrite) {
  for (const bool during_write : {false, true}) {
    SCOPED_TRACE(during_write ? "frame read during a write" : "frame read by the main loop");
    ConnectedBench b;  // its Pong, read at 0 s, put the next tick at 15 s
    b.advance(10s, 10ms);
    if (during_write) {
      b.conn->hold_flushes = true;
      b.queue(100);
      b.run();
    }
    b.conn->frame(protos::RelayMessage{protos::RelayMessage::Health{"busy"}});
    b.run();
    if (during_write) {
      b.conn->hold_flushes = false;
      b.conn->release_flush();
      b.run();
    }
    b.advance(5s, 10ms);
    EXPECT_EQ(b.conn->count("Ping"), during_write ? 1u : 0u);
    if (!during_write) {
      b.advance(10s - 10ms, 10ms);
      EXPECT_EQ(b.conn->count("Ping"), 0u);
      b.advance(10ms);  // 15 s after the frame
      EXPECT_EQ(b.conn->count("Ping"), 1u);
    }
  }
}

TEST(ActiveRelayActorTest, APingTickReplacesAnOutstandingPing) {
  Bench b;
  auto conn = b.connect_next();
  test_support::CapturedLog log(kFilter);
  b.run();
  b.advance(2s, 10ms);
  // Three times the 2 s round trip would be 6 s, which is held to 5 s. Reading this frame also
  // moves the next ping tick to 2 s + 15 s = 17 s.
  conn->frame(protos::RelayMessage{protos::RelayMessage::Pong{conn->last_ping()}});  // rtt 2 s: timeouts of 5 s
  b.run();
  b.advance(12s, 10ms);
  b.message(ActiveRelayMessage{ActiveRelayMessage::CheckConnection{{asio::ip::make_address("10.0.0.2")}}});
  b.run();  // a ping due at 19 s
  const auto checked = conn->last_ping();
  b.advance(3s, 10ms);  // the tick at 17 s: a new ping due at 22 s
  ASSERT_EQ(conn->count("Ping"), 3u);
  conn->frame(protos::RelayMessage{protos::RelayMessage::Pong{checked}});  // late: matches nothing
  // Ends at 21.98 s, past the 19 s at which the replaced ping was due. No timeout by then shows
  // that its deadline went away with it.
  b.advance(5s - 20ms, 10ms);
  EXPECT_FALSE(has(messages(log), "Lost connection to relay server: Ping timeout"));
  b.advance(20ms);
  EXPECT_TRUE(has(messages(log), "Lost connection to relay server: Ping timeout"));
}

// The stray Pong doesn't clear the outstanding ping, so both cases time out at 5 s. What differs
// is the wording: a connection counts as lost once a Pong has been read, and as a failed handshake
// before that.
TEST(ActiveRelayActorTest, APongMatchingNoPingStillMakesTheConnectionEstablished) {
  for (const bool pong : {false, true}) {
    Bench b;
    auto conn = b.connect_next();
    test_support::CapturedLog log(kFilter);
    b.run();
    if (pong) conn->frame(protos::RelayMessage{protos::RelayMessage::Pong{{9, 9, 9}}});
    b.advance(5s, 10ms);  // the first ping's timeout, the default 5 s
    EXPECT_TRUE(has(messages(log), pong ? "Lost connection to relay server: Ping timeout"
                                        : "Failed to handshake with relay server: Ping timeout"));
  }
}

TEST(ActiveRelayActorTest, ASinkThatNeverGetsReadyFailsWithSendTimeoutAfterFifteenSeconds) {
  Bench b;
  auto conn = b.connect_next();
  conn->hold_flushes = true;
  test_support::CapturedLog log(kFilter);
  b.run();  // the first ping's flush never completes
  // The ping is recorded when the send starts, so its payload is known although the flush is held.
  // Answering it keeps the 5 s ping timeout from ending the connection before the 15 s send limit.
  conn->frame(protos::RelayMessage{protos::RelayMessage::Pong{conn->last_ping()}});  // read meanwhile
  b.advance(15s - 10ms, 10ms);
  EXPECT_FALSE(has(messages(log), "Lost connection to relay server: Send timeout"));
  b.advance(10ms);
  EXPECT_TRUE(has(messages(log), "Lost connection to relay server: Send timeout"));
}

TEST(ActiveRelayActorTest, CancelledDuringALongWriteTheActorShutsDownAndClosesTheSink) {
  ConnectedBench b;
  b.conn->hold_flushes = true;
  b.queue(100);
  test_support::CapturedLog log(kFilter);
  b.run();
  b.token.cancel();
  // The gate is never released, so reaching the close depends on the token interrupting the held
  // flush.
  b.run();
  EXPECT_TRUE(b.finished);
  EXPECT_EQ(b.conn->ops.back(), "close");
  const auto lines = messages(log);
  EXPECT_TRUE(has(lines, "Shutdown."));
  EXPECT_EQ(lines.back(), "exiting");
}

TEST(ActiveRelayActorTest, ASinkThatFailsToCloseAtShutdownIsLoggedAndTheActorStillEnds) {
  ConnectedBench b;
  b.conn->fail_close = true;
  test_support::CapturedLog log(kFilter);
  b.token.cancel();
  b.run();
  EXPECT_TRUE(b.finished);
  EXPECT_EQ(b.conn->ops.back(), "close");
  const auto lines = messages(log);
  const std::string prefix = "Failed to close client sink gracefully: Client stream write failed: ";
  std::size_t found = 0;
  for (const auto& e : log.events()) {
    if (e.target != kTarget || e.message.rfind(prefix, 0) != 0) continue;
    ++found;
    // A failed close is logged at debug level with its cause in the text, and the shutdown goes on
    // to its usual last line.
    EXPECT_EQ(e.level, Level::Debug);
    EXPECT_NE(e.message.find(protos::WebsocketError::already_closed().message()), std::string::npos) << e.message;
  }
  EXPECT_EQ(found, 1u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines.back(), "exiting");
}

// ---- messages from the relay ----

protos::RelayMessage datagram_from(std::uint8_t sender, std::size_t len = 10) {
  return protos::RelayMessage{protos::RelayMessage::Datagrams{endpoint(sender), contents(len)}};
}

TEST(ActiveRelayActorTest, RelayMessagesAreLoggedAndLeaveTheConnectionOpen) {
  using Status = protos::RelayServerStatus;
  // A case pairs a message with its exact log line and level. A matching text at another level
  // fails, since found takes the result of the level comparison.
  struct Case {
    protos::RelayMessage msg;
    Level level;
    std::string line;
  };
  const Case cases[] = {
      {{protos::RelayMessage::Health{"overloaded"}}, Level::Warn, "Relay server reports problem: overloaded"},
      {{protos::RelayMessage::Status{Status{Status::Kind::Healthy, 0}}}, Level::Info,
       "Relay server reports: " + Status{Status::Kind::Healthy, 0}.display()},
      {{protos::RelayMessage::Status{Status{Status::Kind::SameEndpointIdConnected, 1}}}, Level::Warn,
       "Relay server reports problem: " + Status{Status::Kind::SameEndpointIdConnected, 1}.display()},
      {{protos::RelayMessage::Status{Status{Status::Kind::Unknown, 7}}}, Level::Warn,
       "Relay server reports problem: " + Status{Status::Kind::Unknown, 7}.display()},
      {{protos::RelayMessage::Restarting{1500ms, 10s}}, Level::Trace, "Ignoring Restarting { reconnect_in: 1.5s, try_for: 10s }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ConnectedBench b;
    test_support::CapturedLog log(kFilter);
    b.conn->frame(c.msg);
    b.run();
    bool found = false;
    for (const auto& e : log.events())
      if (e.target == kTarget && e.message == c.line) found = e.level == c.level;
    EXPECT_TRUE(found);
    // A datagram that still goes out on the first dial's connection shows that the message was
    // logged and nothing was torn down.
    b.queue(100);
    b.run();
    EXPECT_EQ(b.conn->count("Datagrams 100"), 1u);  // still connected
    EXPECT_EQ(b.dial->dials, 1);
  }
}

TEST(ActiveRelayActorTest, ReceivedDatagramsGoToTheReceiveQueueAndAFullQueueDropsThem) {
  // The queue holds two and nothing reads it during the run, so of the lengths 10, 11 and 12 the
  // last is dropped and the older two stay.
  ConnectedBench b(2);
  test_support::CapturedLog log(kFilter);
  for (int i = 0; i < 3; ++i) b.conn->frame(datagram_from(4, 10 + i));
  b.run();
  std::vector<std::size_t> lens;
  while (auto d = b.received->try_recv()) {
    EXPECT_EQ(d->url, b.url);
    EXPECT_EQ(d->src, endpoint(4));
    lens.push_back(d->datagrams.contents.size());
  }
  EXPECT_EQ(lens, (std::vector<std::size_t>{10, 11}));
  EXPECT_EQ(count(messages(log), "Dropping received relay packet: no available capacity"), 1u);
  EXPECT_EQ(count(messages(log), "received msg"), 3u);
  // The sender counts as reachable although one of its datagrams was dropped.
  EXPECT_EQ(b.route(endpoint(4)), true);
  EXPECT_EQ(b.dial->dials, 1);
}

// The reachable set is updated when the sender differs from that of the previous datagram.
// EndpointGone removes an id but leaves that memory, so endpoint 5 is added again only after
// endpoint 6 has sent something in between.
TEST(ActiveRelayActorTest, EndpointGoneIsOnlyUndoneByADatagramFromAnotherSenderFirst) {
  ConnectedBench b;
  while (b.received->try_recv()) {
  }
  b.conn->frame(datagram_from(5));
  b.run();
  EXPECT_EQ(b.route(endpoint(5)), true);
  EXPECT_EQ(b.route(endpoint(6)), false);
  b.conn->frame(protos::RelayMessage{protos::RelayMessage::EndpointGone{endpoint(5)}});
  b.conn->frame(datagram_from(5));  // the same last sender: the set is not touched
  b.run();
  EXPECT_EQ(b.route(endpoint(5)), false);
  b.conn->frame(datagram_from(6));
  b.conn->frame(datagram_from(5));
  b.run();
  EXPECT_EQ(b.route(endpoint(5)), true);
}

TEST(ActiveRelayActorTest, TheReachableSetKeepsAtMost4096IdsDroppingTheOldestInsertion) {
  // Room for 8192 datagrams, so that the 5000 sent here don't overflow the receive queue while the
  // test looks at the id set.
  ConnectedBench b(8192);
  std::vector<EndpointId> ids;
  for (int i = 0; i < 5000; ++i) {
    std::array<std::uint8_t, 32> seed{};
    // One byte can't number 5000 ids, so the index is spread over two: i = 300 gives 44 and 1.
    // Without the second byte the ids would repeat after 256.
    seed[0] = static_cast<std::uint8_t>(i);
    seed[1] = static_cast<std::uint8_t>(i >> 8);
    seed[2] = 0x77;
    ids.push_back(SecretKey::from_bytes(seed).public_key());
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    b.conn->frame(protos::RelayMessage{protos::RelayMessage::Datagrams{ids[i], contents(1)}});
    if (i % 500 == 499) b.run();  // the scripted stream holds at most 1024 frames
  }
  b.run();
  // 5000 - 4096 = 904 ids have to go, which are the indexes 0 to 903. Checking 903 and 904 pins
  // the exact boundary.
  EXPECT_EQ(b.route(ids[0]), false);      // among the 904 oldest, dropped
  EXPECT_EQ(b.route(ids[903]), false);
  EXPECT_EQ(b.route(ids[904]), true);     // the 4,096 newest remain
  EXPECT_EQ(b.route(ids[4999]), true);
}

TEST(ActiveRelayActorTest, AMalformedFrameEndsTheConnectionWithTheReadErrorChain) {
  Bench b;
  auto conn = b.connect_next();
  b.dial->fail_when_empty = true;
  test_support::CapturedLog log(kFilter);
  b.run();
  // Sent before a Pong has been read, so the failure is reported as a handshake failure and not as
  // a lost connection.
  conn->read_error(corvane_relay::client::RelayRecvError::protocol(protos::RelayFrameError::invalid_frame()));
  b.run();
  const auto warns = messages(log, Level::Warn);
  ASSERT_FALSE(warns.empty());
  EXPECT_EQ(warns[0], "Failed to handshake with relay server: Client stream read failed: RecvError::Protocol: " +
                          protos::RelayFrameError::invalid_frame().message());
  EXPECT_EQ(b.dial->dials, 1);  // redialled after the backoff delay
  // No draw is injected here, so the first delay lies between 10 and 20 ms and 20 ms covers it.
  // The delay after that is at least 20 ms, so a third dial can't fall into the same span.
  b.advance(20ms);
  EXPECT_EQ(b.dial->dials, 2);
}

// ---- inactivity, the home flag and connection checks ----

TEST(ActiveRelayActorTest, OnlyANonHomeActorEndsWhenInactive) {
  struct Case {
    const char* name;
    bool connected;
    bool home;
  };
  for (const Case& c : {Case{"refused dials, not home", false, false}, Case{"refused dials, home", false, true},
                        Case{"connected, not home", true, false}, Case{"connected, home", true, true}}) {
    SCOPED_TRACE(c.name);
    Bench b;
    std::shared_ptr<ScriptedConnection> conn;
    if (c.connected)
      conn = b.connect_next();
    else
      b.dial->fail_when_empty = true;
    // Queued before the first run, so the actor has the flag from the start. The published home
    // relay status stays unset in this test.
    if (c.home) b.message(ActiveRelayMessage{ActiveRelayMessage::HomeRelayFlag{true}});
    test_support::CapturedLog log(kFilter);
    b.run();
    // Feeds a Pong with the last ping's payload. Whether or not it matches an outstanding ping,
    // reading the frame pushes the next ping tick back by 15 s, so one a second keeps pings and
    // their timeouts out of the way.
    auto answer_pings = [&] {
      if (!conn) return;
      conn->frame(protos::RelayMessage{protos::RelayMessage::Pong{conn->last_ping()}});
      b.run();
    };
    answer_pings();
    if (c.connected) {
      b.advance(10s, 10ms);
      // Sent at 10 s, which moves the end of inactivity to 70 s; the loop below runs to 73 s.
      // Received frames don't extend it, as the Pongs in that loop show.
      b.queue(100);  // the last batch: a connected actor's inactivity counts from here
      b.run();
    }
    for (int i = 0; i < 63; ++i) {  // 63 s more; the relay's frames keep our pings away
      b.advance(1s, 10ms);
      answer_pings();
    }
    EXPECT_EQ(b.finished, !c.home);
    const auto lines = messages(log);
    if (!c.home) {
      EXPECT_TRUE(has(lines, c.connected ? "Inactive for 60s, exiting (running)." : "Inactive, exiting."));
      EXPECT_EQ(lines.back(), "exiting");
      if (c.connected) {
        EXPECT_EQ(conn->ops.back(), "close");
      }
      continue;
    }
    EXPECT_FALSE(has(lines, "Inactive, exiting."));
    b.message(ActiveRelayMessage{ActiveRelayMessage::HomeRelayFlag{false}});
    b.run();
    EXPECT_TRUE(b.finished);  // the deadline has passed: the next turn ends it
  }
}

TEST(ActiveRelayActorTest, HomeFlagChangesEmitOneEventAndPublishConnectedWhileConnected) {
  Bench b;
  b.make_home();
  auto conn = b.connect_next();
  test_support::CapturedLog log(kFilter);
  b.run();
  EXPECT_EQ(b.home_state(), RelayState::Kind::Connected);
  // Overwrites the Connected state, so that finding it again below shows the actor published it in
  // response to the flag.
  b.home.set(RelayStatus{b.url, RelayState{RelayState::Kind::Connecting, nullptr}});
  // Doubled values check that repeating the current flag emits nothing: four messages give two
  // events.
  for (bool flag : {true, true, false, false}) b.message(ActiveRelayMessage{ActiveRelayMessage::HomeRelayFlag{flag}});
  b.run();
  std::vector<std::string> changes;
  for (const auto& e : log.events())
    if (e.target == "corvane::_events::relay::home_changed") changes.push_back(*e.field("home_relay"));
  EXPECT_EQ(changes, (std::vector<std::string>{"true", "false"}));
  EXPECT_EQ(b.home_state(), RelayState::Kind::Connected);
  std::size_t connected_events = 0;
  for (const auto& e : log.events()) connected_events += e.target == "corvane::_events::relay::connected";
  EXPECT_EQ(connected_events, 1u);
}

TEST(ActiveRelayActorTest, ConnectionChecksCompareTheLocalIp) {
  struct Case {
    const char* name;
    std::optional<std::string> local;
    std::vector<std::string> listed;
    std::optional<std::string> failure;  // none: a ping goes out
  };
  const Case cases[] = {
      {"empty list", "10.0.0.2", {}, "Local IP no longer valid"},
      {"IPv4 against IPv6 entries", "10.0.0.2", {"::ffff:10.0.0.2", "fd00::2"}, "Local IP no longer valid"},
      {"no recorded address", std::nullopt, {"10.0.0.2"}, "No local address"},
      {"listed, port not compared", "10.0.0.2", {"fd00::9", "10.0.0.2"}, std::nullopt},
      {"IPv6 listed", "fd00::2", {"fd00::2"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    b.dial->local_addr.reset();
    // Port 1234 appears in no list, as the lists hold addresses alone, so a match has to ignore
    // it.
    if (c.local) b.dial->local_addr = asio::ip::tcp::endpoint(asio::ip::make_address(*c.local), 1234);
    auto conn = b.connect_next();
    test_support::CapturedLog log(kFilter);
    b.run();
    conn->frame(protos::RelayMessage{protos::RelayMessage::Pong{conn->last_ping()}});
    b.run();
    std::vector<asio::ip::address> ips;
    for (const auto& ip : c.listed) ips.push_back(asio::ip::make_address(ip));
    b.message(ActiveRelayMessage{ActiveRelayMessage::CheckConnection{ips}});
    b.run();
    if (c.failure) {
      EXPECT_TRUE(has(messages(log), "Lost connection to relay server: " + *c.failure));
      continue;
    }
    // The first ping and the one sent for the check; ops isn't cleared in this test.
    EXPECT_EQ(conn->count("Ping"), 2u);
    // The first ping was answered without the clock moving, so the measured round trip is zero and
    // the 500 ms floor applies.
    b.advance(500ms, 10ms);  // unanswered: 3 × the round trip, raised to 500 ms
    EXPECT_TRUE(has(messages(log), "Lost connection to relay server: Ping timeout"));
  }
}

TEST(ActiveRelayActorTest, EventsCarryTheDialingConnectedAndTxSpans) {
  Bench b;
  auto conn = b.connect_next();
  test_support::CapturedLog log(kFilter);
  b.run();
  // Returns the spans of the first event with this message, outermost first. The placeholder for a
  // missing event equals no expected list, so an absent line fails the comparison.
  auto spans_of = [&](std::string_view message) {
    for (const auto& e : log.events())
      if (e.message == message) return e.spans;
    return std::vector<std::string>{"(no event)"};
  };
  EXPECT_EQ(spans_of("Actor loop: connecting to relay."), std::vector<std::string>{"dialing"});
  EXPECT_EQ(spans_of("Actor loop: connected to relay"), std::vector<std::string>{"connected"});
  EXPECT_EQ(spans_of("Sending ping to relay server."), std::vector<std::string>{"connected"});
  conn->hold_flushes = true;
  b.queue(100);
  b.run();
  // Read while the flush is held, so the frame is handled inside the write and its line carries
  // the tx span within connected.
  conn->frame(protos::RelayMessage{protos::RelayMessage::Health{"x"}});
  b.run();
  EXPECT_EQ(spans_of("Relay server reports problem: x"), (std::vector<std::string>{"connected", "tx"}));
}

TEST(ActiveRelayActorTest, ConnectionChecksWhileDialingAreDropped) {
  Bench b;
  b.run();
  // An empty address list would end an established connection, so this check would show if it were
  // applied or kept for later.
  b.message(ActiveRelayMessage{ActiveRelayMessage::CheckConnection{{}}});
  b.run();
  // The send succeeds because the actor still holds the inbox, and the dial count of one shows
  // that the pending dial wasn't restarted.
  EXPECT_EQ(b.inbox_tx->try_send(ActiveRelayMessage{ActiveRelayMessage::HomeRelayFlag{false}}).has_value(), true);
  EXPECT_FALSE(b.finished);
  EXPECT_EQ(b.dial->dials, 1);
}

}  // namespace
}  // namespace corvane::socket::transports::relay::actor
