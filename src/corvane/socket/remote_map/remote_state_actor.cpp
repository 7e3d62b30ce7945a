/*
 * Runs one remote's actor: a loop that waits on six inputs at once and handles one event at a
 * time, so the Actor state needs no lock. Messages bring addresses, connections and callers
 * waiting for an address; the address lookup feeds the same paths map, and once a path is known
 * the waiting callers are answered. Datagrams go to selected_path when there is one, else to the
 * known paths. The loop ends on shutdown, on a lost input or when idle, and hands back the
 * messages still queued, from which RemoteMap starts a successor.
 */
#include "corvane/socket/remote_map/remote_state_actor.h"

#include <deque>
#include <map>

#include "corvane/socket/addr_conv.h"
#include "corvane/socket/remote_map/path_watcher.h"
#include "corvane/socket/transports/transports_sender.h"
#include "platform/async/channel.h"
#include "platform/async/join_handle.h"
#include "platform/async/select.h"
#include "platform/log/log.h"
#include "platform/udp/udp_socket.h"

namespace corvane::socket::remote_map {

namespace async = platform::async;
namespace asio = platform::async::asio;
namespace udp = platform::udp;
namespace tr = corvane::socket::transports;
using namespace std::chrono_literals;

namespace {

constexpr const char* kRemoteStateActorTarget = "corvane::socket::remote_map::remote_state";
constexpr auto kIdleTimeout = 60s;
namespace quic = platform::quic::driver;

// A connection's end, as its close watch reports it.
struct ConnClosed {
  std::uint64_t id;
  quic::ConnectionClosed info;
};

// What the actor keeps of one connection: never a strong handle.
struct ConnectionRecord {
  // Being weak, it must be upgraded before each use, and the upgrade fails once the connection is
  // gone.
  quic::WeakConnection weak;
  std::shared_ptr<PathWatcher> watcher;
  std::map<std::uint32_t, tr::NetworkPath> path_id_map;
  async::JoinHandle<void> close_watch;  // aborted when the record goes
};

asio::awaitable<void> watch_close(std::uint64_t id, asio::awaitable<quic::ConnectionClosed> closed,
                                  async::Sender<ConnClosed> out) {
  // Runs as a task of its own, so the actor's loop learns of the end as an ordinary event in
  // close_events.
  auto info = co_await std::move(closed);
  auto op = out.send(ConnClosed{id, std::move(info)});
  (void)co_await std::move(op);  // the actor may have ended meanwhile
}

// Gives the first five bytes as ten lowercase hex digits, high half first: byte 0xa3 has 10 above
// and 3 below, hence "a3".
std::string short_id(const EndpointId& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 5; ++i) {
    out += kHex[id.as_bytes()[i] >> 4];
    out += kHex[id.as_bytes()[i] & 15];
  }
  return out;
}

// Two addresses are the same key exactly when their debug texts are equal, so that text must
// differ between different addresses. It also sets the order in which datagrams go out to the
// known paths.
struct PathKeyLess {
  bool operator()(const tr::PathAddr& a, const tr::PathAddr& b) const { return a.debug() < b.debug(); }
};

// The stand-in's state of one remote.
struct Actor {
  Actor(EndpointId i, ActorContext c, async::Clock& k) : id(i), ctx(std::move(c)), clock(k) {}
  EndpointId id;
  ActorContext ctx;
  // Held by reference, so the clock must outlive the actor.
  async::Clock& clock;
  std::map<tr::PathAddr, bool, PathKeyLess> paths;  // known paths (none opened yet)
  // Callers waiting for a first path, oldest first. While one waits, the actor does not count as
  // idle.
  std::deque<async::OneshotSender<ResolveReply>> pending_resolves;
  std::optional<address_lookup::CombinedLookup> lookup;
  std::map<std::uint64_t, ConnectionRecord> connections;
  // Shared by all connections of this remote: the first one with a usable source sets it, and it
  // stays until the last connection has closed.
  std::optional<tr::NetworkPath> selected_path;
  // The actor keeps a sender itself, so this channel does not run out of senders when no close
  // watch is left.
  std::pair<async::Sender<ConnClosed>, async::Receiver<ConnClosed>> close_events = async::channel<ConnClosed>(16);

