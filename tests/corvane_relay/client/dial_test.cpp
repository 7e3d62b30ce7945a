// The relay TCP dial against real sockets in a namespace of the test's own, a scripted resolver and a
// virtual clock. In the namespace, 127.0.0.1, 127.0.0.2, ::1, fd00::1 and fd00::2 listen on one port;
// 127.0.0.9 and fd00::9 refuse; nftables drops every packet to 127.0.0.3 and fd00::3 (silent attempts).

#include "corvane_relay/client/dial.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/url/url.hpp>
#include <boost/url/parse.hpp>

#include "corvane_dns/lookup_harness.h"
#include "platform/async/runtime.h"
#include "platform/dns/resolver.h"
#include "platform/error/stack_error.h"
#include "support/async/virtual_clock.h"
#include "support/dns/knot_server.h"
#include "support/log/captured_log.h"
#include "support/net/namespace.h"

namespace corvane_relay::client {
namespace {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;
using corvane_dns::dns::testing::addrs;
using corvane_dns::dns::testing::Answer;
using corvane_dns::dns::testing::fail;
using corvane_dns::dns::testing::ScriptedBackend;
using platform::async::testing::VirtualClock;
using namespace std::chrono_literals;

// The namespace is built once for the suite, while listeners, port, io_context and clock are new
// for each test. Network traffic is real, but the timers dial() exercises run on the virtual
// clock, so a 1500 ms timeout costs no such wait.
class DialTest : public ::testing::Test {
 protected:
  // A fatal failure here does not stop gtest from going on to SetUp, which is why SetUp checks ns_
  // again.
  static void SetUpTestSuite() {
    auto ns = test_support::net::Namespace::create_lone();
    ASSERT_TRUE(ns) << ns.error().message();
    ns_ = std::move(*ns);
    for (const char* a : {"fd00::1", "fd00::2", "fd00::3", "fd00::9"}) {
      auto r = ns_->ip(std::string("addr add ") + a + "/128 dev lo nodad");
      ASSERT_TRUE(r) << r.error().message();
    }
    // A dropped packet brings back no reset, so the connect stays pending instead of failing. The
    // doubled backslash leaves "\;" for the shell, which hands nft a plain semicolon.
    auto nft = ns_->sh(
        "nft add table inet dialtest && "
        "nft add chain inet dialtest out { type filter hook output priority 0 \\; } && "
        "nft add rule inet dialtest out ip daddr 127.0.0.3 drop && "
        "nft add rule inet dialtest out ip6 daddr fd00::3 drop");
    ASSERT_TRUE(nft) << nft.error().message();
  }
  static void TearDownTestSuite() { ns_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(ns_);
    // A socket belongs to the namespace its thread is in when it is opened, so this has to come
    // before the listeners.
    auto entered = ns_->enter();
    ASSERT_TRUE(entered) << entered.error().message();
    inside_.emplace(std::move(*entered));
    // port_ is 0 for the first address, so the kernel picks a free port; the other addresses then
    // bind that same number, and one port in a URL fits them all.
    for (const char* a : {"127.0.0.1", "127.0.0.2", "::1", "fd00::1", "fd00::2"}) {
      Tcp::endpoint ep(asio::ip::make_address(a), port_);
      auto& acc = listeners_.emplace_back(io_);
      acc.open(ep.protocol());
      acc.set_option(Tcp::acceptor::reuse_address(true));
      if (ep.address().is_v6()) acc.set_option(asio::ip::v6_only(true));
      acc.bind(ep);
      // Nothing ever accepts. The kernel completes the handshake into the listen backlog, which is
      // enough for a connect to succeed.
      acc.listen();
      if (port_ == 0) port_ = acc.local_endpoint().port();
    }
  }
  void TearDown() override {
    listeners_.clear();
    inside_.reset();
  }

  struct Outcome {
    // Empty when the dial never finished, which is different from a dial that finished with an
    // error.
    std::optional<platform::error::Result<Tcp::socket, DialError>> result;
    VirtualClock::Duration elapsed{};
    std::vector<std::string> attempts;  // "addr" of every attempt, in start order
  };

