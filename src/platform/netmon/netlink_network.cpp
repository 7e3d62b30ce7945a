/*
 * Reads interfaces, addresses and routes through libnl and turns change notifications into bare
 * signals. A reading fills three caches, builds the interface list, hangs the addresses on it and
 * derives the local addresses and the default route. A second socket receives notifications whose
 * contents are thrown away, because a signal says merely that a new reading is worthwhile.
 * read_state() opens a socket for itself, while an opened network reuses one under a mutex.
 */
#include "platform/netmon/netlink_network.h"

#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netlink/cache.h>
#include <netlink/errno.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/nexthop.h>
#include <netlink/route/route.h>
#include <netlink/socket.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/join_handle.h"
#include "platform/log/log.h"

namespace platform::netmon {

namespace asio = boost::asio;

using error::IoError;
using error::IoKind;
using error::Result;

namespace {

constexpr const char* kNetlinkNetworkTarget = "platform::netmon";
// A dump the kernel marks as interrupted by a change is repeated this often before it counts as failed.
constexpr int kDumpAttempts = 5;
// Room for a burst of notifications between two reads of the socket (the system caps it).
constexpr int kNotifyBuffer = 1 << 20;

// Takes libnl codes of either sign. NLE_DUMP_INTR has to become Interrupted, because dump()
// repeats a reading on that kind alone.
IoError nl_error(int code, const char* what) {
  const int c = code < 0 ? -code : code;
  const IoKind kind = c == NLE_PERM        ? IoKind::PermissionDenied
                      : c == NLE_DUMP_INTR ? IoKind::Interrupted
                                           : IoKind::Other;
  return IoError(kind, std::string(what) + ": " + nl_geterror(code));
}

struct Socket {
  nl_sock* s = nullptr;
  // Allocation may fail and leave null; connect() turns that into an error before the socket is
  // used.
  Socket() : s(nl_socket_alloc()) {}
  ~Socket() {
    if (s != nullptr) nl_socket_free(s);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
};

Result<void, IoError> connect(Socket& sock) {
  if (sock.s == nullptr) return tl::unexpected(IoError(IoKind::Other, "allocating a netlink socket: out of memory"));
  if (int e = nl_connect(sock.s, NETLINK_ROUTE); e < 0)
    return tl::unexpected(nl_error(e, "opening a routing netlink socket"));
  return {};
}

struct Cache {
  nl_cache* c = nullptr;
  ~Cache() {
    if (c != nullptr) nl_cache_free(c);
  }
};

// libnl's object types begin with a common header, which is what lets a generic object pointer be
// cast to the link, address or route it is. The pointers are borrowed from the cache and end with
// it.
template <class T>
T* first(nl_cache* c) {
  return reinterpret_cast<T*>(nl_cache_get_first(c));
}
template <class T>
T* next(T* o) {
  return reinterpret_cast<T*>(nl_cache_get_next(reinterpret_cast<nl_object*>(o)));
}

// Lengths are in bytes, 4 for IPv4 and 16 for IPv6, and are checked before copying so that the
// copy matches its target. A missing address, another family or another length gives nothing.
std::optional<IpAddress> to_ip(nl_addr* a, unsigned ifindex) {
  if (a == nullptr) return std::nullopt;
  const void* bytes = nl_addr_get_binary_addr(a);
  if (nl_addr_get_family(a) == AF_INET && nl_addr_get_len(a) == 4) {
    boost::asio::ip::address_v4::bytes_type b{};
    std::memcpy(b.data(), bytes, 4);
    return boost::asio::ip::address_v4(b);
  }
  if (nl_addr_get_family(a) == AF_INET6 && nl_addr_get_len(a) == 16) {
    boost::asio::ip::address_v6::bytes_type b{};
    std::memcpy(b.data(), bytes, 16);
    boost::asio::ip::address_v6 v6(b);
    // As the socket layer names them: a link-local address is only meaningful with its interface.
    if (v6.is_link_local()) v6.scope_id(ifindex);
    return v6;
  }
  return std::nullopt;
}

Ipv6Flags ipv6_flags_of(unsigned f) {
  return Ipv6Flags{.deprecated = (f & IFA_F_DEPRECATED) != 0,
                   .temporary = (f & IFA_F_TEMPORARY) != 0,
                   .tentative = (f & IFA_F_TENTATIVE) != 0,
                   .duplicated = (f & IFA_F_DADFAILED) != 0,
                   .permanent = (f & IFA_F_PERMANENT) != 0};
}

void add_once(std::vector<IpAddress>& to, const IpAddress& a) {
  if (std::find(to.begin(), to.end(), a) == to.end()) to.push_back(a);
}

// One dump of links, addresses and routes; errors keep libnl's code so an interrupted dump can be retried.
Result<State, IoError> dump_once(nl_sock* sock) {
  Cache links, addrs, routes;
  // The three lists come from separate dumps, so an address or a route may name an interface that
  // the first did not show. find() then gives null and the entry is skipped.
  if (int e = rtnl_link_alloc_cache(sock, AF_UNSPEC, &links.c); e < 0)
    return tl::unexpected(nl_error(e, "listing the interfaces"));
  if (int e = rtnl_addr_alloc_cache(sock, &addrs.c); e < 0) return tl::unexpected(nl_error(e, "listing the addresses"));
  if (int e = rtnl_route_alloc_cache(sock, AF_UNSPEC, 0, &routes.c); e < 0)
    return tl::unexpected(nl_error(e, "listing the routes"));

  State st;
  for (auto* l = first<rtnl_link>(links.c); l != nullptr; l = next(l)) {
    const unsigned flags = rtnl_link_get_flags(l);
    const char* name = rtnl_link_get_name(l);
    st.interfaces.push_back(Interface{.name = name != nullptr ? name : "",
                                      .index = static_cast<unsigned>(rtnl_link_get_ifindex(l)),
                                      .up = (flags & IFF_UP) != 0,
                                      .loopback = (flags & IFF_LOOPBACK) != 0,
                                      .addresses = {}});
  }
  // Makes the order independent of the dump. It must happen before find() is used: from here on
  // the vector neither grows nor moves, so the pointers handed out, also those kept in a
  // candidate, stay good until the function returns.
  std::stable_sort(st.interfaces.begin(), st.interfaces.end(),
                   [](const Interface& a, const Interface& b) { return a.index < b.index; });
  auto find = [&st](int ifindex) -> Interface* {
    for (auto& i : st.interfaces)
      if (static_cast<int>(i.index) == ifindex) return &i;
    return nullptr;
  };

  for (auto* a = first<rtnl_addr>(addrs.c); a != nullptr; a = next(a)) {
    Interface* i = find(rtnl_addr_get_ifindex(a));
    if (i == nullptr || !i->up) continue;
    // On a point-to-point link this is the interface's own end, not the peer's.
    auto ip = to_ip(rtnl_addr_get_local(a), i->index);
    if (!ip) continue;
    // Set for each IPv6 address and for no other, which the reading of a.flags further down relies
    // on.
    std::optional<Ipv6Flags> flags;
    if (ip->is_v6()) flags = ipv6_flags_of(rtnl_addr_get_flags(a));
    i->addresses.push_back(InterfaceAddress{*ip, flags});
  }

  for (const Interface& i : st.interfaces) {
    for (const InterfaceAddress& a : i.addresses) {
      // Either sign is enough: an ordinary address held by a loopback interface goes to the
      // loopback list too, and does not count as having IPv4 or IPv6.
      const bool loopback = i.loopback || a.address.is_loopback();
      add_once(loopback ? st.local_addresses.loopback : st.local_addresses.regular, a.address);
      if (loopback) continue;
      // Any regular IPv4 address counts, but IPv6 needs more: an interface with nothing but a
      // link-local address leaves have_v6 false, and so does a wider one while it is tentative or
      // found to be a duplicate.
      if (a.address.is_v4()) {
        st.have_v4 = true;
      } else if (!a.address.to_v6().is_link_local() && !a.flags->tentative && !a.flags->duplicated) {
        st.have_v6 = true;
      }
    }
  }

  struct Candidate {
    std::uint32_t metric;
    bool v6;
    const Interface* iface;
    std::optional<boost::asio::ip::address_v4> gateway;
  };
  // Two winners are kept: best covers both families and names the interface, best_v4 supplies the
  // gateway. With an IPv6 route of metric 50 on one interface and an IPv4 route of metric 100 on
  // another, the name comes from the first and the gateway from the second.
  std::optional<Candidate> best, best_v4;
  auto better = [](const Candidate& c, const std::optional<Candidate>& than) {
    // The lower metric wins, and at equal metrics IPv4 beats IPv6; otherwise the route listed
    // first stays. Given metric 100 three times, as IPv6, IPv4 and IPv4, the second replaces the
    // first and the third changes nothing.
    return !than || c.metric < than->metric || (c.metric == than->metric && !c.v6 && than->v6);
  };
  for (auto* r = first<rtnl_route>(routes.c); r != nullptr; r = next(r)) {
    if (rtnl_route_get_table(r) != RT_TABLE_MAIN || rtnl_route_get_type(r) != RTN_UNICAST) continue;
    const int family = rtnl_route_get_family(r);
    if (family != AF_INET && family != AF_INET6) continue;
    // A default route has no destination at all or one with prefix length 0; anything narrower is
    // passed over.
    if (nl_addr* dst = rtnl_route_get_dst(r); dst != nullptr && nl_addr_get_prefixlen(dst) != 0) continue;
    if (rtnl_route_get_nnexthops(r) < 1) continue;
    // The first next hop stands for the whole route, also when the route has several.
    rtnl_nexthop* nh = rtnl_route_nexthop_n(r, 0);
    if (nh == nullptr || (rtnl_route_nh_get_flags(nh) & RTNH_F_DEAD) != 0) continue;
    const Interface* i = find(rtnl_route_nh_get_ifindex(nh));
    if (i == nullptr || !i->up) continue;
    Candidate c{rtnl_route_get_priority(r), family == AF_INET6, i, std::nullopt};
    if (family == AF_INET) {
      // Stays empty for a route without a gateway, as on a point-to-point link, and the route can
      // still win.
      if (auto gw = to_ip(rtnl_route_nh_get_gateway(nh), i->index); gw && gw->is_v4()) c.gateway = gw->to_v4();
      if (better(c, best_v4)) best_v4 = c;
    }
    if (better(c, best)) best = c;
  }
  if (best) st.default_route_interface = best->iface->name;
  if (best_v4) st.default_gateway_v4 = best_v4->gateway;
  return st;
}

Result<State, IoError> dump(nl_sock* sock) {
  for (int attempt = 1;; ++attempt) {
    auto r = dump_once(sock);
    // Success, any other error and the fifth result are returned as they are, so an interrupted
    // dump is repeated at most four times, without a pause between.
    if (r || attempt == kDumpAttempts || !r.error().is_interrupted()) return r;
    KESTRUNE_DEBUG(kNetlinkNetworkTarget, "the network changed during a dump, repeating it");
  }
}

}  // namespace

Result<State, IoError> read_state() {
  Socket sock;
  if (auto r = connect(sock); !r) return tl::unexpected(r.error());
  return dump(sock.s);
}

// Shared with the waiting coroutine, so the notification descriptor stays open until that has let
// go, even when the network object is already gone.
struct NetlinkNetwork::Sockets {
  Socket dump;
  Socket notify;
  std::mutex dump_mu;  // one dump at a time on the shared socket
};

struct NetlinkNetwork::Reader {
  std::optional<async::JoinHandle<void>> task;
};

Result<std::shared_ptr<NetlinkNetwork>, IoError> NetlinkNetwork::open(Options options) {
  auto s = std::make_shared<Sockets>();
  if (auto r = connect(s->dump); !r) return tl::unexpected(r.error());
  // libnl's check expects replies to its own requests, and notifications answer none. The null
  // test is needed because a failed allocation is reported only by the connect() that follows.
  if (s->notify.s != nullptr) nl_socket_disable_seq_check(s->notify.s);
  if (auto r = connect(s->notify); !r) return tl::unexpected(r.error());
  const int fd = nl_socket_get_fd(s->notify.s);
  // A size asked for in the options must be accepted or opening fails; the default size is merely
  // attempted.
  if (options.receive_buffer > 0) {
    // The forced form ignores the system's floor and cap where we may use it.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &options.receive_buffer, sizeof(int)) != 0 &&
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &options.receive_buffer, sizeof(int)) != 0)
      return tl::unexpected(IoError::from_errno(errno, "sizing the notification socket"));
  } else {
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kNotifyBuffer, sizeof(int));
  }
  if (options.notifications) {
    // The closing 0 ends libnl's variable argument list.
    if (int e = nl_socket_add_memberships(s->notify.s, RTNLGRP_LINK, RTNLGRP_IPV4_IFADDR, RTNLGRP_IPV6_IFADDR,
                                          RTNLGRP_IPV4_ROUTE, RTNLGRP_IPV6_ROUTE, 0);
        e < 0)
      return tl::unexpected(nl_error(e, "subscribing to the network's change notifications"));
  }
  if (int e = nl_socket_set_nonblocking(s->notify.s); e < 0)
    return tl::unexpected(nl_error(e, "making the notification socket non-blocking"));
  return std::shared_ptr<NetlinkNetwork>(new NetlinkNetwork(std::move(s)));
}

