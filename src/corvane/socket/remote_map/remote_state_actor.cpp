#include "corvane/socket/remote_map/remote_state_actor.h"

#include <deque>
#include <map>

#include "corvane/socket/addr_conv.h"
#include "corvane/socket/transports/transports_sender.h"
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

constexpr const char* kTarget = "corvane::socket::remote_map::remote_state";
constexpr auto kIdleTimeout = 60s;

struct PathKeyLess {
  bool operator()(const tr::PathAddr& a, const tr::PathAddr& b) const { return a.debug() < b.debug(); }
};

// The stand-in's state of one remote.
struct Actor {
  EndpointId id;
  ActorContext ctx;
  async::Clock& clock;
  std::map<tr::PathAddr, bool, PathKeyLess> paths;  // known paths (none opened yet)
  std::deque<async::OneshotSender<ResolveReply>> pending_resolves;
  std::optional<address_lookup::CombinedLookup> lookup;

  void add_addressing_info(const std::set<TransportAddr>& addrs) {
    for (const auto& a : addrs) {
      if (const auto* r = std::get_if<RelayUrl>(&a)) paths.emplace(tr::PathAddr::relay(*r, id), false);
      if (const auto* ip = std::get_if<SocketAddr>(&a))
        paths.emplace(tr::PathAddr::ip(udp::from_ipv6_form(to_udp_endpoint(*ip))), false);
      if (const auto* c = std::get_if<CustomAddr>(&a)) paths.emplace(tr::PathAddr::custom(*c), false);
    }
    KESTRUNE_TRACE(kTarget, "added addressing information");
    if (!paths.empty()) answer_resolves(ResolveReply{});
  }

  void answer_resolves(const ResolveReply& result) {
    while (!pending_resolves.empty()) {
      ResolveReply answer = paths.empty() ? result : ResolveReply{};
      if (paths.empty() && result) answer = tl::unexpected(address_lookup::AddressLookupError::no_results({}));
      (void)std::move(pending_resolves.front()).send(std::move(answer));  // a caller gone away is skipped
      pending_resolves.pop_front();
    }
  }

  // `sender` and `t` live in the message being handled; the path is owned here.
  asio::awaitable<void> send_datagram(tr::TransportsSender* sender, tr::NetworkPath path, const OwnedTransmit* t) {
    const udp::Transmit transmit{udp::Endpoint(), t->ecn, t->contents, t->segment_size, std::nullopt};
    for (;;) {
      auto wake = async::detail::Wakeup::create(co_await asio::this_coro::executor);
      const tr::Waker waker{wake->executor(), [wake] { wake->fire(); }};
      tr::PollSend r = sender->poll_send(&waker, path, transmit);
      if (r) {
        if (!*r)
          KESTRUNE_DEBUG(kTarget, "failed to send datagram: failed to send datagram to " + path.display() + ": " +
                                      r->error().message(),
                         {"addr", path.debug()});
        co_return;
      }
      auto woken = wake->wait();  // pending: once the transport can take it
      co_await std::move(woken);
    }
  }

