/*
 * Runs a ProtocolRouter over loopback connections and checks the builder's ALPN table, the order
 * of a shutdown, and what becomes of each incoming attempt; the last test drives a connection task
 * directly. A Lab supplies the runtime, a serving and a client endpoint, and a Recorder into which
 * each TestHandler notes its calls. The notes are also logged, so tests about order compare
 * positions in the captured log. The router works on the runtime's threads, so a test has to wait
 * for a note or a state before checking what follows from it.
 */
#include "corvane/protocol/protocol_router.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/protocol/connection_task.h"
#include "corvane/socket/addr_conv.h"
#include "platform/async/clock.h"
#include "platform/async/join_handle.h"
#include "platform/async/runtime.h"
#include "platform/async/timeout.h"
#include "platform/log/log.h"
#include "support/async/virtual_clock.h"
#include "support/log/captured_log.h"
#include "support/net/loopback_endpoint.h"

namespace corvane::protocol {
namespace {

namespace async = platform::async;
namespace asio = boost::asio;
namespace tr = corvane::socket::transports;
using platform::error::Result;
using platform::log::Level;
using test_support::CapturedEvent;
using test_support::CapturedLog;
using namespace std::chrono_literals;

constexpr const char* kOffer = "kestrune/offer/1";
constexpr const char* kPair = "kestrune/pair/1";
constexpr const char* kTarget = "corvane::protocol";
// Notes are logged at INFO under router_test, so without that entry they would be missing from the
// captured log. The endpoint is let through at warn for the warning about setting ALPNs after it
// has closed.
constexpr const char* kFilter = "corvane::protocol=trace,corvane::endpoint=warn,router_test=info";

using test_support::net::loopback_addr_of;

EndpointBuilder loopback_builder() {
  return test_support::net::loopback_endpoint_builder({}, {.short_initial_rtt = true});
}

// Polls in real time, independent of any VirtualClock. The condition runs on the test's thread
// while the runtime's threads work, so whatever it reads has to be synchronised, as the Recorder's
// notes are. After each sleep the condition is tried again before the deadline is looked at, so a
// success in the last interval still counts.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Notes every handler call in order, also as an INFO event (target router_test) so that the notes
// and the router's own events share one order in a captured log.
class Recorder {
 public:
  // The event is logged before the note is stored: once wait_for has seen a note, its event has
  // already been emitted, and a test may go on to read the log. Logging happens outside the lock,
  // so the lock does not fix the order of events from different threads.
  void note(const std::string& what) {
    KESTRUNE_INFO("router_test", what);
    std::lock_guard lock(mu_);
    notes_.push_back(what);
  }
  // Returns a copy made under the lock, so a caller can walk it while handlers go on adding notes.
  std::vector<std::string> notes() const {
    std::lock_guard lock(mu_);
    return notes_;
  }
  std::size_t count(const std::string& what) const {
    auto n = notes();
    return static_cast<std::size_t>(std::count(n.begin(), n.end(), what));
  }
  // Satisfied by `times` or more notes; a test that needs an exact number checks count afterwards.
  bool wait_for(const std::string& what, std::size_t times = 1) {
    return eventually([&] { return count(what) >= times; });
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> notes_;
};

// A handler that closes at once can close before the client's connect has returned: tests that need the
// client's side connected use Hang.
enum class Accepts { Close, Hang, Fail, Throw };

struct Behaviour {
  Accepts accept = Accepts::Close;
  bool fail_handshake = false;
  // Null means that shutdown finishes without sleeping. The pointer is not owned, so the clock has
  // to outlive each shutdown that sleeps on it.
  async::Clock* clock = nullptr;  // shutdown sleeps `shutdown_takes` on it
  async::Clock::Duration shutdown_takes{};
};

// The attempt is taken by value and never completed; it goes away with the coroutine frame. Name
// and recorder are held by the frame too, so the coroutine does not reach back into the handler.
asio::awaitable<Result<Connection, AcceptError>> refuse_handshake(std::string name, std::shared_ptr<Recorder> rec,
                                                                  Accepting /*dropped*/) {
  rec->note("handshake " + name);
  co_return tl::unexpected(AcceptError::not_allowed());
}

asio::awaitable<Result<void, AcceptError>> serve(std::string name, std::shared_ptr<Recorder> rec, Accepts how,
                                                 Connection conn) {
  // Notes a frame destroyed before it returned: the connection task was cancelled or aborted.
  struct Gone {
    // A raw pointer is enough: the shared_ptr parameter sits in the same coroutine frame and is
    // destroyed after the locals.
    Recorder* rec;
    std::string name;
    // Has to be set before each way out, the error return and the throw included; otherwise an
    // ordinary end would be noted as a cancellation.
    bool returned = false;
    ~Gone() {
      if (!returned) rec->note("cancelled " + name);
    }
  } gone{rec.get(), name};
  rec->note("accept " + name);
  switch (how) {
    case Accepts::Close:
      conn.close(0, "done");
      break;
    // Nobody holds this token besides the frame itself, so the wait does not end by itself. The
    // frame is left only by being destroyed, which is what writes the "cancelled" note.
    case Accepts::Hang: {
      async::CancellationToken never;
      auto wait = never.cancelled();
      co_await std::move(wait);
      break;
    }
    case Accepts::Fail:
      gone.returned = true;
      co_return tl::unexpected(AcceptError::not_allowed());
    case Accepts::Throw:
      gone.returned = true;
      throw std::runtime_error("handler broke");
  }
  gone.returned = true;
  co_return Result<void, AcceptError>{};
}

asio::awaitable<void> stop(std::string name, std::shared_ptr<Recorder> rec, async::Clock* clock,
                           async::Clock::Duration takes) {
  // Notes at the start and at the end let a test tell a shutdown that has begun from one that has
  // finished.
  rec->note("shutdown " + name);
  if (clock != nullptr) {
    auto sleep = async::sleep_for(*clock, takes);
    co_await std::move(sleep);
  }
  rec->note("shutdown done " + name);
}

class TestHandler final : public ProtocolHandler {
 public:
  TestHandler(std::string name, std::shared_ptr<Recorder> rec, Behaviour how = {})
      : name_(std::move(name)), rec_(std::move(rec)), how_(how) {}
  // Marks the moment at which the table lets go of its handler, which the tests on replacement and
  // release look for.
  ~TestHandler() override { rec_->note("dropped " + name_); }

