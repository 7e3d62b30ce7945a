#include "corvane_dns/dns/dns_resolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "corvane_dns/dns/platform_resolver.h"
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
  std::shared_ptr<std::atomic<int>> next;
  std::barrier<>* gate;

  std::string debug() const override { return "Numbered(" + std::to_string(id) + ")"; }
  asio::awaitable<Ipv4Result> lookup_ipv4(std::string) override {
    co_return std::vector<boost::asio::ip::address_v4>{boost::asio::ip::address_v4(0x0A000000u + id)};
  }
  asio::awaitable<Ipv6Result> lookup_ipv6(std::string) override { co_return Ipv6Result{}; }
  asio::awaitable<TxtResult> lookup_txt(std::string) override { co_return TxtResult{}; }
  void clear_cache() override {}
  std::shared_ptr<ResolverBackend> reset() const override {
    if (gate) gate->arrive_and_wait();  // both resets have loaded the same backend
    return std::make_shared<NumberedBackend>(next->fetch_add(1), next, nullptr);
  }
};

TEST(DnsResolver, TwoResetsAtOnceInstallOneBackendAndWakeTheWaitersOnce) {
  std::barrier<> gate(2);
  auto next = std::make_shared<std::atomic<int>>(2);
  DnsResolver resolver(std::make_shared<NumberedBackend>(1, next, &gate));
  auto rt = async::Runtime::create({.worker_threads = 1}).value();
  auto inner = resolver.shared_inner();
  std::atomic<int> woken{0};
  const auto generation = inner->notify_reset.generation();
  auto waiter = async::spawn(*rt, [](std::shared_ptr<Inner> in, std::uint64_t gen, std::atomic<int>* n) -> asio::awaitable<void> {
    auto wait = in->notify_reset.fired_after(gen);
    co_await std::move(wait);
    n->fetch_add(1);
  }(inner, generation, &woken));

  std::thread a([&] { resolver.reset(); });
  std::thread b([&] { resolver.reset(); });
  a.join();
  b.join();
  EXPECT_TRUE(rt->block_on(waiter.join()).has_value());

  EXPECT_EQ(next->load(), 4);  // two replacements were built
  EXPECT_EQ(woken.load(), 1);
  EXPECT_EQ(inner->notify_reset.generation(), generation + 1);  // only the winner notified
  const std::string installed = resolver.inner()->debug();
  EXPECT_TRUE(installed == "Numbered(2)" || installed == "Numbered(3)") << installed;
}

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
  builder.nameservers.push_back({{boost::asio::ip::make_address("192.0.2.53"), 5353}, DnsProtocol::Tcp});
  builder.nameservers.push_back({{boost::asio::ip::make_address("2001:db8::53"), 853}, DnsProtocol::Tls});
  EXPECT_EQ(builder.debug(),
            "Builder { use_system_defaults: false, nameservers: [(192.0.2.53:5353, Tcp), ([2001:db8::53]:853, Tls)], "
            "tls_client_config: None }");
  DnsResolver built = builder.build();
  EXPECT_EQ(built.inner()->debug(),
            "PlatformResolver { resolver: Resolver { name_servers: [tcp 192.0.2.53:5353, tls [2001:db8::53]:853] }, "
            "builder: " + builder.debug() + " }");
}

TEST(DnsQueryError, MessagesAndDebugForms) {
  auto both = DnsQueryError::resolve_both(DnsQueryError::timeout(), DnsQueryError::no_response());
  EXPECT_EQ(both.message(), "Resolve failed, IPv4: Request timed out, IPv6: No response");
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
  EXPECT_EQ(platform::error::alternate_display(cases[3].error), "Failed to resolve: cause");
}

}  // namespace
}  // namespace corvane_dns::dns
