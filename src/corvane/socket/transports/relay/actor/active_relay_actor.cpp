/*
 * Runs the link to one relay server in a single coroutine: it dials, serves the connection, and
 * after a failure redials, at once or after a backoff delay. Its main waits are selects over
 * sources listed by priority, with a stop request first and inactivity last; the case numbers
 * follow the list positions. Reads, writes and dials run as child coroutines behind such sources,
 * so a slow one does not hold up reachability queries. Frames are also read during a write, and a
 * Ping read there is noted and answered by the main loop. The home relay flag and the inactivity
 * deadline outlive single connections.
 */
#include "corvane/socket/transports/relay/actor/active_relay_actor.h"

#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "corvane/socket/transports/relay/actor/backoff.h"
#include "corvane_relay/ping_tracker.h"
#include "corvane_relay/protos/relay_frame.h"
#include "platform/async/interval.h"
#include "platform/async/select.h"
#include "platform/async/span_executor.h"
#include "platform/log/log.h"
#include "platform/log/owned_span.h"
#include "platform/text/debug_text.h"

namespace corvane::socket::transports::relay::actor {

namespace {

namespace asio = boost::asio;
namespace async = platform::async;
namespace protos = corvane_relay::protos;
using corvane_relay::client::RelayRecvItem;
using corvane_relay::client::RelaySendError;
using corvane_relay::client::RelaySendResult;
using Clock = async::Clock;

constexpr std::string_view kTarget = "corvane::socket::transports::relay::actor";
constexpr std::string_view kConnectedEvent = "corvane::_events::relay::connected";
constexpr std::string_view kHomeChangedEvent = "corvane::_events::relay::home_changed";

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// A copy of the current spans with `name` nested inside.
platform::log::OwnedSpan nested_span(std::string_view name) {
  // The span is current just for this function; the owned copy taken while it is open carries the
  // name on into a coroutine that runs later.
  platform::log::Span span(name);
  return platform::log::OwnedSpan::current();
}

// ---- the two halves of a RelayConn ----

class RelayConnConnection final : public RelayClientConnection {
 public:
  // Splitting consumes the connection. The halves sit in optionals because they exist once the
  // split has run in the constructor's body; from then on both are set, so the methods dereference
  // them unchecked.
  explicit RelayConnConnection(corvane_relay::client::RelayConn conn) {
    auto halves = std::move(conn).split();
    reader_.emplace(std::move(halves.first));
    writer_.emplace(std::move(halves.second));
  }
  asio::awaitable<RelayRecvItem> next() override { return reader_->next(); }
  RelaySendResult start_send(const protos::ClientToRelayMessage& msg) override { return writer_->start_send(msg); }
  asio::awaitable<RelaySendResult> flush() override { return writer_->flush(); }
  asio::awaitable<RelaySendResult> close() override { return writer_->close(); }

 private:
  std::optional<corvane_relay::client::RelayConnReader> reader_;
  std::optional<corvane_relay::client::RelayConnWriter> writer_;
};

// ---- concurrent work as select sources ----

// One operation run as a child coroutine, started when first polled (so a biased select starts it only
// in a turn that reaches it) and again when polled after its result was taken. Destroying the source
// cancels a child still running; the body must own what it uses.
template <class T>
class ChildOp final : public async::detail::SelectSource {
 public:
  using Body = std::function<asio::awaitable<T>()>;
  explicit ChildOp(Body body) : body_(std::move(body)) {}
  // A copy would share `signal_`, and its destructor would cancel the other's child.
  ChildOp(const ChildOp&) = delete;
  ChildOp& operator=(const ChildOp&) = delete;
  ~ChildOp() { cancel(); }

  bool poll_or_watch(const std::shared_ptr<async::detail::Wakeup>& w) override {
    // An empty `rx_` means no child belongs to this source, so polling starts one. Once it runs,
    // losing a select merely unregisters the waiter: the operation goes on and a later select
    // picks it up, which is how a read or a dial spans many turns.
    if (!rx_) start(w->executor());
    return rx_->select_source().poll_or_watch(w);
  }
  void unwatch(const async::detail::Wakeup& w) override {
    if (rx_) rx_->select_source().unwatch(w);
  }
  async::detail::SelectSource& select_source() { return *this; }
  // The result; none when the child ended without one (it threw).
  // Taken before the child is done, the child is cancelled.
  std::optional<T> select_take() {
    std::optional<T> out = rx_ ? rx_->select_take() : std::nullopt;
    // The order matters: the cancel needs `signal_`, and clearing both afterwards is what lets the
    // next poll start a new child.
    if (!out) cancel();
    rx_.reset();
    signal_.reset();
    return out;
  }

