/*
 * Runs HttpNameResolver against a scripted DNS backend and a virtual clock, so answers, failures
 * and timeouts play out with no network and no real waiting. The first test spawns one resolve per
 * case on a worker thread while the test thread moves the clock, then compares the printed
 * endpoints or the combined error. The second goes through the hook meant for the HTTP client and
 * expects the same addresses, or the DNS error inside the hook's own error.
 */
#include "corvane/http_name_resolver.h"

#include <atomic>

#include <gtest/gtest.h>

#include "platform/async/join_handle.h"
#include "platform/async/runtime.h"
#include "support/async/virtual_clock.h"

namespace corvane {
namespace {

namespace async = platform::async;
namespace asio = boost::asio;
using corvane_dns::dns::DnsQueryError;
using corvane_dns::dns::LookupResult;
using namespace std::chrono_literals;

// Each lookup answers as scripted: addresses, an error, or nothing for an hour (virtual).
struct Script {
  enum class Kind { Addrs, Fail, Hang };
  Kind kind = Kind::Addrs;
  std::vector<std::string> addrs;
};

// Both address lookups ignore the host name and play their own script. The clock is held by
// reference and must outlive the backend, so the tests declare it first.
class ScriptedBackend final : public corvane_dns::dns::ResolverBackend {
 public:
  ScriptedBackend(Script a, Script aaaa, async::Clock& clock) : a_(std::move(a)), aaaa_(std::move(aaaa)), clock_(clock) {}
  std::string debug() const override { return "ScriptedBackend"; }
  asio::awaitable<corvane_dns::dns::Ipv4Result> lookup_ipv4(std::string) override { return answer<boost::asio::ip::address_v4>(a_); }
  asio::awaitable<corvane_dns::dns::Ipv6Result> lookup_ipv6(std::string) override { return answer<boost::asio::ip::address_v6>(aaaa_); }
  asio::awaitable<corvane_dns::dns::TxtResult> lookup_txt(std::string) override { co_return corvane_dns::dns::TxtResult{}; }
  void clear_cache() override {}
  // The new backend copies the scripts and shares the clock, but its lookup count starts at zero.
  std::shared_ptr<ResolverBackend> reset() const override { return std::make_shared<ScriptedBackend>(a_, aaaa_, clock_); }
  // Atomic because lookups run on the runtime's worker while the test thread reads the count.
  std::atomic<int> lookups{0};

