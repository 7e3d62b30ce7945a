#include "corvane/socket/socket_actor.h"

#include <deque>
#include <thread>

#include <gtest/gtest.h>

#include "corvane/secret_key.h"
#include "platform/async/join_handle.h"
#include "platform/async/runtime.h"
#include "platform/async/select.h"
#include "support/async/turns.h"
#include "support/async/virtual_clock.h"
#include "support/log/captured_log.h"
#include "support/netmon/scripted_network.h"
#include "transport_doubles.h"

namespace corvane::socket {
namespace {

namespace async = platform::async;
namespace asio = boost::asio;
namespace udp = platform::udp;
namespace netmon = platform::netmon;
namespace tr = corvane::socket::transports;
using namespace std::chrono_literals;
using net_report::Report;
using net_report::UpdateReason;
using platform::log::Level;
using test_support::CapturedLog;

udp::IpAddress ip(const char* s) { return asio::ip::make_address(s); }
udp::Endpoint actor_ep(const char* s, std::uint16_t port) { return udp::Endpoint(ip(s), port); }
SocketAddr sa(const char* t) { return *SocketAddr::parse(t); }
RelayUrl actor_url(const char* t) { return RelayUrl::parse(t).value(); }

netmon::State state_with(std::vector<const char*> regular, bool route = true, bool v4 = true,
                         std::vector<const char*> loopback = {"127.0.0.1"}) {
  netmon::State s;
  for (const char* a : regular) s.local_addresses.regular.push_back(ip(a));
  for (const char* a : loopback) s.local_addresses.loopback.push_back(ip(a));
  netmon::Interface eth{"eth0", 2, true, false, {}};
  for (const char* a : regular) {
    netmon::InterfaceAddress ia{ip(a), std::nullopt};
    if (ip(a).is_v6()) ia.flags = netmon::Ipv6Flags{};
    eth.addresses.push_back(ia);
  }
  s.interfaces = {eth};
  s.have_v4 = v4;
  if (route) s.default_route_interface = "eth0";
  return s;
}

// Waits (in real time, at most 5 s) until `done` holds.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

// The next message of a remote's inbox, waited for as `eventually` does: the actor hands QUIC its
// hint just before it notifies the remotes, so a notice may lag the hint a test saw.
template <class Inbox>
auto next_message(Inbox& inbox) {
  auto got = inbox.try_recv();
  eventually([&] {
    if (!got) got = inbox.try_recv();
    return got.has_value();
  });
  return got;
}

std::size_t count(const CapturedLog& log, std::string_view message) {
  std::size_t n = 0;
  for (const auto& e : log.events()) n += e.message == message ? 1 : 0;
  return n;
}

// A remote map whose actors are plain inboxes the test reads.
struct ScriptedRemoteMap final : remote_map::RemoteMapHandle {
  remote_map::RemoteActors actors;
  std::map<std::string, async::Receiver<remote_map::RemoteStateMessage>> inboxes;  // by id text
  std::mutex mu;
  std::vector<std::string> forwarded;
  std::size_t inbox_capacity = 16;

  struct Never final : async::detail::SelectSource {
    bool poll_or_watch(const std::shared_ptr<async::detail::Wakeup>&) override { return false; }
    void unwatch(const async::detail::Wakeup&) override {}
  } never;