NetlinkNetwork::~NetlinkNetwork() { stop(); }

Result<State, IoError> NetlinkNetwork::read() {
  // Held through all repeats, so that the replies to two readings cannot mix on the one socket.
  std::lock_guard lock(sockets_->dump_mu);
  return dump(sockets_->dump.s);
}

namespace {

// Drains every notification waiting on the socket. True when there was one or some were lost.
bool drain(int fd, std::vector<char>& buf) {
  bool any = false;
  for (;;) {
    // The contents are not parsed, so a message cut short by the buffer still counts as a notice.
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) {
      any = true;
      continue;
    }
    if (n == 0) return any;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return any;
    if (errno == ENOBUFS) {
      // The kernel dropped notifications it could not queue; what they said is read afresh.
      KESTRUNE_DEBUG(kNetlinkNetworkTarget, "notifications overran their buffer, reading the network again");
      // Reporting the overrun clears it on the socket, so the loop goes on to the messages still
      // queued.
      any = true;
      continue;
    }
    KESTRUNE_WARN(kNetlinkNetworkTarget, "reading notifications failed", {"error", std::string(std::strerror(errno))});
    // Counts as a notice, so that a fresh reading makes up for whatever could not be received.
    return true;
  }
}

// Asio's wait on the notification socket, which the libnl socket owns: released, never closed, whenever
// the wait goes (also when the reading task never ran).
struct NoticeWait {
  NoticeWait(std::shared_ptr<NetlinkNetwork::Sockets> s, const async::Executor& ex) : sockets(std::move(s)), d(ex) {}
  ~NoticeWait() {
    boost::system::error_code ec;
    // Ends a pending wait first; the release then takes the descriptor from Asio without closing
    // it, leaving the one close to the libnl socket.
    d.cancel(ec);
    (void)d.release();
  }
  std::shared_ptr<NetlinkNetwork::Sockets> sockets;  // outlives `d`
  boost::asio::posix::stream_descriptor d;
};

