// The offer protocol between real endpoints on loopback: the inbox's handler on a router, pushers
// through send_offer or a raw stream. The binary moves itself into a network namespace of its own
// first; HOME is a scratch folder per test, so contacts and offers land in a fresh history.db.
// Downloads are started with services that fail at once: the downloads' own road has its own tests.
#include "core/signal/offer_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/contacts.h"
#include "core/data_dir.h"
#include "core/settings.h"
#include "core/scratch.h"
#include "corvane/protocol/protocol_router.h"
#include "corvane_blobs/format/ticket.h"
#include "platform/async/join_handle.h"
#include "platform/async/runtime.h"
#include "platform/async/timeout.h"
#include "support/async/virtual_clock.h"
#include "support/net/loopback_endpoint.h"

namespace core::signal {
namespace {

namespace async = platform::async;
using corvane::Connection;
using corvane::Endpoint;
using platform::error::Result;
using platform::quic::driver::ConnectionErrorKind;
using test_support::net::loopback_addr_of;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The ticket has to name the endpoint that pushes it, because an offer whose ticket names another
// device is refused as if its sender were unknown.
std::string ticket_naming(const Endpoint& sender) {
  std::array<std::uint8_t, 32> h{};
  h.fill(9);
  return corvane_blobs::format::Ticket(corvane::EndpointAddr(sender.id()), corvane_blobs::format::ContentFormat::Raw,
                                       corvane_blobs::format::Hash(h))
      .to_string();
}

std::shared_ptr<InboxDownloads> failing_downloads() {
  return std::make_shared<InboxDownloads>([] {
    ReceiveServices s;
    s.bind_endpoint = []() -> asio::awaitable<platform::error::Result<corvane::Endpoint>> {
      co_return platform::error::unexpected(platform::error::Error("no endpoint in this test"));
    };
    return s;
  });
}

// What handlers ended with, in the order they ended.
class HandlerLog {
 public:
  // Called from the runtime's worker threads while the test thread may be waiting, so the list is
  // touched only under the mutex.
  void add(std::optional<std::string> error) {
    std::lock_guard lock(mu_);
    ends_.push_back(std::move(error));
    cv_.notify_all();
  }
  // Waits for the end of handler n, counted from 0 in order of ending. The outer value is missing
  // when the limit passed first; the inner one is missing when the handler succeeded and holds the
  // error text when it failed. The predicate looks at the list itself, so an end noted before the
  // call is found at once.
  std::optional<std::optional<std::string>> wait(std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return ends_.size() > n; })) return std::nullopt;
    return ends_[n];
  }
  std::size_t size() {
    std::lock_guard lock(mu_);
    return ends_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::optional<std::string>> ends_;  // nothing: success
};

// OfferHandler's accept, each end noted (the user error's report: what the router logs).
class RecordingOfferHandler final : public corvane::protocol::ProtocolHandler {
 public:
  RecordingOfferHandler(OfferContext context, std::shared_ptr<HandlerLog> log)
      : inner_(std::move(context)), log_(std::move(log)) {}
  std::string debug() const override { return inner_.debug(); }
  asio::awaitable<Result<void, corvane::AcceptError>> accept(Connection connection) const override {
    return run(this, std::move(connection));
  }

 private:
  // The coroutine keeps the connection in its own frame but only borrows the handler, so the
  // handler must outlive each run. Lab shuts the router down before it releases it.
  static asio::awaitable<Result<void, corvane::AcceptError>> run(const RecordingOfferHandler* self, Connection c) {
    auto op = self->inner_.accept(std::move(c));
    auto r = co_await std::move(op);
    if (r) {
      self->log_->add(std::nullopt);
    } else {
      // Each failure must be of the user kind, so a handler that ends for another reason fails the
      // test even if nobody looks at its log entry.
      EXPECT_EQ(r.error().kind(), corvane::AcceptErrorKind::User);
      self->log_->add(r.error().chain());
    }
    co_return r;
  }
  OfferHandler inner_;
  std::shared_ptr<HandlerLog> log_;
};

// An inbox served by a router, with pushers bound as they are needed. The handler's deadlines run
// on the virtual clock, while the network and the waits of the tests run on real time. That lets a
// test pass 20 s in an instant and still talk over real sockets.
struct Lab {
  core_test::ScratchHome home;
  std::unique_ptr<async::Runtime> rt = async::Runtime::create({.worker_threads = 2}).value();
  async::testing::VirtualClock clock;
  std::shared_ptr<HandlerLog> log = std::make_shared<HandlerLog>();
  std::optional<Endpoint> inbox;
  std::vector<Endpoint> pushers;
  std::optional<corvane::protocol::ProtocolRouter> router;
  std::filesystem::path downloads = home.path() / "in";
  std::optional<async::Receiver<InboxEvent>> events;
  std::atomic<std::size_t> drained{0};
  std::optional<async::JoinHandle<void>> drain;