 private:
  void start(const async::Executor& ex) {
    auto [tx, rx] = async::oneshot<T>();
    rx_.emplace(std::move(rx));
    signal_ = std::make_shared<asio::cancellation_signal>();
    // The lambda captures nothing and takes the body and the sender by value, so both live in the
    // child's frame. The body's own captures live in that copy, which keeps them valid while a
    // cancelled child unwinds after this source is gone.
    auto run = [](Body body, async::OneshotSender<T> tx) -> asio::awaitable<void> {
      auto op = body();
      T value = co_await std::move(op);
      (void)std::move(tx).send(std::move(value));
    };
    // The handler holds the signal until the child has finished, since the slot must not outlive
    // it. It also swallows the exception of a cancelled or failed child; the sender is then
    // destroyed unsent, and the receiver yields no result.
    asio::co_spawn(ex, run(body_, std::move(tx)),
                   asio::bind_cancellation_slot(signal_->slot(), [keep = signal_](std::exception_ptr) {}));
  }
  void cancel() {
    if (signal_) signal_->emit(asio::cancellation_type::terminal);
  }

  Body body_;
  std::optional<async::OneshotReceiver<T>> rx_;
  std::shared_ptr<asio::cancellation_signal> signal_;
};

// The dial: the connect hook under its 10 s limit, counted from the first poll.
class DialSource final : public async::detail::SelectSource {
 public:
  DialSource(Clock& clock, ConnectHook hook)
      : clock_(&clock), op_([hook = std::move(hook)]() -> asio::awaitable<std::optional<ConnectResult>> {
          auto dial = hook();
          ConnectResult r = co_await std::move(dial);
          co_return std::optional<ConnectResult>(std::move(r));
        }) {}

  bool poll_or_watch(const std::shared_ptr<async::detail::Wakeup>& w) override {
    if (!limit_) limit_.emplace(async::Deadline::after(*clock_, kDialTimeout));
    if (op_.poll_or_watch(w)) return true;
    return limit_->poll_or_watch(w);
  }
  void unwatch(const async::detail::Wakeup& w) override {
    op_.unwatch(w);
    if (limit_) limit_->unwatch(w);
  }
  async::detail::SelectSource& select_source() { return *this; }
  // The dial's result (it is polled first), or none when the limit passed first.
  std::optional<ConnectResult> select_take() {
    // Taking from an unfinished dial also cancels it, so a dial that lost to the limit does not go
    // on in the background.
    auto r = op_.select_take();
    if (!r || !*r) return std::nullopt;
    return std::move(**r);
  }

 private:
  Clock* clock_;
  std::optional<async::Deadline> limit_;
  ChildOp<std::optional<ConnectResult>> op_;
};

// ---- the reachable devices ----

// At most kMaxReachableEndpoints ids; inserting into a full set first removes the oldest insertion.
class ReachableEndpoints {
 public:
  void insert(const EndpointId& id) {
    // A known id keeps its old age, so hearing from a device again does not protect it from
    // removal. With a limit of two, inserting A, B, A, C removes A.
    if (by_id_.contains(id)) return;
    if (by_id_.size() >= kMaxReachableEndpoints) {
      auto oldest = by_age_.begin();
      by_id_.erase(oldest->second);
      by_age_.erase(oldest);
    }
    by_id_.emplace(id, next_);
    by_age_.emplace(next_, id);
    ++next_;
  }
  void erase(const EndpointId& id) {
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return;
    by_age_.erase(it->second);
    by_id_.erase(it);
  }
  bool contains(const EndpointId& id) const { return by_id_.contains(id); }