asio::awaitable<void> read_notices(std::shared_ptr<NoticeWait> wait, async::Sender<std::monostate> changed) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    // Waits for readiness only and leaves the receiving to drain(). The error comes back as a
    // value, so a cancelled wait ends the coroutine quietly.
    auto [ec] = co_await wait->d.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                                            boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec == boost::asio::error::operation_aborted) co_return;
    if (ec) {
      // Without notices the monitor still reads on request; one last read covers what came before.
      KESTRUNE_WARN(kNetlinkNetworkTarget, "waiting for notifications failed, no more are read", {"error", ec.message()});
      (void)changed.try_send(std::monostate{});
      co_return;
    }
    // The result is ignored on purpose: when the channel is full, the signal already waiting in it
    // will bring about the same reading.
    if (drain(wait->d.native_handle(), buf)) (void)changed.try_send(std::monostate{});
  }
}

}  // namespace

Result<void, IoError> NetlinkNetwork::watch(async::Runtime& rt, async::Sender<std::monostate> changed) {
  auto wait = std::make_shared<NoticeWait>(sockets_, rt.executor());
  boost::system::error_code ec;
  wait->d.assign(nl_socket_get_fd(sockets_->notify.s), ec);
  if (ec) return tl::unexpected(IoError::from_errno(ec.value(), "watching the notification socket"));
  reader_ = std::make_shared<Reader>();
  // The task shares the wait, and through it the sockets, but not the network object itself, whose
  // destructor can therefore run and abort it.
  reader_->task.emplace(async::spawn(rt, read_notices(std::move(wait), std::move(changed))));
  return {};
}

void NetlinkNetwork::stop() {
  // Does nothing before watch() has started a reader. It may run more than once, from the monitor
  // and again from the destructor, and it leaves the dump socket alone, so read() goes on working.
  if (reader_ && reader_->task) reader_->task->abort();
}

}  // namespace platform::netmon