  std::string debug() const override { return "TestHandler(" + name_ + ")"; }
  // By default the base class carries out the handshake; only the failing variant replaces it, and
  // then no Connection exists to pass to accept.
  asio::awaitable<Result<Connection, AcceptError>> on_accepting(Accepting accepting) const override {
    if (how_.fail_handshake) return refuse_handshake(name_, rec_, std::move(accepting));
    return ProtocolHandler::on_accepting(std::move(accepting));
  }
  asio::awaitable<Result<void, AcceptError>> accept(Connection connection) const override {
    return serve(name_, rec_, how_.accept, std::move(connection));
  }
  asio::awaitable<void> shutdown() const override { return stop(name_, rec_, how_.clock, how_.shutdown_takes); }

 private:
  std::string name_;
  std::shared_ptr<Recorder> rec_;
  Behaviour how_;
};

// A serving endpoint and a client endpoint on 127.0.0.1, one runtime.
struct Lab {
  // Declared first and so destroyed last: the endpoints are bound on this runtime.
  std::unique_ptr<async::Runtime> rt = async::Runtime::create({.worker_threads = 2}).value();
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  // Optional because binding needs a running runtime, so the constructor's body fills both
  // endpoints.
  std::optional<Endpoint> server;
  std::optional<Endpoint> client;

  Lab() {
    server = rt->block_on(loopback_builder().bind(*rt)).value();
    client = rt->block_on(loopback_builder().bind(*rt)).value();
  }
  // The endpoints are closed while the runtime can still run their close coroutines, then
  // released, and only then is the runtime shut down. In many tests the router has closed the
  // server by now, so close has to bear a second call.
  ~Lab() {
    rt->block_on(client->close());
    rt->block_on(server->close());
    server.reset();
    client.reset();
    rt->shutdown();
  }

