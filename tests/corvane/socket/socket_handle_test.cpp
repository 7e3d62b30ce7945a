#include "corvane/socket/socket_handle.h"

#include <thread>

#include <gtest/gtest.h>

#include "platform/async/runtime.h"
#include "support/log/captured_log.h"
#include "support/netmon/scripted_network.h"

namespace corvane::socket {
namespace {

namespace async = platform::async;
namespace asio = boost::asio;
namespace tr = corvane::socket::transports;
using platform::log::Level;
using test_support::CapturedLog;

SocketOptions loopback_options() {
  SocketOptions o;
  o.transports = {{tr::ip::IpTransportConfig(tr::ip::IpTransportConfig::V4{{asio::ip::make_address_v4("127.0.0.1"), 8}, 0, true, false})}};
  platform::netmon::State s;
  s.local_addresses.regular = {asio::ip::make_address("192.168.1.10")};
  s.have_v4 = true;
  s.default_route_interface = "eth0";
  o.network = std::make_shared<test_support::netmon::ScriptedNetwork>(s);
  o.port_mapping_disabled = true;
  return o;
}

std::vector<std::string> messages(const CapturedLog& log, const std::set<std::string>& wanted) {
  std::vector<std::string> out;
  for (const auto& e : log.events())
    if (wanted.count(e.message)) out.push_back(e.message);
  return out;
}

TEST(SocketStart, TwoRelayConfigurationsFailBeforeAnythingIsBound) {
  auto rt = async::Runtime::create({.worker_threads = 2}).value();
  SocketOptions o = loopback_options();
  o.transports.push_back({tr::TransportConfigEntry::Relay{RelayMap()}});
  o.transports.push_back({tr::TransportConfigEntry::Relay{RelayMap()}});
  auto r = rt->block_on(spawn_socket_tasks(std::move(o), *rt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), BindErrorKind::InvalidTransportConfig);
  EXPECT_EQ(r.error().message(), "Invalid transport configuration");
  rt->shutdown();
}

TEST(SocketStart, AStartedSocketHasItsFirstDirectAddressesAndClosesInOrder) {
  CapturedLog log("corvane::socket=trace");
  auto rt = async::Runtime::create({.worker_threads = 2}).value();
  RelayMap relays;
  SocketOptions o = loopback_options();
  o.transports.push_back({tr::TransportConfigEntry::Relay{relays}});
  auto started = rt->block_on(spawn_socket_tasks(std::move(o), *rt));
  ASSERT_TRUE(started) << started.error().message();
  std::shared_ptr<SocketHandle> h = *started;
  EXPECT_TRUE(h->socket()->relay_map.same_map(relays));  // that very map
  EXPECT_TRUE(h->socket()->direct_addrs.updated_at());
  EXPECT_FALSE(h->socket()->net_report.get().report);
  EXPECT_TRUE(log.contains(Level::Debug, "corvane::socket", "scheduling periodic_stun to run immediately and in "));
  const std::uint64_t port = h->socket()->ip_bind_addrs.size();
  EXPECT_EQ(port, 1u);
  // The actor is running (its first turns are done) before the close begins.
  for (int i = 0; i < 1000 && h->socket()->metrics.socket->actor_tick_main.get() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  rt->block_on(h->close());
  EXPECT_EQ(messages(log, {"socket closing...", "wait_all_draining start", "wait_all_draining done",
                           "tasks finished in time, shutdown complete", "socket closed"}),
            (std::vector<std::string>{"socket closing...", "wait_all_draining start", "wait_all_draining done",
                                      "tasks finished in time, shutdown complete", "socket closed"}));
  EXPECT_TRUE(h->socket()->shutdown.is_closed());
  log.clear();
  rt->block_on(h->close());  // a second close returns at once
  auto sock = h->socket();
  h.reset();  // a release after a close logs nothing
  EXPECT_TRUE(log.events().empty());
  // Closed: sending fails, receiving is pending (the adapter's rules).
  rt->shutdown();
}

TEST(SocketStart, ReleasingWithoutACloseAbortsAtOnce) {
  CapturedLog log("corvane::socket=trace");
  auto rt = async::Runtime::create({.worker_threads = 2}).value();
  auto started = rt->block_on(spawn_socket_tasks(loopback_options(), *rt));
  ASSERT_TRUE(started) << started.error().message();
  auto sock = (*started)->socket();
  log.clear();
  started->reset();
  EXPECT_TRUE(log.contains(Level::Error, "corvane::socket",
                           "Endpoint dropped without calling `Endpoint::close`. Aborting ungracefully."));
  bool aborting = false, closed = false;
  for (const auto& e : log.events()) {
    if (e.message == "socket aborting...") aborting = !e.spans.empty() && e.spans.back().rfind("abort", 0) == 0;
    if (e.message == "socket closed") closed = !e.spans.empty() && e.spans.back().rfind("abort", 0) == 0;
  }
  EXPECT_TRUE(aborting);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(sock->shutdown.is_closed());
  EXPECT_TRUE(sock->shutdown.at_endpoint_closed.is_cancelled());
  rt->shutdown();
}

}  // namespace
}  // namespace corvane::socket
