/*
 * Runs the socket's event loop: each turn waits on ten inputs, handles one, and turns it into
 * network reports, direct-address updates or notices to the relay and remote actors. A report run
 * needs the report client's lock; while that is taken, one reason is parked until a message on the
 * done channel prompts another try. Reports come back through the socket's net_report watchable,
 * and handling one recollects the direct addresses, which are published if the set changed. After
 * a link change without a usable route, the notice to the connections is held back and retried
 * with a growing delay.
 */
#include "corvane/socket/socket_actor.h"

#include <map>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvane/socket/addr_conv.h"
#include "platform/async/join_handle.h"
#include "platform/async/select.h"
#include "platform/log/log.h"
#include "platform/text/debug_text.h"

namespace corvane::socket {

namespace async = platform::async;
namespace asio = platform::async::asio;
namespace udp = platform::udp;
namespace netmon = platform::netmon;
using namespace std::chrono_literals;
using net_report::UpdateReason;
using platform::text::DebugList;

namespace {

constexpr const char* kSocketActorTarget = "corvane::socket";

// Input 9 while no retry is armed.
class NeverReady final : public async::detail::SelectSource {
 public:
  // Returning false without keeping the wakeup lets this source fill its place in the list and
  // never win, so unwatch has nothing to undo.
  bool poll_or_watch(const std::shared_ptr<async::detail::Wakeup>&) override { return false; }
  void unwatch(const async::detail::Wakeup&) override {}
};

// Splits the clock's nanosecond count into seconds and remainder: 1,500,000,000 gives tv_sec 1 and
// tv_nsec 500000000.
std::string instant_debug(async::Clock::TimePoint t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return "Instant { tv_sec: " + std::to_string(ns / 1'000'000'000) + ", tv_nsec: " + std::to_string(ns % 1'000'000'000) +
         " }";
}

std::string addrs_debug(const std::vector<transports::PathAddr>& addrs) {
  DebugList l;
  for (const auto& a : addrs) l.entry(a.debug());
  return l.finish();
}

std::string duration_text(async::Clock::Duration d) {
  return platform::text::debug_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

// The port of the first IPv4 socket (the IPv4 handles come first), as the port mapper is told it.
std::optional<std::uint16_t> first_ipv4_port(const std::vector<transports::ip::RebindHandle>& handles) {
  for (const auto& [socket, addr] : handles) {
    // Reads the handle's address at the time of the call, so calling this before and after a
    // rebind shows whether the port moved.
    const udp::Endpoint now = addr.get();
    if (now.address().is_v4()) return now.port();
  }
  return std::nullopt;
}

// The random source as a uniform random bit generator.
struct Urbg {
  using result_type = std::uint32_t;
  static constexpr result_type min() { return 0; }
  // The largest value is 4,294,967,295, less than the timer's range of 6,000,000,001 values, so
  // the distribution has to combine more than one draw.
  static constexpr result_type max() { return ~result_type{0}; }
  // Borrowed, not owned: the function must outlive the generator, which is why it is built on the
  // stack next to its use.
  const std::function<std::uint32_t()>* draw;
  result_type operator()() const { return (*draw)(); }
};

}  // namespace

std::string ActorMessage::debug() const {
  // The case numbers are positions in the message variant, so reordering its alternatives means
  // changing them here too.
  switch (value.index()) {
    case 0: return "NetworkChange";
    case 1: return "RelayMapChange";
    case 2: return "ResolveRemote(..)";
    case 3: return "AddConnection(..)";
    default: return "DirectAddrRefresh";
  }
}

// Puts the fallbacks in place (real clock, own random engine, a port-mapping watcher of the
// actor's own) so that the rest of the code need not ask whether a part was supplied. The update
// token is a child of at_close_start, so report runs are cancelled as soon as closing begins.
SocketActor::SocketActor(Parts parts)
    : p_(std::move(parts)),
      clock_(p_.clock ? p_.clock : &async::Clock::real()),
      rng_(std::random_device{}()),
      report_timer_(*clock_, clock_->now(), 20s),  // replaced below
      report_done_(async::channel<std::monostate>(kReportDoneCapacity)),
      update_shutdown_(p_.socket->shutdown.at_close_start.child()),
      portmap_(p_.portmap ? *p_.portmap : no_portmap_.watch()) {
  if (!p_.random) {
    // The lambda keeps `this`, so the actor must stay at one address for its whole life; run()
    // holds it through a unique_ptr.
    p_.random = [this] { return static_cast<std::uint32_t>(rng_()); };
  }
  current_netmon_state_ = p_.monitor->current();
  // Has to follow the choice of random source, because scheduling draws from it.
  report_timer_ = schedule_report_timer(true);
}

std::uint32_t SocketActor::draw() { return p_.random(); }

// Reads the parked reason without clearing it; run_pending_direct_addr_update is what takes it.
std::optional<UpdateReason> SocketActor::pending_reason() const {
  if (pending_reason_ == net_report::kNoUpdateReason) return std::nullopt;
  return static_cast<UpdateReason>(pending_reason_);
}

// ---------------------------------------------------------------------------------------------
// The loop

// The inputs of the loop, alive for its whole life.
struct SocketActor::Inputs {
  async::Watcher<std::vector<transports::PathAddr>> local_addrs;
  async::Receiver<ActorMessage> inbox;
  async::CancellationToken shutdown;
  async::Watcher<NetReportSlot> net_report;
  async::WatchReceiver<netmon::State> netmon;
  // Set once the inbox has closed. The input is then masked, since a closed channel would be ready
  // on every turn and keep the loop spinning.
  bool receiver_closed = false;
  bool portmap_closed = false;
};

// Owns the actor until the shutdown token ends the loop. Handlers run one at a time between waits,
// which is why the actor's own fields need no lock.
asio::awaitable<void> SocketActor::run(std::unique_ptr<SocketActor> actor,
                                       async::Watcher<std::vector<transports::PathAddr>> local_addrs,
                                       async::Receiver<ActorMessage> inbox, async::CancellationToken shutdown) {
  SocketActor& s = *actor;
  // Time may have passed since construction, so the baseline for judging the next link change is
  // read again.
  s.current_netmon_state_ = s.p_.monitor->current();
  // Marks the present mapping as seen, so that input 6 reports only later changes.
  s.portmap_.get_and_mark_seen();
  Inputs in{std::move(local_addrs), std::move(inbox), std::move(shutdown), s.p_.socket->net_report.watch(),
            s.p_.monitor->watcher()};
  // Announces what is already known, without waiting for a first change.
  s.p_.socket->publish_my_addr();
  NeverReady never;
  int turns = 0;
  for (;;) {
    // Tested before every wait, so a token that is already cancelled ends the loop even when other
    // inputs are ready.
    if (in.shutdown.is_cancelled()) break;
    s.p_.socket->metrics.socket->actor_tick_main.inc();
    // Rebuilt on each turn from no_route_deadline_, so a deadline set or cleared by a handler
    // counts from the next wait. It must outlive that wait, because the source list holds a plain
    // pointer to it.
    std::optional<async::Deadline> retry;
    if (s.no_route_deadline_) retry.emplace(*s.clock_, *s.no_route_deadline_);
    // The position in this list is the case number in take() and the bit number in the mask; all
    // three must change together.
    std::vector<async::detail::SelectSource*> sources{
        &in.shutdown.select_source(),    &in.inbox.select_source(),      &s.report_timer_,
        &in.local_addrs.select_source(), &in.net_report.select_source(), &s.report_done_.second.select_source(),
        &s.portmap_.select_source(),     &in.netmon.select_source(),     &s.p_.remote_map->actor_tasks_ready(),
        retry ? static_cast<async::detail::SelectSource*>(&*retry) : &never};
    // A set bit disables an input: a closed inbox gives 2, a closed port-mapping watcher 64, both
    // together 66.
    const std::uint64_t mask = (in.receiver_closed ? 1u << 1 : 0u) | (in.portmap_closed ? 1u << 6 : 0u);
    auto wait = async::select_index(std::move(sources), mask, select_start(s.draw()));
    const std::optional<std::size_t> winner = co_await std::move(wait);
    Turn turn = s.take(winner, in);
    if (turn.stop) break;
    if (turn.message) {
      // The loop serves no other input until forwarding is done, so slow forwarding delays
      // everything else here.
      auto op = s.forward(std::move(*turn.message));
      co_await std::move(op);
    }
    // When inputs are constantly ready the loop may hardly ever suspend; posting to the executor
    // every kTurnsPerYield turns lets other tasks run.
    if (++turns % kTurnsPerYield == 0) {
      auto yield = asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      co_await std::move(yield);
    }
  }
}

// Consumes the winning input's value and runs its handler without suspending. Work that must be
// awaited goes back to run() as turn.message, and a cancelled token as turn.stop; an empty turn
// just means the next wait.
SocketActor::Turn SocketActor::take(std::optional<std::size_t> winner, Inputs& in) {
  Metrics& m = *p_.socket->metrics.socket;
  Turn turn;
  if (!winner) {
    KESTRUNE_TRACE(kSocketActorTarget, "tick: else");
    return turn;
  }
  switch (*winner) {
    case 0:
      KESTRUNE_DEBUG(kSocketActorTarget, "tick: shutting down");
      turn.stop = true;
      break;
    case 1:
      // An empty result means the channel is closed, not that a message is missing.
      if (auto msg = in.inbox.select_take()) {
        KESTRUNE_TRACE(kSocketActorTarget, "tick: msg", {"msg", msg->debug()});
        m.actor_tick_msg.inc();
        turn.message = std::move(msg);
      } else {
        KESTRUNE_TRACE(kSocketActorTarget, "tick: socket receiver closed");
        m.actor_tick_other.inc();
        in.receiver_closed = true;
      }
      break;
    case 2: {
      const auto at = report_timer_.select_take();
      KESTRUNE_TRACE(kSocketActorTarget, "tick: re_stun " + instant_debug(at));
      m.actor_tick_re_stun.inc();
      start_net_report(UpdateReason::Periodic);
      break;
    }
    case 3: {
      auto addrs = in.local_addrs.select_take();
      if (!addrs) {
        KESTRUNE_WARN(kSocketActorTarget, "local addr watcher stopped");
        break;
      }
      KESTRUNE_TRACE(kSocketActorTarget, "local addrs", {"addrs", addrs_debug(*addrs)});
      // With an empty list publish_my_addr would find no home relay and announce the device
      // without one, so the call is skipped.
      if (!addrs->empty()) p_.socket->publish_my_addr();
      break;
    }
    case 4: {
      auto slot = in.net_report.select_take();
      if (!slot) {
        KESTRUNE_WARN(kSocketActorTarget, "net report watcher stopped");
        break;
      }
      handle_net_report_report(std::move(slot->report));
      // A handled report, whatever its cause, restarts the periodic timer, so the next periodic
      // run is a full period away.
      report_timer_ = schedule_report_timer(false);
      break;
    }
    case 5: {
      if (!report_done_.second.select_take()) {
        KESTRUNE_WARN(kSocketActorTarget, "direct addr watcher died");
        break;
      }
      // Uses the interfaces as they are now, not as they were when the reason was parked.
      const netmon::State state = p_.monitor->current();
      run_pending_direct_addr_update(state.have_v4, state.have_v6);
      break;
    }
    case 6:
      if (portmap_.select_take()) {
        handle_portmap_change();
      } else {
        KESTRUNE_TRACE(kSocketActorTarget, "tick: portmap watcher closed");
        m.actor_tick_other.inc();
        in.portmap_closed = true;
      }
      break;
    case 7: {
      if (!in.netmon.select_take()) {
        KESTRUNE_TRACE(kSocketActorTarget, "tick: link change receiver closed");
        m.actor_tick_other.inc();
        break;
      }
      // Takes the newest state and marks it seen, so several quick changes may be handled as one.
      netmon::State next = in.netmon.borrow_and_update();
      // Must come before current_netmon_state_ is replaced below, or the new state would be
      // compared with itself.
      const bool major = netmon::is_major(current_netmon_state_, next);
      KESTRUNE_DEBUG("corvane::_events::link_change", "", {"state", netmon::to_string(next)}, {"is_major", major});
      current_netmon_state_ = std::move(next);
      m.actor_link_change.inc();
      handle_link_change(major);
      break;
    }
    case 8:
      // The remote map reaps, restarts or cleans up the actors that ended; nothing more here.
      p_.remote_map->poll_actor_tasks();
      break;
    case 9:
      no_route_retry();
      break;
  }
  return turn;
}

asio::awaitable<void> SocketActor::forward(ActorMessage msg) {
  if (std::holds_alternative<ActorMessage::NetworkChange>(msg.value)) {
    auto op = p_.monitor->network_change();
    (void)co_await std::move(op);  // a failure is ignored
  } else if (std::holds_alternative<ActorMessage::RelayMapChange>(msg.value)) {
    start_net_report(UpdateReason::RelayMapChange);
  } else if (auto* r = std::get_if<ActorMessage::ResolveRemote>(&msg.value)) {
    // Copied first, because the address that contains the id is moved into the message on the next
    // line.
    const EndpointId id = r->addr.id;
    remote_map::RemoteStateMessage forwarded{remote_map::RemoteStateMessage::ResolveRemote{std::move(r->addr), std::move(r->reply)}};
    auto op = p_.remote_map->actor_for(id, std::move(forwarded));
    co_await std::move(op);
  } else if (auto* a = std::get_if<ActorMessage::AddConnection>(&msg.value)) {
    remote_map::RemoteStateMessage forwarded{
        remote_map::RemoteStateMessage::AddConnection{std::move(a->connection), std::move(a->reply)}};
    auto op = p_.remote_map->actor_for(a->id, std::move(forwarded));
    co_await std::move(op);
  } else {
    // Recollects with the last stored report, so a refresh takes in changed configured addresses
    // without a new network run.
    collect_direct_addrs(p_.socket->net_report.get().report);
  }
}

// A lost mapping also starts a report, though only a present address is counted as an update. The
// address itself is read again when the direct addresses are collected.
void SocketActor::handle_portmap_change() {
  KESTRUNE_TRACE(kSocketActorTarget, "tick: portmap changed");
  p_.socket->metrics.socket->actor_tick_portmap_changed.inc();
  const std::optional<udp::Endpoint> external = portmap_.get();
  if (external) p_.socket->metrics.net_report->portmap_external_address_updated.inc();
  KESTRUNE_DEBUG(kSocketActorTarget, "external address updated: " +
                              platform::text::debug_option(external ? std::optional<std::string>(addr_text(*external))
                                                                    : std::nullopt));
  start_net_report(UpdateReason::PortmapUpdated);
}

// ---------------------------------------------------------------------------------------------
// Network reports

async::Interval SocketActor::schedule_report_timer(bool first_tick_now) {
  // Unbiased over 6,000,000,001 values (the distribution rejects what would bias it).
  std::uniform_int_distribution<std::uint64_t> dist(0, 6'000'000'000ULL);
  Urbg gen{&p_.random};
  const std::uint64_t n = dist(gen);
  // Gives a period between 20 s and 26 s: a draw of 2,500,000,000 means 22.5 s, logged as 22s
  // because the cast cuts off the fraction. The spread keeps devices started together from
  // reporting in step.
  const async::Clock::Duration d = 20s + std::chrono::nanoseconds(n);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  const async::Clock::TimePoint now = clock_->now();
  if (first_tick_now) {
    KESTRUNE_DEBUG(kSocketActorTarget, "scheduling periodic_stun to run immediately and in " + std::to_string(secs) + "s");
    return async::Interval(*clock_, now, d);
  }
  KESTRUNE_DEBUG(kSocketActorTarget, "scheduling periodic_stun to run in " + std::to_string(secs) + "s");
  // The first tick lies one whole period ahead, as the report that led here has just been handled.
  return async::Interval(*clock_, async::deadline_after(now, d), d);
}

// Never waits for the lock. If Periodic is parked and LinkChangeMajor follows before the running
// report ends, only LinkChangeMajor is run later.
void SocketActor::start_net_report(UpdateReason reason) {
  const netmon::State state = p_.monitor->current();
  if (auto lock = p_.net_report_client->try_lock()) {
    run_direct_addr_update(reason, state.have_v4, state.have_v6, std::move(*lock));
  } else {
    pending_reason_ = static_cast<std::uint8_t>(reason);  // only the latest waits
  }
}

// Takes the lock before touching the reason: if another run holds it, the reason stays parked for
// a later done message.
void SocketActor::run_pending_direct_addr_update(bool have_v4, bool have_v6) {
  auto lock = p_.net_report_client->try_lock();
  if (!lock) return;
  // Clears the reason while taking it, so one parked request leads to one run.
  const std::uint8_t reason = std::exchange(pending_reason_, net_report::kNoUpdateReason);
  if (reason == net_report::kNoUpdateReason) return;  // the lock goes with the guard
  run_direct_addr_update(static_cast<UpdateReason>(reason), have_v4, have_v6, std::move(*lock));
}

// Ends in one of three ways: skipped on shutdown, handed to a spawned run, or answered with an
// empty report when no relay is configured. The caller must already hold the lock, which passes in
// as the guard.
void SocketActor::run_direct_addr_update(UpdateReason reason, bool have_v4, bool have_v6,
                                         net_report::NetReportClientLock::Guard lock) {
  KESTRUNE_DEBUG(kSocketActorTarget, std::string("starting direct addr update (") + net_report::debug(reason) + ")");
  if (update_shutdown_.is_cancelled()) {
    KESTRUNE_DEBUG(kSocketActorTarget, "skipping net_report, socket is shutting down");
    if (p_.port_mapper) p_.port_mapper->deactivate();
    return;  // the lock goes with the guard
  }
  if (!p_.socket->relay_map.is_empty()) {
    p_.socket->metrics.net_report->portmap_attempts.inc();
    if (p_.port_mapper) p_.port_mapper->procure();  // returns at once
    KESTRUNE_TRACE(kSocketActorTarget, "requesting net_report report");
    // The guard moves into the spawned run, so later requests find the lock taken and are parked.
    // The child token lets closing cancel the run without the run being able to cancel the actor's
    // own token.
    async::spawn(net_report::run_net_report(p_.socket, std::move(lock), report_done_.first, update_shutdown_.child(),
                                            reason, net_report::IfStateDetails{have_v4, have_v6}));
    return;
  }
  KESTRUNE_DEBUG(kSocketActorTarget, "skipping net_report, empty RelayMap");
  // Storing the slot without a report, when it differs from the stored one, wakes input 4, so
  // direct addresses are collected from the port mapping, interfaces and configuration alone.
  p_.socket->net_report.set(NetReportSlot{std::nullopt, reason});
}

// Works on its own copy: the relay filled in below reaches the relay actors and does not alter the
// slot stored in the socket.
void SocketActor::handle_net_report_report(std::optional<net_report::Report> report) {
  if (report) {
    p_.socket->ipv6_reported->store(report->udp_v6);
    // A report may name no preferred relay; the present home relay is then put in, so the relay
    // actors are not told that there is none.
    if (!report->preferred_relay) {
      for (const auto& a : p_.socket->local_addrs_snapshot()) {
        if (const auto* r = a.as_relay()) {
          report->preferred_relay = r->url;
          break;
        }
      }
    }
    for (const auto& inbox : p_.handles.relay)
      transports::send_to_relay_actor(inbox, transports::RelayActorMessage{transports::RelayActorMessage::NetworkReport{*report}});
  }
  // Also runs without a report, since the other address sources do not depend on one.
  collect_direct_addrs(report);
}

// ---------------------------------------------------------------------------------------------
// Link changes

bool SocketActor::network_has_ip_connectivity() const {
  const netmon::State state = p_.monitor->current();
  // Having an address is not enough: without a default route the network counts as not ready.
  if (!state.default_route_interface) return false;
  return state.have_v4 || state.have_v6;
}

// A major change first rebinds the sockets and tells the relay actors, then requests a report; a
// minor one goes straight to the report. Connections are told at once only if the network has a
// route, otherwise through no_route_retry.
void SocketActor::handle_link_change(bool is_major) {
  KESTRUNE_DEBUG(kSocketActorTarget, "link change detected", {"is_major", is_major});
  UpdateReason reason = UpdateReason::LinkChangeMinor;
  if (is_major) {
    // Must be read before the rebind, as the handles show only the current address afterwards.
    const std::optional<std::uint16_t> port_before = first_ipv4_port(p_.handles.ip);
    auto rebound = transports::ip::rebind_ip_transports(p_.handles.ip);
    for (const auto& inbox : p_.handles.relay)
      transports::send_to_relay_actor(inbox, transports::RelayActorMessage{transports::RelayActorMessage::RecheckAfterRebind{}});
    if (!rebound) KESTRUNE_WARN(kSocketActorTarget, "failed to rebind transports: " + rebound.error().message());
    for (const auto& inbox : p_.handles.relay)
      transports::send_to_relay_actor(inbox, transports::RelayActorMessage{transports::RelayActorMessage::RecheckConnections{}});
    // The old port may have been taken meanwhile: a mapping of it would lead to no socket of ours.
    const std::optional<std::uint16_t> port_after = first_ipv4_port(p_.handles.ip);
    // Going from port 40000 to 40001 moves the mapping; an unchanged port, or port 0, leaves it
    // alone.
    if (p_.port_mapper && port_after && *port_after != 0 && port_after != port_before) {
      KESTRUNE_DEBUG(kSocketActorTarget, "local port changed by the rebind, mapping the new one", {"port", *port_after});
      p_.port_mapper->set_local_port(*port_after);  // the report below procures it
    }
    // Done before the report is requested, so a run started below finds the resolver already
    // reset.
    p_.socket->dns_resolver.reset();
    reason = UpdateReason::LinkChangeMajor;
  }
  start_net_report(reason);
  if (network_has_ip_connectivity()) {
    no_route_deadline_.reset();
    refresh_local_addrs(is_major);
    return;
  }
  // Only the first change without a route arms the timer. Later ones keep the running deadline and
  // backoff, so a burst of changes cannot postpone the notice again and again.
  if (!no_route_deadline_) {
    no_route_deadline_ = async::deadline_after(clock_->now(), 100ms);
    no_route_backoff_ = 100ms;
    no_route_since_ = clock_->now();
    pending_is_major_ = is_major;
  } else {
    // A major change stays major: major followed by minor is still announced as major.
    pending_is_major_ = pending_is_major_ || is_major;
  }
}

// Retries fall about 0.1, 0.3, 0.7, 1.5, 2.5, 3.5, 4.5 and 5.5 s after the first change, the delay
// doubling from 100 ms up to 1 s. At 5.5 s the limit is reached and the connections are told even
// though there is still no route.
void SocketActor::no_route_retry() {
  if (!network_has_ip_connectivity()) {
    const async::Clock::TimePoint now = clock_->now();
    // If the clock reads earlier than the start, the elapsed time is unknown; it counts as zero
    // and retrying goes on.
    const bool known = now >= no_route_since_;
    const auto elapsed = known ? now - no_route_since_ : async::Clock::Duration::zero();
    // The cast drops fractions, so 4.9 s counts as 4 and allows another try.
    if (!known || std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() < 5) {
      KESTRUNE_TRACE(kSocketActorTarget, "no default route yet, retrying", {"interval", duration_text(no_route_backoff_)},
                     {"elapsed", known ? duration_text(elapsed) : std::string("None")});
      no_route_backoff_ = std::min<async::Clock::Duration>(2 * no_route_backoff_, 1s);
      no_route_deadline_ = async::deadline_after(clock_->now(), no_route_backoff_);
      return;
    }
  }
  // Disarms input 9; otherwise the expired deadline would win again on the following turns.
  no_route_deadline_.reset();
  refresh_local_addrs(pending_is_major_);
}

// Collects no addresses itself: it passes the change on, first to the QUIC side with a hint made
// from the current local addresses, then to each remote actor in the table.
void SocketActor::refresh_local_addrs(bool is_major) {
  const Hint hint = Hint::from(p_.monitor->current().local_addresses);
  if (p_.quic_network_change) p_.quic_network_change(hint);
  // Walks a snapshot, so the loop does not depend on the live table staying unchanged.
  const auto table = p_.remote_map->remote_actors().snapshot();
  for (const auto& [id, inbox] : *table) {
    // A full or closed inbox misses the notice: the socket actor never waits for a remote.
    (void)inbox.try_send(remote_map::RemoteStateMessage{remote_map::RemoteStateMessage::NetworkChange{is_major}});
  }
}

// ---------------------------------------------------------------------------------------------
// Direct addresses

void SocketActor::collect_direct_addrs(const std::optional<net_report::Report>& report) {
  // Sources are entered in the order port mapping, report, wildcard sockets, specific binds,
  // configuration. An address that is both local and configured is therefore listed as Local.
  struct Entry {
    DirectAddrKind kind;
    std::optional<netmon::Ipv6Flags> flags;
  };
  std::map<SocketAddr, Entry> table;
  auto enter = [&](const SocketAddr& a, DirectAddrKind k, std::optional<netmon::Ipv6Flags> flags = std::nullopt) {
    table.emplace(a, Entry{k, flags});  // the first source of an address decides
  };

  if (const auto external = portmap_.get()) enter(from_udp_endpoint(udp::from_ipv6_form(*external)), DirectAddrKind::Portmapped);
  const std::vector<udp::Endpoint>& bind = p_.socket->ip_bind_addrs;
  if (report) {
    if (report->global_v4) {
      enter(from_udp_endpoint(*report->global_v4), DirectAddrKind::Qad);
      // An unknown result counts as not varying, so the guess below is made only on a positive
      // finding.
      const bool varies = report->mapping_varies_by_dest_ipv4.value_or(false) || report->mapping_varies_by_dest_ipv6.value_or(false);
      for (const auto& b : bind) {
        if (b.port() == 0) continue;
        // When the mapping varies by destination, the observed port may not work for other peers,
        // but a manual port forward might. With port 61000 observed and bind ports 0 and 4433, the
        // global address is also listed with 4433.
        if (varies) enter(from_udp_endpoint(udp::Endpoint(report->global_v4->address(), b.port())), DirectAddrKind::Qad4LocalPort);
        break;  // only the first bind address with a port counts
      }
    }
    if (report->global_v6) enter(from_udp_endpoint(*report->global_v6), DirectAddrKind::Qad);
  }

  const netmon::State state = p_.monitor->current();
  std::vector<udp::Endpoint> local;
  for (const auto& a : p_.socket->local_addrs_snapshot())
    if (const auto* ip = a.as_ip()) local.push_back(*ip);
  // Bind and bound addresses are matched by index; the smaller size keeps both lookups in range if
  // the lists differ in length.
  const std::size_t pairs = std::min(bind.size(), local.size());
  std::optional<std::uint16_t> port4, port6;
  for (std::size_t i = 0; i < pairs; ++i) {
    const auto& ip = local[i].address();
    // A wildcard socket has no address to advertise, so only its port is kept, the first for each
    // family, and joined with the interface addresses below.
    if (!ip.is_unspecified()) continue;
    if (ip.is_v4() && !port4) port4 = local[i].port();
    if (ip.is_v6() && !port6) port6 = local[i].port();
  }
  if (port4 || port6) {
    const std::vector<udp::IpAddress>* list = &state.local_addresses.regular;
    // Loopback is the last resort: it is used only when there is no regular address and neither
    // the port mapping nor the report gave one.
    if (list->empty() && table.empty()) list = &state.local_addresses.loopback;
    for (const auto& ip : *list) {
      if (ip.is_v4() && port4) {
        enter(from_udp_endpoint(udp::Endpoint(ip, *port4)), DirectAddrKind::Local);
      } else if (ip.is_v6() && port6) {
        // Rebuilding from the bytes drops the scope id, which has meaning only on this machine.
        // The flags are still looked up with the original address.
        const boost::asio::ip::address_v6 plain(ip.to_v6().to_bytes());
        enter(from_udp_endpoint(udp::Endpoint(plain, *port6)), DirectAddrKind::Local, state.ipv6_flags(ip));
      }
    }
  }
  for (std::size_t i = 0; i < pairs; ++i) {
    // Wildcard binds were handled above. For a specific one the bound address is listed, so a
    // configured port 0 appears as the port really in use.
    if (bind[i].address().is_unspecified()) continue;
    const auto& ip = local[i].address();
    enter(from_udp_endpoint(local[i]), DirectAddrKind::Local,
          ip.is_v6() ? state.ipv6_flags(ip) : std::optional<netmon::Ipv6Flags>());
  }
  // The callback runs under the read lock, so it must not call set() on the same cell.
  p_.socket->configured_addrs.read([&](const std::set<SocketAddr>& configured) {
    for (const auto& a : configured) enter(a, DirectAddrKind::Config);
    return 0;
  });

  DirectAddrSet next;
  for (const auto& [addr, e] : table) {
    // A deprecated IPv6 address should not be used for new connections. Entries from the port
    // mapping, report or configuration carry no flags and pass this test.
    if (addr.is_v6() && e.flags && e.flags->deprecated) continue;
    next.insert(DirectAddr{addr, e.kind});
  }
  // Stamped even if the set turns out unchanged, so the time tells when the addresses were last
  // checked, not when they last changed.
  p_.socket->direct_addrs.set_updated_at(clock_->now());
  if (!p_.socket->direct_addrs.addrs.set(next)) return;  // unchanged: nobody woken, nothing logged
  KESTRUNE_DEBUG("corvane::_events::direct_addrs", "", {"addrs", [&] {
                   DebugList l(false, '{', '}');
                   for (const auto& a : next) l.entry(a.debug());
                   return l.finish();
                 }()});
  // Must follow the set() above, because publishing reads the stored addresses back from the
  // socket.
  p_.socket->publish_my_addr();
}

}  // namespace corvane::socket