  asio::awaitable<void> handle(RemoteStateMessage msg) {
    if (auto* d = std::get_if<RemoteStateMessage::SendDatagram>(&msg.value)) {
      KESTRUNE_TRACE(kTarget, "sending datagram to all known paths");
      if (paths.empty()) {
        KESTRUNE_WARN(kTarget, "Cannot send datagrams: No paths to remote endpoint known");
        co_return;
      }
      const DirectAddrSet own = ctx.direct_addrs.get();
      for (const auto& [addr, _] : paths) {
        if (const auto* ip = addr.as_ip()) {
          const SocketAddr sa = from_udp_endpoint(*ip);
          bool ours = false;
          for (const auto& da : own) ours = ours || da.addr == sa;
          if (ours) {
            KESTRUNE_TRACE(kTarget, "not sending datagram to our own address", {"sockaddr", sa.text()});
            continue;
          }
        }
        if (!d->sender) co_return;
        auto op = send_datagram(d->sender.get(), tr::NetworkPath::from_path_addr(addr), &d->transmit);
        co_await std::move(op);
      }
    } else if (auto* r = std::get_if<RemoteStateMessage::ResolveRemote>(&msg.value)) {
      add_addressing_info(r->addr.addrs);
      if (!paths.empty()) {
        (void)std::move(r->reply).send(ResolveReply{});
        co_return;
      }
      pending_resolves.push_back(std::move(r->reply));
      if (!lookup) lookup.emplace(ctx.address_lookup.resolve(id));
    } else if (auto* i = std::get_if<RemoteStateMessage::RemoteInfoRequest>(&msg.value)) {
      RemoteInfo info{id, {}};
      for (const auto& [addr, open] : paths) {
        TransportAddr t = addr.as_ip()      ? TransportAddr(from_udp_endpoint(*addr.as_ip()))
                          : addr.as_relay() ? TransportAddr(addr.as_relay()->url)
                                            : TransportAddr(*addr.as_custom());
        info.paths.push_back(RemoteInfo::PathInfo{std::move(t), !open});
      }
      (void)std::move(i->reply).send(std::move(info));
    }
    // NetworkChange: no connection to ping here. AddConnection: not handled by the stand-in.
  }

  void lookup_result(std::optional<address_lookup::LookupOutcome> item) {
    if (!item) {
      lookup.reset();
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

class NeverReady final : public async::detail::SelectSource {
 public:
  bool poll_or_watch(const std::shared_ptr<async::detail::Wakeup>&) override { return false; }
  void unwatch(const async::detail::Wakeup&) override {}
};

// Closes the inbox and takes what is still queued, in order.
ActorStopped stop(const EndpointId& id, async::Receiver<RemoteStateMessage>& inbox) {
  inbox.close();
  ActorStopped out{id, {}};
  while (auto m = inbox.try_recv()) out.leftover.push_back(std::move(*m));
  KESTRUNE_TRACE(kTarget, "actor terminating");
  return out;
}

}  // namespace

asio::awaitable<ActorStopped> remote_state_actor_run(EndpointId id, ActorContext ctx,
                                                     std::vector<RemoteStateMessage> initial,
                                                     async::Receiver<RemoteStateMessage> inbox,
                                                     async::CancellationToken shutdown) {
  async::Clock& clock = ctx.clock ? *ctx.clock : async::Clock::real();
  auto actor = std::make_unique<Actor>(Actor{id, ctx, clock, {}, {}, std::nullopt});
  Actor& a = *actor;
  KESTRUNE_TRACE(kTarget, "actor started");
  for (auto& m : initial) {
    auto op = a.handle(std::move(m));
    co_await std::move(op);
  }
  async::Clock::TimePoint idle_at = async::deadline_after(clock.now(), kIdleTimeout);
  auto never = std::make_unique<NeverReady>();
  for (;;) {
    if (!a.pending_resolves.empty()) idle_at = async::deadline_after(clock.now(), kIdleTimeout);
    async::Deadline idle(clock, idle_at);
    std::vector<async::detail::SelectSource*> sources{&shutdown.select_source(), &inbox.select_source(),
                                                      &a.ctx.direct_addrs.select_source(),
                                                      a.lookup ? &a.lookup->select_source() : never.get(), &idle};
    auto wait = async::select_index(std::move(sources), 0, 0);
    const std::size_t winner = *co_await std::move(wait);
    if (winner == 0) {
      KESTRUNE_TRACE(kTarget, "actor cancelled");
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
      if (!a.ctx.direct_addrs.select_take()) {
        KESTRUNE_TRACE(kTarget, "direct address watcher disconnected, shutting down");
        break;
      }
      continue;
    }
    if (winner == 3) {
      a.lookup_result(a.lookup->select_take());
      continue;
    }
    if (a.pending_resolves.empty()) {
      KESTRUNE_TRACE(kTarget, "idle timeout expired and still idle: terminate actor");
      break;
    }
    idle_at = async::deadline_after(clock.now(), kIdleTimeout);
  }
  co_return stop(id, inbox);
}

}  // namespace corvane::socket::remote_map