  ~Actor() {
    for (auto& [_, r] : connections) r.close_watch.abort();
  }

  // The known path `addr` (a datagram source as the socket reports it) stands for, if any.
  std::optional<tr::NetworkPath> known_path_of(const udp::Endpoint& addr) const {
    auto pa = mapped_addrs::mapped_to_transport_addr(udp::to_ipv6_form(addr), ctx.mapped_addrs.relay_addrs,
                                                     ctx.mapped_addrs.custom_addrs);
    // No address behind the mapped one means the source cannot be matched to a path.
    if (!pa) return std::nullopt;
    // IP keys in paths went through from_ipv6_form when they were added, so the address needs the
    // same form here, or the lookup by text would miss it.
    if (const auto* ip = pa->as_ip()) pa = tr::PathAddr::ip(udp::from_ipv6_form(*ip));
    if (!paths.count(*pa)) return std::nullopt;
    return tr::NetworkPath::from_path_addr(*pa);
  }

  void add_connection(RemoteStateMessage::AddConnection& a) {
    const quic::Connection& conn = a.connection;
    const std::uint64_t id = conn.stable_id();
    if (ctx.metrics) ctx.metrics->num_conns_opened.inc();
    if (auto old = connections.find(id); old != connections.end()) {
      // The old watch has to stop before its record goes, or its later close event would erase the
      // new record, which has the same id.
      old->second.close_watch.abort();
      connections.erase(old);
    }
    // Shared between the record and whoever asked for the connection, so paths registered here
    // show up in the asker's snapshots.
    auto watcher = std::make_shared<PathWatcher>();
    ConnectionRecord record{conn.weak(), watcher, {}, async::spawn(watch_close(id, conn.closed_weakly(), close_events.first))};
    // Select the known path the handshake's answers came from: a path that works.
    if (!selected_path)
      if (auto src = conn.latest_datagram_source(0)) selected_path = known_path_of(*src);
    // Path 0 as its datagrams go: to the selected path (ours dialled a stand-in address), or back
    // to where the peer's come from.
    std::optional<tr::NetworkPath> path0;
    // A client with no selected path registers nothing for path 0. The other side registers the
    // peer's address even if it is not among the known paths.
    if (conn.side() == platform::quic::Side::Client) {
      path0 = selected_path;
    } else if (auto remote = conn.remote_address()) {
      auto pa = mapped_addrs::mapped_to_transport_addr(udp::to_ipv6_form(*remote), ctx.mapped_addrs.relay_addrs,
                                                       ctx.mapped_addrs.custom_addrs);
      if (pa) {
        if (const auto* ip = pa->as_ip()) pa = tr::PathAddr::ip(udp::from_ipv6_form(*ip));
        path0 = tr::NetworkPath::from_path_addr(*pa);
      }
    }
    if (path0) {
      record.path_id_map.emplace(0, *path0);
      watcher->register_path(PathData{*path0, conn.weak(), 0});
      // Path 0 counts as selected only if it runs on the actor's selected path. A second
      // connection over another path is registered without a selection.
      if (selected_path && *selected_path == *path0) watcher->set_selected(0);
    }
    KESTRUNE_DEBUG(kRemoteStateActorTarget, "connection added", {"conn_id", id},
                   {"selected", selected_path ? selected_path->display() : std::string("none")});
    connections.emplace(id, std::move(record));
    (void)std::move(a.reply).send(std::move(watcher));  // an asker gone away is skipped
  }

  void connection_closed(ConnClosed closed) {
    KESTRUNE_DEBUG("corvane::_events::conn::closed", "", {"conn_id", closed.id}, {"remote_id", short_id(id)},
                   {"reason", closed.info.reason.message()});
    // Only a close whose record is still here is counted.
    if (connections.erase(closed.id) > 0 && ctx.metrics) ctx.metrics->num_conns_closed.inc();
    if (connections.empty()) {
      KESTRUNE_TRACE(kRemoteStateActorTarget, "last connection closed - clearing selected_path");
      // With no connection left nothing vouches for this path, so the next datagrams go to all
      // known paths again.
      selected_path.reset();
    }
  }