  explicit Lab(bool drain_events = true) {
    std::filesystem::create_directories(downloads);
    std::filesystem::create_directories(home.db().parent_path());
    inbox = bind();
    auto [tx, rx] = async::channel<InboxEvent>(kInboxEventCapacity);
    corvane::protocol::ProtocolRouterBuilder b(*inbox);
    // The handler gets the address of the lab's clock, so the clock has to stay in place as long
    // as handlers run.
    b.add_handler(std::string(kOfferAlpn),
                  std::make_unique<RecordingOfferHandler>(OfferContext{downloads, tx, failing_downloads(), &clock}, log));
    // The builder goes in as an argument and not as a capture, so it lives in the coroutine's
    // frame.
    router = rt->block_on([](corvane::protocol::ProtocolRouterBuilder b) -> asio::awaitable<corvane::protocol::ProtocolRouter> {
      co_return std::move(b).spawn();
    }(std::move(b)));
    if (drain_events) {
      // Reads events so that the bounded channel does not fill up while many offers arrive. The
      // receiver and the counter are passed as arguments because the closure is destroyed at the
      // end of this statement while the coroutine runs on. The loop ends when the last sender is
      // gone.
      drain.emplace(async::spawn(*rt, [](async::Receiver<InboxEvent> rx, std::atomic<std::size_t>* n) -> asio::awaitable<void> {
        for (;;) {
          auto op = rx.recv();
          auto e = co_await std::move(op);
          if (!e) co_return;
          ++*n;
        }
      }(std::move(rx), &drained)));
    } else {
      events.emplace(std::move(rx));
    }
  }
  // The order matters: the router stops first so that no handler is left using the lab, then the
  // pushers close, then the endpoints are released. The runtime goes last because the steps before
  // it still run on it.
  ~Lab() {
    rt->block_on(router->shutdown());
    for (auto& c : pushers) rt->block_on(c.close());
    router.reset();
    inbox.reset();
    pushers.clear();
    rt->shutdown();
  }
  Endpoint bind() {
    return rt->block_on(test_support::net::loopback_endpoint_builder({}, {.short_initial_rtt = true}).bind(*rt)).value();
  }
  // Binds every pusher up to i, so pusher(1) on a new lab also creates pusher 0. A later call with
  // a higher index may move the vector's storage, so a reference should be used at once or copied.
  Endpoint& pusher(std::size_t i = 0) {
    while (pushers.size() <= i) pushers.push_back(bind());
    return pushers[i];
  }
  // The contact is stored under the pusher's endpoint ID, which is what its connections and its
  // tickets carry.
  void befriend(std::size_t i) {
    ASSERT_TRUE(upsert_contact(home.db(), "Pusher " + std::to_string(i), pusher(i).id().display(), "contact").has_value());
  }
  // Builds an offer whose ticket names pusher i. Which endpoint then sends it is decided
  // separately, by the index given to push.
  Offer offer_from(std::size_t i, std::uint64_t size = 100) {
    return Offer{"notes.txt", size, 1, false, ticket_naming(pusher(i)), std::nullopt};
  }

