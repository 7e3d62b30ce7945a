/*
 * Carries datagrams between QUIC and the IP, relay and custom transports, translating addresses
 * both ways. The two directions meet in the socket's mapped-address tables: `try_recv` enters a
 * relay or custom source there, and `Sender::send` looks the same entry up when QUIC answers to
 * that address. Receiving keeps its state (poll counter, failure streak, one info slot) in
 * `transports_`, while each sender has its own `TransportsSender` and shares only the socket. Both
 * directions check the socket's shutdown state before they touch a transport.
 */
#include "corvane/socket/transport.h"

#include <algorithm>

#include "corvane/socket/addr_conv.h"
#include "corvane/socket/mapped_addr.h"
#include "platform/error/assert.h"
#include "platform/log/log.h"
#include "platform/text/debug_text.h"

namespace corvane::socket {

namespace udp = platform::udp;
namespace tr = corvane::socket::transports;
using platform::error::IoError;
using platform::error::IoKind;
using platform::error::Result;

namespace {

constexpr const char* kSocketTarget = "corvane::socket";
constexpr const char* kTransportsTarget = "corvane::socket::transports";
// Calls in a row in which every transport failed before the receive gives up.
constexpr std::uint64_t kMaxTotalRecvFailures = 8;

IoError would_block() { return IoError(IoKind::WouldBlock, "no datagram waiting"); }

// The fixed local address presented for relay and custom transports.
udp::Endpoint fixed_mapped_local() {
  // Zero-filled first, so bytes of the upper half that the prefix does not set stay zero; the
  // lower half is then all ones.
  std::array<std::uint8_t, 16> b{};
  std::copy(kMappedAddrPrefix.begin(), kMappedAddrPrefix.end(), b.begin());
  for (int i = 8; i < 16; ++i) b[i] = 0xff;
  return udp::Endpoint(boost::asio::ip::address_v6(b), kMappedAddrPort);
}

}  // namespace

// Releases the armed readiness waits while the transports that hold them still exist.
Transport::~Transport() { stop_notifications(); }

void Transport::notify_readable(const platform::async::Executor& ex, std::function<void()> wake) {
  if (sock_->shutdown.is_closed()) return;
  // All transports are armed with the same wake, so whichever becomes readable first brings the
  // driver back to `try_recv`, which then polls them all and need not know which one fired.
  const tr::Waker waker{ex, std::move(wake)};
  for (const auto* list : {&transports_.ip.v4, &transports_.ip.v6})
    for (const auto& t : *list) t->notify_readable(waker);
  for (const auto& r : transports_.relay) r->notify_readable(waker);
  for (const auto& c : transports_.custom) c->notify_readable(waker);
}

void Transport::stop_notifications() {
  for (const auto* list : {&transports_.ip.v4, &transports_.ip.v6})
    for (const auto& t : *list) t->stop_notifications();
  for (const auto& r : transports_.relay) r->stop_notifications();
  for (const auto& c : transports_.custom) c->stop_notifications();
}

Result<udp::RecvMeta, IoError> Transport::try_recv(std::span<std::uint8_t> buffer) {
  if (sock_->shutdown.is_closed()) {
    stop_notifications();  // nothing is to wake the driver any more
    return tl::unexpected(would_block());
  }
  Metrics& m = *sock_->metrics.socket;
  tr::Transports& t = transports_;
  // The parity of this value picks the polling order. Reversing it on every other call keeps a
  // busy transport at one end from starving those at the other, since a call stops at the first
  // datagram.
  const std::uint64_t c = t.poll_recv_counter++;
  tr::RecvInfo& info = t.recv_infos[0];
  udp::RecvMeta meta;
  std::size_t polled = 0;
  std::size_t errors = 0;
  bool ready_empty = false;
  bool delivered = false;

  // Polls one transport; true when it delivered a datagram.
  auto poll = [&](auto& transport) {
    // `polled` and `errors` are compared after the walk, so each transport has to be counted here
    // before its result is known. All polls write to the same `buffer`, `meta` and `info`; the
    // walk must end at the first delivery, or a later transport could overwrite the datagram.
    ++polled;
    tr::PollRecv r = transport.try_recv(buffer, meta, info);
    if (!r) {
      ++errors;
      KESTRUNE_DEBUG(kTransportsTarget, "recv error: " + r.error().message(), {"transport", transport.debug()});
      return false;
    }
    if (!*r) return false;  // pending
    // Ready with nothing means that something was consumed but there is no datagram to hand on,
    // such as one too large for the buffer on an IP transport. The walk goes on to the next
    // transport.
    if (**r == 0) {
      ready_empty = true;
      return false;
    }
    KESTRUNE_ASSERT(**r <= 1, "a transport fills at most the one buffer it was given");
    delivered = true;
    return true;
  };
  auto poll_ip = [&] {
    for (const auto* list : {&t.ip.v4, &t.ip.v6})
      for (const auto& ipt : *list)
        if (poll(*ipt)) return true;
    return false;
  };
  if (c % 2 == 1) {
    // The lambda is called on the spot so that one `return` leaves all the nested loops. The
    // outcome travels in `delivered`, not in a return value.
    [&] {
      if (poll_ip()) return;
      for (const auto& r : t.relay)
        if (poll(*r)) return;
      for (const auto& cu : t.custom)
        if (poll(*cu)) return;
    }();
  } else {
    [&] {
      for (auto it = t.custom.rbegin(); it != t.custom.rend(); ++it)
        if (poll(**it)) return;
      for (auto it = t.relay.rbegin(); it != t.relay.rend(); ++it)
        if (poll(**it)) return;
      // Only the order of the groups and of the relay and custom lists is reversed; within IP, the
      // IPv4 list still comes before the IPv6 list.
      poll_ip();
    }();
  }

  if (!delivered) {
    // With three transports, two errors and one pending give 2 != 3, so the streak is cleared and
    // the caller is told to wait. With no transport at all 0 == 0, which counts as a total
    // failure.
    if (errors != polled) {
      t.consecutive_total_recv_failures = 0;
      // Something was consumed, so more may be waiting: a `len` of 0 asks for another call at
      // once, where WouldBlock would wait for a wake-up.
      if (ready_empty) return udp::RecvMeta{};  // try again
      return tl::unexpected(would_block());
    }
    // Every transport failed (also when there is none).
    const std::uint64_t n = ++t.consecutive_total_recv_failures;
    // The third failure in a row logs 5 remaining. The counter keeps growing past the limit, and
    // the condition keeps the unsigned subtraction from wrapping then.
    KESTRUNE_DEBUG(kTransportsTarget, "All transports failed to receive (" +
                                          std::to_string(n >= kMaxTotalRecvFailures ? 0 : kMaxTotalRecvFailures - n) +
                                          " remaining)");
    if (n < kMaxTotalRecvFailures) return udp::RecvMeta{};
    KESTRUNE_WARN(kTransportsTarget, "All transports failed to receive. QUIC endpoint will be shutdown.");
    return tl::unexpected(IoError(IoKind::NetworkDown, "All transports failed to receive"));
  }

  t.consecutive_total_recv_failures = 0;
  std::size_t count = 1;
  if (meta.stride != 0) {
    count = tr::datagram_count(meta.len, meta.stride);
  } else if (meta.len > 0) {
    KESTRUNE_WARN(kSocketTarget, "received datagram with stride=0 but len>0", {"src", info.remote.debug()},
                  {"len", meta.len});
    // Zeroing the length also steers the steps below: the datagram still counts as one, takes the
    // single-datagram trace since 0 <= 0, and adds no bytes to the data counters.
    meta.len = 0;  // the content is ignored
  }
  m.recv_datagrams.inc(count);
  // A length of 1200 with a stride of 1200 is a single datagram; 2400 with the same stride is a
  // GRO batch.
  if (meta.len <= meta.stride) {
    KESTRUNE_TRACE(kSocketTarget, "datagram received", {"src", info.remote.debug()}, {"len", meta.len});
  } else {
    KESTRUNE_TRACE(kSocketTarget, "GRO datagram received", {"src", info.remote.debug()}, {"len", meta.len},
                   {"stride", meta.stride}, {"datagram_count", count});
    m.recv_gro_datagrams.inc();
  }
  // `info.remote` holds the canonical address, so IPv4 traffic is counted as IPv4 although
  // `meta.source` has it in IPv6 form. For IP that source is already what QUIC expects and stays
  // as it is.
  if (const auto* ip = info.remote.as_ip()) {
    (ip->address().is_v4() ? m.recv_data_ipv4 : m.recv_data_ipv6).inc(meta.len);
  } else if (const auto* relay = info.remote.as_relay()) {
    m.recv_data_relay.inc(meta.len);
    // The entry must exist before QUIC sees the address, because a reply to it is resolved by
    // `lookup` in `Sender::send` and dropped when unknown.
    meta.source = sock_->mapped_addrs.relay_addrs.get_or_create(*relay).socket_addr();
  } else {
    m.recv_data_custom.inc(meta.len);
    // The receiving address is mapped as well, so that QUIC can name it as `src_ip` in a reply and
    // `Sender::send` can turn it back into the local custom address.
    meta.source = sock_->mapped_addrs.custom_addrs.get_or_create(*info.remote.as_custom()).socket_addr();
    if (info.local) meta.destination_ip = udp::IpAddress(sock_->mapped_addrs.custom_addrs.get_or_create(*info.local).ip());
  }
  return meta;
}

std::unique_ptr<platform::quic::driver::DatagramSender> Transport::create_sender() {
  return std::make_unique<Sender>(sock_, transports_.create_sender());
}

Result<udp::Endpoint, IoError> Transport::local_addr() const {
  const std::vector<tr::PathAddr> addrs = transports_.local_addrs();
  std::optional<udp::Endpoint> first;
  for (const auto& a : addrs) {
    // A path that is not IP becomes the fixed mapped address. That one is IPv6, so it ends the
    // loop and wins over an IPv4 address found earlier.
    const udp::Endpoint ep = a.as_ip() ? *a.as_ip() : fixed_mapped_local();
    if (ep.address().is_v6()) return ep;
    if (!first) first = ep;
  }
  if (first) return udp::to_ipv6_form(*first);
  // Reached only when the transports reported no address at all.
  if (!transports_.relay.empty() || !transports_.custom.empty()) return fixed_mapped_local();
  return tl::unexpected(IoError(IoKind::Other, "no valid address available"));
}

std::size_t Transport::max_receive_segments() const {
  std::size_t n = 0;
  for (const auto* list : {&transports_.ip.v4, &transports_.ip.v6})
    for (const auto& t : *list) n = std::max(n, t->socket()->max_receive_segments());
  return n == 0 ? 1 : n;
}

bool Transport::may_fragment() const {
  for (const auto* list : {&transports_.ip.v4, &transports_.ip.v6})
    for (const auto& t : *list)
      if (t->socket()->may_fragment()) return true;
  return false;
}

bool Transport::reaches(const udp::Endpoint& remote) const {
  // This test has to come first: mapped addresses are IPv6 in form, and the family check below
  // would refuse them when there are only IPv4 transports.
  if (classify_mapped_addr(remote).kind != ClassifiedAddr::Kind::Ip) return true;
  if (udp::from_ipv6_form(remote).address().is_v4()) return true;
  return !transports_.ip.v6.empty();
}

std::string Transport::debug() const {
  return platform::text::DebugStruct("Transport").field("sock", "Socket { .. }").field("transports", transports_.debug()).finish();
}

std::string Sender::debug() const {
  return platform::text::DebugStruct("Sender").field("sock", "Socket { .. }").field("sender", sender_.debug()).finish();
}

Result<void, IoError> Sender::send(const udp::Transmit& transmit) {
  if (sock_->shutdown.is_closed()) return tl::unexpected(IoError(IoKind::NotConnected, "connection closed"));
  const ClassifiedAddr c = classify_mapped_addr(transmit.destination);
  auto dst = [&] { return addr_text(transmit.destination); };
  // Each case below either fills `path` or returns, which the dereference after the switch relies
  // on. The device case returns on its own, since there the actor takes over the transmit.
  std::optional<tr::NetworkPath> path;
  switch (c.kind) {
    case ClassifiedAddr::Kind::Ip:
      path = tr::NetworkPath::Ip{udp::from_ipv6_form(transmit.destination), transmit.src_ip};
      break;
    case ClassifiedAddr::Kind::Mixed: {
      const auto id = sock_->mapped_addrs.endpoint_addrs.lookup(c.mixed());
      if (!id) {
        // Unknown destinations are reported as success here and in the cases below, so to QUIC the
        // packet looks lost on the network and does not end the endpoint.
        KESTRUNE_ERROR(kTransportsTarget, "unknown NodeIdMappedAddr, dropped transmit", {"dst", dst()});
        return {};
      }
      // The send goes on after this warning, but the source address is not passed to the actor.
      if (transmit.src_ip)
        KESTRUNE_WARN(kTransportsTarget, "oops, flub didn't think this would happen", {"dst", dst()},
                      {"src_ip", ip_text(*transmit.src_ip)}, {"dst_endpoint", id->short_text()});
      remote_map::RemoteStateMessage msg;
      // The check and the later `try_send` are separate steps, so the outcome of `try_send`
      // decides what is logged. The payload is copied because the message does not borrow the
      // caller's buffer.
      if (sock_->remote_actors.contains(*id)) {
        // Only a device with an actor gets the copies (the send never creates an actor).
        remote_map::OwnedTransmit owned{transmit.ecn,
                                        std::vector<std::uint8_t>(transmit.contents.begin(), transmit.contents.end()),
                                        transmit.segment_size};
        msg.value = remote_map::RemoteStateMessage::SendDatagram{
            std::make_unique<tr::TransportsSender>(sender_.clone()), std::move(owned)};
      } else {
        msg.value = remote_map::RemoteStateMessage::SendDatagram{};
      }
      if (sock_->remote_actors.try_send(*id, msg) == remote_map::TrySendOutcome::Sent) {
        KESTRUNE_TRACE(kTransportsTarget, "sent transmit", {"dst", dst()}, {"dst_endpoint", id->short_text()});
      } else {
        KESTRUNE_DEBUG(kTransportsTarget, "RemoteStateActor inbox dropped message", {"dst", dst()},
                       {"dst_endpoint", id->short_text()}, {"msg", msg.debug()});
      }
      return {};
    }
    case ClassifiedAddr::Kind::Relay: {
      const auto key = sock_->mapped_addrs.relay_addrs.lookup(c.relay());
      if (!key) {
        KESTRUNE_ERROR(kTransportsTarget, "unknown RelayMappedAddr, dropped transmit");
        return {};
      }
      path = tr::NetworkPath::Relay{key->url, key->endpoint_id};
      break;
    }
    case ClassifiedAddr::Kind::Custom: {
      const auto remote = sock_->mapped_addrs.custom_addrs.lookup(c.custom());
      if (!remote) {
        KESTRUNE_ERROR(kTransportsTarget, "unknown CustomMappedAddr, dropped transmit");
        return {};
      }
      std::optional<CustomAddr> local;
      // Only an IPv6 source can be a mapped address, and port 0 merely fills the endpoint. A
      // source that is not custom or not known leaves `local` empty and the send goes on, unlike
      // an unknown destination.
      if (transmit.src_ip && transmit.src_ip->is_v6()) {
        const ClassifiedAddr src = classify_mapped_addr(udp::Endpoint(*transmit.src_ip, 0));
        if (src.kind == ClassifiedAddr::Kind::Custom) local = sock_->mapped_addrs.custom_addrs.lookup(src.custom());
      }
      path = tr::NetworkPath::Custom{*remote, std::move(local)};
      break;
    }
  }
  // A null waker asks for no wake-up, in keeping with a send that never waits.
  tr::PollSend r = sender_.poll_send(nullptr, *path, transmit);
  // The result has two layers: an empty outer value is pending, an inner error is a failed send,
  // and an inner value is a completed one.
  if (!r) {
    KESTRUNE_TRACE(kTransportsTarget, "transport pending, dropped transmit", {"dst", dst()});
  } else if (!*r) {
    KESTRUNE_DEBUG(kTransportsTarget, "dropped transmit: " + r->error().message(), {"dst", dst()});
  } else {
    KESTRUNE_TRACE(kTransportsTarget, "sent transmit", {"dst", dst()}, {"len", transmit.contents.size()},
                   {"datagram_count",
                    tr::datagram_count(transmit.contents.size(),
                                       transmit.segment_size ? std::optional<std::size_t>(*transmit.segment_size)
                                                             : std::nullopt)});
  }
  return {};
}

}  // namespace corvane::socket