 private:
  // The two maps mirror each other: id to insertion number, and number to id. A change must touch
  // both. As `next_` goes up with each insertion, the first key of `by_age_` is the oldest one.
  std::map<EndpointId, std::uint64_t> by_id_;
  std::map<std::uint64_t, EndpointId> by_age_;
  std::uint64_t next_ = 0;
};

// ---- writes ----

// The frames one item goes out as: itself when a frame can carry it; else, for a segmented item,
// slices of its contents cut at segment boundaries, each frame within the limit; else the refusal.
platform::error::Result<std::vector<Datagrams>, RelaySendError> frames_for(const EndpointId& dst,
                                                                           const Datagrams& datagrams) {
  protos::ClientToRelayMessage msg{protos::ClientToRelayMessage::Datagrams{dst, datagrams}};
  auto checked = corvane_relay::client::check_client_frame(msg);
  if (checked) return std::vector<Datagrams>{datagrams};
  if (checked.error().kind() != corvane_relay::client::RelaySendErrorKind::ExceedsMaxPacketSize ||
      !datagrams.segment_size || *datagrams.segment_size == 0)
    return platform::error::unexpected(std::move(checked.error()));
  // An empty item with the same segment size measures what a frame costs besides its contents.
  Datagrams empty = datagrams;
  empty.contents = {};
  const std::size_t overhead =
      protos::client_frame_size(protos::ClientToRelayMessage{protos::ClientToRelayMessage::Datagrams{dst, empty}});
  const std::size_t segment = *datagrams.segment_size;
  // The test keeps the unsigned subtraction from wrapping when the overhead alone fills a frame.
  const std::size_t room = protos::kMaxPacketSize > overhead ? protos::kMaxPacketSize - overhead : 0;
  // Rounds down to whole segments, so a piece can still be split by the same segment size. With
  // room for 5000 bytes and segments of 1200, a piece takes 4800, and 10000 bytes go out as 4800,
  // 4800 and 400.
  const std::size_t per_frame = room / segment * segment;
  if (per_frame == 0) return platform::error::unexpected(std::move(checked.error()));
  std::vector<Datagrams> out;
  const std::size_t total = datagrams.contents.size();
  for (std::size_t at = 0; at < total; at += per_frame) {
    Datagrams piece = datagrams;
    piece.contents = datagrams.contents.slice(at, std::min(per_frame, total - at));
    out.push_back(std::move(piece));
  }
  return out;
}

// A single Ping or Pong: queue it, flush.
asio::awaitable<RelaySendResult> write_message(std::shared_ptr<RelayClientConnection> conn,
                                            protos::ClientToRelayMessage msg) {
  if (auto queued = conn->start_send(msg); !queued) co_return queued;
  auto op = conn->flush();
  RelaySendResult flushed = co_await std::move(op);
  co_return flushed;
}

// A batch: each item counted and queued in order (an item no frame can carry is dropped with a
// WARN), then one flush.
asio::awaitable<RelaySendResult> write_batch(std::shared_ptr<RelayClientConnection> conn,
                                          std::shared_ptr<std::vector<RelayTransmit>> batch,
                                          std::shared_ptr<Metrics> metrics) {
  for (auto& item : *batch) {
    // Counted before the size check, so the bytes of an item dropped below are included.
    metrics->send_relay.inc(item.datagrams.contents.size());
    auto frames = frames_for(item.remote_endpoint_id, item.datagrams);
    if (!frames) {
      KESTRUNE_WARN(kTarget, "Dropping datagrams no relay frame can carry: " + frames.error().message());
      continue;
    }
    for (auto& piece : *frames) {
      protos::ClientToRelayMessage msg{protos::ClientToRelayMessage::Datagrams{item.remote_endpoint_id, std::move(piece)}};
      // A refused queueing fails the whole write: later items are not tried and nothing is flushed
      // here.
      if (auto queued = conn->start_send(msg); !queued) co_return queued;
    }
  }
  batch->clear();
  auto op = conn->flush();
  RelaySendResult flushed = co_await std::move(op);
  co_return flushed;
}

bool same_ip(const asio::ip::address& local, const asio::ip::address& listed) {
  if (local.is_v4() && listed.is_v4()) return local.to_v4() == listed.to_v4();
  if (local.is_v6() && listed.is_v6()) return local.to_v6().to_bytes() == listed.to_v6().to_bytes();
  return false;
}

// ---- the actor ----

// The per-connection state of the connected phase.
struct ConnectionState {
  // Built anew for each connection, so pings, known devices and an owed Pong from an earlier one
  // do not carry over into the next.
  explicit ConnectionState(Clock& clock) : ping_tracker(clock) {}
  corvane_relay::PingTracker ping_tracker;
  ReachableEndpoints reachable_endpoints;
  std::optional<EndpointId> last_datagram_source;
  // Data of the latest Ping not yet answered; a further Ping before the Pong goes out replaces it.
  std::optional<protos::PingData> pong_due;
  // Set by the first Pong. It decides whether a later failure is reported as one of an established
  // connection or of the handshake.
  bool established = false;
};

// One connection while it is served.
struct Connection {
  // `conn` is declared before `reader`, so the member is already set when the lambda copies it.
  // The copy lets a cancelled read finish unwinding after this object is gone.
  Connection(ConnectedRelay relay, Clock& clock)
      : conn(std::move(relay.conn)),
        local_addr(relay.local_addr),
        state(clock),
        reader([conn = conn]() -> asio::awaitable<RelayRecvItem> {
          auto op = conn->next();
          RelayRecvItem item = co_await std::move(op);
          co_return item;
        }) {}
  std::shared_ptr<RelayClientConnection> conn;
  std::optional<asio::ip::tcp::endpoint> local_addr;
  ConnectionState state;
  // The one read of the frame stream, shared by the connected loop and the writes.
  ChildOp<RelayRecvItem> reader;
};

using SendFailure = std::optional<RelayConnectionError>;

// Ends of a select loop: the actor should end, or the attempt failed.
using PhaseResult = std::optional<ActiveRelayRunError>;

class ActiveRelayActor {
 public:
  // `clock_` is declared before `inactivity_`, whose initializer uses it. Missing metrics are
  // replaced by a fresh set, so later code can count without a null check.
  explicit ActiveRelayActor(ActiveRelaySetup s)
      : url_(std::move(s.url)),
        connect_(std::move(s.connect)),
        priority_inbox_(std::move(s.priority_inbox)),
        inbox_(std::move(s.inbox)),
        datagram_queue_(std::move(s.datagram_queue)),
        recv_queue_(std::move(s.relay_datagram_recv_queue)),
        cancel_token_(std::move(s.cancel_token)),
        home_relay_(std::move(s.home_relay)),
        metrics_(s.metrics ? std::move(s.metrics) : std::make_shared<Metrics>()),
        clock_(s.clock),
        inactivity_(async::Deadline::after(*clock_, kRelayInactiveCleanupTime)) {}