  // Adds an actor for `id` (as the remote map would) and returns its inbox.
  async::Receiver<remote_map::RemoteStateMessage>& add(const EndpointId& id, std::size_t capacity = 16) {
    auto [tx, rx] = async::channel<remote_map::RemoteStateMessage>(capacity);
    actors.insert(id, tx);
    return inboxes.emplace(id.display(), std::move(rx)).first->second;
  }
  asio::awaitable<void> actor_for(EndpointId id, remote_map::RemoteStateMessage msg) override {
    {
      std::lock_guard lock(mu);
      forwarded.push_back(msg.debug());
    }
    auto table = actors.snapshot();
    auto it = table->find(id);
    if (it == table->end()) co_return;
    async::Sender<remote_map::RemoteStateMessage> inbox = it->second;
    auto op = inbox.send(std::move(msg));
    (void)co_await std::move(op);
  }
  async::detail::SelectSource& actor_tasks_ready() override { return never; }
  void poll_actor_tasks() override {}
  remote_map::ReadOnlyMap remote_actors() const override { return actors.read_only(); }
};

// A report client whose runs the test ends: each run waits for the next value the test sends.
struct ScriptedReportClient final : net_report::NetReportClient {
  explicit ScriptedReportClient(async::Receiver<std::optional<Report>> results) : results(std::move(results)) {}
  async::Receiver<std::optional<Report>> results;
  std::shared_ptr<std::vector<UpdateReason>> reasons = std::make_shared<std::vector<UpdateReason>>();
  std::mutex* mu = nullptr;
  asio::awaitable<std::optional<Report>> run(UpdateReason reason, net_report::IfStateDetails) override {
    {
      std::lock_guard lock(*mu);
      reasons->push_back(reason);
    }
    auto op = results.recv();
    auto r = co_await std::move(op);
    co_return r ? *r : std::nullopt;
  }
};

struct CountingBackend final : corvane_dns::dns::ResolverBackend {
  std::shared_ptr<std::atomic<int>> resets = std::make_shared<std::atomic<int>>(0);
  std::string debug() const override { return "CountingBackend"; }
  asio::awaitable<corvane_dns::dns::Ipv4Result> lookup_ipv4(std::string) override { co_return corvane_dns::dns::Ipv4Result{}; }
  asio::awaitable<corvane_dns::dns::Ipv6Result> lookup_ipv6(std::string) override { co_return corvane_dns::dns::Ipv6Result{}; }
  asio::awaitable<corvane_dns::dns::TxtResult> lookup_txt(std::string) override { co_return corvane_dns::dns::TxtResult{}; }
  void clear_cache() override {}
  std::shared_ptr<ResolverBackend> reset() const override {
    resets->fetch_add(1);
    auto b = std::make_shared<CountingBackend>();
    b->resets = resets;
    return b;
  }
};

// A running socket actor over one IPv4 transport on loopback and one scripted relay transport. One
// worker runs the actor, the monitor and the transports, so `settle` lets every one of them run as far
// as it can before a test looks at what did not happen.
struct ActorRig {
  std::unique_ptr<async::Runtime> rt = async::Runtime::create({.worker_threads = 1}).value();
  async::testing::VirtualClock clock;
  std::shared_ptr<test_support::netmon::ScriptedNetwork> net;
  std::shared_ptr<netmon::Monitor> monitor;
  std::shared_ptr<testing::PollLog> polls = std::make_shared<testing::PollLog>();
  testing::ScriptedRelayTransport* relay = nullptr;
  std::shared_ptr<Socket> sock;
  std::shared_ptr<ScriptedRemoteMap> remote = std::make_shared<ScriptedRemoteMap>();
  std::shared_ptr<net_report::NetReportClientLock> client;
  std::optional<async::Sender<std::optional<Report>>> results;
  std::shared_ptr<std::vector<UpdateReason>> reasons;
  std::mutex reasons_mu;
  std::optional<async::Sender<ActorMessage>> inbox;
  async::CancellationToken shutdown;
  std::optional<async::JoinHandle<void>> task;
  std::vector<Hint> hints;
  std::mutex hints_mu;
  std::shared_ptr<std::atomic<int>> dns_resets;
  async::Watchable<std::optional<udp::Endpoint>> portmap;
  std::deque<std::uint32_t> draws;  // scripted random draws (0 once they run out)
  std::mutex draws_mu;

  struct Options {
    netmon::State state = state_with({"192.168.1.10"});
    bool relay_map = true;
  };

  explicit ActorRig(Options o) {
    net = std::make_shared<test_support::netmon::ScriptedNetwork>(o.state);
    auto m = rt->block_on(netmon::Monitor::create(*rt, net, {.clock = &clock, .quiet_interval = 0ms}));
    monitor = std::make_shared<netmon::Monitor>(std::move(m.value()));
    auto metrics = std::make_shared<Metrics>();
    tr::RelaySettings settings;
    settings.factory = [&](const tr::RelaySettings&, async::CancellationToken) -> std::unique_ptr<tr::RelayTransport> {
      auto r = std::make_unique<testing::ScriptedRelayTransport>("R", polls);
      relay = r.get();
      return r;
    };
    std::vector<tr::TransportConfigEntry> configs{
        {tr::ip::IpTransportConfig(tr::ip::IpTransportConfig::V4{{asio::ip::make_address_v4("127.0.0.1"), 8}, 0, true, false})},
        {tr::TransportConfigEntry::Relay{RelayMap()}}};
    auto t = tr::bind_sockets(configs, settings, metrics, async::CancellationToken()).value();
    sock = std::make_shared<Socket>(remote->actors.read_only(), mapped_addrs::MappedAddrs{}, t.local_addrs_watch(),
                                    t.home_relay_watch());
    sock->metrics.socket = metrics;
    sock->ip_bind_addrs = t.ip_local_addrs();
    if (o.relay_map) sock->relay_map.insert(RelayConfig{actor_url("https://relay.example/"), std::nullopt, std::nullopt});
    auto backend = std::make_shared<CountingBackend>();
    dns_resets = backend->resets;
    sock->dns_resolver = corvane_dns::dns::DnsResolver(backend);
    auto [rtx, rrx] = async::channel<std::optional<Report>>(16);
    results.emplace(std::move(rtx));
    auto c = std::make_unique<ScriptedReportClient>(std::move(rrx));
    c->mu = &reasons_mu;
    reasons = c->reasons;
    client = std::make_shared<net_report::NetReportClientLock>(std::unique_ptr<net_report::NetReportClient>(std::move(c)));

    SocketActor::Parts parts;
    parts.socket = sock;
    parts.remote_map = remote;
    parts.monitor = monitor;
    parts.handles = t.rebind_handles();
    parts.portmap = portmap.watch();
    parts.quic_network_change = [this](const Hint& h) {
      std::lock_guard lock(hints_mu);
      hints.push_back(h);
    };
    parts.net_report_client = client;
    parts.clock = &clock;
    parts.random = [this]() -> std::uint32_t {
      std::lock_guard lock(draws_mu);
      if (draws.empty()) return 0;
      const std::uint32_t d = draws.front();
      draws.pop_front();
      return d;
    };
    transports_ = std::make_unique<tr::Transports>(std::move(t));
    actor_ = std::make_unique<SocketActor>(std::move(parts));
  }
  ActorRig() : ActorRig(Options{}) {}

