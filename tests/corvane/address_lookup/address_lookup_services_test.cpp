/*
 * Checks how an endpoint's own addresses reach its lookup services and how answers from several
 * services become one stream. Publishing goes from the socket record through an optional address
 * filter to each service, and the last filtered data is kept for services added later. Resolving
 * asks every service, merges their streams and ends with a single error if no item came.
 * TestService stands at both ends, recording what is published and answering from a channel that
 * the test fills.
 */
#include "corvane/address_lookup/address_lookup_services.h"

#include <thread>

#include <gtest/gtest.h>

#include "corvane/secret_key.h"
#include "corvane/socket/addr_conv.h"
#include "corvane/socket/socket.h"
#include "platform/async/join_handle.h"
#include "platform/async/runtime.h"
#include "support/log/captured_log.h"

namespace corvane::address_lookup {
namespace {

namespace async = platform::async;
using socket::DirectAddr;
using socket::DirectAddrKind;
using socket::transports::PathAddr;

RelayUrl url(const char* t) { return RelayUrl::parse(t).value(); }
SocketAddr sa(const char* t) { return *SocketAddr::parse(t); }

// A service that records what it is given and answers lookups from a channel the test feeds.
struct TestService final : AddressLookup {
  std::string name;
  // Shared so that a test can keep its own pointer to the record after the service itself has been
  // moved into the collection.
  std::shared_ptr<std::vector<EndpointData>> published = std::make_shared<std::vector<EndpointData>>();
  // Set by each resolve call, replacing the sender of the lookup before. Resetting it drops the
  // sender, which ends that lookup's stream.
  std::optional<async::Sender<platform::error::Result<Item, AddressLookupBuilderError>>> feed;
  bool looks_up = true;