  // Pings every path of every live connection.
  void network_change() {
    for (auto& [conn_id, record] : connections) {
      // The strong handle lasts for this round of the loop only; a connection that is already gone
      // is skipped, and its close event removes the record.
      auto conn = record.weak.upgrade();
      if (!conn) continue;
      for (const auto& [path_id, path] : record.path_id_map) {
        // The connection may have dropped the path since it was recorded, and then there is
        // nothing to ping.
        if (!conn->network_path(path_id)) continue;
        if (auto r = conn->ping_path(path_id); !r)
          KESTRUNE_WARN(kRemoteStateActorTarget, "failed to ping path", {"err", std::string(platform::quic::to_string(r.error()))},
                        {"path_id", path_id}, {"addr", path.debug()});
      }
    }
  }

  // Addresses only accumulate here. emplace leaves a known path and its flag untouched, so
  // repeated addresses do no harm.
  void add_addressing_info(const std::set<TransportAddr>& addrs) {
    for (const auto& a : addrs) {
      if (const auto* r = std::get_if<RelayUrl>(&a)) paths.emplace(tr::PathAddr::relay(*r, id), false);
      if (const auto* ip = std::get_if<SocketAddr>(&a))
        paths.emplace(tr::PathAddr::ip(udp::from_ipv6_form(to_udp_endpoint(*ip))), false);
      if (const auto* c = std::get_if<CustomAddr>(&a)) paths.emplace(tr::PathAddr::custom(*c), false);
    }
    KESTRUNE_TRACE(kRemoteStateActorTarget, "added addressing information");
    // With no path known the callers stay queued, because an answer now would be the no_results
    // error.
    if (!paths.empty()) answer_resolves(ResolveReply{});
  }

  void answer_resolves(const ResolveReply& result) {
    while (!pending_resolves.empty()) {
      // What counts is whether a path is known, not the result passed in. With a path, even an
      // error becomes success; without one, success becomes no_results and an error is passed on
      // to every waiting caller.
      ResolveReply answer = paths.empty() ? result : ResolveReply{};
      if (paths.empty() && result) answer = tl::unexpected(address_lookup::AddressLookupError::no_results({}));
      (void)std::move(pending_resolves.front()).send(std::move(answer));  // a caller gone away is skipped
      pending_resolves.pop_front();
    }
  }

  // `sender` and `t` live in the message being handled; the path is owned here.
  asio::awaitable<void> send_datagram(tr::TransportsSender* sender, tr::NetworkPath path, const OwnedTransmit* t,
                                      const char* failure) {
    // The destination endpoint stays empty because the path is given to poll_send separately. The
    // contents still belong to the message, which must outlive this coroutine.
    const udp::Transmit transmit{udp::Endpoint(), t->ecn, t->contents, t->segment_size, std::nullopt};
    for (;;) {
      // Each try gets a fresh wakeup, created before the poll so that a signal arriving between
      // the poll and the wait has somewhere to go. The waker shares ownership, so it may fire
      // late.
      auto wake = async::detail::Wakeup::create(co_await asio::this_coro::executor);
      const tr::Waker waker{wake->executor(), [wake] { wake->fire(); }};
      tr::PollSend r = sender->poll_send(&waker, path, transmit);
      if (r) {
        // A failed send is logged and the datagram dropped; only a pending one is tried again.
        if (!*r)
          KESTRUNE_DEBUG(kRemoteStateActorTarget, failure + ("failed to send datagram to " + path.display() + ": ") +
                                      r->error().message(),
                         {"addr", path.debug()});
        co_return;
      }
      auto woken = wake->wait();  // pending: once the transport can take it
      co_await std::move(woken);
    }
  }

