/*
 * Checks how a resolver swaps backends on reset, applies a timeout to each lookup, merges A and
 * AAAA answers, and streams the addresses of a URL's host. The first group runs on numbered
 * backends and real threads, so a result tells which backend produced it. The lookup groups run
 * scripted backends on a virtual clock: `drive` lets ready handlers settle, then calls a tick
 * lambda that moves time or triggers a reset. Since time moves only in those ticks, the
 * millisecond counts are compared exactly. A backend, its clock and the resolver built on them are
 * set up afresh for each scenario.
 */
#include "corvane_dns/dns/dns_resolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include <boost/url/parse.hpp>

#include "corvane_dns/dns/platform_resolver.h"
#include "lookup_harness.h"
#include "platform/async/join_handle.h"
#include "platform/async/runtime.h"

namespace corvane_dns::dns {
namespace {

namespace async = platform::async;
namespace asio = platform::async::asio;

// Answers every A lookup with 10.0.0.<id>; its reset builds the next id, after `gate` when set.
struct NumberedBackend final : ResolverBackend {
  explicit NumberedBackend(int id, std::shared_ptr<std::atomic<int>> next, std::barrier<>* gate)
      : id(id), next(std::move(next)), gate(gate) {}
  int id;
  // Shared by a backend and its replacements, so ids stay unique even when two replacements are
  // built from the same backend.
  std::shared_ptr<std::atomic<int>> next;
  // Not owned: the barrier must outlive the backend. Null means reset() does not wait.
  std::barrier<>* gate;