  std::unique_ptr<ProtocolHandler> handler(std::string name, Behaviour how = {}) {
    return std::make_unique<TestHandler>(std::move(name), rec, how);
  }
  ProtocolRouterBuilder builder() { return ProtocolRouterBuilder(*server); }
  // Consumes the builder. It travels as a parameter of the coroutine and so lives in its frame,
  // and spawn is called from within the runtime, not from the test's thread.
  ProtocolRouter spawn(ProtocolRouterBuilder b) {
    return rt->block_on([](ProtocolRouterBuilder b) -> asio::awaitable<ProtocolRouter> {
      co_return std::move(b).spawn();
    }(std::move(b)));
  }
  Result<Connection, ConnectError> connect(std::string alpn) {
    return rt->block_on(client->connect(loopback_addr_of(*server), std::move(alpn)));
  }
  // The connection attempt without waiting for it.
  async::JoinHandle<Result<Connection, ConnectError>> start_connect(std::string alpn) {
    // The attempt runs on the runtime, so a test can start several at once or take the server's
    // side itself before joining.
    return async::spawn(*rt, client->connect(loopback_addr_of(*server), std::move(alpn)));
  }
  void shutdown(const ProtocolRouter& router) { rt->block_on(router.shutdown()); }
};

// Index of the first event whose message is `message` (or starts with it), else npos.
std::size_t index_of(const std::vector<CapturedEvent>& events, std::string_view message, bool prefix = false) {
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& m = events[i].message;
    if (prefix ? m.rfind(message, 0) == 0 : m == message) return i;
  }
  // npos is the largest size_t, so a missing event compares as later than each one found. Assert
  // that an event is there before relying on it as the later side of an order check.
  return std::string::npos;
}

// Every event's line, for failure messages.
std::string dump(const CapturedLog& log) {
  std::string out;
  for (const auto& e : log.events()) out += e.line;
  return out;
}

// The pointer refers into the caller's vector, so the events have to be kept in a local variable
// while it is in use.
const CapturedEvent* find(const std::vector<CapturedEvent>& events, std::string_view message, bool prefix = false) {
  const std::size_t i = index_of(events, message, prefix);
  return i == std::string::npos ? nullptr : &events[i];
}

// --- Builder and spawn

TEST(ProtocolRouterBuilder, TheAlpnListFollowsTheTableOrderNotTheRegistrationOrder) {
  Lab lab;
  struct Case {
    std::vector<std::string> registered;
    std::vector<std::string> listed;
  };
  // In the last row "a\x80" follows "ab" because 0x80 is 128 as an unsigned byte and 'b' is 98.
  // Compared as signed chars, 0x80 would be negative and sort first.
  const std::vector<Case> cases = {
      {{kPair, kOffer}, {kOffer, kPair}},
      {{}, {}},
      // Bytewise over the common length (0x80 after every ASCII byte), the shorter key first on a tie.
      {{"b", "\x80", "a\x80", "ab", "a"}, {"a", "ab", "a\x80", "b", "\x80"}},
  };
  for (const auto& c : cases) {
    auto b = lab.builder();
    for (const auto& alpn : c.registered) b.add_handler(alpn, lab.handler(alpn));
    EXPECT_EQ(b.alpns(), c.listed);
  }
}

TEST(ProtocolRouterBuilder, RegisteringAnAlpnTwiceDropsTheFirstHandlerAtOnce) {
  Lab lab;
  CapturedLog log(kFilter);
  auto b = lab.builder();
  b.add_handler(kPair, lab.handler("first"));
  EXPECT_EQ(lab.rec->notes(), std::vector<std::string>{});
  b.add_handler(kPair, lab.handler("second"));
  // The replaced handler is destroyed within add_handler, before any router exists, and without
  // having its shutdown called.
  EXPECT_EQ(lab.rec->notes(), std::vector<std::string>{"dropped first"});
  {
    // The inner scope releases the router before the notes are read, so "dropped second" is
    // expected without any waiting.
    ProtocolRouter router = lab.spawn(std::move(b));
    lab.shutdown(router);
  }
  EXPECT_EQ(lab.rec->notes(),
            (std::vector<std::string>{"dropped first", "shutdown second", "shutdown done second", "dropped second"}));
  EXPECT_TRUE(lab.server->is_closed());
}

TEST(ProtocolRouterBuilder, NoHandlerStillStartsARouterThatRefusesEveryProtocol) {
  Lab lab;
  ProtocolRouter router = lab.spawn(lab.builder());
  EXPECT_FALSE(router.is_shut_down());
  // The endpoint offers no ALPN: the handshake goes nowhere.
  auto attempt = lab.rt->block_on(async::timeout(async::Clock::real(), 300ms, lab.client->connect(loopback_addr_of(*lab.server), kOffer)));
  // The outer value is missing on a timeout and the inner one on a failed connect; either will do
  // here, as long as no connection came about.
  EXPECT_FALSE(attempt && *attempt);
  lab.shutdown(router);
  EXPECT_TRUE(router.is_shut_down());
  EXPECT_TRUE(lab.server->is_closed());
}

TEST(ProtocolRouterBuilder, SpawningOnAClosedEndpointWarnsOnceAndShutsDownAtOnce) {
  Lab lab;
  CapturedLog log(kFilter);
  // Closed before the router exists, so spawning meets the closed endpoint both when it sets the
  // ALPN list and when it starts to accept.
  lab.rt->block_on(lab.server->close());
  auto b = lab.builder();
  b.add_handler(kOffer, lab.handler("offer"));
  b.add_handler(kPair, lab.handler("pair"));
  ProtocolRouter router = lab.spawn(std::move(b));
  // spawn hands back the router before its shutdown is through, so the end has to be waited for.
  ASSERT_TRUE(eventually([&] { return router.is_shut_down(); }));
  auto events = log.events();
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const CapturedEvent& e) {
                            return e.level == Level::Warn && e.target == "corvane::endpoint" &&
                                   e.message == "Attempting to set ALPNs for a closed endpoint. Ignoring.";
                          }),
            1);
  // The handlers get their shutdown although not a single connection was ever accepted.
  EXPECT_EQ(lab.rec->count("shutdown done offer"), 1u);
  EXPECT_EQ(lab.rec->count("shutdown done pair"), 1u);
  EXPECT_NE(index_of(events, "Shutting down remaining tasks"), std::string::npos);
}