  // Takes the message by value so that it lives in this coroutine's frame across the waits of
  // send_datagram, which points into it. The main loop takes no other input until this returns.
  asio::awaitable<void> handle(RemoteStateMessage msg) {
    if (auto* d = std::get_if<RemoteStateMessage::SendDatagram>(&msg.value)) {
      if (selected_path) {
        KESTRUNE_TRACE(kRemoteStateActorTarget, "sending datagram to selected path", {"addr", selected_path->debug()});
        if (!d->sender) co_return;
        auto op = send_datagram(d->sender.get(), *selected_path, &d->transmit, "failed to send datagram on selected_path: ");
        co_await std::move(op);
        co_return;
      }
      KESTRUNE_TRACE(kRemoteStateActorTarget, "sending datagram to all known paths");
      if (paths.empty()) {
        KESTRUNE_WARN(kRemoteStateActorTarget, "Cannot send datagrams: No paths to remote endpoint known");
        co_return;
      }
      // Copied once, so all paths of this datagram are checked against the same set of own
      // addresses.
      const DirectAddrSet own = ctx.direct_addrs.get();
      // The map may be walked across the waits below because only this actor changes it, and it
      // handles one message at a time. With a relay and two IP paths, one of them our own, two
      // sends go out.
      for (const auto& [addr, _] : paths) {
        if (const auto* ip = addr.as_ip()) {
          const SocketAddr sa = from_udp_endpoint(*ip);
          bool ours = false;
          for (const auto& da : own) ours = ours || da.addr == sa;
          if (ours) {
            KESTRUNE_TRACE(kRemoteStateActorTarget, "not sending datagram to our own address", {"sockaddr", sa.text()});
            continue;
          }
        }
        if (!d->sender) co_return;
        auto op = send_datagram(d->sender.get(), tr::NetworkPath::from_path_addr(addr), &d->transmit,
                                "failed to send datagram: ");
        co_await std::move(op);
      }
    } else if (auto* r = std::get_if<RemoteStateMessage::ResolveRemote>(&msg.value)) {
      // Runs before the check, so addresses that come with the request can answer it at once,
      // along with callers queued earlier.
      add_addressing_info(r->addr.addrs);
      if (!paths.empty()) {
        (void)std::move(r->reply).send(ResolveReply{});
        co_return;
      }
      pending_resolves.push_back(std::move(r->reply));
      // One lookup serves all queued callers; those who arrive while it runs just join the queue.
      if (!lookup) lookup.emplace(ctx.address_lookup.resolve(id));
    } else if (auto* i = std::get_if<RemoteStateMessage::RemoteInfoRequest>(&msg.value)) {
      RemoteInfo info{id, {}};
      for (const auto& [addr, open] : paths) {
        // An address that is neither IP nor relay is taken to be custom without a check, so a
        // further kind would need its own branch here.
        TransportAddr t = addr.as_ip()      ? TransportAddr(from_udp_endpoint(*addr.as_ip()))
                          : addr.as_relay() ? TransportAddr(addr.as_relay()->url)
                                            : TransportAddr(*addr.as_custom());
        info.paths.push_back(RemoteInfo::PathInfo{std::move(t), !open});
      }
      (void)std::move(i->reply).send(std::move(info));
    }
    else if (auto* a = std::get_if<RemoteStateMessage::AddConnection>(&msg.value)) {
      add_connection(*a);
    } else if (std::get_if<RemoteStateMessage::NetworkChange>(&msg.value)) {
      network_change();  // hole punching after a major change comes with the full remote state
    }
  }

  // Handles the three outcomes of the lookup: ended without an item, an item with addresses, or an
  // error. Each one drops the lookup, so a later resolve that finds no path starts a new one.
  void lookup_result(std::optional<address_lookup::LookupOutcome> item) {
    if (!item) {
      lookup.reset();
      // Passed as success, this becomes no_results for the callers if there is still no path.
      answer_resolves(ResolveReply{});
      return;
    }
    if (*item) {
      add_addressing_info((*item)->endpoint_info.data.addrs.empty()
                              ? std::set<TransportAddr>{}
                              : std::set<TransportAddr>((*item)->endpoint_info.data.addrs.begin(),
                                                        (*item)->endpoint_info.data.addrs.end()));
      lookup.reset();  // one lookup, answered from its first item
      return;
    }
    lookup.reset();
    answer_resolves(ResolveReply(tl::unexpected(std::move(item->error()))));
  }
};

// Fills the lookup's place among the sources while no lookup runs, so that the idle timer keeps
// index 5. It is never ready and registers no wakeup.
class NeverReady final : public async::detail::SelectSource {
 public:
  bool poll_or_watch(const std::shared_ptr<async::detail::Wakeup>&) override { return false; }
  void unwatch(const async::detail::Wakeup&) override {}
};

// Closes the inbox and takes what is still queued, in order.
ActorStopped stop(const EndpointId& id, async::Receiver<RemoteStateMessage>& inbox) {
  // Closing comes before draining: a message sent later then fails at its sender, who gets it
  // back, instead of landing in an inbox that nobody reads.
  inbox.close();
  ActorStopped out{id, {}};
  while (auto m = inbox.try_recv()) out.leftover.push_back(std::move(*m));
  KESTRUNE_TRACE(kRemoteStateActorTarget, "actor terminating");
  return out;
}

}  // namespace