  void start() {
    auto [tx, rx] = async::channel<ActorMessage>(kActorInboxCapacity);
    inbox.emplace(std::move(tx));
    task.emplace(async::spawn(*rt, SocketActor::run(std::move(actor_), transports_->local_addrs_watch(), std::move(rx),
                                                    shutdown)));
  }
  ~ActorRig() {
    shutdown.cancel();
    if (task) (void)rt->block_on(task->join());
    rt->shutdown();
  }
  Metrics& m() { return *sock->metrics.socket; }
  std::size_t hint_count() {
    std::lock_guard lock(hints_mu);
    return hints.size();
  }
  std::vector<UpdateReason> reasons_seen() {
    std::lock_guard lock(reasons_mu);
    return *reasons;
  }
  void send(ActorMessage msg) { (void)rt->block_on(inbox->send(std::move(msg))); }
  // Lets the worker run everything it has queued, and what that queues in turn, a few hundred turns deep.
  void settle() {
    auto probe = async::spawn(*rt, test_support::async::give_turns(256), async::Placement::worker(0));
    (void)rt->block_on(probe.join());
  }
  // Starts the actor and lets its first (Periodic) report run end without a report, so the client
  // is free for the next request; then waits until the actor is idle with its timers armed.
  void start_settled() {
    start();
    if (!eventually([&] { return reasons_seen().size() == 1; })) ADD_FAILURE() << "no first run";
    (void)results->try_send(std::nullopt);
    if (!eventually([&] { return !client->is_locked(); })) ADD_FAILURE() << "the first run did not end";
    settle();
  }

