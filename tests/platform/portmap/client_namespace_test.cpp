// The port-mapping client against Debian's miniupnpd and a scripted PCP responder, each on the router
// of a lab of three namespaces (support/net/router_lab.h). The test process's thread enters the
// client's namespace, so the runtime, the network monitor and the client all live there.

#include "platform/portmap/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "platform/async/runtime.h"
#include "platform/netmon/monitor.h"
#include "support/async/virtual_clock.h"
#include "support/net/net_lab.h"
#include "support/net/pcp_responder.h"
#include "support/net/router_lab.h"

namespace platform::portmap {
namespace {

using namespace std::chrono_literals;
using test_support::net::PcpReply;
using test_support::net::PcpRequestSeen;
using test_support::net::PcpResponder;
using test_support::net::RouterLab;

// Polls f every 10ms of real time until it holds or the limit passes. f runs before the deadline
// is looked at, so it is tried at least once even with a limit of zero.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The client's side: inside its namespace, a runtime, a network monitor and a bound UDP socket.
class ClientSide {
 public:
  // The thread must enter the namespace before anything else is built: a socket belongs to the
  // namespace it is created in, and new threads inherit that of the thread that starts them.
  explicit ClientSide(RouterLab& lab) : entered_(lab.client().enter().value()) {
    rt_ = async::Runtime::create({.worker_threads = 2}).value();
    monitor_.emplace(rt_->block_on(netmon::Monitor::create(*rt_)).value());
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Port 0 and the zero address let the kernel pick a free port on all local addresses;
    // getsockname then reads the chosen port back, in network byte order.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  // Tears down in reverse order of use: the client was built on the runtime and the monitor's
  // gateway, and the monitor on the runtime, so the runtime has to go last of the three.
  ~ClientSide() {
    client_.reset();
    monitor_.reset();
    rt_.reset();
    ::close(fd_);
  }

  // Must run before client() or external(), which dereference the optionals filled here. The
  // returned reference is good until release() or another start(). A null clock is passed on as it
  // is, for tests that run in real time.
  Client& start(Config config, async::Clock* clock = nullptr) {
    ClientOptions options;
    options.clock = clock;
    // Keeps the tests with an unresponsive gateway short.
    options.timings.discovery = 300ms;
    client_.emplace(Client::create(*rt_, config, metrics_, gateway_of(*monitor_), options));
    watch_.emplace(client_->watch());
    return *client_;
  }
  Client& client() { return *client_; }
  // Destroys the client alone. The metrics and the watch are separate members and stay, but
  // client() must not be called afterwards.
  void release() { client_.reset(); }
  std::optional<SocketAddrV4> external() const { return watch_->get(); }
  const Metrics& metrics() const { return *metrics_; }
  std::uint16_t port() const { return port_; }

  // The payload of the next datagram to arrive within `wait`, or none.
  std::optional<std::string> receive(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout gives 0 and a failure a negative value; both are reported as no datagram. An empty
    // datagram would instead come back as an empty string.
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    char buf[256];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  // Declared first and therefore destroyed last, so the thread stays in the client's namespace
  // until the other members are gone.
  test_support::net::Namespace::Entered entered_;
  std::unique_ptr<async::Runtime> rt_;
  std::optional<netmon::Monitor> monitor_;
  // Shared with the client, so the counters can still be read after release().
  std::shared_ptr<Metrics> metrics_ = std::make_shared<Metrics>();
  std::optional<Client> client_;
  std::optional<async::Watcher<std::optional<SocketAddrV4>>> watch_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

enum class Only { Pcp, NatPmp, Upnp };

// Exactly one of the three switches is on, so a mapping that appears can only come from that
// protocol.
Config config_for(Only p) {
  return Config{.enable_upnp = p == Only::Upnp, .enable_pcp = p == Only::Pcp, .enable_nat_pmp = p == Only::NatPmp};
}

// Reads the grant counter that belongs to the protocol under test; the final return covers a value
// outside the enumerators.
std::uint64_t granted(const Metrics& m, Only p) {
  switch (p) {
    case Only::Pcp: return m.granted_pcp;
    case Only::NatPmp: return m.granted_nat_pmp;
    case Only::Upnp: return m.granted_upnp;
  }
  return 0;
}

class EachProtocolAlone : public ::testing::TestWithParam<Only> {};

// Follows one mapping through its whole life: granted, listed by the router, carrying a datagram
// from outside to the client's socket, then withdrawn. The router's own listing is checked as well
// as the client's view, since either could change without the other.
TEST_P(EachProtocolAlone, MapsThePortSoTheOutsideReachesItAndDeactivateRemovesIt) {
  auto lab = RouterLab::create().value();
  ASSERT_TRUE(lab->start_miniupnpd()) << lab->log_path();
  ClientSide side(*lab);
  Client& c = side.start(config_for(GetParam()));
  c.set_local_port(side.port());
  c.procure();
  ASSERT_TRUE(eventually([&] { return side.external().has_value(); })) << "no mapping; see " << lab->log_path();
  auto ext = *side.external();
  EXPECT_EQ(ext.ip.to_string(), RouterLab::kRouterOuter);
  EXPECT_NE(ext.port, 0);
  EXPECT_EQ(granted(side.metrics(), GetParam()), 1u);
  EXPECT_FALSE(lab->router_mappings().value().empty());

  ASSERT_TRUE(test_support::net::send_udp_from(lab->outside(), ext.ip.to_string(), ext.port, "through"));
  EXPECT_EQ(side.receive(2s), "through");

  c.deactivate();
  // The watch and the router are polled separately, because the published address may disappear
  // before the router has dropped its rule.
  ASSERT_TRUE(eventually([&] { return !side.external().has_value(); }));
  EXPECT_TRUE(eventually([&] { return lab->router_mappings().value().empty(); }));
  EXPECT_EQ(side.metrics().removals, 1u);
  // A fresh flow (a new source port) finds no mapping any more.
  ASSERT_TRUE(test_support::net::send_udp_from(lab->outside(), ext.ip.to_string(), ext.port, "blocked"));
  // Absence can only be shown by waiting, so this always costs the full 300ms when the test
  // passes.
  EXPECT_EQ(side.receive(300ms), std::nullopt);
}

// The lambda supplies the last part of the test name, as in
// Miniupnpd/EachProtocolAlone.<test>/NatPmp, in place of a bare index. These names must be unique
// and not empty.
INSTANTIATE_TEST_SUITE_P(Miniupnpd, EachProtocolAlone, ::testing::Values(Only::Pcp, Only::NatPmp, Only::Upnp),
                         [](const auto& info) {
                           switch (info.param) {
                             case Only::Pcp: return std::string("Pcp");
                             case Only::NatPmp: return std::string("NatPmp");
                             case Only::Upnp: return std::string("Upnp");
                           }
                           return std::string();
                         });

// miniupnpd answers all three protocols, as the parameterised test above shows, so the zero counts
// for the other two reflect the client's choice and not a silent router.
TEST(PortmapClient, WithAllThreeOnPcpIsUsedAndReleaseRemovesTheMapping) {
  auto lab = RouterLab::create().value();
  ASSERT_TRUE(lab->start_miniupnpd());
  ClientSide side(*lab);
  Client& c = side.start({});
  c.set_local_port(side.port());
  c.procure();
  ASSERT_TRUE(eventually([&] { return side.external().has_value(); }));
  EXPECT_EQ(side.metrics().granted_pcp, 1u);
  EXPECT_EQ(side.metrics().granted_nat_pmp + side.metrics().granted_upnp, 0u);
  // A second procure while the mapping is valid and unchanged asks nothing.
  c.procure();
  // Gives an unwanted second request time to be counted before the check that the total is still
  // 1.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(side.metrics().procures, 1u);
  // No deactivate() comes first: destroying the client must be enough to remove the mapping.
  side.release();
  EXPECT_TRUE(eventually([&] { return lab->router_mappings().value().empty(); }));
}

// The responder refuses PCP with result 2. The client must not repeat the request but move on to
// NAT-PMP, which maps the local port to the same number on the router's outer address.
TEST(PortmapClient, AnErrorResultFallsThroughToTheNextProtocol) {
  auto lab = RouterLab::create().value();
  ASSERT_TRUE(lab->router().ip("addr add 192.168.7.3/24 dev r0"));
  auto responder = PcpResponder::start(lab->router(), RouterLab::kRouterInner, "192.168.7.3", [](const PcpRequestSeen& r) {
                     return std::vector<PcpReply>{{test_support::net::pcp_map_response(r, 2, 0, "0.0.0.0", 0)}};
                   }).value();
  ClientSide side(*lab);
  Client& c = side.start({});
  c.set_local_port(side.port());
  c.procure();
  ASSERT_TRUE(eventually([&] { return side.external().has_value(); }));
  EXPECT_EQ(*side.external(), (SocketAddrV4{boost::asio::ip::make_address_v4(RouterLab::kRouterOuter), side.port()}));
  EXPECT_EQ(responder->requests().size(), 1u);
  EXPECT_EQ(side.metrics().granted_nat_pmp, 1u);
  EXPECT_EQ(side.metrics().granted_pcp, 0u);
}

// The responder grants 60s whatever was asked, so the renewal is due at 30s. The clock is moved to
// 29s, where nothing may be sent, and then by one more second.
TEST(PortmapClient, AShorterGrantedLifetimeRenewsAtHalfOfIt) {
  auto lab = RouterLab::create().value();
  ASSERT_TRUE(lab->router().ip("addr add 192.168.7.3/24 dev r0"));
  auto responder = PcpResponder::start(lab->router(), RouterLab::kRouterInner, "192.168.7.3", [](const PcpRequestSeen& r) {
                     return std::vector<PcpReply>{{test_support::net::pcp_map_response(r, 0, 60, "203.0.114.1", 4444)}};
                   }).value();
  // Declared before side and so destroyed after it, because the client holds a pointer to this
  // clock.
  async::testing::VirtualClock clock;
  ClientSide side(*lab);
  Client& c = side.start(config_for(Only::Pcp), &clock);
  c.set_local_port(side.port());
  c.procure();
  // The timer must be pending before the clock moves; if it were armed after the advance, it would
  // count from the later time and miss the 30s mark.
  ASSERT_TRUE(eventually([&] { return side.external().has_value() && clock.pending_timers() >= 1; }));
  auto first = responder->requests().at(0);
  EXPECT_EQ(first.lifetime_s, kRequestedLifetimeS);
  EXPECT_EQ(first.client, "::ffff:192.168.7.2");
  EXPECT_EQ(first.internal_port, side.port());

  clock.advance(29s);
  // A real pause, not a virtual one, so that a request sent too early has time to reach the
  // responder.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(responder->requests().size(), 1u);
  clock.advance(1s);
  ASSERT_TRUE(eventually([&] { return responder->requests().size() == 2; }));
  auto renewal = responder->requests().at(1);
  // The renewal keeps the nonce, suggests the port already granted and asks for the full lifetime
  // again, not the 60s it was given.
  EXPECT_EQ(renewal.nonce, first.nonce);
  EXPECT_EQ(renewal.lifetime_s, kRequestedLifetimeS);
  EXPECT_EQ(renewal.suggested_external_port, 4444);
  EXPECT_TRUE(eventually([&] { return side.metrics().granted_pcp == 2; }));
  side.release();
}

// Three answers go out per request: one with a changed nonce, one flagged to come from the other
// address, and one valid. The bad ones are listed first and carry their own addresses and ports,
// so accepting either would show up as 1111 or 2222.
TEST(PortmapClient, AnswersWithAWrongNonceOrFromAnotherAddressAreIgnored) {
  auto lab = RouterLab::create().value();
  ASSERT_TRUE(lab->router().ip("addr add 192.168.7.3/24 dev r0"));
  auto responder = PcpResponder::start(lab->router(), RouterLab::kRouterInner, "192.168.7.3", [](const PcpRequestSeen& r) {
                     auto wrong = r;
                     // The XOR flips all bits of the first byte, so the nonce differs whatever its
                     // random value was.
                     wrong.nonce[0] ^= 0xff;
                     return std::vector<PcpReply>{
                         {test_support::net::pcp_map_response(wrong, 0, 7200, "198.51.100.66", 1111)},
                         {test_support::net::pcp_map_response(r, 0, 7200, "198.51.100.77", 2222), true},
                         {test_support::net::pcp_map_response(r, 0, 7200, "203.0.114.1", 4444)}};
                   }).value();
  ClientSide side(*lab);
  Client& c = side.start(config_for(Only::Pcp));
  c.set_local_port(side.port());
  c.procure();
  ASSERT_TRUE(eventually([&] { return side.external().has_value(); }));
  EXPECT_EQ(*side.external(), (SocketAddrV4{boost::asio::ip::make_address_v4("203.0.114.1"), 4444}));
}

TEST(PortmapClient, AGrantOfAddressZeroOrPortZeroIsNeverPublished) {
  auto lab = RouterLab::create().value();
  ASSERT_TRUE(lab->router().ip("addr add 192.168.7.3/24 dev r0"));
  // Captured by reference in the responder's callback, so it has to be declared before the
  // responder in order to outlive it.
  int n = 0;
  auto responder = PcpResponder::start(lab->router(), RouterLab::kRouterInner, "192.168.7.3", [&n](const PcpRequestSeen& r) {
                     ++n;
                     return std::vector<PcpReply>{{n == 1 ? test_support::net::pcp_map_response(r, 0, 7200, "0.0.0.0", 4444)
                                                          : test_support::net::pcp_map_response(r, 0, 7200, "203.0.114.1", 0)}};
                   }).value();
  ClientSide side(*lab);
  Client& c = side.start(config_for(Only::Pcp));
  c.set_local_port(side.port());
  c.procure();
  // The first failure must be seen before asking again, so that the zero address and the zero port
  // are each tried in an attempt of their own.
  ASSERT_TRUE(eventually([&] { return side.metrics().failures == 1; }));
  c.procure();
  ASSERT_TRUE(eventually([&] { return side.metrics().failures == 2; }));
  EXPECT_EQ(side.external(), std::nullopt);
}

TEST(PortmapClient, WithoutADefaultRouteNotOnePacketLeaves) {
  auto lab = RouterLab::create({.default_route = false}).value();
  ASSERT_TRUE(lab->start_miniupnpd());
  // Counts the packets that leave through c0. The rule is loaded before ClientSide exists, so
  // traffic from the monitor's and client's start-up is counted too. The doubled backslashes leave
  // \n for the shell's printf to turn into line breaks.
  ASSERT_TRUE(test_support::net::run_command(
      "printf 'table ip count {\\n chain out {\\n type filter hook output priority 0;\\n oifname \"c0\" counter\\n }\\n}\\n' | "
      "ip netns exec " + lab->client().name() + " nft -f -"));
  ClientSide side(*lab);
  Client& c = side.start({});
  c.set_local_port(side.port());
  c.procure();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(side.external(), std::nullopt);
  // Without a gateway the call is not even counted as an attempt.
  EXPECT_EQ(side.metrics().procures, 0u);
  auto rules = lab->client().sh("nft list chain ip count out").value();
  EXPECT_NE(rules.find("counter packets 0 bytes 0"), std::string::npos) << rules;
}

TEST(PortmapClient, AGatewaySpeakingNoneOfTheThreeLeavesTheWatchEmpty) {
  auto lab = RouterLab::create().value();
  ClientSide side(*lab);
  Client& c = side.start({});
  c.set_local_port(side.port());
  c.procure();
  // An empty watch right after procure() would prove nothing; the failure count shows that the
  // attempt has ended.
  ASSERT_TRUE(eventually([&] { return side.metrics().failures == 1; }));
  EXPECT_EQ(side.external(), std::nullopt);
}

TEST(PortmapClient, ANewLocalPortIsMappedAtTheNextProcure) {
  auto lab = RouterLab::create().value();
  ASSERT_TRUE(lab->start_miniupnpd());
  ClientSide side(*lab);
  Client& c = side.start(config_for(Only::Pcp));
  c.set_local_port(side.port());
  c.procure();
  ASSERT_TRUE(eventually([&] { return side.external().has_value(); }));
  // Any port other than the bound one will do, as no traffic is sent to it: 40000, or 40001 if the
  // socket happens to have 40000.
  const std::uint16_t other = side.port() == 40000 ? 40001 : 40000;
  c.set_local_port(other);
  c.procure();
  ASSERT_TRUE(eventually([&] { return side.metrics().granted_pcp == 2; }));
  auto rules = lab->router_mappings().value();
  EXPECT_NE(rules.find(std::to_string(other)), std::string::npos) << rules;
  // The old port must be gone from the router, not just joined by the new one. The leading colon
  // avoids a match on the same digits elsewhere in the listing.
  EXPECT_EQ(rules.find(":" + std::to_string(side.port())), std::string::npos) << rules;
  EXPECT_EQ(side.metrics().removals, 1u);
}

}  // namespace
}  // namespace platform::portmap