  asio::awaitable<void> task();

 private:
  // How a wait outside a connection ended.
  struct Ended {};
  struct DialFailed {
    ActiveRelayDialError error;
  };
  struct Dialled {
    ConnectedRelay relay;
  };
  struct DelayOver {};
  using WaitOutcome = std::variant<Ended, DialFailed, Dialled, DelayOver>;

  // The outer optional is set on normal return. The inner one carries the failure to retry after,
  // or is empty when the actor should end.
  asio::awaitable<std::optional<PhaseResult>> run_attempt();
  // Serves the dialing-phase sources around `middle` (the dial, or the backoff delay).
  asio::awaitable<std::optional<WaitOutcome>> wait_outside_connection(DialSource* dial, async::Deadline* delay);
  asio::awaitable<std::optional<PhaseResult>> serve_connection(ConnectedRelay relay);
  // One write under the send limit, serving what must not wait meanwhile; nullopt on success (also
  // when the write was abandoned because the actor ends).
  asio::awaitable<SendFailure> drive_send(Connection* c, std::function<asio::awaitable<RelaySendResult>()> write);
  asio::awaitable<SendFailure> send_in_span(Connection* c, std::function<asio::awaitable<RelaySendResult>()> write);
  // A read of the frame stream: a failure of the connection, or nullopt when the frame was served.
  SendFailure take_frame(Connection* c);
  void handle_relay_message(protos::RelayMessage msg, ConnectionState& state);

  void set_home_relay_flag(bool home);
  void publish_relay_state(RelayState state);
  void answer(RouteQuery query, bool reachable) { (void)std::move(query.reply).send(reachable); }
  // Called while dialing, at each drop tick, and when a batch of datagrams is taken for sending.
  // Received frames and pings do not call it, so a connection that just receives still runs out.
  void rearm_inactivity() { inactivity_ = async::Deadline::after(*clock_, kRelayInactiveCleanupTime); }
  // Yields the select mask that leaves the inactivity source out while this is the home relay.
  // `bit` must be the position of `inactivity_` in the caller's source list: position 5 gives mask
  // 32.
  std::uint64_t inactivity_mask(std::size_t bit) const { return home_flag_ ? (std::uint64_t{1} << bit) : 0; }