  // Dials `url` ("{p}" replaced by the listening port) through `backend`, moving the virtual clock by
  // 1 ms whenever nothing else is ready.
  Outcome dial(std::string url, bool prefer_ipv6, std::shared_ptr<ScriptedBackend> backend = nullptr) {
    // Only the first "{p}" is replaced. A URL without one is dialled as it stands, which the
    // default port cases rely on.
    if (auto at = url.find("{p}"); at != std::string::npos) url.replace(at, 3, std::to_string(port_));
    // Enough for URLs that must not cause a lookup; the empty scripts hold no answers.
    if (!backend) backend = std::make_shared<ScriptedBackend>(clock_, std::vector<Answer>{}, std::vector<Answer>{});
    // Kept after the dial so that a test can read the lookup counts.
    backend_ = backend;
    corvane_dns::dns::DnsResolver resolver(backend, &clock_);
    auto parsed = boost::urls::parse_uri(url);
    EXPECT_TRUE(parsed) << url;
    boost::urls::url u(*parsed);
    // Capture starts before the dial, because the list of attempts is rebuilt from these log
    // events.
    test_support::CapturedLog log("corvane_relay::client::tls=trace");
    Outcome out;
    auto start = clock_.now();
    // The lambda captures nothing and takes what it needs as parameters, which are copied into the
    // coroutine's frame. The clock and the outcome are passed by address and stay valid, as
    // io_.run() returns before this function does.
    auto op = [](corvane_dns::dns::DnsResolver r, boost::urls::url u, bool v6, VirtualClock& c,
                 Outcome* o) -> asio::awaitable<void> {
      auto dialled = co_await relay_dial_tcp(r, u, v6, c);
      o->result.emplace(std::move(dialled));
    };
    // drive hands back its operation's value, so the void dial is wrapped in a coroutine that
    // returns 0. The result itself travels through the Outcome pointer.
    auto driven = [](asio::awaitable<void> inner, VirtualClock* c) -> asio::awaitable<void> {
      auto d = corvane_dns::dns::testing::drive(
          [](asio::awaitable<void> i) -> asio::awaitable<int> {
            co_await std::move(i);
            co_return 0;
          }(std::move(inner)),
          [c] { c->advance(1ms); }, 10000);
      (void)co_await std::move(d);
    };
    asio::co_spawn(io_, driven(op(resolver, u, prefer_ipv6, clock_, &out), &clock_), asio::detached);
    // Returns once no work is left, so the dial has ended and the outcome can be read.
    io_.run();
    // After running out of work an io_context counts as stopped, and the next run() would return
    // at once; a test that dials several times needs this.
    io_.restart();
    out.elapsed = clock_.now() - start;
    for (const auto& e : log.events()) {
      if (e.message != "connecting TCP stream") continue;
      auto at = e.line.find("addr=");
      auto end = e.line.find('}', at);
      std::string addr = at == std::string::npos ? "?" : e.line.substr(at + 5, end - at - 5);
      if (addr.size() > 1 && addr.front() == '"') addr = addr.substr(1, addr.size() - 2);
      out.attempts.push_back(addr);
    }
    // Holds only the last dial's lines.
    debug_lines_.clear();
    for (const auto& e : log.events())
      if (e.level == platform::log::Level::Debug) debug_lines_.push_back(e.message);
    return out;
  }

  // Formats an address as the log shows it, with brackets around IPv6: with port 4000, fd00::1
  // becomes "[fd00::1]:4000".
  std::string at(const char* addr) const {
    std::string a(addr);
    return (a.find(':') != std::string::npos ? "[" + a + "]" : a) + ":" + std::to_string(port_);
  }