  std::unique_ptr<tr::Transports> transports_;
  std::unique_ptr<SocketActor> actor_;
};

// ---------------------------------------------------------------------------------------------
// The wait

TEST(SocketActorSelect, EveryReadyInputWinsFromTheStartsBeforeItAndNoneStarves) {
  auto rt = async::Runtime::create({.worker_threads = 1}).value();
  async::testing::VirtualClock clock;
  std::vector<std::unique_ptr<async::Deadline>> inputs;
  auto winners = [&](std::set<std::size_t> ready) {
    std::vector<std::unique_ptr<async::Deadline>> d;
    std::vector<async::detail::SelectSource*> sources;
    for (std::size_t i = 0; i < 10; ++i) {
      d.push_back(std::make_unique<async::Deadline>(clock, ready.count(i) ? clock.now() : clock.now() + 1h));
      sources.push_back(d.back().get());
    }
    std::map<std::size_t, int> wins;
    for (std::size_t start = 0; start < 10; ++start) ++wins[*rt->block_on(async::select_index(sources, 0, start))];
    return wins;
  };
  EXPECT_EQ(winners({0, 5}), (std::map<std::size_t, int>{{0, 5}, {5, 5}}));
  EXPECT_EQ(winners({3, 4}), (std::map<std::size_t, int>{{3, 9}, {4, 1}}));  // 4 only from start 4
  // The start index from the 32-bit draw.
  EXPECT_EQ(select_start(0), 0u);
  EXPECT_EQ(select_start(0x1999999A), 1u);
  EXPECT_EQ(select_start(0x80000000), 5u);
  EXPECT_EQ(select_start(0xFFFFFFFF), 9u);
}

TEST(SocketActorLoop, TheInboxClosingIsSeenOnceAndTheOtherInputsKeepWorking) {
  CapturedLog log("corvane=trace");
  ActorRig rig;
  rig.start();
  ASSERT_TRUE(eventually([&] { return rig.m().actor_tick_main.get() > 0; }));
  const auto other = rig.m().actor_tick_other.get();
  rig.inbox.reset();  // the last sender
  ASSERT_TRUE(eventually([&] { return count(log, "tick: socket receiver closed") == 1; }));
  EXPECT_EQ(rig.m().actor_tick_other.get(), other + 1);
  // A link change is still handled.
  rig.net->change(state_with({"192.168.1.11"}));
  ASSERT_TRUE(eventually([&] { return rig.m().actor_link_change.get() == 1; }));
  EXPECT_EQ(count(log, "tick: socket receiver closed"), 1u);
  // Every turn counts, whatever input won it.
  EXPECT_GE(rig.m().actor_tick_main.get(), rig.m().actor_tick_msg.get() + rig.m().actor_link_change.get());
  // Cancelling the token ends the loop.
  rig.shutdown.cancel();
  ASSERT_TRUE(rig.rt->block_on(rig.task->join()).has_value());
  rig.task.reset();
}

TEST(SocketActorLoop, ShuttingDownLogsWhenTheTokenWinsATurn) {
  CapturedLog log("corvane::socket=debug");
  ActorRig rig;
  rig.start();
  ASSERT_TRUE(eventually([&] { return rig.m().actor_tick_main.get() > 0; }));
  rig.shutdown.cancel();
  ASSERT_TRUE(rig.rt->block_on(rig.task->join()).has_value());
  rig.task.reset();
  // Seen while waiting (input 0), or at the top of a turn (silently).
  EXPECT_LE(count(log, "tick: shutting down"), 1u);
}

TEST(SocketActorLoop, AForwardToAFullInboxHoldsTheTurnAndALinkChangeWaitsBehindIt) {
  ActorRig rig;
  const EndpointId peer = SecretKey::generate().public_key();
  auto& inbox = rig.remote->add(peer, 1);
  rig.start();
  auto resolve = [&] {
    auto [tx, rx] = async::oneshot<remote_map::ResolveReply>();
    rig.send(ActorMessage{ActorMessage::ResolveRemote{EndpointAddr(peer), std::move(tx)}});
  };
  resolve();  // takes the only slot
  resolve();  // waits for room
  ASSERT_TRUE(eventually([&] { return rig.remote->forwarded.size() == 2; }));
  rig.net->change(state_with({"192.168.1.11"}));
  rig.settle();
  EXPECT_EQ(rig.m().actor_link_change.get(), 0u);  // the turn is still held
  ASSERT_TRUE(inbox.try_recv());                    // room: the forward completes
  ASSERT_TRUE(eventually([&] { return rig.m().actor_link_change.get() == 1; }));
  EXPECT_EQ(rig.remote->forwarded[0], "ResolveRemote(..)");
}

TEST(SocketActorLoop, APortMappingChangeToNoAddressRequestsAReport) {
  CapturedLog log("corvane::socket=trace");
  ActorRig rig;
  rig.portmap.set(actor_ep("203.0.113.7", 4000));  // seen at start
  rig.start_settled();
  rig.portmap.set(std::nullopt);
  ASSERT_TRUE(eventually([&] { return rig.m().actor_tick_portmap_changed.get() == 1; }));
  // The turn is counted as it starts; its line comes while it runs.
  EXPECT_TRUE(eventually([&] { return log.contains(Level::Debug, "corvane::socket", "external address updated: None"); }));
  EXPECT_EQ(rig.sock->metrics.net_report->portmap_external_address_updated.get(), 0u);
  EXPECT_TRUE(eventually([&] { return log.contains(Level::Debug, "corvane::socket", "starting direct addr update (PortmapUpdated)"); }));
}

TEST(SocketActorLoop, ANewListOfOwnAddressesIsPublished) {
  CapturedLog log("corvane::socket=trace");
  ActorRig rig;
  struct Recorder final : address_lookup::AddressLookup {
    std::shared_ptr<std::atomic<int>> n = std::make_shared<std::atomic<int>>(0);
    std::string debug() const override { return "Recorder"; }
    void publish(const address_lookup::EndpointData&) override { ++*n; }
    std::optional<address_lookup::LookupStream> resolve(const EndpointId&) override { return std::nullopt; }
  };
  auto rec = std::make_unique<Recorder>();
  auto published = rec->n;
  rig.sock->address_lookup.add(std::move(rec));
  rig.start_settled();
  const int before = published->load();
  rig.relay->home.set(tr::RelayStatus{actor_url("https://home.example/"), {}});  // a relay address appears
  ASSERT_TRUE(eventually([&] { return published->load() == before + 1; }));
  EXPECT_TRUE(log.contains(Level::Trace, "corvane::socket", "local addrs"));
}

// ---------------------------------------------------------------------------------------------
// Link changes

TEST(SocketActorLinkChange, AMinorChangeWithConnectivityOnlyRequestsAReportAndSendsTheNotice) {
  CapturedLog log("corvane=trace");
  ActorRig rig;
  const EndpointId peer = SecretKey::generate().public_key();
  auto& inbox = rig.remote->add(peer);
  rig.start_settled();
  netmon::State next = state_with({"192.168.1.10"});
  next.local_addresses.loopback.push_back(ip("::1"));  // loopback only: minor
  rig.net->change(next);
  ASSERT_TRUE(eventually([&] { return rig.hint_count() == 1; }));
  EXPECT_EQ(count(log, "link change detected"), 1u);
  EXPECT_TRUE(eventually([&] { return log.contains(Level::Debug, "corvane::socket", "starting direct addr update (LinkChangeMinor)"); }));
  auto notice = next_message(inbox);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->debug(), "NetworkChange { is_major: false }");
  EXPECT_EQ(count(log, "rebound from"), 0u);
  EXPECT_FALSE(rig.relay->inbox.second.try_recv().has_value());  // nothing to the relay actor
  EXPECT_EQ(rig.dns_resets->load(), 0);
  // The hint lists the regular addresses, then the loopback ones.
  std::lock_guard lock(rig.hints_mu);
  EXPECT_EQ(rig.hints[0].local_addrs, (std::vector<udp::IpAddress>{ip("192.168.1.10"), ip("127.0.0.1"), ip("::1")}));
}

TEST(SocketActorLinkChange, AMajorChangeRebindsTellsTheRelayActorsResetsDnsThenNotifies) {
  CapturedLog log("corvane=trace");
  ActorRig rig;
  const EndpointId a = SecretKey::generate().public_key();
  const EndpointId b = SecretKey::generate().public_key();
  auto& full = rig.remote->add(a, 1);
  auto& open = rig.remote->add(b);
  remote_map::RemoteStateMessage filler;
  ASSERT_EQ(rig.remote->actors.read_only().try_send(a, filler), remote_map::TrySendOutcome::Sent);  // a's is full now
  rig.start_settled();
  rig.net->change(state_with({"192.168.1.20"}));  // a new address: major
  ASSERT_TRUE(eventually([&] { return rig.hint_count() == 1; }));
  // In order: the rebind, the two relay messages, the DNS reset, the report, the notice.
  auto first = rig.relay->inbox.second.try_recv();
  auto second = rig.relay->inbox.second.try_recv();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->debug(), "RecheckAfterRebind");
  EXPECT_EQ(second->debug(), "RecheckConnections");
  EXPECT_EQ(rig.dns_resets->load(), 1);
  std::vector<std::string> order;
  for (const auto& e : log.events()) {
    if (e.message.rfind("rebound from", 0) == 0) order.push_back("rebind");
    if (e.message == "starting direct addr update (LinkChangeMajor)") order.push_back("report");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"rebind", "report"}));
  auto notice = next_message(open);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->debug(), "NetworkChange { is_major: true }");
  (void)full.try_recv();  // the one that filled it
  EXPECT_FALSE(full.try_recv().has_value());  // the full inbox missed the notice
}