// --- Shutdown

TEST(ProtocolRouterShutdown, HandlerShutdownsThenConnectionsCancelledThenTheEndpointClosed) {
  Lab lab;
  CapturedLog log(kFilter);
  auto b = lab.builder();
  // Hanging keeps the connection's task alive until the shutdown reaches it.
  b.add_handler(kOffer, lab.handler("offer", {.accept = Accepts::Hang}));
  b.add_handler(kPair, lab.handler("pair"));
  ProtocolRouter router = lab.spawn(std::move(b));
  auto conn = lab.connect(kOffer);
  ASSERT_TRUE(conn) << platform::error::error_report(conn.error());
  // The handler has to be running first: a task cancelled earlier would leave no "cancelled offer"
  // note.
  ASSERT_TRUE(lab.rec->wait_for("accept offer"));
  lab.shutdown(router);
  EXPECT_TRUE(lab.server->is_closed());

  // Handler notes and the router's own events stand in one list here, so positions can be compared
  // across both.
  const auto events = log.events();
  const std::size_t offer_done = index_of(events, "shutdown done offer");
  const std::size_t pair_done = index_of(events, "shutdown done pair");
  const std::size_t cancelled = index_of(events, "cancelled offer");
  const std::size_t remaining = index_of(events, "Shutting down remaining tasks");
  ASSERT_NE(offer_done, std::string::npos);
  ASSERT_NE(pair_done, std::string::npos);
  ASSERT_NE(cancelled, std::string::npos);
  ASSERT_NE(remaining, std::string::npos);
  EXPECT_LT(index_of(events, "shutdown offer"), index_of(events, "shutdown pair"));  // table order
  // Even the slower of the two shutdowns has to finish before the connection is cancelled, so a
  // handler can still use its connections while it shuts down.
  EXPECT_LT(std::max(offer_done, pair_done), cancelled);
  EXPECT_LT(cancelled, remaining);
}