  static std::unique_ptr<test_support::net::Namespace> ns_;
  std::optional<test_support::net::Namespace::Entered> inside_;
  // Declared before the listeners, so it is destroyed after the acceptors that use it.
  asio::io_context io_;
  std::vector<Tcp::acceptor> listeners_;
  std::uint16_t port_ = 0;
  VirtualClock clock_;
  // The backend of the most recent dial.
  std::shared_ptr<ScriptedBackend> backend_;
  std::vector<std::string> debug_lines_;
};

std::unique_ptr<test_support::net::Namespace> DialTest::ns_;

TEST_F(DialTest, StaggeredAttemptsFollowTheOrderAndPacingRules) {
  struct Case {
    const char* name;
    std::string url;
    bool prefer_ipv6;
    std::vector<Answer> a, aaaa;
    std::vector<const char*> attempts;  // addresses, at the listening port
    const char* connected;              // peer address, or null for a failure
    std::chrono::milliseconds elapsed;  // virtual time to the outcome
  };
  const std::vector<Case> cases = {
      {"IPv4 literal: one attempt, no lookup", "http://127.0.0.1:{p}/", true, {}, {}, {"127.0.0.1"}, "127.0.0.1", 0ms},
      {"IPv6 literal", "https://[fd00::2]:{p}", false, {}, {}, {"fd00::2"}, "fd00::2", 0ms},
      {"explicit port with an unknown scheme", "ftp://127.0.0.2:{p}", false, {}, {}, {"127.0.0.2"}, "127.0.0.2", 0ms},
      {"preferred family answers first: at once", "http://relay.test:{p}", false,
       {addrs({"127.0.0.1"})}, {addrs({"fd00::1"}, 5ms)}, {"127.0.0.1"}, "127.0.0.1", 0ms},
      {"IPv6 first, IPv4 within 50 ms: IPv4 tried first", "http://relay.test:{p}", false,
       {addrs({"127.0.0.1"}, 20ms)}, {addrs({"fd00::1"})}, {"127.0.0.1"}, "127.0.0.1", 20ms},
      {"IPv6 first, no IPv4 in 50 ms: IPv6 after 50 ms", "http://relay.test:{p}", false,
       {addrs({"127.0.0.1"}, 1s)}, {addrs({"fd00::1"})}, {"fd00::1"}, "fd00::1", 50ms},
      {"IPv6 first, lookups end early: IPv6 at their end", "http://relay.test:{p}", false,
       {fail(10ms)}, {addrs({"fd00::1"})}, {"fd00::1"}, "fd00::1", 10ms},
      {"takes a1 b1 a2 b2, 250 ms apart", "http://relay.test:{p}", false,
       {addrs({"127.0.0.3", "127.0.0.9"})}, {addrs({"fd00::3", "fd00::2"})},
       {"127.0.0.3", "fd00::3", "127.0.0.9", "fd00::2"}, "fd00::2", 750ms},
      {"wanted IPv6, only IPv4 queued: the front, then IPv4 is wanted", "http://relay.test:{p}", true,
       {addrs({"127.0.0.3", "127.0.0.2"})}, {addrs({"fd00::2"}, 100ms)}, {"127.0.0.3", "127.0.0.2"}, "127.0.0.2",
       300ms},
      {"a refused only attempt: the next at once", "http://relay.test:{p}", false,
       {addrs({"127.0.0.9", "127.0.0.1"})}, {fail()}, {"127.0.0.9", "127.0.0.1"}, "127.0.0.1", 0ms},
      {"refused IPv6 then a silent IPv4: Timeout, the most recent", "http://relay.test:{p}", true,
       {addrs({"127.0.0.3"})}, {addrs({"fd00::9"})}, {"fd00::9", "127.0.0.3"}, nullptr, 1500ms},
  };
  // The clock runs on from case to case, so only differences in time mean anything. Each case gets
  // its own backend, which starts its scripts and counters afresh.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = dial(c.url, c.prefer_ipv6, std::make_shared<ScriptedBackend>(clock_, c.a, c.aaaa));
    ASSERT_TRUE(out.result) << "the dial did not finish";
    std::vector<std::string> want;
    for (const char* a : c.attempts) want.push_back(at(a));
    EXPECT_EQ(out.attempts, want);
    if (c.connected) {
      ASSERT_TRUE(out.result->has_value()) << platform::error::alternate_display(out.result->error());
      EXPECT_EQ((*out.result)->remote_endpoint().address(), asio::ip::make_address(c.connected));
    } else {
      EXPECT_FALSE(out.result->has_value());
    }
    // Real refusals take a few scheduling rounds, each a virtual millisecond here.
    EXPECT_GE(out.elapsed, c.elapsed);
    // The 20 ms of slack is smaller than the 50 ms family wait and the 250 ms spacing, so one wait
    // too many still fails the case.
    EXPECT_LT(out.elapsed, c.elapsed + 20ms);
    // For a literal address neither family may be looked up, not even with an unused result.
    if (c.url.find("relay.test") == std::string::npos) {
      EXPECT_EQ(backend_->a_calls + backend_->aaaa_calls, 0);
    }
  }
}

TEST_F(DialTest, DefaultPortsFollowTheScheme) {
  struct Case {
    const char* url;
    const char* attempt;  // null: no attempt at all
  };
  for (const auto& c : std::vector<Case>{{"https://127.0.0.9/", "127.0.0.9:443"},
                                         {"wss://127.0.0.9", "127.0.0.9:443"},
                                         {"http://127.0.0.9", "127.0.0.9:80"},
                                         {"ws://[fd00::9]/x", "[fd00::9]:80"},
                                         {"ftp://127.0.0.1/", nullptr},
                                         {"ftp://relay.test/", nullptr}}) {
    SCOPED_TRACE(c.url);
    auto out = dial(c.url, false);
    ASSERT_TRUE(out.result);
    ASSERT_FALSE(out.result->has_value());
    if (c.attempt) {
      EXPECT_EQ(out.attempts, std::vector<std::string>{c.attempt});
      EXPECT_EQ(out.result->error().kind(), DialErrorKind::Io);
    } else {
      EXPECT_TRUE(out.attempts.empty());
      EXPECT_EQ(out.result->error().kind(), DialErrorKind::InvalidTargetPort);
      EXPECT_EQ(out.result->error().message(), "Invalid target port");
      // Holds for relay.test too: the port is settled before the name is resolved.
      EXPECT_EQ(backend_->a_calls + backend_->aaaa_calls, 0);
    }
  }
}

// Two ways to end up without an address: both lookups fail, or both succeed with an empty list.
// Each surfaces as Dns, and the cause's kind tells them apart.
TEST_F(DialTest, LookupFailuresEndTheDialAsDns) {
  auto both = dial("http://relay.test:{p}", false, std::make_shared<ScriptedBackend>(clock_, std::vector{fail()}, std::vector{fail()}));
  ASSERT_TRUE(both.result && !both.result->has_value());
  ASSERT_EQ(both.result->error().kind(), DialErrorKind::Dns);
  // The cause must be the DNS error itself, not just its text, so that a caller can still read its
  // kind.
  auto* cause = dynamic_cast<const corvane_dns::dns::DnsQueryError*>(both.result->error().cause());
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->kind(), corvane_dns::dns::DnsQueryErrorKind::ResolveBoth);
  EXPECT_EQ(both.result->error().display(), cause->message());  // transparent