TEST(SocketActorLinkChange, WithoutADefaultRouteTheNoticeWaitsAtMostFiveSeconds) {
  CapturedLog log("corvane::socket=trace");
  ActorRig rig;
  rig.start_settled();
  const std::size_t armed = rig.clock.pending_timers();  // the report timer
  rig.net->change(state_with({"192.168.1.20"}, /*route=*/false));  // major, and no route
  ASSERT_TRUE(eventually([&] { return rig.m().actor_link_change.get() == 1 && rig.clock.pending_timers() == armed + 1; }));
  EXPECT_EQ(rig.hint_count(), 0u);
  const std::vector<std::chrono::milliseconds> steps = {100ms, 200ms, 400ms, 800ms, 1000ms, 1000ms, 1000ms};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    rig.clock.advance(steps[i]);
    // The retry is logged and the next one armed before the clock moves on.
    ASSERT_TRUE(eventually([&] {
      return count(log, "no default route yet, retrying") == i + 1 && rig.clock.pending_timers() == armed + 1;
    })) << i;
  }
  std::vector<std::string> intervals;
  for (const auto& e : log.events())
    if (e.message == "no default route yet, retrying") intervals.push_back(*e.field("interval"));
  EXPECT_EQ(intervals, (std::vector<std::string>{"100ms", "200ms", "400ms", "800ms", "1s", "1s", "1s"}));
  EXPECT_EQ(rig.hint_count(), 0u);
  rig.clock.advance(1s);  // 5.5 s: the notice goes without a line
  ASSERT_TRUE(eventually([&] { return rig.hint_count() == 1; }));
  EXPECT_EQ(count(log, "no default route yet, retrying"), 7u);
}

