/*
 * Builds the set of bound transports from the configuration and derives from it what the socket
 * works with: rebind handles, address and relay watchers, and senders. bind_sockets() goes in
 * phases: bind the IP sockets, sort each family, look up the default positions, then create the
 * relay and custom transports. An early return drops the partly built set. The list order settled
 * there is relied on later, since create_sender() copies it together with the default indices, so
 * the lists must not be reordered afterwards.
 */
#include "corvane/socket/transports/transports.h"

#include <algorithm>

#include "corvane/socket/addr_conv.h"
#include "platform/log/log.h"
#include "platform/text/debug_text.h"

namespace corvane::socket::transports {

namespace async = platform::async;
namespace udp = platform::udp;
using platform::error::IoError;
using platform::error::IoKind;

namespace {

constexpr const char* kIpTarget = "corvane::socket::transports::ip";

}  // namespace

TransportHandles Transports::rebind_handles() const {
  // Each IP handle pairs the transport's socket with its local address watchable, the accessor
  // local_addrs_watch() also reads, so an address set through it reaches those watchers.
  TransportHandles h;
  for (const auto* list : {&ip.v4, &ip.v6})
    for (const auto& t : *list) h.ip.emplace_back(t->socket(), t->local_addr());
  for (const auto& r : relay) h.relay.push_back(r->actor_sender());
  return h;
}

std::vector<udp::Endpoint> Transports::ip_local_addrs() const {
  std::vector<udp::Endpoint> out;
  for (const auto* list : {&ip.v4, &ip.v6})
    for (const auto& t : *list) out.push_back(t->config().bind_addr());
  return out;
}

async::Watcher<std::vector<PathAddr>> Transports::local_addrs_watch() const {
  using Entry = std::optional<PathAddr>;
  // The three kinds of transport publish different value types, so each watcher is first mapped to
  // an optional PathAddr; only then can they be joined into one. The parts are those of the
  // transports present at the time of the call.
  std::vector<async::Watcher<Entry>> parts;
  for (const auto* list : {&ip.v4, &ip.v6})
    for (const auto& t : *list)
      parts.push_back(async::map(t->local_addr().watch(), [](const udp::Endpoint& e) -> Entry { return PathAddr::ip(e); }));
  for (const auto& r : relay) {
    // Captured by value because the mapping runs later, whenever the status changes, and must not
    // depend on the transport pointer.
    const EndpointId id = r->my_endpoint_id();
    parts.push_back(async::map(r->my_relay().watch(), [id](const std::optional<RelayStatus>& s) -> Entry {
      if (!s) return std::nullopt;
      return PathAddr::relay(s->url, id);
    }));
  }
  for (const auto& c : custom)
    parts.push_back(async::map(c->local_addr_watch(), [](const CustomAddr& a) -> Entry { return PathAddr::custom(a); }));
  // Relay entries without a home relay are removed only after the join. For example, [ip A, none,
  // custom C] becomes [A, C], so a position in the result does not identify a transport.
  return async::map(async::join(parts), [](const std::vector<Entry>& entries) {
    std::vector<PathAddr> out;
    for (const auto& e : entries)
      if (e) out.push_back(*e);
    return out;
  });
}

async::Watcher<std::optional<RelayUrl>> Transports::home_relay_watch() const {
  std::vector<async::Watcher<std::optional<RelayStatus>>> parts;
  for (const auto& r : relay) parts.push_back(r->my_relay().watch());
  // The first status present wins whatever its connection state, so a Disconnected home relay
  // still yields its URL. With [none, B, C] the result is B's URL.
  return async::map(async::join(parts), [](const std::vector<std::optional<RelayStatus>>& all) -> std::optional<RelayUrl> {
    for (const auto& s : all)
      if (s) return s->url;
    return std::nullopt;
  });
}

async::Watcher<std::vector<std::optional<RelayStatus>>> Transports::relay_status_watch() const {
  std::vector<async::Watcher<std::optional<RelayStatus>>> parts;
  for (const auto& r : relay) parts.push_back(r->my_relay().watch());
  // Nothing is filtered here, unlike in the two watchers above, so an entry's index matches the
  // index in `relay`.
  return async::join(parts);
}

TransportsSender Transports::create_sender() const {
  IpTransportsSender ips;
  // Starts at the largest value so that the first minimum replaces it. The result is the smallest
  // limit among the IP and custom transports, because one transmit may go to any of them: limits
  // of 64, 64 and 1 give 1. Relay transports do not take part, and `any` keeps the starting value
  // from leaking out when there are only relays or nothing at all; the limit is then 1.
  std::size_t max_segments = std::numeric_limits<std::size_t>::max();
  bool any = false;
  for (const auto& t : ip.v4) {
    ips.v4.emplace_back(t->config(), t->socket(), t->metrics());
    max_segments = std::min(max_segments, t->socket()->max_transmit_segments());
    any = true;
  }
  for (const auto& t : ip.v6) {
    ips.v6.emplace_back(t->config(), t->socket(), t->metrics());
    max_segments = std::min(max_segments, t->socket()->max_transmit_segments());
    any = true;
  }
  // The indices stay valid because the loops above pushed the senders in the order of the
  // transport lists.
  ips.default_v4_index = ip.default_v4_index;
  ips.default_v6_index = ip.default_v6_index;
  std::vector<std::unique_ptr<RelaySender>> relays;
  for (const auto& r : relay) relays.push_back(r->create_sender());
  std::vector<std::unique_ptr<CustomSender>> customs;
  for (const auto& c : custom) {
    customs.push_back(c->create_sender());
    max_segments = std::min(max_segments, c->max_transmit_segments());
    any = true;
  }
  return TransportsSender(std::move(ips), std::move(relays), std::move(customs), any ? max_segments : 1);
}

std::string Transports::debug() const {
  platform::text::DebugList relays, customs;
  for (const auto& r : relay) relays.entry(r->debug());
  for (const auto& c : custom) customs.entry(c->debug());
  return platform::text::DebugStruct("Transports")
      .field("ip", ip.debug())
      .field("relay", relays.finish())
      .field("custom", customs.finish())
      .field("poll_recv_counter", std::to_string(poll_recv_counter))
      .field("recv_infos", "[..]")
      .field("consecutive_total_recv_failures", std::to_string(consecutive_total_recv_failures))
      .finish();
}

platform::error::Result<Transports, IoError> bind_sockets(const std::vector<TransportConfigEntry>& configs,
                                                          const RelaySettings& relay_settings,
                                                          std::shared_ptr<Metrics> metrics, async::CancellationToken token) {
  Transports out;
  bool have_default_v4 = false;
  bool have_default_v6 = false;
  for (const auto& entry : configs) {
    const auto* cfg = std::get_if<ip::IpTransportConfig>(&entry.value);
    if (!cfg) continue;
    const udp::Endpoint addr = cfg->bind_addr();
    KESTRUNE_DEBUG(kIpTarget, "binding", {"addr", addr_text(addr)});
    // A Result needs some initial state; this placeholder error is overwritten on both branches
    // below.
    platform::error::Result<udp::Endpoint, IoError> local = tl::unexpected(IoError(IoKind::Other, ""));
    std::shared_ptr<udp::UdpSocket> socket;
    if (auto bound = udp::UdpSocket::bind(addr)) {
      socket = std::move(*bound);
      local = socket->local_addr();
      // A socket whose bound address cannot be read is closed and then handled like a failed bind.
      if (!local) socket.reset();
    } else {
      // Logged before the next statement moves the error out.
      KESTRUNE_DEBUG(kIpTarget, "failed to bind: " + bound.error().message(), {"addr", addr_text(addr)});
      local = tl::unexpected(std::move(bound.error()));
    }
    if (!local) {
      if (cfg->is_required()) return tl::unexpected(std::move(local.error()));  // `out` releases what was bound
      KESTRUNE_INFO(kIpTarget, "ignoring non required bind failure: " + local.error().message());
      continue;
    }
    KESTRUNE_DEBUG(kIpTarget, "successfully bound", {"addr", addr_text(addr)}, {"local_addr", addr_text(*local)});
    auto transport = std::make_unique<ip::IpTransport>(*cfg, std::move(socket), *local, metrics);
    // Counts defaults that were really bound: an optional default whose bind failed was skipped
    // above, so a later default of the same family is still accepted. The reference selects the
    // flag of this entry's family.
    bool& have_default = cfg->is_ipv4() ? have_default_v4 : have_default_v6;
    if (cfg->is_default()) {
      if (have_default)
        return tl::unexpected(IoError(IoKind::Other, cfg->is_ipv4() ? "can only have a single IPv4 default transport"
                                                                    : "can only have a single IPv6 default transport"));
      have_default = true;
    }
    (cfg->is_ipv4() ? out.ip.v4 : out.ip.v6).push_back(std::move(transport));
  }
  // IpTransportsSender is searched front to back and the first match sends, so the most specific
  // prefix has to come first: /0, /24, /8 becomes /24, /8, /0. The stable sort keeps configuration
  // order among equal lengths.
  for (auto* list : {&out.ip.v4, &out.ip.v6}) {
    std::stable_sort(list->begin(), list->end(),
                     [](const auto& a, const auto& b) { return a->config().prefix_len() > b->config().prefix_len(); });
  }
  // Must run after the sort, which moves the transports. A default configured first with prefix /0
  // ends up behind a /24, so its index is 1 and not 0.
  auto default_index = [](const std::vector<std::unique_ptr<ip::IpTransport>>& list) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < list.size(); ++i)
      if (list[i]->config().is_default()) return i;
    return std::nullopt;
  };
  out.ip.default_v4_index = default_index(out.ip.v4);
  out.ip.default_v6_index = default_index(out.ip.v6);

  // Relay transports come after the IP phase, so a failed required bind returns before any relay
  // actor is started. Each gets its own child token, so cancelling one leaves its siblings running
  // while cancelling the parent ends them all.
  for (const auto& entry : configs) {
    if (!std::holds_alternative<TransportConfigEntry::Relay>(entry.value)) continue;
    out.relay.push_back(relay_settings.factory ? relay_settings.factory(relay_settings, token.child())
                                               : RelayTransport::create(relay_settings, token.child()));
  }
  for (const auto& entry : configs) {
    const auto* c = std::get_if<TransportConfigEntry::Custom>(&entry.value);
    if (!c) continue;
    auto bound = c->factory->bind();
    // Returning here also destroys the IP and relay transports already held by `out`.
    if (!bound) return tl::unexpected(std::move(bound.error()));
    out.custom.push_back(std::move(*bound));
  }
  return out;
}

}  // namespace corvane::socket::transports
