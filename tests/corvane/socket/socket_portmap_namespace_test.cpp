// A whole socket with port mapping on, behind a router that runs Debian's miniupnpd
// (support/net/router_lab.h). The test thread enters the client's namespace, so the runtime, the
// socket's UDP sockets, its network monitor and its port mapper all live there.

#include "corvane/socket/socket_handle.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/async/runtime.h"
#include "support/log/captured_log.h"
#include "support/net/router_lab.h"

namespace corvane::socket {
namespace {

namespace async = platform::async;
namespace tr = corvane::socket::transports;
using namespace std::chrono_literals;
using platform::log::Level;
using test_support::CapturedLog;
using test_support::net::RouterLab;

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A socket started in the lab's client namespace: one IPv4 socket on 0.0.0.0 and a relay map of one
// relay that no one resolves (a report run, and so a procure, needs a non-empty map).
class SocketInLab {
 public:
  explicit SocketInLab(RouterLab& lab) : entered_(lab.client().enter().value()) {
    rt_ = async::Runtime::create({.worker_threads = 2}).value();
    RelayMap relays;
    relays.insert(RelayConfig{*RelayUrl::parse("https://relay.invalid/"), std::nullopt, std::nullopt});
    SocketOptions o;
    o.transports = {{tr::ip::IpTransportConfig::default_v4()}, {tr::TransportConfigEntry::Relay{relays}}};
    auto started = rt_->block_on(spawn_socket_tasks(std::move(o), *rt_));
    EXPECT_TRUE(started) << started.error().message();
    handle_ = std::move(*started);
  }
  ~SocketInLab() {
    if (handle_) close();
    rt_->shutdown();
  }

  SocketHandle& handle() { return *handle_; }
  void close() {
    rt_->block_on(handle_->close());
    handle_.reset();
  }
  std::uint16_t ipv4_port() const {
    for (const auto& a : handle_->socket()->local_addrs_snapshot())
      if (const auto* ip = a.as_ip(); ip && ip->address().is_v4()) return ip->port();
    return 0;
  }
  bool has_direct_addr(const std::string& debug) const {
    for (const auto& d : handle_->socket()->direct_addrs.addrs.get())
      if (d.debug() == debug) return true;
    return false;
  }

 private:
  test_support::net::Namespace::Entered entered_;
  std::unique_ptr<async::Runtime> rt_;
  std::shared_ptr<SocketHandle> handle_;
};

bool maps_port(const RouterLab& lab, std::uint16_t port) {
  auto rules = lab.router_mappings();
  return rules && rules->find(":" + std::to_string(port)) != std::string::npos;
}

// A second descriptor of this process's UDP socket on `port`, so the port stays taken when the socket
// closes its own descriptor; -1 when there is none.
int hold_udp_port(std::uint16_t port) {
  for (int fd = 3; fd < 4096; ++fd) {
    int type = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_DGRAM) continue;
    sockaddr_in a{};
    len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) continue;
    if (ntohs(a.sin_port) == port) return ::dup(fd);
  }
  return -1;
}

TEST(SocketPortMapping, TheSocketPublishesAPortmappedAddressAndItsCloseRemovesTheMapping) {
  CapturedLog log("corvane::socket=debug");
  auto lab = RouterLab::create().value();
  ASSERT_TRUE(lab->start_miniupnpd()) << lab->log_path();
  SocketInLab s(*lab);
  const std::uint16_t port = s.ipv4_port();
  ASSERT_NE(port, 0);
  auto& metrics = *s.handle().socket()->metrics.net_report;
  ASSERT_TRUE(eventually([&] { return metrics.portmap_external_address_updated.get() >= 1; }))
      << "no mapping; see " << lab->log_path();
  EXPECT_GE(metrics.portmap_attempts.get(), 1u);
  EXPECT_TRUE(maps_port(*lab, port)) << lab->router_mappings().value();
  EXPECT_TRUE(eventually([&] {
    return log.contains(Level::Debug, "corvane::socket", "starting direct addr update (PortmapUpdated)");
  }));

  // The next computation of the direct addresses enters the router's external address.
  auto inbox = s.handle().actor_sender();
  ASSERT_TRUE(inbox.try_send(ActorMessage{ActorMessage::DirectAddrRefresh{}}));
  const std::string portmapped =
      "DirectAddr { addr: " + std::string(RouterLab::kRouterOuter) + ":" + std::to_string(port) + ", typ: Portmapped }";
  EXPECT_TRUE(eventually([&] { return s.has_direct_addr(portmapped); }));

  s.close();
  EXPECT_TRUE(eventually([&] { return lab->router_mappings().value().empty(); })) << lab->router_mappings().value();
}

TEST(SocketPortMapping, ARebindOntoAnotherPortMapsTheNewPort) {
  CapturedLog log("corvane::socket=debug");
  auto lab = RouterLab::create().value();
  ASSERT_TRUE(lab->start_miniupnpd()) << lab->log_path();
  SocketInLab s(*lab);
  const std::uint16_t old_port = s.ipv4_port();
  ASSERT_TRUE(eventually([&] { return maps_port(*lab, old_port); })) << "no mapping; see " << lab->log_path();

  // The old port stays taken, so the rebind after the next major link change must pick another.
  const int held = hold_udp_port(old_port);
  ASSERT_GE(held, 0);
  ASSERT_TRUE(lab->client().ip("addr add 192.168.7.3/24 dev c0"));
  ASSERT_TRUE(eventually([&] { return s.ipv4_port() != old_port; }));
  const std::uint16_t new_port = s.ipv4_port();
  EXPECT_TRUE(log.contains(Level::Debug, "corvane::socket", "local port changed by the rebind, mapping the new one"));
  EXPECT_TRUE(eventually([&] { return maps_port(*lab, new_port) && !maps_port(*lab, old_port); }))
      << lab->router_mappings().value();
  ::close(held);
}

}  // namespace
}  // namespace corvane::socket