TEST(SocketActorLinkChange, ChangesInOneWaitFoldTheirMajorFlagAndConnectivityEndsTheWait) {
  ActorRig rig;
  const EndpointId peer = SecretKey::generate().public_key();
  auto& inbox = rig.remote->add(peer);
  rig.start_settled();
  rig.net->change(state_with({"192.168.1.20"}, false));  // major, no route
  ASSERT_TRUE(eventually([&] { return rig.m().actor_link_change.get() == 1; }));
  netmon::State minor = state_with({"192.168.1.20"}, false);
  minor.local_addresses.loopback.push_back(ip("::1"));
  rig.net->change(minor);  // minor, still no route: folded into the wait
  ASSERT_TRUE(eventually([&] { return rig.m().actor_link_change.get() == 2; }));
  rig.clock.advance(6s);  // past the wait
  ASSERT_TRUE(eventually([&] { return rig.hint_count() == 1; }));
  auto notice = next_message(inbox);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->debug(), "NetworkChange { is_major: true }");

  // A route that counts needs have_v4 or have_v6: an interface alone is no connectivity.
  rig.net->change(state_with({"192.168.1.30"}, true, /*v4=*/false));
  ASSERT_TRUE(eventually([&] { return rig.m().actor_link_change.get() == 3; }));
  rig.settle();
  EXPECT_EQ(rig.hint_count(), 1u);
  EXPECT_TRUE(rig.actor_ == nullptr);  // moved into the running task
}

// ---------------------------------------------------------------------------------------------
// Report scheduling

TEST(SocketActorReports, RequestsDuringARunLeaveOnlyTheLatestWhichRunsAtTheNextFreeDone) {
  CapturedLog log("corvane::socket=trace");
  ActorRig rig;
  rig.start();  // the first tick at once: a Periodic run starts
  ASSERT_TRUE(eventually([&] { return rig.reasons_seen().size() == 1; }));
  EXPECT_EQ(rig.reasons_seen()[0], UpdateReason::Periodic);
  EXPECT_EQ(rig.sock->metrics.net_report->portmap_attempts.get(), 1u);
  rig.portmap.set(actor_ep("203.0.113.9", 1));
  rig.send(ActorMessage{ActorMessage::RelayMapChange{}});
  ASSERT_TRUE(eventually([&] { return rig.m().actor_tick_portmap_changed.get() == 1 && rig.m().actor_tick_msg.get() == 1; }));
  netmon::State minor = state_with({"192.168.1.10"});
  minor.local_addresses.loopback.push_back(ip("::1"));
  rig.net->change(minor);
  ASSERT_TRUE(eventually([&] { return rig.m().actor_link_change.get() == 1; }));
  rig.send(ActorMessage{ActorMessage::RelayMapChange{}});
  ASSERT_TRUE(eventually([&] { return rig.m().actor_tick_msg.get() == 2; }));
  // The run ends without a report: RelayMapChange, the latest, runs next; the others never do.
  (void)rig.results->try_send(std::nullopt);
  ASSERT_TRUE(eventually([&] { return rig.reasons_seen().size() == 2; }));
  EXPECT_EQ(rig.reasons_seen()[1], UpdateReason::RelayMapChange);
  (void)rig.results->try_send(std::nullopt);
  rig.settle();
  EXPECT_EQ(rig.reasons_seen().size(), 2u);
}

TEST(SocketActorReports, ANewReportReachesTheRelayActorsWithTheHomeRelayAndRestartsTheTimer) {
  CapturedLog log("corvane::socket=debug");
  ActorRig rig;
  rig.relay->home.set(tr::RelayStatus{actor_url("https://home.example/"), {}});
  rig.start();
  ASSERT_TRUE(eventually([&] { return rig.reasons_seen().size() == 1; }));
  Report r;
  r.udp_v6 = true;
  r.global_v4 = actor_ep("203.0.113.5", 4444);
  (void)rig.results->try_send(r);
  ASSERT_TRUE(eventually([&] { return rig.sock->ipv6_reported->load(); }));
  ASSERT_TRUE(eventually([&] { return log.contains(Level::Debug, "corvane::socket", "scheduling periodic_stun to run in "); }));
  std::string secs;
  for (const auto& e : log.events())
    if (e.message.rfind("scheduling periodic_stun to run in ", 0) == 0) secs = e.message.substr(35);
  ASSERT_FALSE(secs.empty());
  const int n = std::stoi(secs);
  EXPECT_GE(n, 20);
  EXPECT_LE(n, 26);
  EXPECT_EQ(secs.back(), 's');
  // The direct addresses took the report's public address.
  EXPECT_TRUE(rig.sock->direct_addrs.addrs.get().count(DirectAddr{sa("203.0.113.5:4444"), DirectAddrKind::Qad}));
  // The next periodic run comes that much later.
  rig.clock.advance(std::chrono::seconds(n) - 1ms);
  rig.settle();
  EXPECT_EQ(rig.reasons_seen().size(), 1u);
  rig.clock.advance(1s + 1ms);
  ASSERT_TRUE(eventually([&] { return rig.reasons_seen().size() == 2; }));
}