 private:
  template <class Addr>
  asio::awaitable<corvane_dns::dns::DnsResult<std::vector<Addr>>> answer(Script s) {
    // An asio awaitable starts only when awaited, so this counts lookups that really began, not
    // mere calls to lookup_ipv4 or lookup_ipv6.
    ++lookups;
    if (s.kind == Script::Kind::Hang) {
      // The hour is far longer than the 3 s the test advances, so a hanging script can only end
      // through the resolver's own bound.
      auto op = async::sleep_for(clock_, 1h);
      co_await std::move(op);
    }
    if (s.kind == Script::Kind::Fail) co_return tl::unexpected(DnsQueryError::no_response());
    std::vector<Addr> out;
    for (const auto& t : s.addrs) {
      if constexpr (std::is_same_v<Addr, boost::asio::ip::address_v4>) {
        out.push_back(boost::asio::ip::make_address_v4(t));
      } else {
        out.push_back(boost::asio::ip::make_address_v6(t));
      }
    }
    co_return out;
  }
  Script a_, aaaa_;
  async::Clock& clock_;
};

TEST(HttpNameResolver, GivesWhatEitherLookupFoundIpv4FirstWithPortZero) {
  using K = Script::Kind;
  struct Case {
    std::string name;
    Script a, aaaa;
    std::vector<std::string> expect;  // "host:port"
    // Tells an error apart from a success with no addresses; expect is empty in both.
    bool both_fail = false;
  };
  const Script v4{K::Addrs, {"192.0.2.1", "192.0.2.2"}};
  const Script v6{K::Addrs, {"2001:db8::1"}};
  std::vector<Case> cases = {
      {"both", v4, v6, {"192.0.2.1:0", "192.0.2.2:0", "[2001:db8::1]:0"}},
      {"AAAA fails", v4, {K::Fail, {}}, {"192.0.2.1:0", "192.0.2.2:0"}},
      {"AAAA times out", v4, {K::Hang, {}}, {"192.0.2.1:0", "192.0.2.2:0"}},
      {"A fails", {K::Fail, {}}, v6, {"[2001:db8::1]:0"}},
      {"A times out", {K::Hang, {}}, v6, {"[2001:db8::1]:0"}},
      {"one empty success", {K::Addrs, {}}, {K::Fail, {}}, {}},
      {"both fail", {K::Fail, {}}, {K::Hang, {}}, {}, true},
  };
  auto rt = async::Runtime::create({.worker_threads = 1}).value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh clock for each case keeps time advanced for one from reaching the next.
    async::testing::VirtualClock clock;
    auto backend = std::make_shared<ScriptedBackend>(c.a, c.aaaa, clock);
    HttpNameResolver resolver{corvane_dns::dns::DnsResolver(backend, &clock)};
    auto op = resolver.resolve("relay.example.invalid");
    EXPECT_EQ(backend->lookups, 0);  // nothing before the first await
    auto task = async::spawn(*rt, std::move(op));
    const bool hangs = c.a.kind == K::Hang || c.aaaa.kind == K::Hang;
    if (hangs) {
      // The clock must not move before both timers are pending: a bound set after the jump would
      // count its 3 s from the new time, and the join below would wait forever.
      rt->block_on(clock.wait_for_timers(2));  // a hanging lookup's sleep and its 3 s bound
      clock.advance(3s);
    }
    auto r = rt->block_on(task.join()).value();
    // One A and one AAAA lookup: a failure on one side neither skips the other nor causes a retry.
    EXPECT_EQ(backend->lookups, 2);
    if (c.both_fail) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), corvane_dns::dns::DnsQueryErrorKind::ResolveBoth);
      ASSERT_TRUE(r.error().ipv4() && r.error().ipv6());
      EXPECT_EQ(r.error().ipv4()->kind(), corvane_dns::dns::DnsQueryErrorKind::NoResponse);
      // A failed at once while AAAA hung until its bound, so each half keeps its own reason.
      EXPECT_EQ(r.error().ipv6()->kind(), corvane_dns::dns::DnsQueryErrorKind::Timeout);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    // Comparing printed endpoints checks order, port and IPv6 brackets together.
    std::vector<std::string> got;
    for (const auto& e : *r) {
      std::ostringstream s;
      s << e;
      got.push_back(s.str());
    }
    EXPECT_EQ(got, c.expect);
  }
  rt->shutdown();
}

TEST(HttpNameResolver, TheHttpClientsHookGivesTheSameAddressesOrTheDnsError) {
  auto rt = async::Runtime::create({.worker_threads = 1}).value();
  async::testing::VirtualClock clock;
  const Script v4{Script::Kind::Addrs, {"192.0.2.1"}};
  const Script v6{Script::Kind::Addrs, {"2001:db8::1"}};
  HttpNameResolver found{corvane_dns::dns::DnsResolver(std::make_shared<ScriptedBackend>(v4, v6, clock), &clock)};
  // Neither script hangs, so this finishes without advancing the clock.
  auto addrs = rt->block_on(found.name_hook()("relay.example.invalid"));
  ASSERT_TRUE(addrs);
  ASSERT_EQ(addrs->size(), 2u);
  EXPECT_EQ((*addrs)[0], platform::http::Addresses::value_type(boost::asio::ip::make_address("192.0.2.1"), 0));
  EXPECT_EQ((*addrs)[1], platform::http::Addresses::value_type(boost::asio::ip::make_address("2001:db8::1"), 0));

  const Script fail{Script::Kind::Fail, {}};
  HttpNameResolver failing{corvane_dns::dns::DnsResolver(std::make_shared<ScriptedBackend>(fail, fail, clock), &clock)};
  auto none = rt->block_on(failing.name_hook()("relay.example.invalid"));
  ASSERT_FALSE(none);
  // The hook returns a general error, so the DNS error is searched for along its causes. The
  // pointer refers into that error, which must stay alive while it is used.
  auto* dns = platform::error::find_in_chain<DnsQueryError>(*none.error());
  ASSERT_NE(dns, nullptr);
  EXPECT_EQ(dns->kind(), corvane_dns::dns::DnsQueryErrorKind::ResolveBoth);
}

}  // namespace
}  // namespace corvane