TEST(ProtocolRouterShutdown, HandlerShutdownsRunTogether) {
  Lab lab;
  // Declared before the router so that it outlives it; both handlers' shutdowns sleep on this
  // clock.
  async::testing::VirtualClock clock;
  auto b = lab.builder();
  b.add_handler(kOffer, lab.handler("offer", {.clock = &clock, .shutdown_takes = 1s}));
  b.add_handler(kPair, lab.handler("pair", {.clock = &clock, .shutdown_takes = 2s}));
  ProtocolRouter router = lab.spawn(std::move(b));
  auto done = async::spawn(*lab.rt, router.shutdown());
  // Both sleeps are under way at once: one after the other would leave one timer.
  ASSERT_TRUE(eventually([&] { return clock.pending_timers() == 2; }));
  // After 1s the offer handler is done and the pair handler, at 2s, is not. The endpoint has to
  // stay open until the slowest one has finished.
  clock.advance(1s);
  ASSERT_TRUE(lab.rec->wait_for("shutdown done offer"));
  EXPECT_EQ(lab.rec->count("shutdown done pair"), 0u);
  EXPECT_FALSE(lab.server->is_closed());
  clock.advance(1s);  // 2 s in all
  // Joining waits for the whole shutdown, so the two checks below need no polling.
  EXPECT_TRUE(lab.rt->block_on(done.join()));
  EXPECT_EQ(lab.rec->count("shutdown done pair"), 1u);
  EXPECT_TRUE(lab.server->is_closed());
}

TEST(ProtocolRouterShutdown, ReleasingTheLastHandleAbortsEverythingAndLeavesTheEndpointOpen) {
  Lab lab;
  auto b = lab.builder();
  b.add_handler(kOffer, lab.handler("offer", {.accept = Accepts::Hang}));
  // Optional, so that the first handle can be released at a chosen point while its copy lives on.
  std::optional<ProtocolRouter> router = lab.spawn(std::move(b));
  ProtocolRouter copy = *router;
  auto conn = lab.connect(kOffer);
  ASSERT_TRUE(conn) << platform::error::error_report(conn.error());
  ASSERT_TRUE(lab.rec->wait_for("accept offer"));
  router.reset();  // a copy remains: nothing happens
  // That nothing happens can only be watched for a while; the pause gives a mistaken abort time to
  // show itself.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(lab.rec->count("cancelled offer"), 0u);
  {
    // Moving leaves `copy` without a share, so the end of this block releases the last handle.
    ProtocolRouter last = std::move(copy);
  }
  ASSERT_TRUE(lab.rec->wait_for("cancelled offer"));
  ASSERT_TRUE(lab.rec->wait_for("dropped offer"));  // the table went with the last task
  // Releasing the handles is an abort, not a graceful end: not one note may start with "shutdown",
  // and the endpoint stays open for its other holders.
  for (const auto& n : lab.rec->notes()) EXPECT_EQ(n.rfind("shutdown", 0), std::string::npos) << n;
  EXPECT_FALSE(lab.server->is_closed());
}

TEST(ProtocolRouterShutdown, TheEndpointClosedByAnotherHolderShutsTheRouterDown) {
  Lab lab;
  auto b = lab.builder();
  b.add_handler(kOffer, lab.handler("offer", {.accept = Accepts::Hang}));
  ProtocolRouter router = lab.spawn(std::move(b));
  auto held1 = lab.connect(kOffer);  // kept open until the test ends
  ASSERT_TRUE(held1) << platform::error::error_report(held1.error());
  ASSERT_TRUE(lab.rec->wait_for("accept offer"));
  // Closes the endpoint directly, past the router, which has to notice and still run its handler's
  // shutdown exactly once.
  lab.rt->block_on(lab.server->close());
  ASSERT_TRUE(eventually([&] { return router.is_shut_down(); }));
  EXPECT_EQ(lab.rec->count("shutdown done offer"), 1u);
}

// --- The accept loop