TEST(SocketActorReports, TheRelayActorsGetTheReportWithTheSocketsRelayFilledIn) {
  ActorRig rig;
  rig.relay->home.set(tr::RelayStatus{actor_url("https://home.example/"), {}});
  rig.start();
  ASSERT_TRUE(eventually([&] { return rig.reasons_seen().size() == 1; }));
  Report r;
  r.udp_v4 = true;
  (void)rig.results->try_send(r);
  std::optional<tr::RelayActorMessage> got;
  ASSERT_TRUE(eventually([&] {
    auto m = rig.relay->inbox.second.try_recv();
    if (m) got = std::move(*m);
    return got.has_value();
  }));
  const auto& report = std::get<tr::RelayActorMessage::NetworkReport>(got->value).report;
  EXPECT_EQ(report.preferred_relay, actor_url("https://home.example/"));
}

TEST(SocketActorReports, AnEmptyRelayMapOrAClosingSocketSkipsTheRun) {
  CapturedLog log("corvane::socket=debug");
  ActorRig rig(ActorRig::Options{.relay_map = false});
  rig.start();
  ASSERT_TRUE(eventually([&] { return log.contains(Level::Debug, "corvane::socket", "skipping net_report, empty RelayMap"); }));
  // The slot is filled just after the line is logged, on the actor's thread.
  ASSERT_TRUE(eventually([&] { return rig.sock->net_report.get() == NetReportSlot{std::nullopt, UpdateReason::Periodic}; }));
  EXPECT_EQ(rig.sock->metrics.net_report->portmap_attempts.get(), 0u);
  EXPECT_TRUE(rig.reasons_seen().empty());

  rig.sock->relay_map.insert(RelayConfig{actor_url("https://relay.example/"), std::nullopt, std::nullopt});
  rig.sock->shutdown.at_close_start.cancel();
  rig.send(ActorMessage{ActorMessage::RelayMapChange{}});
  ASSERT_TRUE(eventually([&] { return log.contains(Level::Debug, "corvane::socket", "skipping net_report, socket is shutting down"); }));
  EXPECT_TRUE(rig.reasons_seen().empty());
}

// ---------------------------------------------------------------------------------------------
// Direct addresses

struct DirectRig {
  std::unique_ptr<async::Runtime> rt = async::Runtime::create({.worker_threads = 1}).value();
  async::testing::VirtualClock clock;
  std::shared_ptr<test_support::netmon::ScriptedNetwork> net;
  std::shared_ptr<netmon::Monitor> monitor;
  remote_map::RemoteActors actors;
  async::Watchable<std::vector<tr::PathAddr>> local;
  async::Watchable<std::optional<RelayUrl>> home;
  std::shared_ptr<Socket> sock;
  async::Watchable<std::optional<udp::Endpoint>> portmap;
  std::unique_ptr<SocketActor> actor;

  DirectRig(netmon::State state, std::vector<udp::Endpoint> bind, std::vector<udp::Endpoint> bound) {
    net = std::make_shared<test_support::netmon::ScriptedNetwork>(state);
    monitor = std::make_shared<netmon::Monitor>(rt->block_on(netmon::Monitor::create(*rt, net, {.quiet_interval = 0ms})).value());
    std::vector<tr::PathAddr> l;
    for (auto& b : bound) l.push_back(tr::PathAddr::ip(b));
    local.set(l);
    sock = std::make_shared<Socket>(actors.read_only(), mapped_addrs::MappedAddrs{}, local.watch(), home.watch());
    sock->ip_bind_addrs = std::move(bind);
    SocketActor::Parts parts;
    parts.socket = sock;
    parts.remote_map = std::make_shared<ScriptedRemoteMap>();
    parts.monitor = monitor;
    parts.portmap = portmap.watch();
    parts.net_report_client = std::make_shared<net_report::NetReportClientLock>(nullptr);
    parts.clock = &clock;
    actor = std::make_unique<SocketActor>(std::move(parts));
  }
  ~DirectRig() {
    actor.reset();
    monitor.reset();
    rt->shutdown();
  }
  std::vector<std::string> run(const std::optional<Report>& r = std::nullopt) {
    actor->collect_direct_addrs(r);
    std::vector<std::string> out;
    for (const auto& a : sock->direct_addrs.addrs.get()) out.push_back(a.debug());
    return out;
  }
};

