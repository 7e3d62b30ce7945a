// PCP MAP over a UDP socket connected to the gateway's port 5351: the kernel delivers only datagrams
// from that address and port, and a response counts only when it parses and answers our request.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <sodium.h>

#include "platform/log/log.h"
#include "platform/portmap/mapping.h"

namespace platform::portmap::detail {

namespace {

using error::Error;
using error::Result;
using Ms = std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;
constexpr const char* kPcpTarget = "platform::portmap";

// Owns one socket descriptor and closes it on every return path, early errors included; -1 means
// none is open. It is passed by reference because a copy would close the same descriptor a second
// time.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Stores the descriptor in the caller's `Fd` before anything else can fail, so a failed connect
// still gets its socket closed. Connecting a UDP socket sends nothing: it fixes the peer and makes
// the kernel pick the route and the local address, which `local_address_towards` relies on.
Result<void, Error> open_connected(Fd& s, const boost::asio::ip::address_v4& gateway, std::uint16_t port) {
  s.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s.fd < 0) return tl::unexpected(Error(fmt::format("cannot open a UDP socket: {}", std::strerror(errno))));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(gateway.to_uint());
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
    return tl::unexpected(Error(fmt::format("cannot reach {}: {}", gateway.to_string(), std::strerror(errno))));
  return {};
}

}  // namespace

const char* to_string(Protocol p) {
  switch (p) {
    case Protocol::Pcp: return "PCP";
    case Protocol::NatPmp: return "NAT-PMP";
    case Protocol::Upnp: return "UPnP IGD";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new protocol lacks a name.
  return "?";
}

// Lets the kernel's routing choose: after the connect, getsockname yields the source address that
// packets to the gateway would carry. The port plays no part in the result.
Result<boost::asio::ip::address_v4, Error> local_address_towards(const boost::asio::ip::address_v4& gateway) {
  Fd s;
  if (auto r = open_connected(s, gateway, kPcpServerPort); !r) return tl::unexpected(r.error());
  sockaddr_in me{};
  socklen_t len = sizeof me;
  if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&me), &len) != 0)
    return tl::unexpected(Error(fmt::format("cannot read the local address: {}", std::strerror(errno))));
  return boost::asio::ip::address_v4(ntohl(me.sin_addr.s_addr));
}