  // send_offer from pusher `i` on a connection of its own, closed with 0 "done" afterwards.
  Result<std::string> push(const Offer& offer, std::size_t i = 0) {
    return rt->block_on(push_on(pusher(i), loopback_addr_of(*inbox), offer));
  }
  // All arguments are taken by value, so the coroutine owns them for as long as it runs.
  static asio::awaitable<Result<std::string>> push_on(Endpoint from, corvane::EndpointAddr to, Offer offer) {
    auto connect_op = from.connect(to, std::string(kOfferAlpn));
    auto conn = co_await std::move(connect_op);
    // A failed connection is turned into a plain error, so callers see one error type whether
    // connecting or sending went wrong.
    if (!conn) co_return platform::error::unexpected(platform::error::Error(conn.error().display()));
    auto op = send_offer(*conn, std::move(offer));
    auto reply = co_await std::move(op);
    conn->close(0, "done");
    co_return reply;
  }
  // Raw bytes from pusher `i`; what came back, nothing when the read failed.
  std::optional<std::string> raw(const Bytes& request, std::size_t i = 0) {
    // Goes past send_offer so that requests can be sent that it would never write. The results of
    // writing and finishing are ignored because the inbox may give up on a request before all of
    // it is sent; what counts is the reply. An empty string means that the stream ended without
    // one.
    return rt->block_on([](Endpoint from, corvane::EndpointAddr to, Bytes request) -> asio::awaitable<std::optional<std::string>> {
      auto connect_op = from.connect(to, std::string(kOfferAlpn));
      auto conn = co_await std::move(connect_op);
      if (!conn) co_return std::nullopt;
      auto open_op = conn->open_bi();
      auto streams = co_await std::move(open_op);
      if (!streams) co_return std::nullopt;
      auto& [send, recv] = *streams;
      auto write_op = send.write_all(request);
      (void)co_await std::move(write_op);
      (void)send.finish();
      auto read_op = recv.read_to_end(1 << 20);
      auto read = co_await async::timeout(async::Clock::real(), 10s, std::move(read_op));
      conn->close(0, "done");
      if (!read || !*read) co_return std::nullopt;
      co_return std::string((*read)->begin(), (*read)->end());
    }(pusher(i), loopback_addr_of(*inbox), request));
  }
  // Gives one line per status with its count, such as "accepted|1". Sorting by status keeps the
  // text the same whatever order the offers came in.
  std::string rows() {
    std::string cmd = "sqlite3 '" + home.db().string() + "' 'SELECT status, count(*) FROM offers GROUP BY status ORDER BY status'";
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[256];
    while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    if (p != nullptr) ::pclose(p);
    return out;
  }
};

TEST(OfferProtocol, AcceptAndBothRefusalsWithTheirExactReplies) {
  Lab lab;
  lab.befriend(0);
  // 1 MB is 1048576 bytes: an offer of exactly that size is accepted, and one byte more is
  // refused.
  ASSERT_TRUE(put_setting("ui.max_auto_accept_mb", "1").has_value());
  auto accepted = lab.push(lab.offer_from(0, 1048576));
  ASSERT_TRUE(accepted.has_value()) << accepted.error().report();
  EXPECT_EQ(*accepted, "accept");
  EXPECT_TRUE(is_accepted(*accepted));
  auto large = lab.push(lab.offer_from(0, 1048577));
  ASSERT_TRUE(large.has_value()) << large.error().report();
  EXPECT_EQ(*large, "rejected: larger than the 1 MB this device accepts automatically");
  // This push still comes from pusher 0, which is a contact, but its ticket names pusher 1. The
  // mismatch gets the same reply as an unknown sender.
  auto stranger = lab.push(lab.offer_from(1));
  ASSERT_TRUE(stranger.has_value()) << stranger.error().report();
  EXPECT_EQ(*stranger, "rejected: not in contacts");
  // Each handler saw the pusher's close and ended at once (its 10 s are on a clock nobody moves).
  for (std::size_t n = 0; n < 3; ++n) {
    auto end = lab.log->wait(n);
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end) << **end;
  }
  EXPECT_EQ(lab.rows(), "accepted|1\nrejected_too_large|1\nrejected_unknown|1\n");
  EXPECT_EQ(OfferHandler(OfferContext{"/in", async::channel<InboxEvent>(1).first}).debug(),
            "OfferHandler { downloads_dir: \"/in\", events: Sender { .. } }");
}