TEST(ProtocolRouterAccept, TwoAlpnsAreServedAtOnceEachInItsSpan) {
  Lab lab;
  CapturedLog log(kFilter);
  auto b = lab.builder();
  b.add_handler(kOffer, lab.handler("offer", {.accept = Accepts::Hang}));
  b.add_handler(kPair, lab.handler("pair", {.accept = Accepts::Hang}));
  ProtocolRouter router = lab.spawn(std::move(b));
  // Both attempts are started before either is joined, and both handlers hang, so the two
  // connections are served side by side.
  auto offer = lab.start_connect(kOffer);
  auto pair = lab.start_connect(kPair);
  auto offered = lab.rt->block_on(offer.join()).value();
  ASSERT_TRUE(offered) << platform::error::error_report(offered.error());
  auto paired = lab.rt->block_on(pair.join()).value();
  ASSERT_TRUE(paired) << platform::error::error_report(paired.error());
  ASSERT_TRUE(lab.rec->wait_for("accept offer"));
  ASSERT_TRUE(lab.rec->wait_for("accept pair"));
  const auto events = log.events();
  const std::string me = lab.server->id().short_text();
  const std::string remote = lab.client->id().short_text();
  for (const auto& [note, alpn] : {std::pair{"accept offer", kOffer}, std::pair{"accept pair", kPair}}) {
    const CapturedEvent* e = find(events, note);
    ASSERT_NE(e, nullptr);
    // The note is logged from inside the handler, so finding the span in its line shows that the
    // handler runs within it. By then the remote id is known, since the handshake is over.
    EXPECT_NE(e->line.find("router.accept{me=" + me + " alpn=" + alpn + " remote=" + remote + "}"),
              std::string::npos)
        << e->line;
  }
  lab.shutdown(router);
  EXPECT_EQ(lab.rec->count("cancelled offer"), 1u);
  EXPECT_EQ(lab.rec->count("cancelled pair"), 1u);
}

TEST(ProtocolRouterAccept, AStalledHandlerDoesNotDelayTheNextAttempt) {
  Lab lab;
  auto b = lab.builder();
  b.add_handler(kOffer, lab.handler("offer", {.accept = Accepts::Hang}));
  ProtocolRouter router = lab.spawn(std::move(b));
  std::vector<Connection> held;
  // Earlier handlers are still hanging when the next connect is made, so the second and third
  // rounds succeed only if the accept loop does not wait for a handler to return.
  for (int i = 1; i <= 3; ++i) {
    auto conn = lab.connect(kOffer);
    ASSERT_TRUE(conn) << platform::error::error_report(conn.error());
    held.push_back(std::move(*conn));
    ASSERT_TRUE(lab.rec->wait_for("accept offer", i));
  }
  lab.shutdown(router);
  EXPECT_EQ(lab.rec->count("cancelled offer"), 3u);
}

TEST(ProtocolRouterAccept, AnAlpnWithoutHandlerIsDroppedWithoutCallingAnyHandler) {
  Lab lab;
  CapturedLog log(kFilter);
  auto b = lab.builder();
  b.add_handler(kOffer, lab.handler("offer"));
  ProtocolRouter router = lab.spawn(std::move(b));
  // Widens the endpoint's list after the router has set its own. Without this the handshake would
  // find no common protocol, and the router's lookup in its table would not be reached.
  ASSERT_TRUE(lab.server->set_alpns({kOffer, "kestrune/other/1"}));
  auto held2 = lab.connect("kestrune/other/1");  // kept open until the test ends
  // "Task finished" marks the end of the connection's task, so the warning has to be in the log by
  // then.
  ASSERT_TRUE(eventually([&] { return index_of(log.events(), "Task finished") != std::string::npos; }));
  const auto events = log.events();
  const std::size_t warned = index_of(events, "Ignoring connection: unsupported ALPN protocol");
  ASSERT_NE(warned, std::string::npos);
  EXPECT_EQ(events[warned].level, Level::Warn);
  EXPECT_NE(events[warned].line.find("alpn=kestrune/other/1"), std::string::npos) << events[warned].line;
  EXPECT_LT(warned, index_of(events, "Task finished"));
  // Not even on_accepting runs, since there is no handler to ask.
  EXPECT_EQ(lab.rec->notes(), std::vector<std::string>{});
  lab.shutdown(router);
}

