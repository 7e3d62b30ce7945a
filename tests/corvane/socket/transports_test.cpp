/*
 * Binds real sockets on loopback addresses and checks what comes back: the order within each IP
 * family, its default index, what a failed bind does, and what a rebind keeps. The tests build
 * entries with the small helpers at the top, pass them through bind_all, and read the returned
 * Transports or the error. Open descriptors are counted before and after a failing call to show
 * that its sockets were released, and captured logs show steps that leave no mark in the result.
 * The descriptor count reads /proc/self/fd, so it needs a host that has it.
 */
#include "corvane/socket/transports/transports.h"

#include <dirent.h>

#include <gtest/gtest.h>

#include "support/log/captured_log.h"
#include "transport_doubles.h"

namespace corvane::socket::transports {
namespace {

namespace udp = platform::udp;
namespace asio = boost::asio;
using ip::IpTransportConfig;
using platform::log::Level;
using test_support::CapturedLog;

IpTransportConfig v4(const char* addr, std::uint8_t prefix, std::uint16_t port = 0, bool required = true,
                     bool is_default = false) {
  return IpTransportConfig::V4{{asio::ip::make_address_v4(addr), prefix}, port, required, is_default};
}
// Unlike v4, an entry is not required unless the caller says so. The scope id is fixed at 0 here;
// a test that wants another one has to build V6 directly.
IpTransportConfig v6(const char* addr, std::uint8_t prefix, std::uint16_t port = 0, bool required = false,
                     bool is_default = false) {
  return IpTransportConfig::V6{{asio::ip::make_address_v6(addr), prefix}, 0, port, required, is_default};
}

std::vector<TransportConfigEntry> entries(std::vector<IpTransportConfig> ips) {
  std::vector<TransportConfigEntry> out;
  for (auto& c : ips) out.push_back({c});
  return out;
}

// Fresh metrics and a fresh cancellation token go into each call, so two binds in one test share
// neither.
platform::error::Result<Transports, platform::error::IoError> bind_all(std::vector<TransportConfigEntry> configs,
                                                                   const RelaySettings& relay = {}) {
  return bind_sockets(configs, relay, std::make_shared<Metrics>(), platform::async::CancellationToken());
}

// The count also takes in "." and ".." and the descriptor that opendir itself holds. These are the
// same on each call, so compare two counts and do not rely on one alone.
std::size_t open_fds() {
  std::size_t n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

TEST(IpTransportConfig, PrintsTheBuiltInEntriesAndItsAlternateForm) {
  EXPECT_EQ(IpTransportConfig::default_v4().debug(),
            "V4 { ip_net: 0.0.0.0/0, port: 0, is_required: true, is_default: false }");
  EXPECT_EQ(IpTransportConfig::default_v6().debug(),
            "V6 { ip_net: ::/0, scope_id: 0, port: 0, is_required: false, is_default: false }");
  EXPECT_EQ(v4("192.168.1.10", 24, 5000).debug(),  // the address as stored, not the network
            "V4 { ip_net: 192.168.1.10/24, port: 5000, is_required: true, is_default: false }");
  EXPECT_EQ(IpTransportConfig::default_v4().debug(true),
            "V4 {\n    ip_net: 0.0.0.0/0,\n    port: 0,\n    is_required: true,\n    is_default: false,\n}");
}

TEST(BindSockets, SortsEachFamilyByPrefixAndFindsItsDefault) {
  // Every address of 127.0.0.0/8 is local: each entry binds its own.
  struct Case {
    const char* name;
    std::vector<IpTransportConfig> configs;
    std::vector<std::string> order;  // configured addresses, in the resulting order
    // An index into the sorted list, not into `configs`. It is not checked when `error` is set.
    std::optional<std::size_t> default_v4;
    const char* error;
  };
  // Prefixes 8, 16 and 0 come back as 16, 8, 0. In the third case the default is configured first
  // with prefix 0, the /8 entry moves ahead of it, and the default index becomes 1.
  const Case cases[] = {
      {"longest prefix first",
       {v4("127.0.0.1", 8), v4("127.1.0.1", 16), v4("127.2.0.1", 0)},
       {"127.1.0.1", "127.0.0.1", "127.2.0.1"}, std::nullopt, nullptr},
      {"equal prefixes keep their order", {v4("127.3.0.1", 24), v4("127.2.0.2", 24)}, {"127.3.0.1", "127.2.0.2"},
       std::nullopt, nullptr},
      {"the default index after sorting", {v4("127.0.0.2", 0, 0, true, true), v4("127.0.0.3", 8)},
       {"127.0.0.3", "127.0.0.2"}, 1u, nullptr},
      {"two bound defaults", {v4("127.0.0.4", 0, 0, true, true), v4("127.0.0.5", 8, 0, true, true)}, {}, std::nullopt,
       "can only have a single IPv4 default transport"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = bind_all(entries(c.configs));
    if (c.error) {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(t) << t.error().message();
    std::vector<std::string> order;
    for (const auto& x : t->ip.v4) order.push_back(x->config().ip().to_string());
    EXPECT_EQ(order, c.order);
    EXPECT_EQ(t->ip.default_v4_index, c.default_v4);
    EXPECT_TRUE(t->ip.v6.empty());
  }
}

TEST(BindSockets, ANonRequiredFailureIsLoggedAndSkippedAndTheNextDefaultCounts) {
  CapturedLog log("corvane::socket::transports::ip=debug");
  // This host does not have 2001:db8::1: the bind fails with "address not available".
  auto t = bind_all(entries({v4("127.0.0.1", 8), IpTransportConfig(IpTransportConfig::V6{
                                                 {asio::ip::make_address_v6("2001:db8::1"), 128}, 0, 0, false, true}),
                         v6("::1", 128, 0, false, true)}));
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->ip.v4.size(), 1u);
  // The entry that failed was marked as default too. It takes no slot and does not count towards
  // the limit of one default per family, so ::1 sits at index 0 and is the default.
  ASSERT_EQ(t->ip.v6.size(), 1u);  // the second default became the default
  EXPECT_EQ(t->ip.default_v6_index, 0u);
  EXPECT_EQ(t->ip.default_v4_index, std::nullopt);
  EXPECT_TRUE(log.contains(Level::Info, "corvane::socket::transports::ip", "ignoring non required bind failure: "));
  EXPECT_TRUE(log.contains(Level::Debug, "corvane::socket::transports::ip", "failed to bind: "));
  EXPECT_TRUE(log.contains(Level::Debug, "corvane::socket::transports::ip", "successfully bound"));
  // The configured bind addresses, as asked for.
  const auto asked = t->ip_local_addrs();
  ASSERT_EQ(asked.size(), 2u);
  // Port 0 is what the config asked for; the port the system picked does not show up here.
  EXPECT_EQ(asked[0], udp::Endpoint(asio::ip::make_address("127.0.0.1"), 0));
}

TEST(BindSockets, ARequiredFailureReleasesEverySocketBoundBefore) {
  // Stays bound until the test ends, so the third entry below, which asks for the same address and
  // port, cannot bind. v4 makes it a required entry.
  auto taken = udp::UdpSocket::bind(udp::Endpoint(asio::ip::make_address("127.0.0.1"), 0)).value();
  const std::uint16_t port = taken->local_addr().value().port();
  // Taken after the socket above is open, so that socket is part of both counts.
  const std::size_t before = open_fds();
  auto t = bind_all(entries({v4("127.0.0.1", 8), v6("::1", 128), v4("127.0.0.1", 32, port)}));
  ASSERT_FALSE(t);
  EXPECT_EQ(open_fds(), before);
}

TEST(BindSockets, RelayEntriesBuildTheRelayTransportOrTheFactorysAndCustomFailuresAbort) {
  auto polls = std::make_shared<testing::PollLog>();
  std::vector<TransportConfigEntry> es = entries({v4("127.0.0.1", 8)});
  es.push_back({TransportConfigEntry::Relay{RelayMap()}});
  {
    auto rt = platform::async::Runtime::create({.worker_threads = 1}).value();
    RelaySettings real;
    real.secret_key = SecretKey::generate();
    // The bind runs inside a coroutine on the runtime. The lambda captures by reference and is a
    // temporary, which works because it lives until block_on has returned.
    auto bound = rt->block_on([&]() -> boost::asio::awaitable<platform::error::Result<Transports, platform::error::IoError>> {
      co_return bind_all(es, real);
    }());
    ASSERT_TRUE(bound);
    ASSERT_EQ(bound->relay.size(), 1u);
    EXPECT_EQ(bound->relay[0]->my_endpoint_id(), real.secret_key->public_key());
    EXPECT_TRUE(bound->relay[0]->my_relay().same_cell(real.my_relay));
    rt->block_on([&]() -> boost::asio::awaitable<void> {
      // Assigning an error destroys the Transports held in `bound`. That happens on the runtime
      // and before shutdown, so the relay transport does not outlive the runtime it was bound on.
      bound = tl::unexpected(platform::error::IoError(platform::error::IoKind::Other, "released"));
      co_return;
    }());
    rt->shutdown();
  }

  RelaySettings settings;
  int made = 0;
  // This settings object has no secret key set, and the bind still succeeds, because the relay
  // transport comes from the factory. One relay entry must lead to exactly one call.
  settings.factory = [&](const RelaySettings&, platform::async::CancellationToken) -> std::unique_ptr<RelayTransport> {
    ++made;
    return std::make_unique<testing::ScriptedRelayTransport>("r", polls);
  };
  auto with = bind_all(es, settings);
  ASSERT_TRUE(with);
  EXPECT_EQ(with->relay.size(), 1u);
  EXPECT_EQ(made, 1);

  struct FailingFactory final : CustomTransportFactory {
    platform::error::Result<std::unique_ptr<CustomTransport>, platform::error::IoError> bind() override {
      return tl::unexpected(platform::error::IoError(platform::error::IoKind::Other, "custom bind failed"));
    }
  };
  es.push_back({TransportConfigEntry::Custom{std::make_shared<FailingFactory>()}});
  // The transports in `with` are still alive and are counted on both sides, so the comparison
  // covers just what the failed call opened.
  const std::size_t before = open_fds();
  auto failed = bind_all(es, settings);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "custom bind failed");
  EXPECT_EQ(open_fds(), before);
}

TEST(RebindIpTransports, KeepsThePortAndWakesWatchersOnlyOnAChange) {
  CapturedLog log("corvane::socket::transports=trace");
  auto t = bind_all(entries({v4("127.0.0.1", 8), v6("::1", 128)})).value();
  const auto handles = t.rebind_handles();
  ASSERT_EQ(handles.ip.size(), 2u);
  const udp::Endpoint before = handles.ip[0].second.get();
  // Created before the rebind, so that an address stored by it would show up as a change.
  auto w = handles.ip[0].second.watch();
  ASSERT_TRUE(ip::rebind_ip_transports(handles.ip));
  EXPECT_EQ(handles.ip[0].second.get(), before);  // same address and port
  EXPECT_FALSE(w.has_changed());
  EXPECT_TRUE(log.contains(Level::Trace, "corvane::socket::transports::ip",
                           "rebound from 127.0.0.1:" + std::to_string(before.port()) + " to 127.0.0.1:" +
                               std::to_string(before.port())));

  // A changed address is stored and wakes the watcher.
  platform::async::Watchable<udp::Endpoint> cell = handles.ip[0].second;
  // The copied Watchable shares its state with the handle's, so this plants an address with port 1
  // that the socket does not have.
  cell.set(udp::Endpoint(asio::ip::make_address("127.0.0.1"), 1));
  // Marks the test's own change as seen. Without this, has_changed() below would be true even if
  // the rebind stored nothing.
  w.get_and_mark_seen();
  ASSERT_TRUE(ip::rebind_ip_transports(handles.ip));
  EXPECT_TRUE(w.has_changed());
  EXPECT_EQ(w.get(), before);
}

}  // namespace
}  // namespace corvane::socket::transports