  // Empty answers are successes for the resolver, so the dial has to notice by itself that nothing
  // is left to try.
  auto none = dial("http://relay.test:{p}", false,
                   std::make_shared<ScriptedBackend>(clock_, std::vector{addrs({})}, std::vector{addrs({})}));
  ASSERT_TRUE(none.result && !none.result->has_value());
  ASSERT_EQ(none.result->error().kind(), DialErrorKind::Dns);
  cause = dynamic_cast<const corvane_dns::dns::DnsQueryError*>(none.result->error().cause());
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->kind(), corvane_dns::dns::DnsQueryErrorKind::NoResponse);
  EXPECT_TRUE(none.attempts.empty());
}

// The literal skips the lookup, so the whole 1500 ms is the time limit of a single attempt.
TEST_F(DialTest, SilentAttemptTimesOutWithItsDebugLine) {
  auto out = dial("http://127.0.0.3:{p}", false);
  ASSERT_TRUE(out.result && !out.result->has_value());
  EXPECT_EQ(out.result->error().kind(), DialErrorKind::Timeout);
  EXPECT_EQ(out.result->error().message(), "DialError::Timeout");
  EXPECT_GE(out.elapsed, 1500ms);
  EXPECT_LT(out.elapsed, 1520ms);
  // The vector comparison also fails on an extra debug line, so a timeout has to be reported
  // exactly once.
  EXPECT_EQ(debug_lines_, std::vector<std::string>{"failed to connect: DialError::Timeout: deadline has elapsed"});
}

TEST_F(DialTest, TheStreamHasNoDelay) {
  auto out = dial("http://[::1]:{p}", false);
  ASSERT_TRUE(out.result && out.result->has_value());
  // Read back from the connected socket, so this tests the option the kernel holds and not a
  // setting that was merely requested.
  Tcp::no_delay nd;
  (*out.result)->get_option(nd);
  EXPECT_TRUE(nd.value());
}

// Names the process's open descriptors. The list includes the one opendir itself uses, but that
// takes the lowest free number and is closed again, so two calls agree when the same descriptors
// are open at both.
std::set<std::string> open_descriptors() {
  std::set<std::string> out;
  DIR* d = opendir("/proc/self/fd");
  while (auto* e = readdir(d)) out.insert(e->d_name);
  closedir(d);
  return out;
}