TEST(ProtocolRouterAccept, HandlerFailuresAreLoggedAndTheRouterKeepsAccepting) {
  Lab lab;
  CapturedLog log(kFilter);
  auto b = lab.builder();
  // The three handlers fail after the handshake, fail during it, and work. The first two are told
  // apart in the log by "Handling" and "Accepting".
  b.add_handler(kOffer, lab.handler("offer", {.accept = Accepts::Fail}));
  b.add_handler(kPair, lab.handler("pair", {.fail_handshake = true}));
  b.add_handler("kestrune/other/1", lab.handler("other", {.accept = Accepts::Hang}));
  ProtocolRouter router = lab.spawn(std::move(b));
  auto held3 = lab.connect(kOffer);  // kept open until the test ends
  ASSERT_TRUE(eventually([&] {
    return log.contains(Level::Warn, kTarget, "Handling incoming connection ended with error: Not allowed.");
  })) << dump(log);
  auto held4 = lab.connect(kPair);  // kept open until the test ends
  ASSERT_TRUE(eventually([&] {
    return log.contains(Level::Warn, kTarget, "Accepting incoming connection ended with error: Not allowed.");
  }));
  const auto events = log.events();
  const CapturedEvent* refused = find(events, "Accepting incoming connection ended with error: ", true);
  ASSERT_NE(refused, nullptr);
  // The remote field is still empty because the peer's id is not known until the handshake has
  // completed.
  EXPECT_NE(refused->line.find("alpn=kestrune/pair/1 remote=\"\"}"), std::string::npos) << refused->line;
  EXPECT_EQ(lab.rec->count("accept pair"), 0u);

  auto held5 = lab.connect("kestrune/other/1");  // kept open until the test ends
  ASSERT_TRUE(held5) << platform::error::error_report(held5.error());
  ASSERT_TRUE(lab.rec->wait_for("accept other"));
  // Errors that handlers return end only their own connection; compare the test below, where a
  // handler throws.
  EXPECT_FALSE(router.is_shut_down());
  lab.shutdown(router);
}

TEST(ProtocolRouterAccept, AHandlerThatThrowsShutsTheRouterDown) {
  Lab lab;
  CapturedLog log(kFilter);
  auto b = lab.builder();
  b.add_handler(kOffer, lab.handler("offer", {.accept = Accepts::Throw}));
  ProtocolRouter router = lab.spawn(std::move(b));
  auto held6 = lab.connect(kOffer);  // kept open until the test ends
  // An exception leaving a handler, unlike a returned error, takes the whole router down.
  ASSERT_TRUE(eventually([&] { return router.is_shut_down(); })) << dump(log);
  const auto events = log.events();
  // Searched by prefix because the message goes on with the text of the exception.
  const std::size_t panicked = index_of(events, "Task panicked: ", true);
  ASSERT_NE(panicked, std::string::npos);
  EXPECT_EQ(events[panicked].level, Level::Error);
  EXPECT_NE(events[panicked].message.find("handler broke"), std::string::npos) << events[panicked].message;
  // The order is the panic, the handler's shutdown, then the remaining tasks, so a panic still
  // goes through the orderly shutdown.
  EXPECT_LT(panicked, index_of(events, "shutdown done offer"));
  EXPECT_LT(index_of(events, "shutdown done offer"), index_of(events, "Shutting down remaining tasks"));
  EXPECT_TRUE(lab.server->is_closed());
}

TEST(ProtocolRouterAccept, AlpnBytesThatAreNotUtf8ShowTheReplacementCharacter) {
  Lab lab;
  CapturedLog log(kFilter);
  // The byte 0xFF cannot occur in UTF-8. The connection still has to match its handler by the raw
  // bytes; only the logged form is altered.
  const std::string odd = "kestrune/\xff/1";
  auto b = lab.builder();
  b.add_handler(odd, lab.handler("odd", {.fail_handshake = true}));
  ProtocolRouter router = lab.spawn(std::move(b));
  auto held7 = lab.connect(odd);  // kept open until the test ends
  ASSERT_TRUE(lab.rec->wait_for("handshake odd")) << dump(log);
  const auto events = log.events();
  const CapturedEvent* e = find(events, "handshake odd");
  ASSERT_NE(e, nullptr);
  // EF BF BD is the UTF-8 form of U+FFFD, one for the single bad byte. The value appears in quotes
  // here, where the plain ASCII names in other tests appear bare.
  EXPECT_NE(e->line.find("alpn=\"kestrune/\xEF\xBF\xBD/1\""), std::string::npos) << e->line;
  lab.shutdown(router);
}

