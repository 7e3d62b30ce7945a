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
  ScriptedConnection() {
    auto [tx, rx] = async::channel<RelayRecvItem>(1024);
    frames_tx_.emplace(std::move(tx));
    frames_rx_ = std::make_shared<async::Receiver<RelayRecvItem>>(std::move(rx));
    auto [gtx, grx] = async::channel<int>(16);
    gate_tx_.emplace(std::move(gtx));
    gate_rx_ = std::make_shared<async::Receiver<int>>(std::move(grx));
  }

  asio::awaitable<RelayRecvItem> next() override {
    auto rx = frames_rx_;
    auto op = rx->recv();
    std::optional<RelayRecvItem> item = co_await std::move(op);
    if (!item) co_return RelayRecvItem();
    co_return std::move(*item);
  }
  RelaySendResult start_send(const protos::ClientToRelayMessage& msg) override {
    if (auto checked = corvane_relay::client::check_client_frame(msg); !checked) return checked;
    sent.push_back(msg);
    ops.push_back(describe(msg));
    return {};
  }
  asio::awaitable<RelaySendResult> flush() override {
    auto gate = gate_rx_;
    if (hold_flushes) {
      auto op = gate->recv();
      co_await std::move(op);
    }
    ops.push_back("flush");
    co_return RelaySendResult();
  }
  asio::awaitable<RelaySendResult> close() override {
    ops.push_back("close");
    co_return RelaySendResult();
  }

  void frame(protos::RelayMessage msg) { (void)frames_tx_->try_send(RelayRecvItem(std::move(msg))); }
  void read_error(corvane_relay::client::RelayRecvError e) {
    (void)frames_tx_->try_send(RelayRecvItem(platform::error::unexpected(std::move(e))));
  }
  void end_stream() { frames_tx_.reset(); }
  void release_flush() { (void)gate_tx_->try_send(1); }

  static std::string describe(const protos::ClientToRelayMessage& msg) {
    if (std::holds_alternative<protos::ClientToRelayMessage::Ping>(msg.value)) return "Ping";
    if (auto* p = std::get_if<protos::ClientToRelayMessage::Pong>(&msg.value))
      return "Pong " + std::to_string(p->data[0]);
    return "Datagrams " + std::to_string(std::get<protos::ClientToRelayMessage::Datagrams>(msg.value).datagrams.contents.size());
  }
  // The payload of the last Ping sent.
  protos::PingData last_ping() const {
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
  std::deque<std::variant<std::shared_ptr<ScriptedConnection>, Fail, Hang>> steps;
  bool fail_when_empty = false;
  int dials = 0;
  std::optional<asio::ip::tcp::endpoint> local_addr{asio::ip::tcp::endpoint(asio::ip::make_address("10.0.0.2"), 40000)};
};

// One actor on a virtual clock, run on the test's thread by hand.
struct Bench {
  VirtualClock clock;
  RelayUrl url = url_of("https://relay-a.invalid./");
  std::shared_ptr<DialScript> dial = std::make_shared<DialScript>();
  HomeRelayWatch home{std::optional<RelayStatus>()};
  std::shared_ptr<Metrics> metrics = std::make_shared<Metrics>();
  async::CancellationToken token;
  std::optional<async::Sender<RouteQuery>> priority_tx;
  std::optional<async::Sender<ActiveRelayMessage>> inbox_tx;
  std::optional<async::Sender<RelayTransmit>> datagram_tx;
  std::optional<async::Receiver<RelayRecvDatagram>> received;
  bool finished = false;
  asio::io_context io;
  asio::cancellation_signal stop;

  explicit Bench(std::size_t recv_capacity = 512) {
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
        .connect = [dial = dial]() -> asio::awaitable<ConnectResult> {
          ++dial->dials;
          if (dial->steps.empty() && dial->fail_when_empty) dial->steps.push_back(DialScript::Fail{});
          if (dial->steps.empty()) dial->steps.push_back(DialScript::Hang{});
          auto step = std::move(dial->steps.front());
          dial->steps.pop_front();
          if (auto* conn = std::get_if<std::shared_ptr<ScriptedConnection>>(&step))
            co_return ConnectedRelay{*conn, dial->local_addr};
          if (std::holds_alternative<DialScript::Fail>(step))
            co_return platform::error::unexpected(corvane_relay::client::RelayClientConnectError::no_local_addr());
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
    asio::co_spawn(io,
                   [](ActiveRelaySetup s, bool* done) -> asio::awaitable<void> {
                     auto task = active_relay_actor_task(std::move(s));
                     co_await std::move(task);
                     *done = true;
                   }(std::move(setup), &finished),
                   asio::bind_cancellation_slot(stop.slot(), [](std::exception_ptr) {}));
  }
  ~Bench() {
    stop.emit(asio::cancellation_type::terminal);
    run();
  }

  void run() {
    for (;;) {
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
    run();
    auto r = rx.try_recv();
    if (!r) return std::nullopt;
    return *r;
  }
  void queue(std::size_t len, std::optional<std::uint16_t> segment = std::nullopt, std::uint8_t to = 1) {
    ASSERT_TRUE(datagram_tx->try_send(RelayTransmit{url, endpoint(to), contents(len, segment)}));
  }
  void message(ActiveRelayMessage m) { ASSERT_TRUE(inbox_tx->try_send(std::move(m))); }
  std::shared_ptr<ScriptedConnection> connect_next() {
    auto conn = std::make_shared<ScriptedConnection>();
    dial->steps.push_back(conn);
    return conn;
  }
};

std::vector<std::string> messages(const test_support::CapturedLog& log, Level min = Level::Trace) {
  std::vector<std::string> out;
  for (const auto& e : log.events())
    if (e.target == kTarget && e.level >= min) out.push_back(e.message);
  return out;
}

bool has(const std::vector<std::string>& lines, std::string_view line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

constexpr const char* kFilter = "corvane::socket::transports::relay::actor=trace,corvane::_events=debug,corvane_relay=debug";

// ---- dialing ----

TEST(ActiveRelayActorTest, RefusedDialsBackOffInDTo2DAndOnlyTheHomeActorPublishes) {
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
      b.advance(VirtualClock::Duration(1ns) + (i < 11 ? 10ms * (1 << i) : 16000ms), 1ms);
      seen.push_back(b.home_state());
    }
    EXPECT_GE(b.dial->dials, static_cast<int>(retry.size()));
    std::vector<std::string> retries;
    for (const auto& m : messages(log))
      if (m.rfind("retry in ", 0) == 0) retries.push_back(m);
    retries.resize(std::min(retries.size(), retry.size()));
    EXPECT_EQ(retries, retry);
    const auto warns = messages(log, Level::Warn);
    ASSERT_FALSE(warns.empty());
    EXPECT_EQ(warns[0], "Failed to connect to relay server: unable to connect: " +
                            corvane_relay::client::RelayClientConnectError::no_local_addr().message());
    for (const auto& s : seen) {
      if (home) {
        EXPECT_EQ(s, RelayState::Kind::Disconnected);  // after every failed attempt; Connecting during it
      } else {
        EXPECT_EQ(s, RelayState::Kind::Connected);  // the other relay's status is left alone
      }
    }
    if (home) {
      const auto v = b.home.get();
      ASSERT_TRUE(v && v->state.last_error);
      EXPECT_EQ(v->state.last_error->message(), "Failed to connect to relay server");
    } else {
      EXPECT_EQ(b.home.get()->url, other);
    }
    EXPECT_FALSE(b.finished);
  }
}

}  // namespace
}  // namespace corvane::socket::transports::relay::actor