TEST(DirectAddrs, EverySourceInOrderWithTheFirstToEnterAnAddressDecidingItsKind) {
  const auto any4 = actor_ep("0.0.0.0", 0);
  const auto bound4 = actor_ep("0.0.0.0", 50000);
  {
    DirectRig rig(state_with({"192.168.1.10", "10.0.0.5"}), {any4}, {bound4});
    EXPECT_EQ(rig.run(), (std::vector<std::string>{"DirectAddr { addr: 10.0.0.5:50000, typ: Local }",
                                                   "DirectAddr { addr: 192.168.1.10:50000, typ: Local }"}));
  }
  {
    // No regular address: loopback, but only while nothing else entered an address.
    DirectRig rig(state_with({}), {any4}, {bound4});
    EXPECT_EQ(rig.run(), (std::vector<std::string>{"DirectAddr { addr: 127.0.0.1:50000, typ: Local }"}));
    rig.portmap.set(actor_ep("203.0.113.1", 7));
    EXPECT_EQ(rig.run(), (std::vector<std::string>{"DirectAddr { addr: 203.0.113.1:7, typ: Portmapped }"}));
  }
  {
    // The report's address stays Qad over an equal local one; Qad4LocalPort only with a configured port
    // and a mapping that varies.
    Report r;
    r.global_v4 = actor_ep("192.168.1.10", 50000);
    r.mapping_varies_by_dest_ipv4 = true;
    DirectRig plain(state_with({"192.168.1.10"}), {any4}, {bound4});
    EXPECT_EQ(plain.run(r), (std::vector<std::string>{"DirectAddr { addr: 192.168.1.10:50000, typ: Qad }"}));
    DirectRig fixed(state_with({"192.168.1.10"}), {actor_ep("0.0.0.0", 7000)}, {actor_ep("0.0.0.0", 7000)});
    r.global_v4 = actor_ep("203.0.113.2", 41000);
    EXPECT_EQ(fixed.run(r), (std::vector<std::string>{"DirectAddr { addr: 192.168.1.10:7000, typ: Local }",
                                                      "DirectAddr { addr: 203.0.113.2:7000, typ: Qad4LocalPort }",
                                                      "DirectAddr { addr: 203.0.113.2:41000, typ: Qad }"}));
    r.mapping_varies_by_dest_ipv4.reset();
    fixed.run(r);
    EXPECT_FALSE(fixed.sock->direct_addrs.addrs.get().count(DirectAddr{sa("203.0.113.2:7000"), DirectAddrKind::Qad4LocalPort}));
  }
  {
    // IPv6: a deprecated address is left out, a temporary one stays; IPv4 before IPv6; a configured
    // address that is also local stays Local.
    netmon::State s = state_with({"192.168.1.10", "2001:db8::1", "2001:db8::2"});
    s.interfaces[0].addresses[1].flags = netmon::Ipv6Flags{.deprecated = true};
    s.interfaces[0].addresses[2].flags = netmon::Ipv6Flags{.temporary = true};
    DirectRig rig(s, {any4, actor_ep("::", 0)}, {bound4, actor_ep("::", 50001)});
    rig.sock->configured_addrs.set({sa("192.168.1.10:50000"), sa("198.51.100.9:1")});
    EXPECT_EQ(rig.run(), (std::vector<std::string>{"DirectAddr { addr: 192.168.1.10:50000, typ: Local }",
                                                   "DirectAddr { addr: 198.51.100.9:1, typ: Config }",
                                                   "DirectAddr { addr: [2001:db8::2]:50001, typ: Local }"}));
  }
  {
    // A socket bound to a specific address is entered with its own address.
    DirectRig rig(state_with({"192.168.1.10"}), {actor_ep("127.0.0.1", 0)}, {actor_ep("127.0.0.1", 6000)});
    EXPECT_EQ(rig.run(), (std::vector<std::string>{"DirectAddr { addr: 127.0.0.1:6000, typ: Local }"}));
  }
}

TEST(DirectAddrs, ARunWithTheSameInputsChangesOnlyTheTime) {
  CapturedLog log("corvane=debug");
  DirectRig rig(state_with({"192.168.1.10"}), {actor_ep("0.0.0.0", 0)}, {actor_ep("0.0.0.0", 50000)});
  struct Recorder final : address_lookup::AddressLookup {
    std::shared_ptr<int> n = std::make_shared<int>(0);
    std::string debug() const override { return "Recorder"; }
    void publish(const address_lookup::EndpointData&) override { ++*n; }
    std::optional<address_lookup::LookupStream> resolve(const EndpointId&) override { return std::nullopt; }
  };
  auto rec = std::make_unique<Recorder>();
  auto published = rec->n;
  rig.sock->address_lookup.add(std::move(rec));
  EXPECT_FALSE(rig.sock->direct_addrs.updated_at());
  rig.run();
  const auto first = rig.sock->direct_addrs.updated_at();
  ASSERT_TRUE(first);
  const auto version = rig.sock->direct_addrs.addrs.version();
  EXPECT_EQ(*published, 1);
  EXPECT_EQ(count(log, ""), 1u);  // the one direct_addrs event (its message is empty)
  EXPECT_TRUE(log.contains(Level::Debug, "corvane::_events::direct_addrs", ""));
  rig.clock.advance(1ms);
  rig.run();
  EXPECT_GT(*rig.sock->direct_addrs.updated_at(), *first);
  EXPECT_EQ(rig.sock->direct_addrs.addrs.version(), version);
  EXPECT_EQ(*published, 1);
  EXPECT_EQ(count(log, ""), 1u);
}

}  // namespace
}  // namespace corvane::socket