  std::string debug() const override { return "Numbered(" + std::to_string(id) + ")"; }
  asio::awaitable<Ipv4Result> lookup_ipv4(std::string) override {
    // The id is added to the last octet: id 2 gives 0x0A000002, which is 10.0.0.2.
    co_return std::vector<boost::asio::ip::address_v4>{boost::asio::ip::address_v4(0x0A000000u + id)};
  }
  asio::awaitable<Ipv6Result> lookup_ipv6(std::string) override { co_return Ipv6Result{}; }
  asio::awaitable<TxtResult> lookup_txt(std::string) override { co_return TxtResult{}; }
  void clear_cache() override {}
  std::shared_ptr<ResolverBackend> reset() const override {
    if (gate) gate->arrive_and_wait();  // both resets have loaded the same backend
    // The replacement gets no gate. The barrier expects two arrivals, so a lone later reset of a
    // replacement would otherwise block forever.
    return std::make_shared<NumberedBackend>(next->fetch_add(1), next, nullptr);
  }
};

// The barrier holds each reset() inside the backend's own reset until the other arrives, so both
// replacements derive from Numbered(1). One gets installed and the other is dropped; which one
// wins is up to thread timing, hence the two accepted names at the end.
TEST(DnsResolver, TwoResetsAtOnceInstallOneBackendAndWakeTheWaitersOnce) {
  std::barrier<> gate(2);
  auto next = std::make_shared<std::atomic<int>>(2);
  DnsResolver resolver(std::make_shared<NumberedBackend>(1, next, &gate));
  auto rt = async::Runtime::create({.worker_threads = 1}).value();
  auto inner = resolver.shared_inner();
  std::atomic<int> woken{0};
  // Read before the threads start, so the waiter sees the reset even if both threads finish before
  // its coroutine first runs.
  const auto generation = inner->notify_reset.generation();
  // The lambda takes its state as parameters because these live in the coroutine frame. Captures
  // would live in the temporary closure, which is gone once this statement ends. `woken` is passed
  // by pointer and must stay alive until the join below.
  auto waiter = async::spawn(*rt, [](std::shared_ptr<Inner> in, std::uint64_t gen, std::atomic<int>* n) -> asio::awaitable<void> {
    auto wait = in->notify_reset.fired_after(gen);
    co_await std::move(wait);
    n->fetch_add(1);
  }(inner, generation, &woken));

  std::thread a([&] { resolver.reset(); });
  std::thread b([&] { resolver.reset(); });
  a.join();
  b.join();
  // Joining first makes sure the waiter's increment is done before `woken` is read.
  EXPECT_TRUE(rt->block_on(waiter.join()).has_value());

  EXPECT_EQ(next->load(), 4);  // two replacements were built
  EXPECT_EQ(woken.load(), 1);
  EXPECT_EQ(inner->notify_reset.generation(), generation + 1);  // only the winner notified
  const std::string installed = resolver.inner()->debug();
  EXPECT_TRUE(installed == "Numbered(2)" || installed == "Numbered(3)") << installed;
}

// The lookup's body starts only when awaited, so it reads `id` after the reset. `held` keeps the
// old backend alive for that; the answer must still carry id 1, while a new lookup gets id 2.
TEST(DnsResolver, TheOldBackendAnswersTheLookupsThatHoldIt) {
  auto next = std::make_shared<std::atomic<int>>(2);
  DnsResolver resolver(std::make_shared<NumberedBackend>(1, next, nullptr));
  auto rt = async::Runtime::create({.worker_threads = 1}).value();
  std::shared_ptr<ResolverBackend> held = resolver.inner();
  auto op = held->lookup_ipv4("a.test");  // taken before the reset, awaited after it
  resolver.reset();
  auto old = rt->block_on(std::move(op));
  ASSERT_TRUE(old);
  EXPECT_EQ(old->at(0).to_string(), "10.0.0.1");
  auto fresh = rt->block_on(resolver.inner()->lookup_ipv4("a.test"));
  EXPECT_EQ(fresh->at(0).to_string(), "10.0.0.2");
  EXPECT_EQ(resolver.debug(), "DnsResolver { inner: Inner { notify_reset: ResetSignal, resolver: Numbered(2) } }");
}

TEST(DnsResolver, DebugFormsOfTheBuilderAndTheDefaultBackend) {
  Builder builder;
  EXPECT_EQ(builder.debug(), "Builder { use_system_defaults: true, nameservers: [], tls_client_config: None }");
  builder.use_system_defaults = false;
  // One IPv4 and one IPv6 server, since the address forms differ: the IPv6 address is bracketed so
  // that its colons stay apart from the port.
  builder.nameservers.push_back({{boost::asio::ip::make_address("192.0.2.53"), 5353}, DnsProtocol::Tcp});
  builder.nameservers.push_back({{boost::asio::ip::make_address("2001:db8::53"), 853}, DnsProtocol::Tls});
  EXPECT_EQ(builder.debug(),
            "Builder { use_system_defaults: false, nameservers: [(192.0.2.53:5353, Tcp), ([2001:db8::53]:853, Tls)], "
            "tls_client_config: None }");
  DnsResolver built = builder.build();
  // The expected text embeds the builder's own debug form, so the built backend has to report the
  // same settings the builder shows after build().
  EXPECT_EQ(built.inner()->debug(),
            "PlatformResolver { resolver: Resolver { name_servers: [tcp 192.0.2.53:5353, tls [2001:db8::53]:853] }, "
            "builder: " + builder.debug() + " }");
}

TEST(DnsQueryError, MessagesAndDebugForms) {
  auto both = DnsQueryError::resolve_both(DnsQueryError::timeout(), DnsQueryError::no_response());
  EXPECT_EQ(both.message(), "Resolve failed, IPv4: Request timed out, IPv6: No response");
  // rfind with position 0 matches only at the start, so this is a prefix test; the text after
  // `meta: ` is left open.
  EXPECT_EQ(platform::error::alternate_debug(both).rfind("ResolveBoth { ipv4: Timeout { meta: ", 0), 0u)
      << platform::error::alternate_debug(both);
  struct Case {
    DnsQueryError error;
    const char* message;
  };
  const Case cases[] = {
      {DnsQueryError::timeout(), "Request timed out"},
      {DnsQueryError::no_response(), "No response"},
      {DnsQueryError::missing_host(), "Missing host"},
      {DnsQueryError::resolve(platform::error::Error("cause")), "Failed to resolve"},
      {DnsQueryError::invalid_response(), "Invalid DNS response: not a query for _corvane.z32encodedpubkey"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.message);
  // Index 3 is the resolve() entry with a cause, so keep it in that place when adding cases.
  // message() gives the outer text alone, the alternate form appends the cause.
  EXPECT_EQ(platform::error::alternate_display(cases[3].error), "Failed to resolve: cause");
}


using namespace testing;
using platform::async::testing::VirtualClock;

// Flattens a lookup result to one comparable string. An empty but successful answer gives "",
// which stays distinct from a failure, whose text starts with "error ".
template <class R>
std::string text_of(const R& r) {
  if (!r) return "error " + r.error().message();
  std::string out;
  for (const auto& a : *r) out += (out.empty() ? "" : " ") + a.to_string();
  return out;
}

long ms_since(const VirtualClock& clock, async::Clock::TimePoint start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count();
}

// A clock that runs `hook` (once) inside the first reading of the time after it is armed.
class HookClock final : public async::Clock {
 public:
  TimePoint now() const override {
    // The hook is cleared before it is called, so a reading of the time made from inside the hook
    // goes straight to `inner` and does not recurse.
    if (auto h = std::exchange(hook, nullptr)) h();
    return inner.now();
  }
  std::unique_ptr<Timer> start_timer(TimePoint when, const async::Executor& ex, std::function<void()> fire) override {
    return inner.start_timer(when, ex, std::move(fire));
  }
  // Tests advance this clock directly, and timers are started on it, so neither goes through the
  // hook.
  VirtualClock inner;
  mutable std::function<void()> hook;
};

// A restarted query gets 3 s from the reset, not what was left of the first 3 s. With the reset at
// 2900 ms, an answer 2990 ms later lands at 5890, just inside the new limit of 5900; a silent
// backend runs into that limit.
TEST(RunLookup, AResetStartsTheQueryOverWithAFullTimeout) {
  auto rt = async::Runtime::create({.worker_threads = 1}).value();
  struct Case {
    const char* name;
    std::vector<Answer> after_reset;
    // Milliseconds after the start; -1 matches no elapsed time, so that case has no reset.
    long reset_at;
    std::string expect;
    long ends_at;
  };
  const Case cases[] = {
      {"reset at 2.9 s, answered 2.99 s later", {addrs({"192.0.2.7"}, 2990ms)}, 2900, "192.0.2.7", 5890},
      {"reset at 2.9 s, the new backend silent", {hang()}, 2900, "error Request timed out", 5900},
      {"no reset: the bound holds", {}, -1, "error Request timed out", 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualClock clock;
    auto first = std::make_shared<ScriptedBackend>(clock, std::vector<Answer>{hang()}, std::vector<Answer>{});
    auto second = std::make_shared<ScriptedBackend>(clock, c.after_reset, std::vector<Answer>{});
    first->next = second;
    DnsResolver resolver(first, &clock);
    const auto start = clock.now();
    auto op = resolver.lookup_ipv4("relay.test", 3s);
    // The reset tick returns without advancing, so the next tick may see the same millisecond
    // again. Without this flag it would reset there over and over and time would stand still.
    bool reset = false;
    auto r = rt->block_on(drive(std::move(op), [&] {
      if (!reset && ms_since(clock, start) == c.reset_at) {
        reset = true;
        resolver.reset();  // handled at this instant, before time moves on
        return;
      }
      clock.advance(1ms);
    }));
    // Empty when the lookup is still running after drive's 20000 ticks, about 20 s of virtual time
    // here.
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(text_of(*r), c.expect);
    EXPECT_EQ(ms_since(clock, start), c.ends_at);
    EXPECT_EQ(first->ended, 1);  // the abandoned query is gone
    EXPECT_EQ(second->a_calls, c.reset_at < 0 ? 0 : 1);
  }
}

// A cancelled gate makes the hanging query succeed with no addresses, so "" proves the query beat
// the timer, where a timeout would read as an error. With a reset, the restarted query reaches the
// second backend and its new timer counts from the advanced time.
TEST(RunLookup, WhatHoldsAtOneWakeUpDecidesInOrderQueryResetTimer) {
  auto rt = async::Runtime::create({.worker_threads = 1}).value();
  for (bool with_reset : {false, true}) {
    SCOPED_TRACE(with_reset ? "reset and timer together: restart" : "query and timer together: the records");
    VirtualClock clock;
    auto first = std::make_shared<ScriptedBackend>(clock, std::vector<Answer>{hang()}, std::vector<Answer>{});
    first->next = std::make_shared<ScriptedBackend>(clock, std::vector<Answer>{addrs({"192.0.2.8"})}, std::vector<Answer>{});
    first->gate = async::CancellationToken();
    DnsResolver resolver(first, &clock);
    // Both events happen in one handler on the lookup's thread: neither is looked at in between.
    auto op = resolver.lookup_ipv4("relay.test", 3s);
    bool fired = false;
    auto r = rt->block_on(drive(std::move(op), [&] {
      // One tick has to be enough: after it the lookup must finish without more time passing.
      ASSERT_FALSE(fired);
      fired = true;
      if (with_reset) {
        resolver.reset();
      } else {
        first->gate.cancel();  // the hanging query answers (no address)
      }
      clock.advance(3s);
    }));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(text_of(*r), with_reset ? "192.0.2.8" : "");
  }
}

// The hook swaps the backend after the lookup has registered for resets but before it reads the
// backend. The lookup therefore starts on `second` right away, and the reset it registered for
// still restarts it.
TEST(RunLookup, AResetBetweenRegistrationAndTheReadOfTheBackendRestarts) {
  auto rt = async::Runtime::create({.worker_threads = 1}).value();
  HookClock clock;
  auto first = std::make_shared<ScriptedBackend>(clock.inner, std::vector<Answer>{addrs({"192.0.2.1"})}, std::vector<Answer>{});
  // The first entry hangs so that a missed reset would show as a timeout; the second answers only
  // a restarted query.
  auto second = std::make_shared<ScriptedBackend>(clock.inner, std::vector<Answer>{hang(), addrs({"192.0.2.2"})},
                                                  std::vector<Answer>{});
  first->next = second;
  DnsResolver resolver(first, &clock);
  clock.hook = [&] { resolver.reset(); };  // the lookup's first reading of the time: its timer
  auto op = resolver.lookup_ipv4("relay.test", 3s);
  auto r = rt->block_on(drive(std::move(op), [&] { clock.inner.advance(1ms); }));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(text_of(*r), "192.0.2.2");
  EXPECT_EQ(first->a_calls, 0);
  EXPECT_EQ(second->a_calls, 2);  // the first query on the new backend was started over at once
}

TEST(LookupIpv4Ipv6, MergesTheTwoFamilies) {
  auto rt = async::Runtime::create({.worker_threads = 1}).value();
  struct Case {
    const char* name;
    Answer a, aaaa;
    std::string expect;
  };
  // A records come before AAAA records even when AAAA answers first, as in the 20 ms case. An
  // empty answer counts as success, so beside a failure it gives an empty list and no error.
  const Case cases[] = {
      {"both, duplicates kept", addrs({"192.0.2.1", "192.0.2.1"}, 20ms), addrs({"2001:db8::1", "2001:db8::1"}),
       "192.0.2.1 192.0.2.1 2001:db8::1 2001:db8::1"},
      {"AAAA fails", addrs({"192.0.2.1"}), fail(), "192.0.2.1"},
      {"A times out", hang(), addrs({"2001:db8::1"}), "2001:db8::1"},
      {"empty A beside a failed AAAA", addrs({}), fail(), ""},
      {"both fail", fail(), hang(), "error Resolve failed, IPv4: Failed to resolve, IPv6: Request timed out"},
      {"both time out", hang(), hang(), "error Resolve failed, IPv4: Request timed out, IPv6: Request timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualClock clock;
    auto backend = std::make_shared<ScriptedBackend>(clock, std::vector<Answer>{c.a}, std::vector<Answer>{c.aaaa});
    DnsResolver resolver(backend, &clock);
    const auto start = clock.now();
    auto op = resolver.lookup_ipv4_ipv6("relay.test", 3s);
    auto r = rt->block_on(drive(std::move(op), [&] { clock.advance(1ms); }));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(text_of(*r), c.expect);
    const bool hangs = c.a.kind == Answer::Kind::Hang || c.aaaa.kind == Answer::Kind::Hang;
    // A hanging family holds the result until the 3 s timeout even if the other has answered.
    // Otherwise A's delay decides, because no case here delays AAAA; one that does needs a
    // different formula.
    EXPECT_EQ(ms_since(clock, start), hangs ? 3000 : c.a.after / 1ms);  // neither cancels the other
    // Only the "both fail" case gets here. Its two families fail in different ways, so swapped
    // errors would be noticed.
    if (!*r && c.a.kind == Answer::Kind::Fail) {
      EXPECT_EQ(r->error().ipv4()->kind(), DnsQueryErrorKind::Resolve);  // A's error in ipv4
      EXPECT_EQ(r->error().ipv6()->kind(), DnsQueryErrorKind::Timeout);
    }
  }
}

// Every item of the stream, then what one more poll gives.
asio::awaitable<std::vector<std::string>> all_items(async::Generator<HostItem> items) {
  std::vector<std::string> out;
  for (;;) {
    auto next = items.next();
    auto item = co_await std::move(next);
    if (!item) break;
    // An error is recorded like an address and the loop goes on, so the stream itself has to end
    // after it.
    out.push_back(*item ? item->value().to_string() : "error " + item->error().message());
  }
  auto again = items.next();
  auto after_end = co_await std::move(again);
  // Adds an extra entry if a finished stream yields again, which makes the comparison with the
  // expected list fail.
  if (after_end) out.push_back("after the end");
  co_return out;
}

TEST(ResolveHost, TheHostOfAUrlAsAStreamOfAddresses) {
  auto rt = async::Runtime::create({.worker_threads = 1}).value();
  struct Case {
    const char* url;
    Answer a, aaaa;
    std::vector<std::string> expect;
    // Whether the backend is asked at all. IP literals and a missing host must be settled without
    // it; a name costs one A and one AAAA query.
    bool queries;
  };
  const std::vector<std::string> both_fail = {"error Resolve failed, IPv4: Failed to resolve, IPv6: Failed to resolve"};
  // Unlike the merged lookup, addresses come in order of arrival, with A first when both answer at
  // the same instant. If neither family yields an address but at least one answered, the single
  // item is "No response"; the combined error needs both to fail.
  const Case cases[] = {
      {"https://192.0.2.1:443/", fail(), fail(), {"192.0.2.1"}, false},
      {"https://[2001:db8::5]/", fail(), fail(), {"2001:db8::5"}, false},
      {"unix:/run/relay.sock", fail(), fail(), {"error Missing host"}, false},
      {"https://relay.test/", addrs({"192.0.2.1", "192.0.2.2"}), fail(), {"192.0.2.1", "192.0.2.2"}, true},
      {"https://relay.test/", fail(), addrs({"2001:db8::1"}), {"2001:db8::1"}, true},
      // Arrival order: the AAAA answer came first; nothing removed.
      {"https://relay.test/", addrs({"192.0.2.1"}, 50ms), addrs({"2001:db8::1", "2001:db8::1"}),
       {"2001:db8::1", "2001:db8::1", "192.0.2.1"}, true},
      {"https://relay.test/", addrs({"192.0.2.1"}), addrs({"2001:db8::1"}), {"192.0.2.1", "2001:db8::1"}, true},
      {"https://relay.test/", fail(), fail(), both_fail, true},
      {"https://relay.test/", addrs({}), addrs({}), {"error No response"}, true},
      {"https://relay.test/", addrs({}), fail(), {"error No response"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    VirtualClock clock;
    auto backend = std::make_shared<ScriptedBackend>(clock, std::vector<Answer>{c.a}, std::vector<Answer>{c.aaaa});
    DnsResolver resolver(backend, &clock);
    // The parsed URL is a view into the text of `c.url`, a string literal, so it stays valid while
    // the stream runs.
    auto url = boost::urls::parse_uri(c.url);
    ASSERT_TRUE(url);
    auto op = all_items(resolver.resolve_host(*url, 3s));
    auto r = rt->block_on(drive(std::move(op), [&] { clock.advance(1ms); }));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.expect);
    EXPECT_EQ(backend->a_calls + backend->aaaa_calls, c.queries ? 2 : 0);
  }
}

TEST(ResolveHost, DroppingTheStreamCancelsBothLookups) {
  auto rt = async::Runtime::create({.worker_threads = 1}).value();
  VirtualClock clock;
  auto backend = std::make_shared<ScriptedBackend>(clock, std::vector<Answer>{addrs({"192.0.2.1"})}, std::vector<Answer>{hang()});
  DnsResolver resolver(backend, &clock);
  auto url = boost::urls::parse_uri("https://relay.test/");
  // Takes the stream by value, so the coroutine owns it and destroys it on finishing, with the
  // AAAA query still hanging.
  auto first_only = [](async::Generator<HostItem> items) -> asio::awaitable<std::string> {
    auto next = items.next();
    auto item = co_await std::move(next);
    co_return item && *item ? item->value().to_string() : "none";
  };
  auto r = rt->block_on(drive(first_only(resolver.resolve_host(*url, 3s)), [&] { clock.advance(1ms); }));
  EXPECT_EQ(r, std::optional<std::string>("192.0.2.1"));
  // Gives the cancelled work a chance to unwind. These few milliseconds are far short of the 3 s
  // timeout, so the AAAA query cannot have ended by timing out.
  rt->block_on(pass_time(&clock, 10ms));
  EXPECT_EQ(backend->ended, 2);  // the hanging AAAA query went with the stream
  // The timeout timers of both lookups must be gone too, not left to fire later.
  EXPECT_EQ(clock.pending_timers(), 0u);
}

}  // namespace
}  // namespace corvane_dns::dns