TEST(OfferProtocol, RequestsAtAndPastTheLimitAndBadOffersGetNoReply) {
  Lab lab;
  lab.befriend(0);
  const std::string body = offer_json(lab.offer_from(0));
  std::string at_limit = body;
  // The padding goes in just before the closing brace, where JSON allows white space, so the offer
  // stays valid while growing to exactly the limit.
  at_limit.insert(at_limit.size() - 1, std::string(kOfferRequestLimit - at_limit.size(), ' '));
  ASSERT_EQ(at_limit.size(), 65536u);
  EXPECT_EQ(lab.raw(bytes_of(at_limit)), "accept");
  // Entry 0 of the log belongs to this accepted offer, which is why the bad requests below count
  // from 1.
  ASSERT_TRUE(lab.log->wait(0));

  struct Case {
    std::string name;
    std::string request;
    std::string error;  // the handler's failure as the router logs it
  };
  // The first row is still valid JSON, a full-size offer with one space after it, so nothing but
  // its length can refuse it. The others are short and fail in the parser.
  const std::vector<Case> cases = {
      {"65,537 bytes", at_limit + " ", "longer than 65536 bytes"},
      {"not JSON", "{\"name\":", "bad offer payload"},
      {"size twice", R"({"name":"a","size":1,"size":1,"file_count":1,"is_folder":false,"ticket":"t"})", "bad offer payload"},
      {"empty", "", "bad offer payload"},
  };
  std::size_t n = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = lab.raw(bytes_of(c.request));
    // Both a failed read and an empty stream count as no reply.
    EXPECT_TRUE(!reply || reply->empty()) << *reply;
    auto end = lab.log->wait(n++);
    ASSERT_TRUE(end);
    ASSERT_TRUE(*end);
    EXPECT_NE((*end)->find(c.error), std::string::npos) << **end;
    EXPECT_EQ((*end)->find("invalid JSON"), std::string::npos) << "only the outermost text: " << **end;
  }
  // send_offer meets a refused request as a reply without "accept".
  Offer huge = lab.offer_from(0);
  // The note alone is longer than the 65536 bytes a request may have, so the offer is too long
  // whatever its other members hold.
  huge.note = std::string(70000, 'n');
  auto pushed = lab.push(huge);
  EXPECT_TRUE(!pushed || !is_accepted(*pushed));
  // Just the padded offer left a row: a request that is too long or cannot be parsed never reaches
  // the table.
  EXPECT_EQ(lab.rows(), "accepted|1\n");
}

TEST(OfferProtocol, AHalfWrittenOfferIsClosedAfterTwentySecondsWhileOthersAreServed) {
  Lab lab;
  lab.befriend(1);
  Endpoint from = lab.pusher(0);
  auto conn = lab.rt->block_on(from.connect(loopback_addr_of(*lab.inbox), std::string(kOfferAlpn))).value();
  auto streams = lab.rt->block_on(conn.open_bi()).value();
  // The text stops inside a member name and the stream is never finished, so the handler can
  // neither parse it nor see its end.
  const Bytes half = bytes_of(R"({"name":"notes.txt","si)");
  ASSERT_TRUE(lab.rt->block_on(streams.first.write_all(half)).has_value());
  // The clock may move only after the handler has armed its timer. If it moved earlier, the
  // deadline would be counted from the later time, and 19 s + 1 s would not reach it.
  ASSERT_TRUE(lab.rt->block_on(async::timeout(async::Clock::real(), 5s, lab.clock.wait_for_timers(1))).has_value());
  lab.clock.advance(19s);
  // Meanwhile another pusher is served.
  auto other = lab.push(lab.offer_from(1), 1);
  ASSERT_TRUE(other.has_value()) << other.error().report();
  EXPECT_EQ(*other, "accept");
  // The other pusher's handler ends first, so it takes entry 0 and the stalled one will be entry
  // 1.
  auto served = lab.log->wait(0);
  ASSERT_TRUE(served);
  EXPECT_FALSE(*served);
  EXPECT_FALSE(conn.close_reason());
  // Completes the 20 s: at 19 s the connection was still open, and this last second must end it.
  lab.clock.advance(1s);
  auto end = lab.log->wait(1);
  ASSERT_TRUE(end);
  ASSERT_TRUE(*end);
  EXPECT_EQ(**end, "offer not received in time");
  auto closed = lab.rt->block_on(async::timeout(async::Clock::real(), 5s, conn.wait_closed()));
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->kind(), ConnectionErrorKind::ApplicationClosed);
  // The pusher is told the same text that the handler reports, here as the reason of the close.
  EXPECT_EQ(closed->reason(), "offer not received in time");
  EXPECT_EQ(lab.rows(), "accepted|1\n");
}

// A recipient that serves the offer protocol, reads the offer whole and never answers: it holds its
// side of the stream open until the pusher closes the connection.
class SilentOfferHandler final : public corvane::protocol::ProtocolHandler {
 public:
  std::string debug() const override { return "SilentOfferHandler"; }
  asio::awaitable<Result<void, corvane::AcceptError>> accept(Connection connection) const override {
    return run(std::move(connection));
  }

 private:
  static asio::awaitable<Result<void, corvane::AcceptError>> run(Connection c) {
    auto accept_op = c.accept_bi();
    // The streams are declared at the coroutine's own level, so they stay alive through the wait
    // for the close. Held inside the if, they would be dropped after the read and the pusher would
    // see the stream end instead of silence.
    auto streams = co_await std::move(accept_op);
    if (streams) {
      auto read_op = streams->second.read_to_end(kOfferRequestLimit);
      (void)co_await std::move(read_op);
    }
    auto closed_op = c.wait_closed();
    (void)co_await std::move(closed_op);
    co_return Result<void, corvane::AcceptError>{};
  }
};