TEST_F(DialTest, DroppingTheDialClosesEverySocketItOpened) {
  corvane_dns::dns::DnsResolver resolver(
      std::make_shared<ScriptedBackend>(clock_, std::vector{addrs({"127.0.0.3", "127.0.0.1"})},
                                        std::vector{addrs({"fd00::3"})}),
      &clock_);
  auto u = boost::urls::url(*boost::urls::parse_uri("http://relay.test:" + std::to_string(port_)));
  // Settle the namespace's own descriptors first.
  auto before = open_descriptors();
  // Declared before the spawn because the coroutine's handler is bound to its slot, which must
  // stay valid while the dial runs.
  asio::cancellation_signal stop;
  bool finished = false;
  asio::co_spawn(
      io_,
      [](corvane_dns::dns::DnsResolver r, boost::urls::url u, VirtualClock& c, bool* done) -> asio::awaitable<void> {
        auto d = relay_dial_tcp(r, u, false, c);
        (void)co_await std::move(d);
        *done = true;
      }(resolver, u, clock_, &finished),
      asio::bind_cancellation_slot(stop.slot(), asio::detached));
  // Two silent attempts in flight, the third not yet started.
  for (int i = 0; i < 300; ++i) {
    // poll runs only what is ready and never blocks, so the loop alone decides how far virtual
    // time gets.
    io_.poll();
    clock_.advance(1ms);
  }
  // Runs what the last millisecond made ready.
  io_.poll();
  EXPECT_FALSE(finished);
  // Shows that sockets really are open at this point; without it the final comparison could pass
  // on a dial that never started.
  EXPECT_GT(open_descriptors().size(), before.size());
  // Cancels the whole coroutine from outside, as a caller that gives up on the dial would.
  stop.emit(asio::cancellation_type::terminal);
  // Emitting only requests the cancellation. The pending operations still have to complete and
  // unwind before their sockets are closed.
  io_.run();
  // The statement after the co_await must not run: a cancelled dial ends without returning to its
  // caller's next line.
  EXPECT_FALSE(finished);
  EXPECT_EQ(open_descriptors(), before);
}

// The resolver the endpoint builds by default (the system's configuration, here a resolv.conf naming
// Knot DNS in the namespace), on the real clock.
TEST_F(DialTest, ResolvesTheHostThroughTheSystemResolver) {
  auto knot = test_support::dns::KnotServer::start(
      *ns_, {.records = {{"relay", "A", "127.0.0.2"}, {"relay", "AAAA", "fd00::2"}}});
  ASSERT_TRUE(knot) << knot.error().message();
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "kestrune-dial-resolv-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const auto saved = platform::dns::system_paths();
  // One try with a one-second limit keeps a lookup that gets no answer short, since this test
  // waits in real time.
  std::ofstream(tmpl + "/resolv.conf") << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
  // An empty hosts file leaves DNS as the only source for these names.
  std::ofstream(tmpl + "/hosts") << "";
  // Must come before the default resolver below is constructed, as that is when it takes up the
  // system's configuration.
  platform::dns::set_system_paths({tmpl + "/resolv.conf", tmpl + "/hosts"});

  // Created inside the namespace, so its worker thread inherits it and can reach knot and the
  // listeners.
  auto rt = platform::async::Runtime::create({.worker_threads = 1}).value();
  corvane_dns::dns::DnsResolver resolver;
  struct Row {
    const char* url;
    bool prefer_ipv6;
    const char* outcome;  // the peer's address, or "Dns"
  };
  // The same name has one address in each family, so the address reached shows which family was
  // preferred.
  const Row rows[] = {
      {"http://relay.test:{p}", false, "127.0.0.2"},
      {"http://relay.test:{p}", true, "fd00::2"},
      {"http://absent.test:{p}", false, "Dns"},
  };
  for (const auto& row : rows) {
    std::string url = row.url;
    url.replace(url.find("{p}"), 3, std::to_string(port_));
    SCOPED_TRACE(url + (row.prefer_ipv6 ? " preferring IPv6" : ""));
    // Returns text for every outcome, so a mismatch prints what happened: the peer's address,
    // "Dns", another error's message or a wrong port.
    auto op = [](corvane_dns::dns::DnsResolver r, boost::urls::url u, bool v6,
                 std::uint16_t port) -> asio::awaitable<std::string> {
      // No clock argument here, so the attempts are paced in real time.
      auto d = co_await relay_dial_tcp(r, u, v6);
      if (!d) co_return d.error().kind() == DialErrorKind::Dns ? "Dns" : d.error().message();
      const auto peer = d->remote_endpoint();
      if (peer.port() != port) co_return "port " + std::to_string(peer.port());
      co_return peer.address().to_string();
    };
    EXPECT_EQ(rt->block_on(op(resolver, boost::urls::url(*boost::urls::parse_uri(url)), row.prefer_ipv6, port_)),
              row.outcome);
  }
  // The worker thread ends before the paths it may have been using are restored and their
  // directory is removed.
  rt.reset();
  platform::dns::set_system_paths(saved);
  fs::remove_all(tmpl);
}

}  // namespace
}  // namespace corvane_relay::client