  RelayUrl url_;
  ConnectHook connect_;
  async::Receiver<RouteQuery> priority_inbox_;
  async::Receiver<ActiveRelayMessage> inbox_;
  async::Receiver<RelayTransmit> datagram_queue_;
  async::Sender<RelayRecvDatagram> recv_queue_;
  async::CancellationToken cancel_token_;
  HomeRelayWatch home_relay_;
  std::shared_ptr<Metrics> metrics_;
  Clock* clock_;
  async::Deadline inactivity_;
  bool home_flag_ = false;
  // When the current connection's dial succeeded.
  Clock::TimePoint connected_at_{};
};

void ActiveRelayActor::set_home_relay_flag(bool home) {
  if (home == home_flag_) return;
  home_flag_ = home;
  KESTRUNE_DEBUG(kHomeChangedEvent, "", {"url", url_.text()}, {"home_relay", home});
}

void ActiveRelayActor::publish_relay_state(RelayState state) {
  home_relay_.update([&](const std::optional<RelayStatus>& current) -> std::optional<std::optional<RelayStatus>> {
    // The shared watch belongs to whichever relay is home. Returning nullopt leaves it untouched,
    // so an actor for another relay cannot overwrite the home relay's status, and without a home
    // relay nothing is written.
    if (!current || current->url != url_) return std::nullopt;
    return std::optional<RelayStatus>(RelayStatus{url_, std::move(state)});
  });
}

// Just one of `dial` and `delay` is given, and it decides what case 2 and the drop tick mean. Each
// exit sets the returned optional, so callers dereference it unchecked.
asio::awaitable<std::optional<ActiveRelayActor::WaitOutcome>> ActiveRelayActor::wait_outside_connection(
    DialSource* dial, async::Deadline* delay) {
  // The first tick comes one full timeout from now, so datagrams queued at the start of a dial
  // have a chance to go out over the new connection.
  async::Interval drop_tick(*clock_, async::deadline_after(clock_->now(), kUndeliverableDatagramTimeout),
                            kUndeliverableDatagramTimeout);
  for (;;) {
    async::detail::SelectSource& middle = dial ? dial->select_source() : delay->select_source();
    std::vector<async::detail::SelectSource*> sources{&cancel_token_.select_source(), &priority_inbox_.select_source(),
                                                      &middle,        &inbox_.select_source(),
                                                      &drop_tick,     &inactivity_};
    auto wait = async::select_index(std::move(sources), inactivity_mask(5), 0);
    const std::size_t winner = *co_await std::move(wait);
    switch (winner) {
      case 0:
        KESTRUNE_DEBUG(kTarget, "Shutdown.");
        co_return WaitOutcome(Ended{});
      case 1: {
        auto query = priority_inbox_.select_take();
        if (!query) {
          KESTRUNE_WARN(kTarget, "Priority inbox closed, shutdown.");
          co_return WaitOutcome(Ended{});
        }
        answer(std::move(*query), false);
        break;
      }
      case 2: {
        if (!dial) co_return WaitOutcome(DelayOver{});
        auto result = dial->select_take();
        if (!result) co_return WaitOutcome(DialFailed{ActiveRelayDialError::timeout(kDialTimeout)});
        if (!*result) co_return WaitOutcome(DialFailed{ActiveRelayDialError::connect(std::move(result->error()))});
        co_return WaitOutcome(Dialled{std::move(**result)});
      }
      case 3: {
        auto msg = inbox_.select_take();
        if (!msg) {
          KESTRUNE_DEBUG(kTarget, "Inbox closed, shutdown.");
          co_return WaitOutcome(Ended{});
        }
        if (auto* flag = std::get_if<ActiveRelayMessage::HomeRelayFlag>(&msg->value)) set_home_relay_flag(flag->home);
        break;  // a connection check has no connection to check
      }
      case 4: {
        drop_tick.select_take();
        // Dialing counts as activity; waiting out a delay does not, so an actor whose relay keeps
        // refusing still ends when nothing else uses it.
        if (dial) rearm_inactivity();
        // Empties the queue without waiting, so datagrams do not pile up for a relay that stays
        // out of reach. Those queued just before the tick go too.
        bool dropped = false;
        while (datagram_queue_.try_recv()) dropped = true;
        if (dropped)
          KESTRUNE_DEBUG(kTarget, "Dropping datagrams to send.",
                         {"UNDELIVERABLE_DATAGRAM_TIMEOUT", platform::text::debug_duration(kUndeliverableDatagramTimeout)});
        break;
      }
      default:
        KESTRUNE_DEBUG(kTarget, "Inactive, exiting.",
                       {"RELAY_INACTIVE_CLEANUP_TIME", platform::text::debug_duration(kRelayInactiveCleanupTime)});
        co_return WaitOutcome(Ended{});
    }
  }
}

asio::awaitable<std::optional<PhaseResult>> ActiveRelayActor::run_attempt() {
  publish_relay_state(RelayState{RelayState::Kind::Connecting, nullptr});
  std::optional<WaitOutcome> outcome;
  {
    // The dial source lives in this coroutine's frame, so when the phase ends by a stop or by
    // inactivity, its destructor cancels the dial.
    auto body = [](ActiveRelayActor* self) -> asio::awaitable<std::optional<WaitOutcome>> {
      KESTRUNE_TRACE(kTarget, "Actor loop: connecting to relay.");
      DialSource dial(*self->clock_, self->connect_);
      auto wait = self->wait_outside_connection(&dial, nullptr);
      co_return co_await std::move(wait);
    };
    auto dialing = async::in_span(nested_span("dialing"), body(this));
    outcome = co_await std::move(dialing);
  }
  if (auto* failed = std::get_if<DialFailed>(&*outcome))
    co_return PhaseResult(ActiveRelayRunError::dial(std::move(failed->error)));
  auto* dialled = std::get_if<Dialled>(&*outcome);
  if (dialled == nullptr) co_return PhaseResult();  // the actor ends
  publish_relay_state(RelayState{RelayState::Kind::Connected, nullptr});
  connected_at_ = clock_->now();
  auto connected = async::in_span(nested_span("connected"), serve_connection(std::move(dialled->relay)));
  co_return co_await std::move(connected);
}

// Repeats attempts until one ends without a failure or the wait between two attempts ends the
// actor. Failures are not returned; they are logged and published as the disconnected state.
asio::awaitable<void> ActiveRelayActor::task() {
  Backoff backoff;
  for (;;) {
    auto attempt = run_attempt();
    std::optional<PhaseResult> result = co_await std::move(attempt);
    if (!*result) break;
    const ActiveRelayRunError& e = **result;
    KESTRUNE_WARN(kTarget, platform::error::alternate_display(e));
    const bool established = e.kind() == ActiveRelayRunErrorKind::Established;
    publish_relay_state(RelayState{RelayState::Kind::Disconnected, std::make_shared<const ActiveRelayRunError>(e)});
    // Only a connection that stayed up resets the backoff: one that a relay drops right after its
    // first Pong would otherwise be redialled in a tight loop.
    if (established && clock_->now() - connected_at_ >= kEstablishedResetAfter) {
      // Redials at once with a fresh backoff. A dial or handshake failure, or an early drop, goes
      // on to the delay below and takes the next backoff step.
      backoff = Backoff();
      continue;
    }
    const auto delay = backoff.next();
    KESTRUNE_DEBUG(kTarget, "retry in " + platform::text::debug_duration(delay));
    // Served like the dialing phase, so queries are answered and a stop is seen during the delay.
    async::Deadline until(*clock_, async::deadline_after(clock_->now(), delay));
    auto wait = wait_outside_connection(nullptr, &until);
    std::optional<WaitOutcome> waited = co_await std::move(wait);
    if (!std::holds_alternative<DelayOver>(*waited)) break;
  }
  KESTRUNE_DEBUG(kTarget, "exiting");
}


// Handles one frame without suspending, so it can be called in the middle of a write. That is why
// a Ping is just noted in `pong_due`: sending from here would start a second write beside the
// running one.
void ActiveRelayActor::handle_relay_message(protos::RelayMessage msg, ConnectionState& state) {
  std::visit(
      Overloaded{
          [&](protos::RelayMessage::Datagrams& d) {
            KESTRUNE_TRACE(kTarget, "received msg", {"len", d.datagrams.contents.size()});
            if (!state.last_datagram_source || *state.last_datagram_source != d.remote_endpoint_id) {
              state.last_datagram_source = d.remote_endpoint_id;
              state.reachable_endpoints.insert(d.remote_endpoint_id);
            }
            // try_send does not wait: when the receive queue is full the packet is dropped, rather
            // than stalling pings, queries and writes behind a slow reader.
            auto put = recv_queue_.try_send(RelayRecvDatagram{url_, d.remote_endpoint_id, std::move(d.datagrams)});
            if (!put)
              KESTRUNE_WARN(kTarget, std::string("Dropping received relay packet: ") +
                                         (put.error().kind == async::TrySendErrorKind::Full ? "no available capacity"
                                                                                             : "channel closed"));
          },
          [&](protos::RelayMessage::EndpointGone& g) { state.reachable_endpoints.erase(g.id); },
          [&](protos::RelayMessage::Ping& p) { state.pong_due = p.data; },
          [&](protos::RelayMessage::Pong& p) {
            state.ping_tracker.pong_received(p.data);
            state.established = true;
          },
          [&](protos::RelayMessage::Health& h) { KESTRUNE_WARN(kTarget, "Relay server reports problem: " + h.problem); },
          [&](protos::RelayMessage::Restarting&) { KESTRUNE_TRACE(kTarget, "Ignoring " + msg.debug()); },
          [&](protos::RelayMessage::Status& st) {
            if (st.status.kind == protos::RelayServerStatus::Kind::Healthy)
              KESTRUNE_INFO(kTarget, "Relay server reports: " + st.status.display());
            else
              KESTRUNE_WARN(kTarget, "Relay server reports problem: " + st.status.display());
          },
      },
      msg.value);
}

SendFailure ActiveRelayActor::take_frame(Connection* c) {
  // Taking the item lets the reader start the next read at its next poll. No item and an item
  // marking the end of the stream are both reported as the server closing it; a read error keeps
  // its cause.
  std::optional<RelayRecvItem> item = c->reader.select_take();
  if (!item || !*item) return RelayConnectionError::stream_closed_server();
  if (!**item) return RelayConnectionError::client_stream_read(std::move((**item).error()));
  handle_relay_message(std::move(***item), c->state);
  return std::nullopt;
}

asio::awaitable<SendFailure> ActiveRelayActor::drive_send(Connection* c,
                                                          std::function<asio::awaitable<RelaySendResult>()> write) {
  // One limit covers the whole write, a full batch and its flush included, and is not extended by
  // events served meanwhile.
  async::Deadline limit = async::Deadline::after(*clock_, kRelaySendTimeout);
  // Leaving this function destroys the source, which cancels a write still running.
  ChildOp<RelaySendResult> pending(std::move(write));
  for (;;) {
    // Fetched anew each turn, since a Pong read in the previous turn may change what is awaited.
    auto ping_wait = c->state.ping_tracker.timeout();
    // The limit stands before the write, so a write finishing in the same turn as the limit counts
    // as timed out. Frames are read here too: otherwise a Pong arriving during a slow write would
    // go unseen and the ping wait would fail the connection.
    std::vector<async::detail::SelectSource*> sources{&cancel_token_.select_source(),
                                                      &limit,
                                                      &priority_inbox_.select_source(),
                                                      &pending,
                                                      &ping_wait,
                                                      &c->reader,
                                                      &inactivity_};
    auto wait = async::select_index(std::move(sources), inactivity_mask(6), 0);
    const std::size_t winner = *co_await std::move(wait);
    switch (winner) {
      case 0:
        co_return SendFailure();  // abandoned: the main loop sees the token next
      case 1:
        co_return RelayConnectionError::send_timeout();
      case 2: {
        auto query = priority_inbox_.select_take();
        if (!query) {
          KESTRUNE_WARN(kTarget, "Priority inbox closed, shutdown.");
          co_return SendFailure();
        }
        const bool reachable = c->state.reachable_endpoints.contains(query->endpoint_id);
        answer(std::move(*query), reachable);
        break;
      }
      case 3: {
        auto done = pending.select_take();
        if (done && !*done) co_return RelayConnectionError::client_stream_write(std::move(done->error()));
        co_return SendFailure();
      }
      case 4:
        ping_wait.select_take();
        co_return RelayConnectionError::ping_timeout();
      case 5:
        if (auto failed = take_frame(c)) co_return failed;
        break;  // the ping tick is not pushed back by frames read during a write
      // The deadline is left as it is, so the main loop can see that it has passed and close the
      // connection.
      default:
        KESTRUNE_DEBUG(kTarget, "Inactive for " + platform::text::debug_duration(kRelayInactiveCleanupTime) +
                                    ", exiting (sending).");
        co_return SendFailure();
    }
  }
}

asio::awaitable<SendFailure> ActiveRelayActor::send_in_span(Connection* c,
                                                            std::function<asio::awaitable<RelaySendResult>()> write) {
  auto op = async::in_span(nested_span("tx"), drive_send(c, std::move(write)));
  co_return co_await std::move(op);
}

// Serves one connection until it fails or the actor should end. A failure is turned into the error
// result; an end without one closes the connection first. Writes are awaited in place, so the loop
// runs one at a time.
asio::awaitable<std::optional<PhaseResult>> ActiveRelayActor::serve_connection(ConnectedRelay relay) {
  KESTRUNE_TRACE(kTarget, "Actor loop: connected to relay");
  KESTRUNE_DEBUG(kConnectedEvent, "", {"url", url_.text()}, {"home_relay", home_flag_});
  Connection c(std::move(relay), *clock_);
  // The first tick is due at once, so a Ping opens the connection and its Pong shows that the
  // relay answers.
  async::Interval ping_interval(*clock_, clock_->now(), kRelayPingInterval);
  // Builds a write that owns its connection and message, as the child running it may outlive this
  // scope.
  auto single = [conn = c.conn](protos::ClientToRelayMessage msg) {
    return [conn, msg]() { return write_message(conn, msg); };
  };
  SendFailure failure;
  bool ended = false;
  while (!failure && !ended) {
    if (c.state.pong_due) {
      // Cleared before the write, so a Ping read during it is noted anew instead of being wiped
      // afterwards.
      const protos::PingData data = *std::exchange(c.state.pong_due, std::nullopt);
      auto op = send_in_span(&c, single(protos::ClientToRelayMessage{protos::ClientToRelayMessage::Pong{data}}));
      failure = co_await std::move(op);
      continue;
    }
    auto ping_wait = c.state.ping_tracker.timeout();
    std::vector<async::detail::SelectSource*> sources{&cancel_token_.select_source(), &priority_inbox_.select_source(),
                                                      &ping_wait,
                                                      &ping_interval,
                                                      &inbox_.select_source(),
                                                      &datagram_queue_.select_source(),
                                                      &c.reader,
                                                      &inactivity_};
    auto wait = async::select_index(std::move(sources), inactivity_mask(7), 0);
    const std::size_t winner = *co_await std::move(wait);
    switch (winner) {
      case 0:
        KESTRUNE_DEBUG(kTarget, "Shutdown.");
        ended = true;
        break;
      case 1: {
        auto query = priority_inbox_.select_take();
        if (!query) {
          KESTRUNE_WARN(kTarget, "Priority inbox closed, shutdown.");
          ended = true;
          break;
        }
        const bool reachable = c.state.reachable_endpoints.contains(query->endpoint_id);
        answer(std::move(*query), reachable);
        break;
      }
      case 2:
        ping_wait.select_take();
        failure = RelayConnectionError::ping_timeout();
        break;
      case 3: {
        ping_interval.select_take();
        const protos::PingData data = c.state.ping_tracker.new_ping();
        auto op = send_in_span(&c, single(protos::ClientToRelayMessage{protos::ClientToRelayMessage::Ping{data}}));
        failure = co_await std::move(op);
        break;
      }
      case 4: {
        auto msg = inbox_.select_take();
        if (!msg) {
          KESTRUNE_WARN(kTarget, "Inbox closed, shutdown.");
          ended = true;
          break;
        }
        if (auto* flag = std::get_if<ActiveRelayMessage::HomeRelayFlag>(&msg->value)) {
          set_home_relay_flag(flag->home);
          // The state published when the dial succeeded was discarded if the watch did not yet
          // name this relay, so it is published again once the relay becomes home.
          if (flag->home) publish_relay_state(RelayState{RelayState::Kind::Connected, nullptr});
          break;
        }
        const auto& ips = std::get<ActiveRelayMessage::CheckConnection>(msg->value).local_ips;
        if (!c.local_addr) {
          failure = RelayConnectionError::local_addr_missing();
          break;
        }
        const asio::ip::address local = c.local_addr->address();
        bool listed = false;
        for (const auto& ip : ips) listed = listed || same_ip(local, ip);
        // The address the connection was made from is not in the list, so the connection is failed
        // now instead of after a ping timeout.
        if (!listed) {
          failure = RelayConnectionError::local_ip_invalid();
          break;
        }
        // A listed address does not prove that the path still works, so a Ping tests it.
        const protos::PingData data = c.state.ping_tracker.new_ping();
        auto op = send_in_span(&c, single(protos::ClientToRelayMessage{protos::ClientToRelayMessage::Ping{data}}));
        failure = co_await std::move(op);
        break;
      }
      case 5: {
        auto first = datagram_queue_.select_take();
        if (!first) {
          KESTRUNE_WARN(kTarget, "Datagram inbox closed, shutdown");
          ended = true;
          break;
        }
        auto batch = std::make_shared<std::vector<RelayTransmit>>();
        batch->reserve(kRelaySendBatch);
        batch->push_back(std::move(*first));
        // Takes what is already queued, up to the batch size, and does not wait for more, so a
        // lone datagram leaves at once while a burst shares one flush.
        while (batch->size() < kRelaySendBatch) {
          auto more = datagram_queue_.try_recv();
          if (!more) break;
          batch->push_back(std::move(*more));
        }
        rearm_inactivity();
        auto write = [conn = c.conn, batch, metrics = metrics_]() { return write_batch(conn, batch, metrics); };
        auto op = send_in_span(&c, std::move(write));
        failure = co_await std::move(op);
        break;
      }
      case 6:
        failure = take_frame(&c);
        // Traffic from the relay shows the link is alive, so the next Ping is put off; a quiet
        // connection is pinged at the full interval.
        ping_interval.reset();
        break;
      default:
        KESTRUNE_DEBUG(kTarget, "Inactive for " + platform::text::debug_duration(kRelayInactiveCleanupTime) +
                                    ", exiting (running).");
        ended = true;
        break;
    }
  }
  // A failed connection is dropped without calling close(). A close that fails is logged and
  // otherwise ignored, as the actor ends either way.
  if (!failure) {
    auto op = c.conn->close();
    RelaySendResult closed = co_await std::move(op);
    if (!closed)
      KESTRUNE_DEBUG(kTarget, "Failed to close client sink gracefully: " +
                                  platform::error::alternate_display(
                                      RelayConnectionError::client_stream_write(std::move(closed.error()))));
    co_return PhaseResult();
  }
  // The kind matters to task(): a handshake failure does not reset the backoff, however long the
  // connection lasted.
  if (c.state.established) co_return PhaseResult(ActiveRelayRunError::established(std::move(*failure)));
  co_return PhaseResult(ActiveRelayRunError::handshake(std::move(*failure)));
}

}  // namespace

std::shared_ptr<RelayClientConnection> relay_client_connection(corvane_relay::client::RelayConn conn) {
  return std::make_shared<RelayConnConnection>(std::move(conn));
}

ConnectHook relay_connect_hook(corvane_relay::client::RelayDialSettings settings, platform::async::Clock& clock) {
  // The hook can be called again for each attempt, since it hands out its settings without giving
  // them up. It holds the clock by pointer, so the clock must outlive it.
  return [settings = std::move(settings), clock = &clock]() -> asio::awaitable<ConnectResult> {
    auto op = corvane_relay::client::relay_client_connect(settings, *clock);
    auto connected = co_await std::move(op);
    if (!connected) co_return platform::error::unexpected(std::move(connected.error()));
    co_return ConnectedRelay{relay_client_connection(std::move(connected->conn)), connected->local_addr};
  };
}

asio::awaitable<void> active_relay_actor_task(ActiveRelaySetup setup) {
  // The actor lives in this coroutine's frame, which keeps it in place until task() has ended.
  ActiveRelayActor actor(std::move(setup));
  auto op = actor.task();
  co_await std::move(op);
}

}  // namespace corvane::socket::transports::relay::actor