TEST(ProtocolRouterAccept, TheFilterDecidesEachAttempt) {
  struct Case {
    const char* name;
    std::function<IncomingFilterOutcome(const Incoming&)> filter;
    bool connects;
    bool retry_note;  // "filter returned Retry for an already validated connection"
  };
  // In the "retry once" row the first attempt has no validated address and is sent back; the
  // client returns with a validated one and is accepted. With a filter that always answers Retry,
  // the second attempt is already validated, so the request is logged and the attempt refused.
  const std::vector<Case> cases = {
      {"accept", [](const Incoming&) { return IncomingFilterOutcome::Accept; }, true, false},
      {"reject", [](const Incoming&) { return IncomingFilterOutcome::Reject; }, false, false},
      {"ignore", [](const Incoming&) { return IncomingFilterOutcome::Ignore; }, false, false},
      {"retry once",
       [](const Incoming& in) {
         return in.remote_address_validated() ? IncomingFilterOutcome::Accept : IncomingFilterOutcome::Retry;
       },
       true, false},
      {"retry always (declined, then refused)", [](const Incoming&) { return IncomingFilterOutcome::Retry; }, false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a fresh lab, so endpoints and notes do not carry over from the row before.
    Lab lab;
    CapturedLog log(kFilter);
    auto b = lab.builder();
    b.add_handler(kOffer, lab.handler("offer", {.accept = Accepts::Hang}));
    b.incoming_filter(c.filter);
    ProtocolRouter router = lab.spawn(std::move(b));
    // An ignored attempt never ends on its own: a short bound tells it from a refusal.
    const auto bound = c.connects ? std::chrono::milliseconds(5s) : 400ms;
    auto attempt =
        lab.rt->block_on(async::timeout(async::Clock::real(), bound, lab.client->connect(loopback_addr_of(*lab.server), kOffer)));
    const bool connected = attempt && *attempt;
    EXPECT_EQ(connected, c.connects);
    if (c.connects) {
      EXPECT_TRUE(lab.rec->wait_for("accept offer"));
    } else {
      EXPECT_EQ(lab.rec->count("accept offer"), 0u);
    }
    // Compared in both directions: the four other rows must not log this event.
    EXPECT_EQ(log.contains(Level::Debug, kTarget, "filter returned Retry for an already validated connection"),
              c.retry_note);
    lab.shutdown(router);
  }
}

TEST(ProtocolRouterAccept, AConnectionTaskCancelledBeforeItRunsNeverAcceptsItsAttempt) {
  Lab lab;
  // There is no router here, so the test builds the handler table and sets the ALPN list itself.
  auto table = std::make_shared<ProtocolTable>();
  table->emplace(kOffer, lab.handler("offer"));
  ASSERT_TRUE(lab.server->set_alpns({kOffer}));
  // Started without waiting: the attempt cannot finish before this thread has taken the server's
  // side.
  auto attempt = lab.start_connect(kOffer);
  auto incoming = lab.rt->block_on(lab.server->accept());
  ASSERT_TRUE(incoming);
  async::CancellationToken token;
  // Cancelled before the task's first step, so the task has to look at the token before it touches
  // the attempt.
  token.cancel();
  auto end = lab.rt->block_on(detail::connection_task(std::move(*incoming), table, token, {}, "me"));
  EXPECT_EQ(end, detail::ConnectionTaskEnd::Cancelled);
  auto outcome = lab.rt->block_on(attempt.join());
  // The outer value says that the connecting task ran to its end; the inner one, checked next,
  // says that the connection failed.
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(*outcome) << "the dropped attempt was refused";
  EXPECT_EQ(lab.rec->notes(), std::vector<std::string>{});
}

}  // namespace
}  // namespace corvane::protocol