  explicit TestService(std::string n) : name(std::move(n)) {}
  std::string debug() const override { return "TestService(" + name + ")"; }
  void publish(const EndpointData& data) override { published->push_back(data); }
  std::optional<LookupStream> resolve(const EndpointId&) override {
    if (!looks_up) return std::nullopt;
    // Room for 8 entries lets the test queue its answers with try_send before anyone reads them.
    auto [tx, rx] = async::channel<platform::error::Result<Item, AddressLookupBuilderError>>(8);
    feed.emplace(std::move(tx));
    return std::move(rx);
  }
};

// A socket record whose own addresses the test sets.
struct Rig {
  socket::remote_map::RemoteActors actors;
  async::Watchable<std::vector<PathAddr>> local;
  async::Watchable<std::optional<RelayUrl>> home;
  // Must stay the last member: it is built from the three above, and members are initialized in
  // declaration order and destroyed in reverse.
  socket::Socket sock{actors.read_only(), {}, local.watch(), home.watch()};
};

TEST(PublishMyAddr, PublishesDirectAddressesThenTheHomeRelayAndNothingWithoutData) {
  struct Case {
    const char* name;
    std::vector<PathAddr> local;
    std::set<DirectAddr> direct;
    std::optional<std::string> user;
    std::optional<std::string> want;  // the debug form published, or nothing
  };
  const EndpointId me = SecretKey::generate().public_key();
  const Case cases[] = {
      {"nothing to publish", {}, {}, std::nullopt, std::nullopt},
      {"user data alone", {}, {}, "hello", "EndpointData { addrs: [], user_data: Some(UserData(\"hello\")) }"},
      {"one entry for an address held under two kinds", {},
       {DirectAddr{sa("192.0.2.1:7"), DirectAddrKind::Local}, DirectAddr{sa("192.0.2.1:7"), DirectAddrKind::Qad}},
       std::nullopt, "EndpointData { addrs: [Ip(192.0.2.1:7)], user_data: None }"},
      {"the home relay last",
       {PathAddr::ip(socket::to_udp_endpoint(sa("10.0.0.1:5"))), PathAddr::relay(url("https://home.example/"), me)},
       {DirectAddr{sa("[2001:db8::1]:9"), DirectAddrKind::Local}, DirectAddr{sa("192.0.2.2:9"), DirectAddrKind::Qad}},
       std::nullopt,
       "EndpointData { addrs: [Ip(192.0.2.2:9), Ip([2001:db8::1]:9), Relay(https://home.example/)], user_data: None }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.local.set(c.local);
    rig.sock.direct_addrs.addrs.set(c.direct);
    if (c.user) rig.sock.address_lookup_user_data.set(UserData{*c.user});
    auto svc = std::make_unique<TestService>("a");
    auto published = svc->published;
    rig.sock.address_lookup.add(std::move(svc));
    rig.sock.publish_my_addr();
    if (!c.want) {
      EXPECT_TRUE(published->empty());
      // An empty publication is not remembered either, so a service added later would have nothing
      // to receive.
      EXPECT_FALSE(rig.sock.address_lookup.last_data());
      continue;
    }
    ASSERT_EQ(published->size(), 1u);
    EXPECT_EQ(published->at(0).debug(), *c.want);
    rig.sock.publish_my_addr();  // every call publishes
    EXPECT_EQ(published->size(), 2u);
  }
}

TEST(AddressLookupServices, ALateServiceGetsTheFilteredLastDataFirst) {
  AddressLookupServices services;
  services.set_addr_filter(AddrFilter([](const std::vector<TransportAddr>& in) -> std::optional<std::vector<TransportAddr>> {
    std::vector<TransportAddr> out = in;
    out.push_back(in.front());  // a repeat, which the filter's result loses again
    out.emplace_back(sa("198.51.100.1:1"));
    return out;
  }));
  auto early = std::make_unique<TestService>("early");
  auto early_seen = early->published;
  services.add(std::move(early));
  EXPECT_TRUE(early_seen->empty());  // nothing was published yet
  // One address goes in, the filter returns three, and two remain once the repeat is dropped.
  services.publish(EndpointData{{TransportAddr(sa("192.0.2.1:1"))}, std::nullopt});
  auto late = std::make_unique<TestService>("late");
  auto late_seen = late->published;
  services.add(std::move(late));
  ASSERT_EQ(late_seen->size(), 1u);
  EXPECT_EQ(late_seen->at(0).debug(), "EndpointData { addrs: [Ip(192.0.2.1:1), Ip(198.51.100.1:1)], user_data: None }");
  // The filtered form is what gets stored, so early and late services see equal data.
  EXPECT_EQ(*services.last_data(), late_seen->at(0));
  EXPECT_EQ(early_seen->at(0), late_seen->at(0));
}

TEST(AddressLookupServices, ResolveMergesTheServicesAndEndsWithWhyNothingCame) {
  test_support::CapturedLog log("corvane::address_lookup=debug");
  auto rt = async::Runtime::create({.worker_threads = 1}).value();
  const EndpointId id = SecretKey::generate().public_key();
  // Reads a lookup to its end. The inner lambda captures nothing and takes the lookup as a
  // parameter, so the coroutine frame owns it; captures would belong to the temporary lambda
  // object instead.
  auto drain = [&](CombinedLookup c) {
    return rt->block_on([](CombinedLookup c) -> async::asio::awaitable<std::vector<LookupOutcome>> {
      std::vector<LookupOutcome> out;
      while (auto e = co_await c.next()) out.push_back(std::move(*e));
      co_return out;
    }(std::move(c)));
  };
  AddressLookupServices services;
  {
    auto got = drain(services.resolve(id));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].error().kind(), AddressLookupErrorKind::NoServiceConfigured);
    EXPECT_EQ(got[0].error().message(), "No address lookup configured");
  }
  auto a = std::make_unique<TestService>("a");
  auto b = std::make_unique<TestService>("b");
  // Raw pointers stay usable after the move because the collection now owns the same objects; they
  // are valid until clear destroys them.
  TestService* pa = a.get();
  TestService* pb = b.get();
  services.add(std::move(a));
  services.add(std::move(b));
  {
    // Resolving comes before any sending, since this call is what creates the feed of each
    // service.
    auto c = services.resolve(id);
    // b fails first, then a (once the merge has taken b's error); both streams end.
    auto errors_logged = [&] {
      std::size_t n = 0;
      for (const auto& e : log.events()) n += e.message.rfind("address lookup error: ", 0) == 0 ? 1 : 0;
      return n;
    };
    (void)pb->feed->try_send(tl::unexpected(AddressLookupBuilderError::user("dns", platform::error::Error("b broke"))));
    // The merge runs on the runtime's worker while this thread goes on feeding it, so the test can
    // watch the log between the two errors.
    auto task = async::spawn(*rt, [](CombinedLookup c) -> async::asio::awaitable<std::vector<LookupOutcome>> {
      std::vector<LookupOutcome> out;
      while (auto e = co_await c.next()) out.push_back(std::move(*e));
      co_return out;
    }(std::move(c)));
    // Waits up to 2 s (400 times 5 ms) for the first logged error, which shows that the merge has
    // consumed b's failure. Only then is a's sent, and the order check further down depends on
    // that.
    for (int i = 0; i < 400 && errors_logged() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    (void)pa->feed->try_send(tl::unexpected(AddressLookupBuilderError::user("keyrec", platform::error::Error("a broke"))));
    pa->feed.reset();
    pb->feed.reset();
    auto got = rt->block_on(task.join()).value();
    // Single failures are logged but not yielded. They come back gathered in one closing error
    // after both streams have ended.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].error().kind(), AddressLookupErrorKind::NoResults);
    const std::string msg = got[0].error().message();
    EXPECT_EQ(msg.substr(0, msg.find('\n')), "All address lookup services failed or produced no results");
    EXPECT_NE(msg.find("\n    Service 'dns' error: b broke"), std::string::npos);
    EXPECT_LT(msg.find("dns"), msg.find("keyrec"));  // in arrival order
    EXPECT_TRUE(log.contains(platform::log::Level::Debug, "corvane::address_lookup", "address lookup error: "));
  }
  {
    auto c = services.resolve(id);
    (void)pa->feed->try_send(tl::unexpected(AddressLookupBuilderError::user("keyrec", platform::error::Error("down"))));
    (void)pb->feed->try_send(Item{EndpointInfo{id, {}}, "dns", std::nullopt});
    // Dropping the senders does not discard what is queued: the error and the item are still read,
    // and then the streams end.
    pa->feed.reset();
    pb->feed.reset();
    auto got = drain(std::move(c));
    // Since b supplied an item, a's failure neither appears as an outcome nor brings a closing
    // error.
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(got[0].has_value());
    EXPECT_EQ(got[0]->provenance, "dns");
  }
  // From here on pa and pb no longer point to live services. With none left, resolving gives the
  // same error as before any was added.
  services.clear();
  EXPECT_EQ(services.service_count(), 0u);
  auto after = drain(services.resolve(id));
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].error().kind(), AddressLookupErrorKind::NoServiceConfigured);
}

}  // namespace
}  // namespace corvane::address_lookup
