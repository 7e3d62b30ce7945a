// The relay transport's connection check on the kernel's network: the relay fixture on side a of a
// veth pair, the transport (its relay actor and a real active relay actor, the interfaces read from
// netlink) on side b, which holds a second address that the kernel promotes when the first one goes.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "corvane/secret_key.h"
#include "corvane/socket/transports/relay/actor/relay_actor.h"
#include "corvane/socket/transports/relay_transport.h"
#include "corvane_dns/lookup_harness.h"
#include "corvane_relay/relay_fixture_child.h"
#include "corvane_relay/tls/default_tls_client_config.h"
#include "platform/async/runtime.h"
#include "support/log/captured_log.h"
#include "support/net/namespace.h"
#include "corvane_relay/test_ca_tls.h"
#include "support/process/test_ca.h"

namespace corvane::socket::transports {
namespace {

namespace async = platform::async;
namespace tls = corvane_relay::tls;
using namespace std::chrono_literals;
using platform::log::Level;
using test_support::net::VethPair;

// A value-returning function cannot use ASSERT, so a config that fails to load is recorded with
// EXPECT and null is returned; the test carries on with that null.
std::shared_ptr<const tls::RelayTlsClientConfig> check_test_tls() {
  auto config = test_support::relay::test_ca_client_config();
  EXPECT_TRUE(config) << config.error().message();
  return config ? *config : nullptr;
}

// Polls on the test's own thread while the runtime's worker makes progress. `done` is tried before
// the deadline is looked at, so it runs at least once, even with a limit of zero.
template <class F>
bool check_test_wait(F done, std::chrono::milliseconds limit) {
  const auto stop = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= stop) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The total covers everything captured since `log` was built, so later checks in a test compare
// against a running count, not against what is new.
std::size_t count_containing(const test_support::CapturedLog& log, Level level, const std::string& part) {
  std::size_t n = 0;
  for (const auto& e : log.events())
    n += e.level == level && e.target == "corvane::socket::transports::relay::actor" &&
         e.message.find(part) != std::string::npos;
  return n;
}

TEST(RelayConnectionCheck, AConnectionFromAnAddressTheHostLostEndsAndRedialsFromTheOtherOne) {
  auto pair = VethPair::create();
  ASSERT_TRUE(pair) << pair.error().message();
  ASSERT_TRUE((*pair)->b().sh("sysctl -qw net.ipv4.conf.veth0.promote_secondaries=1")) << "promote_secondaries";
  ASSERT_TRUE((*pair)->b().ip("addr add 10.0.0.3/24 dev veth0"));

  // Optional so that the fixture can be started inside the block, while this thread is in side a,
  // and still outlive it.
  std::optional<corvane_relay::testing::RelayFixtureChild> fixture;
  {
    auto entered = (*pair)->a().enter();
    ASSERT_TRUE(entered) << entered.error().message();
    fixture.emplace(corvane_relay::testing::start_relay_fixture({"--listen", std::string(VethPair::kV4A) + ":0"},
                                                        "listening ws", "relay-check"));
  }
  auto& relay = *fixture;
  // The fixture was told to listen on port 0, so the kernel picked the port and it has to be read
  // back.
  const std::uint16_t port = relay.port("ws", VethPair::kV4A);
  ASSERT_NE(port, 0) << relay.child->report();
  const RelayUrl url = *RelayUrl::parse("http://" + std::string(VethPair::kV4A) + ":" + std::to_string(port) + "/");

  test_support::CapturedLog log("corvane::socket::transports::relay=trace");
  // Entered before the runtime exists: a new thread inherits the network namespace of the thread
  // that creates it, so the worker opens its sockets in b.
  auto entered = (*pair)->b().enter();
  ASSERT_TRUE(entered) << entered.error().message();
  {
    auto rt = async::Runtime::create({.worker_threads = 1}).value();
    RelaySettings settings;
    settings.secret_key = SecretKey::generate();
    settings.tls_config = RelayTlsConfig(check_test_tls());
    settings.dns_resolver = corvane_dns::dns::DnsResolver(std::make_shared<corvane_dns::dns::testing::ScriptedBackend>(
        async::Clock::real(), std::vector{corvane_dns::dns::testing::addrs({VethPair::kV4A})},
        std::vector{corvane_dns::dns::testing::addrs({})}));
    async::CancellationToken token;
    // The coroutine reads its captures through the lambda object, a temporary that lives until the
    // end of this statement; that is enough because block_on returns only with the result.
    auto transport = rt->block_on([&]() -> boost::asio::awaitable<std::unique_ptr<RelayTransport>> {
      co_return RelayTransport::create(settings, token);  // its interfaces: netlink, opened here in b
    }());
    // Empty both with no relay set and with a different one, so comparing it with Connected is
    // false in either case.
    auto state = [&]() -> std::optional<RelayState::Kind> {
      auto v = settings.my_relay.get();
      if (!v || v->url != url) return std::nullopt;
      return v->state.kind;
    };
    net_report::Report report;
    report.preferred_relay = url;
    send_to_relay_actor(transport->actor_sender(), RelayActorMessage{RelayActorMessage::NetworkReport{report}});
    ASSERT_TRUE(check_test_wait([&] { return state() == RelayState::Kind::Connected; }, 10s)) << relay.child->report();

    // The address stays: each check proves the connection with a ping, nothing ends.
    send_to_relay_actor(transport->actor_sender(), RelayActorMessage{RelayActorMessage::RecheckAfterRebind{}});
    send_to_relay_actor(transport->actor_sender(), RelayActorMessage{RelayActorMessage::RecheckConnections{}});
    ASSERT_TRUE(check_test_wait([&] { return count_containing(log, Level::Debug, "1 active relay conns") >= 2; }, 5s));
    // That a warning stays away cannot be polled for, so the checks get a fixed time to finish
    // first.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(count_containing(log, Level::Warn, "Local IP no longer valid"), 0u);
    EXPECT_EQ(state(), RelayState::Kind::Connected);

    // The connection's address goes (10.0.0.3 takes its place): the check ends it, the redial uses the
    // address that is left.
    ASSERT_TRUE((*pair)->b().ip("addr del 10.0.0.2/24 dev veth0"));
    // Shows that the promotion happened, so a missing address fails here and not as a redial that
    // times out.
    ASSERT_TRUE((*pair)->b().ip("-4 addr show dev veth0").value().find("10.0.0.3") != std::string::npos);
    send_to_relay_actor(transport->actor_sender(), RelayActorMessage{RelayActorMessage::RecheckAfterRebind{}});
    send_to_relay_actor(transport->actor_sender(), RelayActorMessage{RelayActorMessage::RecheckConnections{}});
    // The count was 0 before the address went, so a warning seen now comes from its removal.
    ASSERT_TRUE(check_test_wait([&] { return count_containing(log, Level::Warn, "Local IP no longer valid") > 0; }, 10s))
        << relay.child->report();
    ASSERT_TRUE(check_test_wait(
        [&] {
          // The count never falls: a second warning would make this condition false for good and
          // the wait would time out.
          return state() == RelayState::Kind::Connected && count_containing(log, Level::Warn, "Local IP no longer valid") == 1;
        },
        15s))
        << relay.child->report();
    // Connected alone does not tell which address is in use, so the kernel's established TCP
    // connections are searched. A failed command gives an empty string, which fails the check.
    const std::string ss = (*pair)->b().sh("ss -tnH state established").value_or("");
    EXPECT_NE(ss.find("10.0.0.3:"), std::string::npos) << ss;

    token.cancel();
    // A sender of the test's own outlasts the transport's and shows when the actor has dropped its
    // receiving end. Only then do the transport and the runtime go, still inside side b.
    auto inbox = transport->actor_sender();
    ASSERT_TRUE(check_test_wait([&] { return inbox.is_closed(); }, 5s));
    transport.reset();
    rt->shutdown();
  }
}

}  // namespace
}  // namespace corvane::socket::transports