asio::awaitable<ActorStopped> remote_state_actor_run(EndpointId id, ActorContext ctx,
                                                     std::vector<RemoteStateMessage> initial,
                                                     async::Receiver<RemoteStateMessage> inbox,
                                                     async::CancellationToken shutdown) {
  async::Clock& clock = ctx.clock ? *ctx.clock : async::Clock::real();
  auto actor = std::make_unique<Actor>(id, ctx, clock);
  Actor& a = *actor;
  KESTRUNE_TRACE(kRemoteStateActorTarget, "actor started");
  // Leftovers of the predecessor are handled before the inbox is first read, which keeps the
  // messages in the order they were sent.
  for (auto& m : initial) {
    auto op = a.handle(std::move(m));
    co_await std::move(op);
  }
  async::Clock::TimePoint idle_at = async::deadline_after(clock.now(), kIdleTimeout);
  auto never = std::make_unique<NeverReady>();
  for (;;) {
    // The 60 s count from the start of the last turn that had a connection or a waiting caller;
    // other messages do not extend them. If such a turn starts at 100 s and the connection closes
    // at 130 s, the deadline stays at 160 s.
    if (!a.connections.empty() || !a.pending_resolves.empty())
      idle_at = async::deadline_after(clock.now(), kIdleTimeout);
    async::Deadline idle(clock, idle_at);
    // The position is the number tested below: 0 shutdown, 1 inbox, 2 closed connections, 3 direct
    // addresses, 4 lookup, 5 idle timer. A new source must keep these in step.
    std::vector<async::detail::SelectSource*> sources{&shutdown.select_source(), &inbox.select_source(),
                                                      &a.close_events.second.select_source(),
                                                      &a.ctx.direct_addrs.select_source(),
                                                      a.lookup ? &a.lookup->select_source() : never.get(), &idle};
    auto wait = async::select_index(std::move(sources), 0, 0);
    const std::size_t winner = *co_await std::move(wait);
    if (winner == 0) {
      KESTRUNE_TRACE(kRemoteStateActorTarget, "actor cancelled");
      break;
    }
    if (winner == 1) {
      auto msg = inbox.select_take();
      if (!msg) break;  // every sender gone
      auto op = a.handle(std::move(*msg));
      co_await std::move(op);
      continue;
    }
    if (winner == 2) {
      if (auto closed = a.close_events.second.select_take()) a.connection_closed(std::move(*closed));
      continue;
    }
    if (winner == 3) {
      // The value itself is not needed, since send handling reads the current set with get();
      // taking it consumes the change.
      if (!a.ctx.direct_addrs.select_take()) {
        KESTRUNE_TRACE(kRemoteStateActorTarget, "direct address watcher disconnected, shutting down");
        break;
      }
      continue;
    }
    if (winner == 4) {
      // The item is taken out before lookup_result runs, which destroys the lookup.
      a.lookup_result(a.lookup->select_take());
      continue;
    }
    if (a.connections.empty() && a.pending_resolves.empty()) {
      KESTRUNE_TRACE(kRemoteStateActorTarget, "idle timeout expired and still idle: terminate actor");
      break;
    }
    idle_at = async::deadline_after(clock.now(), kIdleTimeout);
  }
  // Every way out of the loop ends here, so messages that arrived just before the end are returned
  // and not lost.
  co_return stop(id, inbox);
}

}  // namespace corvane::socket::remote_map
