/*
 * Picks a transport for each outgoing datagram by the kind of its path and hands the transmit to
 * that sender. poll_send() is the entry point; it delegates IP paths to send_ip() and walks the
 * relay and custom lists itself. Two separate facts travel through it: whether a sender took the
 * datagram (`chosen`), and whether the send completed or is pending (an empty PollSend). Keeping
 * them apart is what distinguishes a datagram to retry from one that is dropped.
 */
#include "corvane/socket/transports/transports_sender.h"

#include "platform/error/assert.h"
#include "platform/log/log.h"
#include "platform/text/debug_text.h"

namespace corvane::socket::transports {

namespace udp = platform::udp;
namespace log = platform::log;

namespace {

constexpr const char* kTransportsSenderTarget = "corvane::socket::transports";

std::string index_debug(const std::optional<std::size_t>& i) {
  return platform::text::debug_option(i ? std::optional<std::string>(std::to_string(*i)) : std::nullopt);
}

}  // namespace

std::string IpTransportsSender::debug() const {
  auto list = [](const std::vector<ip::IpSender>& v) {
    platform::text::DebugList l;
    for (const auto& s : v) l.entry(s.debug());
    return l.finish();
  };
  return platform::text::DebugStruct("IpTransportsSender")
      .field("v4", list(v4))
      .field("default_v4_index", index_debug(default_v4_index))
      .field("v6", list(v6))
      .field("default_v6_index", index_debug(default_v6_index))
      .finish();
}

TransportsSender TransportsSender::clone() const {
  std::vector<std::unique_ptr<RelaySender>> relay;
  relay.reserve(relay_.size());
  for (const auto& r : relay_) relay.push_back(r->clone());
  std::vector<std::unique_ptr<CustomSender>> custom;
  custom.reserve(custom_.size());
  for (const auto& c : custom_) custom.push_back(c->clone());
  // The IP senders are copied as values, while the relay and custom ones sit behind unique_ptr and
  // need their own clone() calls.
  return TransportsSender(ip_, std::move(relay), std::move(custom), max_transmit_segments_);
}

std::string TransportsSender::debug() const {
  platform::text::DebugList relay, custom;
  for (const auto& r : relay_) relay.entry(r->debug());
  for (const auto& c : custom_) custom.entry(c->debug());
  return platform::text::DebugStruct("TransportsSender")
      .field("ip", ip_.debug())
      .field("relay", relay.finish())
      .field("custom", custom.finish())
      .field("max_transmit_segments", std::to_string(max_transmit_segments_))
      .finish();
}

// The result has two levels: an empty outer optional means no IP sender accepted the path, while a
// filled outer one holding an empty PollSend means the chosen sender is pending.
std::optional<PollSend> TransportsSender::send_ip(const Waker* waker, const NetworkPath::Ip& path,
                                                  const Transmit& transmit) {
  const bool v4 = path.remote.address().is_v4();
  std::vector<ip::IpSender>& list = v4 ? ip_.v4 : ip_.v6;
  for (ip::IpSender& s : list)
    if (s.is_valid_send_addr(path.local, path.remote)) return s.poll_send(waker, path.remote, path.local, transmit);
  const std::optional<std::size_t> index = v4 ? ip_.default_v4_index : ip_.default_v6_index;
  if (index) {
    KESTRUNE_ASSERT(*index < list.size(), "a default index points into its list");
    ip::IpSender& s = list[*index];
    // The source address decides the family when there is one, with a mapped ::ffff:a.b.c.d source
    // counting as IPv4. An IPv4 destination with a genuine IPv6 source therefore fails the test
    // below and is not sent through the default.
    const bool family_v4 = path.local ? udp::from_ipv6_form(*path.local).is_v4() : v4;
    if (s.config().is_ipv4() == family_v4 && s.config().is_default())
      return s.poll_send(waker, path.remote, path.local, transmit);
  }
  return std::nullopt;
}

PollSend TransportsSender::poll_send(const Waker* waker, const NetworkPath& path, const Transmit& transmit) {
  // Declared at function scope so the span covers the whole dispatch; it stays empty when the
  // level is off, which spares formatting the path for each datagram.
  std::optional<log::Span> span;
  if (log::detail::level_may_be_enabled(log::Level::Info) && log::enabled(log::Level::Info, kTransportsSenderTarget))
    span.emplace("poll_send", std::initializer_list<log::Field>{{"network_path", path.display()},
                                                               {"len", transmit.contents.size()}});
  bool chosen = false;
  PollSend result;
  if (const auto* p = path.as_ip()) {
    // An IPv4-mapped destination is an IPv4 one: it can only go out on an IPv4 socket.
    const NetworkPath::Ip plain{udp::from_ipv6_form(p->remote), p->local};
    if (auto r = send_ip(waker, plain, transmit)) {
      // Set even when the result is pending, so a full IP socket is reported as pending and not as
      // a missing transport.
      chosen = true;
      result = std::move(*r);
    }
  } else if (const auto* r = path.as_relay()) {
    for (auto& s : relay_) {
      // Set before polling: with at least one relay sender the datagram is never dropped as
      // unroutable, while an empty list leaves it false.
      chosen = true;
      result = s->poll_send(waker, r->url, r->endpoint_id, transmit);
      if (result) break;
    }
    if (chosen && !result) return std::nullopt;  // every relay sender pending
  } else {
    const auto& c = *path.as_custom();
    for (auto& s : custom_) {
      if (!s->is_valid_send_addr(c.remote)) continue;
      result = s->poll_send(waker, c.remote, c.local, transmit);
      if (result) {
        chosen = true;
        break;
      }
    }
  }
  if (!chosen) {
    KESTRUNE_TRACE(kTransportsSenderTarget, "no valid transport available", {"network_path", path.display()});
    // A default Result<void> is a success, and wrapping it fills the optional. The caller sees a
    // completed send and does not wait for a wake-up that no sender has promised.
    return PollSend(platform::error::Result<void, platform::error::IoError>{});
  }
  return result;
}

}  // namespace corvane::socket::transports
