// NAT-PMP through libnatpmp, pointed at the given gateway (never its own gateway lookup). Its socket is
// connected to the gateway's port 5351 and it drops answers from any other source or to another
// request; we bound the whole exchange by our own deadline instead of its nine-try schedule.

#include <arpa/inet.h>
#define ENABLE_STRNATPMPERR 1
#include <natpmp.h>
#include <poll.h>

#include <fmt/format.h>

#include "platform/log/log.h"
#include "platform/portmap/mapping.h"

namespace platform::portmap::detail {

namespace {

using error::Error;
using error::Result;
using Ms = std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;
constexpr const char* kNatPmpTarget = "platform::portmap";

struct Session {
  natpmp_t n{};
  bool open = false;
  ~Session() {
    if (open) closenatpmp(&n);
  }
};

Result<void, Error> open_session(Session& s, const boost::asio::ip::address_v4& gateway) {
  int r = initnatpmp(&s.n, 1, htonl(gateway.to_uint()));
  if (r < 0) return tl::unexpected(Error(fmt::format("cannot start NAT-PMP: {}", strnatpmperr(r))));
  s.open = true;
  return {};
}

// Waits for the answer to the request just sent; libnatpmp retransmits when its own timer says so.
Result<natpmpresp_t, Error> await_answer(Session& s, Steady::time_point give_up) {
  for (;;) {
    natpmpresp_t resp{};
    int r = readnatpmpresponseorretry(&s.n, &resp);
    if (r == 0) return resp;
    if (r != NATPMP_TRYAGAIN) return tl::unexpected(Error(fmt::format("NAT-PMP failed: {}", strnatpmperr(r))));
    auto now = Steady::now();
    if (now >= give_up) return tl::unexpected(Error("no NAT-PMP answer from the gateway"));
    timeval tv{};
    int wait = static_cast<int>(std::chrono::ceil<Ms>(give_up - now).count());
    if (getnatpmprequesttimeout(&s.n, &tv) == 0) {
      long retry = tv.tv_sec * 1000 + (tv.tv_usec + 999) / 1000;
      if (retry >= 0 && retry < wait) wait = static_cast<int>(retry);
    }
    pollfd p{s.n.s, POLLIN, 0};
    (void)::poll(&p, 1, wait);
  }
}

}  // namespace

Result<Mapping, Error> nat_pmp_map(const Attempt& a) {
  Session s;
  if (auto r = open_session(s, a.gateway); !r) return tl::unexpected(r.error());
  const auto give_up = Steady::now() + a.timings.exchange;
  if (int r = sendpublicaddressrequest(&s.n); r < 0)
    return tl::unexpected(Error(fmt::format("cannot send NAT-PMP: {}", strnatpmperr(r))));
  auto pub = await_answer(s, give_up);
  if (!pub) return tl::unexpected(pub.error());
  if (pub->type != NATPMP_RESPTYPE_PUBLICADDRESS) return tl::unexpected(Error("NAT-PMP answered another request"));
  boost::asio::ip::address_v4 ext(ntohl(pub->pnu.publicaddress.addr.s_addr));

  std::uint16_t suggested = a.renew && a.renew->protocol == Protocol::NatPmp ? a.renew->external.port : a.local_port;
  if (int r = sendnewportmappingrequest(&s.n, NATPMP_PROTOCOL_UDP, a.local_port, suggested, a.lifetime_s); r < 0)
    return tl::unexpected(Error(fmt::format("cannot send NAT-PMP: {}", strnatpmperr(r))));
  auto map = await_answer(s, give_up);
  if (!map) return tl::unexpected(map.error());
  if (map->type != NATPMP_RESPTYPE_UDPPORTMAPPING || map->pnu.newportmapping.privateport != a.local_port)
    return tl::unexpected(Error("NAT-PMP answered another request"));
  const auto& g = map->pnu.newportmapping;
  if (ext.is_unspecified() || g.mappedpublicport == 0 || g.lifetime == 0)
    return tl::unexpected(Error("the NAT-PMP mapping has no usable external address, port or lifetime"));
  Mapping m;
  m.protocol = Protocol::NatPmp;
  m.gateway = a.gateway;
  m.local_port = a.local_port;
  m.external = {ext, g.mappedpublicport};
  m.lifetime_s = g.lifetime;
  return m;
}

void remove_nat_pmp(const Mapping& m, const Timings& t, bool wait) {
  Session s;
  if (!open_session(s, m.gateway)) return;
  // Lifetime 0 and suggested port 0 delete the mapping of this private port.
  if (sendnewportmappingrequest(&s.n, NATPMP_PROTOCOL_UDP, m.local_port, 0, 0) < 0 || !wait) return;
  if (auto r = await_answer(s, Steady::now() + t.exchange); !r)
    KESTRUNE_DEBUG(kNatPmpTarget, "removing the NAT-PMP mapping got no answer", {"error", r.error().chain()});
}

}  // namespace platform::portmap::detail