namespace {

// Sends `request` and waits for the response that answers it, retransmitting with doubling waits.
Result<PcpMapResponse, Error> exchange(const boost::asio::ip::address_v4& gateway, const PcpMapRequest& request,
                                       const Timings& t) {
  Fd s;
  if (auto r = open_connected(s, gateway, kPcpServerPort); !r) return tl::unexpected(r.error());
  auto bytes = encode(request);
  const auto give_up = Steady::now() + t.exchange;
  // With the default timings the request goes out at 0, 250 and 750 ms. The next wait would be
  // 1000 ms, but `resend` is capped at `give_up`, so the exchange ends at 1000 ms after three
  // sends.
  Ms wait = t.first_retry;
  for (;;) {
    // ECONNREFUSED here can be the report of an earlier datagram, and EAGAIN is a full buffer.
    // Neither ends the exchange; the wait below still runs.
    if (::send(s.fd, bytes.data(), bytes.size(), 0) < 0 && errno != EAGAIN && errno != ECONNREFUSED)
      return tl::unexpected(Error(fmt::format("cannot send to {}: {}", gateway.to_string(), std::strerror(errno))));
    const auto resend = std::min(give_up, Steady::now() + wait);
    wait *= 2;
    for (;;) {
      auto now = Steady::now();
      if (now >= resend) break;
      pollfd p{s.fd, POLLIN, 0};
      // Rounded up: with 0.4 ms left, rounding down would give poll a timeout of 0 and spin until
      // the deadline.
      int left = static_cast<int>(std::chrono::ceil<Ms>(resend - now).count());
      if (::poll(&p, 1, left) <= 0) continue;
      // The four spare bytes expose oversized datagrams. recv cuts a longer one to 1104 bytes,
      // which the parser still rejects as over 1100; a buffer of exactly 1100 would make it look
      // acceptable.
      std::array<std::uint8_t, kPcpMaxMessageSize + 4> buf;
      ssize_t n = ::recv(s.fd, buf.data(), buf.size(), 0);
      if (n < 0) {
        // An ICMP port-unreachable shows up as this error, so a gateway without PCP fails at once
        // instead of using up the whole exchange time.
        if (errno == ECONNREFUSED) return tl::unexpected(Error(fmt::format("{} refuses PCP", gateway.to_string())));
        continue;
      }
      auto parsed = parse_map_response(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
      if (!parsed) {
        KESTRUNE_DEBUG(kPcpTarget, "ignoring a PCP datagram", {"error", parsed.error().chain()});
        // A bad or unrelated datagram costs only its own reading: the loop keeps waiting until the
        // same `resend` time, so stray traffic neither ends nor prolongs the exchange.
        continue;
      }
      if (!answers(*parsed, request)) {
        KESTRUNE_DEBUG(kPcpTarget, "ignoring a PCP response that answers another request");
        continue;
      }
      return *parsed;
    }
    if (Steady::now() >= give_up) return tl::unexpected(Error(fmt::format("no PCP answer from {}", gateway.to_string())));
  }
}

PcpMapRequest request_for(const Attempt& a, const boost::asio::ip::address_v4& me) {
  PcpMapRequest req;
  req.lifetime_s = a.lifetime_s;
  req.client = me;
  req.internal_port = a.local_port;
  // A renewal must carry the nonce of the held mapping, or the server takes it for another
  // client's request. Suggesting the current external address and port asks to keep what the watch
  // already publishes. A new mapping draws a fresh random nonce and suggests the local port.
  if (a.renew && a.renew->protocol == Protocol::Pcp) {
    req.nonce = a.renew->nonce;
    req.suggested_external_port = a.renew->external.port;
    req.suggested_external = a.renew->external.ip;
  } else {
    randombytes_buf(req.nonce.data(), req.nonce.size());
    req.suggested_external_port = a.local_port;
  }
  return req;
}

}  // namespace

Result<Mapping, Error> pcp_map(const Attempt& a) {
  auto me = local_address_towards(a.gateway);
  if (!me) return tl::unexpected(me.error());
  PcpMapRequest req = request_for(a, *me);
  auto resp = exchange(a.gateway, req, a.timings);
  if (!resp) return tl::unexpected(resp.error());
  // `exchange` returns refusals too, since they answer the request. The result is judged before
  // the other fields, because a refusal grants nothing.
  if (resp->result != PcpResult::Success)
    return tl::unexpected(Error(fmt::format("the gateway refuses the PCP mapping: {}", to_string(resp->result))));
  // Must precede the conversion below, which throws for an address that is not IPv4-mapped.
  if (!resp->external.is_v4_mapped())
    return tl::unexpected(Error("the PCP mapping's external address is not IPv4"));
  auto ext = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, resp->external);
  if (ext.is_unspecified() || resp->external_port == 0 || resp->lifetime_s == 0)
    return tl::unexpected(Error("the PCP mapping has no usable external address, port or lifetime"));
  Mapping m;
  m.protocol = Protocol::Pcp;
  m.gateway = a.gateway;
  m.local_ip = *me;
  m.local_port = a.local_port;
  m.external = {ext, resp->external_port};
  m.lifetime_s = resp->lifetime_s;
  m.nonce = req.nonce;
  return m;
}

void remove_pcp(const Mapping& m, const Timings& t, bool wait) {
  PcpMapRequest req;
  // The removal is a MAP request with the original client address, nonce and internal port, which
  // identify the mapping to the server. The suggested port and address stay zero.
  req.lifetime_s = 0;
  req.client = m.local_ip;
  req.nonce = m.nonce;
  req.internal_port = m.local_port;
  if (wait) {
    if (auto r = exchange(m.gateway, req, t); !r)
      KESTRUNE_DEBUG(kPcpTarget, "removing the PCP mapping got no answer", {"error", r.error().chain()});
    return;
  }
  // Without waiting, the request is sent once and never retransmitted; if it is lost, the mapping
  // lasts until its lifetime runs out.
  Fd s;
  if (!open_connected(s, m.gateway, kPcpServerPort)) return;
  auto bytes = encode(req);
  (void)::send(s.fd, bytes.data(), bytes.size(), 0);
}

}  // namespace platform::portmap::detail
