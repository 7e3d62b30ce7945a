#include "platform/quic/driver/endpoint_driver.h"

#include <array>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/join_handle.h"
#include "platform/log/log.h"

namespace platform::quic::driver::detail {
namespace {

constexpr const char* kEndpointDriverTarget = "platform::quic::driver";
// One receive buffer holds a full offload batch of the largest datagrams we accept.
constexpr std::size_t kReceiveBuffer = udp::UdpSocket::kMaxSegments * 1500;
// Work per turn before the task yields, so neither direction starves the other or other tasks.
constexpr int kReceivesPerTurn = 16;
constexpr std::size_t kDatagramsPerTurn = 512;
// A segmented send stays below the largest UDP payload.
constexpr std::size_t kMaxSegmentedBytes = 65000;
// Segmented sends built before they go out. The datagrams are sealed into these buffers and the
// kernel copies them out right after, so they stay in cache only when there are few of them.
constexpr std::size_t kBuiltBatches = 2;
// A turn that builds this many datagrams hands sealing and sending to a thread of their own from
// then on (OffThreadSender): the endpoint carries a bulk transfer.
constexpr std::size_t kOffThreadAfter = 64;
// A received batch of at least this many datagrams is opened partly on a thread of its own
// (ParallelOpener): from its back while the driver works from its front.
constexpr std::size_t kOpenAheadFrom = 8;
// Consecutive socket failures (other than "nothing waiting") after which the endpoint gives up.
constexpr int kMaxReceiveFailures = 64;

}  // namespace

EndpointDriver::EndpointDriver(EndpointConfig cfg, std::unique_ptr<DatagramSocket> socket,
                               std::shared_ptr<TaskRuntime> runtime)
    : core(cfg.transport, {}, cfg.reset_key),
      config(cfg),
      runtime_(std::move(runtime)),
      clock_(cfg.clock ? *cfg.clock : runtime_->clock()),
      socket_(std::move(socket)),
      kick_(async::channel<std::monostate>(1)) {
  // The application decides on each attempt before the server answers it.
  core.set_hold_incoming(true);
  core.set_incoming_limits(cfg.incoming);
  core.set_address_validation(cfg.address_validation);
  if (cfg.token_key) core.set_token_key(cfg.token_key);
  if (cfg.token_store) core.set_token_store(cfg.token_store);
}

EndpointDriver::~EndpointDriver() = default;

void EndpointDriver::start(const std::shared_ptr<EndpointDriver>& self) {
  // On the caller's worker when it is one: the tasks that read and write streams, placed there too,
  // hand over to it without waking another core.
  self->placement_ = self->runtime_->async_runtime().resolve(async::Placement::here());
  self->runtime_->spawn(run(self), self->placement_);
}

void EndpointDriver::stop_abandoned() {
  {
    async::detail::Woken woken;
    std::lock_guard lock(mu);
    if (stopped) return;
    stopped = true;
    ++changes;
    take_ready_waiters_locked(woken);
  }
}

DriverWait::~DriverWait() {
  // Once woken, the driver has dropped the registration: no need for its mutex.
  if (!registered_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(driver_.mu);
  auto drop = [this](std::vector<EndpointDriver::Waiter>& ws) {
    for (auto it = ws.begin(); it != ws.end(); ++it) {
      if (it->second == this) {
        ws.erase(it);
        break;
      }
    }
  };
  if (send_gate_) {
    auto g = driver_.send_waiters.find(*send_gate_);
    if (g != driver_.send_waiters.end()) {
      drop(g->second.list);
      if (g->second.list.empty()) driver_.send_waiters.erase(g);
    }
  } else {
    drop(driver_.waiters);
  }
  registered_.store(false, std::memory_order_relaxed);
}

void DriverWait::watch_locked(std::shared_ptr<async::detail::Wakeup> w) {
  seen_ = driver_.changes;
  std::vector<EndpointDriver::Waiter>* ws = &driver_.waiters;
  if (send_gate_) {
    auto [g, fresh] = driver_.send_waiters.try_emplace(*send_gate_);
    // The handle looked at the connection just now, under this lock: nothing older is owed a test.
    if (fresh)
      if (const quic::Connection* c = driver_.peek_locked(*send_gate_)) g->second.seen = c->send_progress();
    ws = &g->second.list;
  }
  if (!registered_.load(std::memory_order_relaxed)) {
    ws->emplace_back(std::move(w), this);
    registered_.store(true, std::memory_order_relaxed);
    return;
  }
  for (auto& entry : *ws)
    if (entry.second == this) entry.first = std::move(w);
}

bool DriverWait::ready_locked() const { return ready_ ? ready_() : driver_.changes != seen_; }

void EndpointDriver::take_ready_waiters_locked(async::detail::Woken& woken) {
  auto take = [&](std::vector<Waiter>& ws) {
    std::size_t kept = 0;
    readiness_tests += ws.size();
    for (auto& entry : ws) {
      if (stopped || entry.second->ready_locked()) {
        entry.second->woken_locked();
        woken.list.push_back(std::move(entry.first));
      } else {
        ws[kept++] = std::move(entry);
      }
    }
    ws.resize(kept);
  };
  take(waiters);
  // One look per connection with blocked writers; their own tests only where it moved on.
  for (auto g = send_waiters.begin(); g != send_waiters.end();) {
    const quic::Connection* c = core.peek(g->first);
    const bool moved = !c || c->close_reason() || c->send_progress() != g->second.seen;
    if (stopped || moved) {
      if (c) g->second.seen = c->send_progress();
      take(g->second.list);
    }
    if (g->second.list.empty()) g = send_waiters.erase(g);
    else ++g;
  }
}

void EndpointDriver::kick() { (void)kick_.first.try_send(std::monostate{}); }

std::uint64_t EndpointDriver::send_window_locked(ConnectionHandle h) const {
  auto it = connections.find(h);
  if (it != connections.end() && it->second.send_window) return *it->second.send_window;
  return config.send_window;
}

std::optional<ConnectionError> EndpointDriver::error_locked(ConnectionHandle h) {
  if (quic::Connection* c = core.connection(h)) {
    if (c->close_reason()) return ConnectionError::from(*c->close_reason());
    return std::nullopt;
  }
  auto it = connections.find(h);
  if (it != connections.end() && it->second.error) return it->second.error;
  return ConnectionError(ConnectionErrorKind::LocallyClosed, 0, 0, {});
}

quic::Connection* EndpointDriver::usable_locked(ConnectionHandle h) {
  quic::Connection* c = core.connection(h);
  if (!c || c->close_reason()) return nullptr;
  return c;
}

bool EndpointDriver::sync_locked() {
  bool changed = false;
  while (auto h = core.accept()) {
    ConnectionInfo& info = connections[*h];
    info.side = Side::Server;
    incoming.push_back(*h);
    changed = true;
  }
  if (!endpoint_alive || closing) {
    // Nobody will accept these any more.
    const Instant now = clock_.now();
    for (ConnectionHandle h : incoming)
      if (quic::Connection* c = core.connection(h))
        c->close_transport(TransportErrorCode::ConnectionRefused, "endpoint closing", now);
    for (ConnectionHandle h : incoming) core.release(h);
    if (!incoming.empty()) changed = true;
    incoming.clear();
  }
  for (auto& [h, e] : core.take_reaped()) {
    auto it = connections.find(h);
    if (it == connections.end()) continue;
    if (!it->second.error) it->second.error = ConnectionError::from(e);
    it->second.reaped = true;
    changed = true;
    if (!it->second.has_handle) connections.erase(it);
  }
  for (auto& [h, info] : connections) {
    if (info.reaped) continue;
    const quic::Connection* c = core.peek(h);  // only looks: the core need not poll it again
    if (!c) continue;
    if (!info.alpn && c->alpn()) {
      info.alpn = c->alpn();
      changed = true;
    }
    if (!info.established && c->is_established()) {
      info.established = true;
      info.peer = c->peer_identity();
      changed = true;
    }
    info.rtt = c->rtt().smoothed();
    info.congestion_window = c->congestion().window();
    if (!info.error && c->close_reason()) {
      info.error = ConnectionError::from(*c->close_reason());
      changed = true;
    }
  }
  return changed;
}

asio::awaitable<void> EndpointDriver::run(std::shared_ptr<EndpointDriver> self) {
  EndpointDriver& s = *self;
  // Whether the loop ends or the runtime drops this frame, nothing may stay tied to its executor.
  struct Release {
    EndpointDriver& s;
    std::unique_ptr<async::Clock::Timer>& timer;
    ~Release() {
      timer.reset();
      s.socket_->stop_notifications();
      s.stop_abandoned();
    }
  };
  std::unique_ptr<async::Clock::Timer> timer;
  Release release{s, timer};
  const async::Executor ex = co_await asio::this_coro::executor;
  std::unique_ptr<DatagramSender> sender = s.socket_->create_sender();
  std::unique_ptr<OffThreadSender> off_thread;  // ends before `sender`
  // Two receive buffers: the driver reads the next batch into one before it hands over the batch in
  // the other, so that the opening helper can begin the next one meanwhile.
  std::array<std::vector<std::uint8_t>, 2> buffers{std::vector<std::uint8_t>(kReceiveBuffer),
                                                   std::vector<std::uint8_t>(kReceiveBuffer)};
  std::unique_ptr<ParallelOpener> opener;  // reads `buffers`: ends before them
  bool opener_weighed = false;
  std::vector<SendBatch> batches;
  std::optional<Instant> timer_at;
  auto timer_fired = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<EndpointDriver> weak = self;
  auto wake = [weak] {
    if (auto p = weak.lock()) p->kick();
  };
  int failures = 0;

  // A batch read and not yet handed to the endpoint.
  struct Received {
    std::size_t buffer = 0;
    std::size_t len = 0;
    std::size_t stride = 0;
    PeerAddress from;
    Ecn ecn = Ecn::NotEct;
    std::optional<IpAddress> local;
    int ahead = -1;  // the opener's slot for it
  };
  std::optional<Received> pending;
  std::size_t next_buffer = 0;
  // Under s.mu.
  auto hand_over = [&](Received& p, Instant now) {
    std::vector<std::uint8_t>& buffer = buffers[p.buffer];
    for (std::size_t n = 0, at = 0; at < p.len; ++n, at += p.stride)
      s.core.receive(p.from, std::span<std::uint8_t>(buffer.data() + at, std::min(p.stride, p.len - at)), now, p.ecn,
                     p.local, at + p.stride < p.len, opener ? opener->take(p.ahead, n) : nullptr);
    if (opener) opener->end_batch(p.ahead);
  };

  for (;;) {
    bool changed = false;
    bool more = false;
    // Ask for a wake-up before draining, so a datagram arriving meanwhile is not missed.
    s.socket_->notify_readable(ex, wake);
    for (int i = 0; i < kReceivesPerTurn; ++i) {
      if (s.send_soon.exchange(false, std::memory_order_relaxed)) {
        more = true;  // receive the rest after sending
        break;
      }
      std::vector<std::uint8_t>& buffer = buffers[next_buffer];
      auto r = s.socket_->try_recv(buffer);
      if (!r) {
        if (r.error().kind() == error::IoKind::WouldBlock) break;
        if (r.error().kind() == error::IoKind::InvalidData) continue;  // one oversized datagram lost
        KESTRUNE_DEBUG(kEndpointDriverTarget, "receive failed", {"error", r.error().message()});
        if (r.error().kind() == error::IoKind::NetworkDown || ++failures >= kMaxReceiveFailures) {
          std::lock_guard lock(s.mu);
          s.socket_failure = r.error();
        }
        break;
      }
      failures = 0;
      if (r->len == 0) {  // nothing delivered: try again (after a yield once this turn's budget is spent)
        if (i + 1 == kReceivesPerTurn) more = true;
        continue;
      }
      Received got;
      got.buffer = next_buffer;
      got.len = r->len;
      got.stride = r->stride == 0 ? r->len : r->stride;
      got.from = to_peer_address(r->source);
      got.ecn = static_cast<Ecn>(r->ecn.value_or(0) & 3);
      if (r->destination_ip) got.local = udp::to_ipv6_form(*r->destination_ip).to_v6().to_bytes();
      const std::size_t count = (got.len + got.stride - 1) / got.stride;
      if (!opener_weighed && count >= kOpenAheadFrom) {
        opener_weighed = true;
        if (s.config.open_off_thread && OffThreadSender::pays_off()) opener = std::make_unique<ParallelOpener>();
      }
      std::lock_guard lock(s.mu);
      const Instant now = s.clock_.now();
      if (opener && count >= kOpenAheadFrom) {
        if (auto keys = s.core.open_ahead_keys(std::span<std::uint8_t>(buffer.data(), got.stride)))
          got.ahead = opener->start(std::span<const std::uint8_t>(buffer.data(), got.len), got.stride, std::move(*keys));
      }
      // The batch before this one goes to the endpoint now; this one waits for the next read, or
      // the end of this turn's reads, while the helper opens it.
      if (pending) hand_over(*pending, now);
      pending = std::move(got);
      next_buffer ^= 1;
      changed = true;
      if (i + 1 == kReceivesPerTurn) more = true;
    }
    if (pending) {
      std::lock_guard lock(s.mu);
      hand_over(*pending, s.clock_.now());
      pending.reset();
    }

    bool done = false;
    std::optional<Instant> next;
    std::size_t used = 0;  // batches built and not sent yet; all keep their buffers for later turns
    std::size_t datagrams = 0;  // built this turn
    auto send_built = [&] {
      for (std::size_t i = 0; i < used; ++i) {
        if (off_thread) off_thread->submit(batches[i]);
        else send_batch(*sender, batches[i]);
      }
      used = 0;
    };
    {
      async::detail::Woken woken;  // fired once the lock is released
      std::unique_lock lock(s.mu);
      Instant now = s.clock_.now();
      if (s.socket_failure) {
        for (auto& [h, info] : s.connections)
          if (quic::Connection* c = s.core.connection(h)) c->abandon();
      }
      const auto due = s.core.next_deadline();
      // A timer that fired can change what handles wait for (a path abandoned or discarded).
      const bool fired = due && *due <= now;
      if (changed) {
        if (auto b = s.core.enforce_receive_budget(s.config.receive_budget, now))
          KESTRUNE_WARN(kEndpointDriverTarget, "receive budget exceeded", {"connection", b->handle}, {"held", b->held},
                        {"total", b->total}, {"budget", s.config.receive_budget});
      }
      if (changed || fired || s.socket_failure) s.core.on_timeout(now);
      changed |= fired;
      changed |= s.sync_locked();
      const std::size_t max_segments = std::max<std::size_t>(1, sender->max_transmit_segments());
      while (datagrams < kDatagramsPerTurn) {
        // Datagrams are built straight into the batch they go out in: into the open batch while it
        // has room for one more of its size, else into a fresh one.
        bool join = false;
        if (used > 0) {
          const SendBatch& open = batches[used - 1];
          join = !open.closed && open.count < max_segments && open.data.size() + open.segment <= kMaxSegmentedBytes;
        }
        if (!join) {
          if (used == kBuiltBatches) {
            // Out they go while their bytes are still in cache; handles may use the core meanwhile.
            lock.unlock();
            send_built();
            lock.lock();
            now = s.clock_.now();
          }
          if (used == batches.size()) batches.emplace_back();
          SendBatch& fresh = batches[used];
          fresh.data.clear();
          fresh.seals.clear();
          // Room for a whole segmented send once (buffers are kept from turn to turn): growing it
          // datagram by datagram would copy it over and over.
          if (fresh.data.capacity() < kMaxSegmentedBytes) fresh.data.reserve(kMaxSegmentedBytes);
        }
        SendBatch& b = batches[join ? used - 1 : used];
        const std::size_t before = b.data.size();
        // A connection builds as many datagrams of one size as the batch takes in one call (a run):
        // the open batch's remaining segments, or a whole segmented send in a fresh one.
        const std::size_t room = std::min((join ? max_segments - b.count : max_segments), kDatagramsPerTurn - datagrams);
        quic::TransmitRun run;
        const std::size_t seals_before = b.seals.size();
        auto t = s.core.poll_transmit_run(now, b.data, room, kMaxSegmentedBytes - before, run,
                                          off_thread ? &b.seals : nullptr);
        if (!t) break;
        datagrams += run.count;
        if (join) {
          const bool same = b.destination == t->destination && b.src_ip == t->src_ip && b.ecn == t->ecn;
          // A run of the batch's size goes on it; a single shorter datagram ends it.
          if (same && (run.segment == b.segment || (run.count == 1 && run.segment < b.segment))) {
            b.count += run.count;
            if (run.last < b.segment) b.closed = true;
            continue;
          }
          // It cannot join (another destination or marking, or another size): it starts a batch of
          // its own, the one copy this path makes.
          if (used == batches.size()) batches.emplace_back();
          SendBatch& own = batches[used];
          SendBatch& from = batches[used - 1];  // `b` may have moved with the vector
          own.data.assign(from.data.begin() + static_cast<std::ptrdiff_t>(before), from.data.end());
          from.data.resize(before);
          own.seals.assign(from.seals.begin() + static_cast<std::ptrdiff_t>(seals_before), from.seals.end());
          from.seals.resize(seals_before);
          for (DeferredSeal& seal : own.seals) {
            seal.start -= static_cast<std::uint32_t>(before);
            seal.end -= static_cast<std::uint32_t>(before);
          }
        }
        SendBatch& first = batches[used++];
        first.destination = t->destination;
        first.src_ip = t->src_ip;
        first.ecn = t->ecn;
        first.segment = run.segment;
        first.count = run.count;
        first.closed = run.last < run.segment;
      }
      if (datagrams == kDatagramsPerTurn) more = true;
      next = s.core.next_deadline();
      done = s.socket_failure || (!s.endpoint_alive && s.connections.empty() && s.core.connection_count() == 0);
      if (done) s.stopped = true;
      // Waiters look at the state once the turn is over; those with a test of their own are tested
      // after every turn, since sending alone drains send buffers.
      if (changed || done) ++s.changes;
      if (s.has_waiters_locked()) s.take_ready_waiters_locked(woken);
    }
    send_built();
    if (done) break;
    if (!off_thread && s.config.send_off_thread && datagrams >= kOffThreadAfter && OffThreadSender::pays_off())
      off_thread = std::make_unique<OffThreadSender>(*sender);
    // The timer is armed again only for an earlier deadline: one that moved later (a probe timeout
    // pushed back by every acknowledgement) or went away lets the armed timer fire early, at no
    // cost beyond a turn, instead of a timer being cancelled and made on nearly every turn.
    if (timer_fired->exchange(false)) {
      timer.reset();
      timer_at.reset();
    }
    if (next && (!timer_at || *next < *timer_at)) {
      timer.reset();
      timer_at = next;
      timer = s.clock_.start_timer(*next, ex, [weak, timer_fired] {
        timer_fired->store(true);
        if (auto p = weak.lock()) p->kick();
      });
    }
    if (more) {
      auto yield = asio::post(ex, asio::use_awaitable);
      co_await std::move(yield);
      continue;
    }
    auto op = s.kick_.second.recv();
    co_await std::move(op);
  }
  KESTRUNE_DEBUG(kEndpointDriverTarget, "endpoint driver stopped");
}

}  // namespace platform::quic::driver::detail