TEST(OfferProtocol, ARecipientThatNeverAnswersGivesUpTheOfferTwentySecondsAfterItWasSent) {
  Lab lab;
  // Bound directly and not through pusher(), so the lab does not close it and the test has to do
  // so itself.
  Endpoint silent = lab.bind();
  corvane::protocol::ProtocolRouterBuilder b(silent);
  b.add_handler(std::string(kOfferAlpn), std::make_unique<SilentOfferHandler>());
  auto router = lab.rt->block_on([](corvane::protocol::ProtocolRouterBuilder b) -> asio::awaitable<corvane::protocol::ProtocolRouter> {
    co_return std::move(b).spawn();
  }(std::move(b)));
  auto conn = lab.rt->block_on(lab.pusher(0).connect(loopback_addr_of(silent), std::string(kOfferAlpn))).value();
  // Runs as a task because the test thread must stay free to move the clock. The clock passed here
  // times the sender's wait; no lab handler takes part.
  auto push = async::spawn(*lab.rt, send_offer(conn, lab.offer_from(0), &lab.clock));
  // The offer is written and the reply's wait armed: nothing but the clock ends it now.
  ASSERT_TRUE(lab.rt->block_on(async::timeout(async::Clock::real(), 5s, lab.clock.wait_for_timers(1))).has_value());
  lab.clock.advance(19s);
  // A real pause, to give a wait that ends too early the time to show itself. Without it the check
  // below could run before the task had reacted.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(push.is_finished());
  lab.clock.advance(1s);
  // Three layers to open: the timeout, the task's join, and then send_offer's own result, which
  // has to be the error.
  auto reply = lab.rt->block_on(async::timeout(async::Clock::real(), 5s, push.join()));
  ASSERT_TRUE(reply.has_value());
  ASSERT_TRUE(reply->has_value());
  ASSERT_FALSE(reply->value().has_value());
  EXPECT_EQ(reply->value().error().report(), "Error: recipient did not answer");
  conn.close(0, "done");
  // The connection was closed first because the silent handler waits for just that. With it ended
  // the router can stop, and then its endpoint.
  lab.rt->block_on(router.shutdown());
  lab.rt->block_on(silent.close());
}

TEST(OfferProtocol, HundredOffersFromTenPushersAtOnceAllGetTheirReply) {
  Lab lab;
  for (std::size_t i = 0; i < 10; i += 2) lab.befriend(i);  // the even ones are contacts
  // Ten rounds: the ten pushers connect (one handshake after another: the endpoint takes at most 4
  // handshakes at a time from one address, and all of them share 127.0.0.1), then push at once.
  for (int round = 0; round < 10; ++round) {
    std::vector<Connection> conns;
    for (std::size_t i = 0; i < 10; ++i) {
      auto c = lab.rt->block_on(lab.pusher(i).connect(loopback_addr_of(*lab.inbox), std::string(kOfferAlpn)));
      ASSERT_TRUE(c.has_value()) << c.error().display();
      conns.push_back(std::move(*c));
    }
    std::vector<async::JoinHandle<Result<std::string>>> pushes;
    for (std::size_t i = 0; i < 10; ++i) {
      // The connection and the offer are arguments, so each task owns its own and does not depend
      // on the closure or the loop variable.
      pushes.push_back(async::spawn(*lab.rt, [](Connection c, Offer o) -> asio::awaitable<Result<std::string>> {
        auto op = send_offer(c, std::move(o));
        auto reply = co_await std::move(op);
        c.close(0, "done");
        co_return reply;
      }(conns[i], lab.offer_from(i))));
    }
    // Joined in starting order, whatever order the tasks end in, so that each reply can be
    // compared with its own pusher.
    for (std::size_t i = 0; i < 10; ++i) {
      auto r = lab.rt->block_on(pushes[i].join());
      ASSERT_TRUE(r.has_value());
      ASSERT_TRUE(r->has_value()) << (*r).error().report();
      EXPECT_EQ(**r, i % 2 == 0 ? "accept" : "rejected: not in contacts") << round << " " << i;
    }
  }
  // Five contacts and five strangers over ten rounds give 50 rows each. A lost or doubled offer
  // would change a count.
  EXPECT_EQ(lab.rows(), "accepted|50\nrejected_unknown|50\n");
}

}  // namespace
}  // namespace core::signal
