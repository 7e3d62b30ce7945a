// The pairing protocol between two real endpoints on loopback: the answering handler on a router,
// the requester through request_pairing or a raw stream. The binary moves itself into a network
// namespace of its own first; HOME is a scratch folder per test, so contacts land in a fresh
// history.db.
#include "core/pairing/pair_handler.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/contacts.h"
#include "core/data_dir.h"
#include "core/pairing/pair_messages.h"
#include "core/pairing/request_pairing.h"
#include "core/scratch.h"
#include "core/signal/address_code.h"
#include "corvane/protocol/protocol_router.h"
#include "platform/async/join_handle.h"
#include "platform/async/runtime.h"
#include "platform/async/timeout.h"
#include "support/async/virtual_clock.h"
#include "support/net/loopback_endpoint.h"
#include "support/net/namespace.h"

namespace core::pairing {
namespace {

namespace async = platform::async;
using corvane::Connection;
using corvane::Endpoint;
using corvane::protocol::ProtocolHandler;
using platform::error::Result;
using platform::quic::driver::ConnectionError;
using platform::quic::driver::ConnectionErrorKind;
using test_support::net::loopback_addr_of;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The answer when the slot is empty, and also when the code in it has reached its expiry time.
constexpr const char* kNoCode = "no pairing code is being shown on that device";
// The answer to a nonce that differs from the one on display.
constexpr const char* kExpired = "that pairing code has expired \xe2\x80\x94 show a fresh QR";
const std::string kNonce = "0123456789abcdef0123";

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// What one handler call ended with, and the connection's close reason right after it.
struct HandlerEnd {
  // Empty when the handler succeeded.
  std::optional<PairingError> error;
  // Empty when the connection was still open as the handler returned.
  std::optional<ConnectionError> close;
};

// Handlers add their ends on the runtime's threads while the test thread waits for them, so the
// mutex guards the list on both sides.
class HandlerLog {
 public:
  void add(HandlerEnd end) {
    std::lock_guard lock(mu_);
    ends_.push_back(std::move(end));
    cv_.notify_all();
  }
  // The n-th end (from 0), once it came within `limit`.
  std::optional<HandlerEnd> wait(std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    // The condition is tested before waiting, so an end that came earlier is returned at once.
    if (!cv_.wait_for(lock, limit, [&] { return ends_.size() > n; })) return std::nullopt;
    // Returns a copy, since a later add may move the list's storage.
    return ends_[n];
  }
  std::size_t size() {
    std::lock_guard lock(mu_);
    return ends_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<HandlerEnd> ends_;
};

// Takes its arguments by value: they live in the coroutine's frame, so they remain valid after the
// accept call that made it has returned.
asio::awaitable<Result<void, corvane::AcceptError>> recorded(Connection conn, PairHandlerOptions options,
                                                             std::shared_ptr<HandlerLog> log) {
  // The handler takes over the connection, so a second handle is kept to ask for the close reason
  // afterwards.
  Connection watched = conn;
  auto op = handle_pair_request(std::move(conn), std::move(options));
  auto r = co_await std::move(op);
  HandlerEnd end;
  if (!r) end.error = r.error();
  end.close = watched.close_reason();
  log->add(std::move(end));
  // The router is told of success either way; a handler error goes into the log alone.
  co_return Result<void, corvane::AcceptError>{};
}

// handle_pair_request, each call's end noted in a log.
class RecordingPairHandler final : public ProtocolHandler {
 public:
  RecordingPairHandler(PairHandlerOptions options, std::shared_ptr<HandlerLog> log)
      : options_(std::move(options)), log_(std::move(log)) {}
  std::string debug() const override { return "RecordingPairHandler"; }
  asio::awaitable<Result<void, corvane::AcceptError>> accept(Connection connection) const override {
    return recorded(std::move(connection), options_, log_);
  }

 private:
  PairHandlerOptions options_;
  std::shared_ptr<HandlerLog> log_;
};

// A wall clock the test sets.
struct ManualWallClock {
  // Shared by the clocks handed out, so changing the number moves them all. It is atomic because
  // handlers read it on runtime threads while the test writes it.
  std::shared_ptr<std::atomic<std::int64_t>> seconds = std::make_shared<std::atomic<std::int64_t>>(1'000'000);
  WallClock clock() const {
    // The copy lets the returned function hold the number itself, without a pointer back to this
    // object.
    auto s = seconds;
    return [s] { return std::chrono::system_clock::time_point(std::chrono::seconds(s->load())); };
  }
  std::chrono::system_clock::time_point now() const { return clock()(); }
};

// One showing endpoint with a router serving `handler` under the pairing ALPN, and requester
// endpoints, on one runtime.
struct Lab {
  core_test::ScratchHome home;
  std::unique_ptr<async::Runtime> rt = async::Runtime::create({.worker_threads = 2}).value();
  // Handlers get pointers to this clock and to the slot, so both must outlive the router. Time
  // here moves only when a test advances it.
  async::testing::VirtualClock clock;
  ManualWallClock wall;
  ShownPairingCodeSlot slot;
  // Filled by the default handler only; a test that passes its own handler finds nothing here.
  std::shared_ptr<HandlerLog> log = std::make_shared<HandlerLog>();
  std::optional<Endpoint> server;
  std::vector<Endpoint> clients;
  std::optional<corvane::protocol::ProtocolRouter> router;

  explicit Lab(std::unique_ptr<ProtocolHandler> handler = nullptr) {
    server = bind();
    if (!handler) handler = std::make_unique<RecordingPairHandler>(options(), log);
    corvane::protocol::ProtocolRouterBuilder b(*server);
    b.add_handler(std::string(kPairAlpn), std::move(handler));
    // The builder is passed as a parameter, so it lives in the coroutine's frame and does not
    // depend on the lambda object.
    router = rt->block_on([](corvane::protocol::ProtocolRouterBuilder b) -> asio::awaitable<corvane::protocol::ProtocolRouter> {
      co_return std::move(b).spawn();
    }(std::move(b)));
  }
  // Shutting down the router and closing the clients are asynchronous and need a running runtime,
  // so they come first. The endpoint handles are then released, and the runtime stops last.
  ~Lab() {
    rt->block_on(router->shutdown());
    for (auto& c : clients) rt->block_on(c.close());
    router.reset();
    server.reset();
    clients.clear();
    rt->shutdown();
  }
  Endpoint bind() {
    return rt->block_on(test_support::net::loopback_endpoint_builder({}, {.short_initial_rtt = true}).bind(*rt)).value();
  }
  // Binds endpoints up to index i on first use. The vector may move its elements as it grows, so a
  // returned reference holds only until a higher index is first asked for.
  Endpoint& client(std::size_t i = 0) {
    while (clients.size() <= i) clients.push_back(bind());
    return clients[i];
  }
  PairHandlerOptions options() { return PairHandlerOptions{&clock, wall.clock(), &slot}; }
  corvane::EndpointAddr server_addr() const { return loopback_addr_of(*server); }
  std::string client_code(std::size_t i = 0) { return signal::make_address_code(loopback_addr_of(client(i))); }

  // Shows a code valid for 300 s; its receiver.
  async::Receiver<PairedDevice> show(std::optional<PairingCodeGuard>& guard, std::string nonce = kNonce) {
    auto [tx, rx] = async::channel<PairedDevice>(kPairedDeviceChannelCapacity);
    // The sender moves into the slot's record, so the receiver sees its channel close once the
    // record is dropped. The caller owns the guard, whose lifetime decides how long the code stays
    // on display.
    guard.emplace(slot.store(ShownPairingCode{nonce, "Desk", "ksaddr-desk", std::move(tx), wall.now() + 300s}));
    // A name from a structured binding is not moved on return by itself, so the move is spelled
    // out.
    return std::move(rx);
  }

  // Writes `request` raw from client `i` and reads what comes back; nothing when the read failed.
  std::optional<std::string> raw(const Bytes& request, std::size_t i = 0) {
    Endpoint from = client(i);
    // Failing to connect, to open a stream or to read gives nothing, while a stream that ends
    // without data gives an empty string. Tests of refused requests accept either.
    return rt->block_on([](Endpoint from, corvane::EndpointAddr to, Bytes request) -> asio::awaitable<std::optional<std::string>> {
      auto connect_op = from.connect(to, std::string(kPairAlpn));
      auto conn = co_await std::move(connect_op);
      if (!conn) co_return std::nullopt;
      auto open_op = conn->open_bi();
      auto streams = co_await std::move(open_op);
      if (!streams) co_return std::nullopt;
      auto& [send, recv] = *streams;
      auto write_op = send.write_all(request);
      (void)co_await std::move(write_op);
      (void)send.finish();
      // Far above the 16,384-byte message limit, so this reader does not cut a reply short.
      auto read_op = recv.read_to_end(1 << 20);
      // Uses the real clock, because the lab's clock stands still and would never end a stuck
      // read.
      auto read = co_await async::timeout(async::Clock::real(), 10s, std::move(read_op));
      // The handler waits for this close after its reply, and its own limit is on the lab's clock,
      // which does not move by itself.
      conn->close(0, "paired");
      // The outer result tells of the timeout and the inner one of the read.
      if (!read || !*read) co_return std::nullopt;
      co_return std::string((*read)->begin(), (*read)->end());
    }(from, server_addr(), request));
  }
  // Runs the real requester on the lab's clock, so its time limits pass only if a test advances
  // them.
  PairingResult<PairingExchange> request(const PairRequest& r, std::size_t i = 0) {
    return rt->block_on(request_pairing(client(i), server_addr(), r, &clock));
  }
  std::vector<ContactRecord> devices() { return query_contacts(*history_db_path(), std::string("device")).value(); }
};

std::string request_json(const std::string& name, const std::string& addr, const std::string& nonce) {
  return pair_request_json(PairRequest{name, addr, nonce});
}

TEST(PairProtocol, TheRightNoncePairsAndEveryDeviceWithTheCodePairs) {
  Lab lab;
  std::optional<PairingCodeGuard> guard;
  auto rx = lab.show(guard);
  // Pairing does not use up the code: a second endpoint pairs with the same nonce while the same
  // guard is alive.
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto r = lab.request(PairRequest{"Laptop " + std::to_string(i), lab.client_code(i), kNonce}, i);
    ASSERT_TRUE(r.has_value()) << r.error().report();
    EXPECT_EQ(r->reply, (PairReply{true, "Desk", "ksaddr-desk", std::nullopt}));
    EXPECT_EQ(r->remote_id, lab.server->id().display());
    auto paired = rx.try_recv();
    ASSERT_TRUE(paired.has_value());
    EXPECT_EQ(paired->name, "Laptop " + std::to_string(i));
    EXPECT_EQ(paired->device_id, lab.client_code(i));
    // The requester's close reached the handler, which ended at once (its 10 s wait is on a clock
    // nobody advances).
    auto end = lab.log->wait(i);
    ASSERT_TRUE(end);
    EXPECT_FALSE(end->error) << end->error->report();
    ASSERT_TRUE(end->close);
    EXPECT_EQ(end->close->kind(), ConnectionErrorKind::ApplicationClosed);
    EXPECT_EQ(end->close->code(), 0u);
    EXPECT_EQ(end->close->reason(), "paired");
  }
  const auto devices = lab.devices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].name, "Laptop 0");
  EXPECT_EQ(devices[0].device_id, lab.client_code(0));
  EXPECT_EQ(devices[0].kind, "device");
  EXPECT_EQ(devices[1].device_id, lab.client_code(1));
  // Still on display after two pairings.
  EXPECT_EQ(lab.slot.shown_nonce(), kNonce);
  // The success reply writes `error` as null, not absent.
  EXPECT_EQ(pair_reply_json({true, "Desk", "a", std::nullopt}), R"({"ok":true,"name":"Desk","addr":"a","error":null})");
  EXPECT_EQ(pair_reply_json({false, "", "", std::string("no")}), R"({"ok":false,"name":"","addr":"","error":"no"})");
}

TEST(PairProtocol, RequestCasesTable) {
  // A well-formed address code, but for a freshly made key that is not the one the requester
  // connects with.
  const std::string other_device = signal::make_address_code(corvane::EndpointAddr(corvane::SecretKey::generate().public_key()));
  struct Case {
    std::string name;
    std::string request;      // raw bytes; "$ADDR" stands for the requester's address code
    std::string reply_error;  // the refusal; empty: paired
    std::string stored_name;  // the contact and PairedDevice (paired only)
    // The name as handed to the showing side. It is not trimmed as the stored one is: "  Laptop
    // \t" is stored as "Laptop" but reported with its blanks. A blank name becomes "Device" in
    // both places.
    std::string reported_name;
    // Set where the sent address does not belong to the connecting endpoint. The ID taken from the
    // connection is then stored in its place, so a request cannot register some other device.
    bool stored_id_is_hex = false;
  };
  // The nonce is compared exactly, so capitals or a trailing space make it a different one. The
  // other fields are lenient: a bad address or a blank name still pairs.
  const std::vector<Case> cases = {
      {"blank name", request_json("   ", "$ADDR", kNonce), "", "Device", "Device"},
      {"empty name", request_json("", "$ADDR", kNonce), "", "Device", "Device"},
      {"spaces around a name", request_json("  Laptop \t", "$ADDR", kNonce), "", "Laptop", "  Laptop \t"},
      {"addr of another device", request_json("Laptop", other_device, kNonce), "", "Laptop", "Laptop", true},
      {"addr that is no address", request_json("Laptop", "nonsense", kNonce), "", "Laptop", "Laptop", true},
      {"array form", R"(["Laptop","$ADDR",")" + kNonce + R"("])", "", "Laptop", "Laptop"},
      {"extra keys, any order", R"({"x":[1,{"nonce":2}],"nonce":")" + kNonce + R"(","addr":"$ADDR","name":"Laptop","y":null})",
       "", "Laptop", "Laptop"},
      {"nonce in capitals", request_json("Laptop", "$ADDR", "0123456789ABCDEF0123"), kExpired, "", ""},
      {"nonce with a space", request_json("Laptop", "$ADDR", kNonce + " "), kExpired, "", ""},
      {"other nonce", request_json("Laptop", "$ADDR", "ffffffffffffffffffff"), kExpired, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new home and database, so the counts below start from zero.
    Lab lab;
    std::optional<PairingCodeGuard> guard;
    auto rx = lab.show(guard);
    std::string request = c.request;
    // The address code exists only once the client endpoint is bound, so the table carries a
    // five-character placeholder.
    if (auto at = request.find("$ADDR"); at != std::string::npos) request.replace(at, 5, lab.client_code());
    auto reply = lab.raw(bytes_of(request));
    ASSERT_TRUE(reply.has_value());
    auto parsed = parse_pair_reply(bytes_of(*reply));
    ASSERT_TRUE(parsed.has_value()) << *reply;
    if (!c.reply_error.empty()) {
      // A refusal has no side effects: no contact is stored, nothing is sent to the showing side,
      // and the code stays on display for the next attempt.
      EXPECT_EQ(*parsed, (PairReply{false, "", "", c.reply_error}));
      EXPECT_TRUE(lab.devices().empty());
      EXPECT_FALSE(rx.try_recv().has_value());
      EXPECT_EQ(lab.slot.shown_nonce(), kNonce);
      continue;
    }
    EXPECT_EQ(*parsed, (PairReply{true, "Desk", "ksaddr-desk", std::nullopt}));
    const std::string id = c.stored_id_is_hex ? lab.client().id().display() : lab.client_code();
    const auto devices = lab.devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].name, c.stored_name);
    EXPECT_EQ(devices[0].device_id, id);
    auto paired = rx.try_recv();
    ASSERT_TRUE(paired.has_value());
    EXPECT_EQ(paired->name, c.reported_name);
    EXPECT_EQ(paired->device_id, id);
  }
}

TEST(PairProtocol, AnExpiredCodeEmptiesTheSlotAndNoCodeIsRefusedAlike) {
  Lab lab;
  const Bytes right = bytes_of(request_json("Laptop", lab.client_code(), kNonce));
  // The raw reply texts are compared, so a requester cannot tell an expired code from one that was
  // never shown.
  const std::string refused = pair_reply_json({false, "", "", std::string(kNoCode)});
  // Never shown.
  EXPECT_EQ(lab.raw(right), refused);
  std::optional<PairingCodeGuard> guard;
  auto rx = lab.show(guard);
  *lab.wall.seconds += 299;
  // The code is valid for 300 s and 299 have passed, so this request still pairs.
  EXPECT_EQ(parse_pair_reply(bytes_of(lab.raw(right).value()))->ok, true);
  ASSERT_TRUE(rx.try_recv().has_value());
  *lab.wall.seconds += 1;  // at expires_at
  EXPECT_EQ(lab.raw(right), refused);
  // The refused request itself emptied the slot; the guard is still alive and did not do it.
  EXPECT_EQ(lab.slot.shown_nonce(), std::nullopt);
  // The record went with its sender: the showing side sees its channel end.
  EXPECT_EQ(rx.try_recv().error(), async::TryRecvError::Closed);
  EXPECT_EQ(lab.raw(right), refused);
  // The one row comes from the request made at 299 s.
  EXPECT_EQ(lab.devices().size(), 1u);
}

TEST(PairProtocol, AnOversizedOrInvalidRequestGetsNoReply) {
  struct Case {
    std::string name;
    Bytes request;
    std::string error;  // the handler's error text
  };
  std::string big = request_json("Laptop", "x", kNonce);
  // Spaces before the closing brace keep the JSON valid, so size is the only reason to refuse it:
  // the padding fills the text up to exactly 16,385 bytes, one over the limit.
  big.insert(big.size() - 1, std::string(16385 - big.size(), ' '));
  // A nonce that does not match is enough here, because receiving its refusal proves that the
  // full-size request was read and parsed.
  std::string at_limit = request_json("Laptop", "x", "other");
  at_limit.insert(at_limit.size() - 1, std::string(16384 - at_limit.size(), ' '));
  const std::vector<Case> cases = {
      {"16,385 bytes", bytes_of(big), "longer than 16384 bytes"},
      {"invalid JSON", bytes_of("{\"name\":"), "bad pairing request"},
      {"a field missing", bytes_of(R"({"name":"a","addr":"b"})"), "bad pairing request"},
      {"a repeated field", bytes_of(R"({"name":"a","addr":"b","nonce":"c","nonce":"d"})"), "bad pairing request"},
      {"two strings", bytes_of(R"(["a","b"])"), "bad pairing request"},
      {"a number", bytes_of(R"({"name":1,"addr":"b","nonce":"c"})"), "bad pairing request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lab lab;
    std::optional<PairingCodeGuard> guard;
    auto rx = lab.show(guard);
    auto reply = lab.raw(c.request);
    // Either the read failed or the stream ended empty; both mean that no reply was sent.
    EXPECT_TRUE(!reply || reply->empty()) << *reply;
    // The reason for the failure is not sent to the requester, so it is taken from the handler's
    // log.
    auto end = lab.log->wait(0);
    ASSERT_TRUE(end);
    ASSERT_TRUE(end->error);
    EXPECT_NE(end->error->display().find(c.error), std::string::npos) << end->error->report();
    EXPECT_TRUE(lab.devices().empty());
  }
  // 16,384 bytes are read.
  Lab lab;
  std::optional<PairingCodeGuard> guard;
  auto rx = lab.show(guard);
  ASSERT_EQ(at_limit.size(), 16384u);
  EXPECT_EQ(parse_pair_reply(bytes_of(lab.raw(bytes_of(at_limit)).value()))->error, std::string(kExpired));
}

TEST(PairProtocol, AFullChannelHoldsTheReplyAndAGoneReceiverDoesNot) {
  Lab lab;
  std::optional<PairingCodeGuard> guard;
  auto rx = lab.show(guard);
  // All eight requests come from one endpoint, so they fill the channel but update a single
  // contact row. That is why the ninth, from another endpoint, shows up as a second row.
  for (int i = 0; i < 8; ++i) {
    auto r = lab.request(PairRequest{"D" + std::to_string(i), lab.client_code(), kNonce});
    ASSERT_TRUE(r.has_value()) << r.error().report();
  }
  ASSERT_EQ(rx.len(), 8u);
  // Spawned as a task, because waiting for it here would block the test before it could make room
  // in the channel.
  auto ninth = async::spawn(*lab.rt, request_pairing(lab.client(1), lab.server_addr(),
                                                     PairRequest{"Ninth", lab.client_code(1), kNonce}, &lab.clock));
  // The ninth is stored and then waits for room before it replies.
  for (int i = 0; i < 500 && lab.devices().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(lab.devices().size(), 2u);
  // Real time for a reply that did not wait to arrive and fail the next check.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(ninth.is_finished());
  // Taking one entry leaves seven, the waiting handler adds the ninth, and the channel is back at
  // eight.
  ASSERT_EQ(rx.try_recv()->name, "D0");
  auto r = lab.rt->block_on(ninth.join());
  ASSERT_TRUE(r.has_value());
  // The outer result is the task's and the inner one the pairing's.
  ASSERT_TRUE(r->has_value()) << (*r).error().report();
  EXPECT_TRUE((*r)->reply.ok);
  EXPECT_EQ(rx.len(), 8u);

  // With the showing side's receiver gone, pairing still succeeds.
  { auto gone = std::move(rx); }
  // A closed channel must not hold the handler up as a full one does.
  auto again = lab.request(PairRequest{"After", lab.client_code(2), kNonce}, 2);
  ASSERT_TRUE(again.has_value()) << again.error().report();
  EXPECT_TRUE(again->reply.ok);
  // One row for each of the three endpoints used.
  EXPECT_EQ(lab.devices().size(), 3u);
}

TEST(PairProtocol, AHalfWrittenRequestIsClosedTwentySecondsAfterTheHandshake) {
  Lab lab;
  std::optional<PairingCodeGuard> guard;
  auto rx = lab.show(guard);
  Endpoint from = lab.client();
  auto conn = lab.rt->block_on(from.connect(lab.server_addr(), std::string(kPairAlpn))).value();
  auto streams = lab.rt->block_on(conn.open_bi()).value();
  // The text stops inside a key and the stream is never finished, so the handler keeps waiting for
  // the rest.
  const Bytes half = bytes_of(R"({"name":"Laptop","ad)");
  ASSERT_TRUE(lab.rt->block_on(streams.first.write_all(half)).has_value());
  // The handler waits on its one deadline.
  ASSERT_TRUE(lab.rt->block_on(async::timeout(async::Clock::real(), 5s, lab.clock.wait_for_timers(1))).has_value());
  // The timer was registered before the clock moves, so 19 s leave it one second short of its 20 s
  // limit. The short real sleep gives a handler that ended too early time to appear in the log.
  lab.clock.advance(19s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(lab.log->size(), 0u);
  EXPECT_FALSE(conn.close_reason());
  lab.clock.advance(1s);
  auto end = lab.log->wait(0);
  ASSERT_TRUE(end);
  ASSERT_TRUE(end->error);
  EXPECT_EQ(end->error->kind(), PairingErrorKind::RequestTimeout);
  EXPECT_EQ(end->error->message(), "pairing request not received in time");
  auto closed = lab.rt->block_on(async::timeout(async::Clock::real(), 5s, conn.wait_closed()));
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->kind(), ConnectionErrorKind::ApplicationClosed);
  auto read = lab.rt->block_on(async::timeout(async::Clock::real(), 5s, streams.second.read_to_end(1 << 20)));
  // The read ended within its 5 s; the next check shows that it ended with an error.
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->has_value());  // no reply, the connection is gone
  EXPECT_TRUE(lab.devices().empty());
}

TEST(PairProtocol, TheHandlerOnTheProcessSlotAndItsAcceptError) {
  {
    // This handler is not given the lab's options, so the lab's slot and clocks play no part in
    // its answer.
    Lab lab(std::make_unique<PairHandler>());
    EXPECT_EQ(PairHandler().debug(), "PairHandler");
    // The default handler reads the process's slot, where nothing is shown.
    ASSERT_EQ(SHOWN_PAIRING_CODE.shown_nonce(), std::nullopt);
    auto r = lab.request(PairRequest{"Laptop", lab.client_code(), kNonce});
    // A refusal is a complete reply, so the call returns a value whose ok is false. Errors are for
    // exchanges that break down.
    ASSERT_TRUE(r.has_value()) << r.error().report();
    EXPECT_EQ(r->reply, (PairReply{false, "", "", std::string(kNoCode)}));
  }
  // A failed exchange reaches the router as a user error with the outermost text only.
  auto errors = std::make_shared<std::vector<std::string>>();
  auto mu = std::make_shared<std::mutex>();
  // Notes the text of a failed accept and passes the result on to the router unchanged.
  class AcceptRecorder final : public ProtocolHandler {
   public:
    AcceptRecorder(std::shared_ptr<std::vector<std::string>> errors, std::shared_ptr<std::mutex> mu)
        : errors_(std::move(errors)), mu_(std::move(mu)) {}
    std::string debug() const override { return "AcceptRecorder"; }
    asio::awaitable<Result<void, corvane::AcceptError>> accept(Connection connection) const override {
      return run(std::move(connection), errors_, mu_);
    }

   private:
    static asio::awaitable<Result<void, corvane::AcceptError>> run(Connection c, std::shared_ptr<std::vector<std::string>> errors,
                                                                  std::shared_ptr<std::mutex> mu) {
      auto op = pair_handler_accept(std::move(c), PairHandlerOptions{});
      auto r = co_await std::move(op);
      // Taken after the last co_await, so the mutex is never held while the coroutine is
      // suspended.
      std::lock_guard lock(*mu);
      if (!r) {
        EXPECT_EQ(r.error().kind(), corvane::AcceptErrorKind::User);
        errors->push_back(r.error().report());
      }
      co_return r;
    }
    std::shared_ptr<std::vector<std::string>> errors_;
    std::shared_ptr<std::mutex> mu_;
  };
  Lab lab(std::make_unique<AcceptRecorder>(errors, mu));
  auto reply = lab.raw(bytes_of("{\"name\":"));
  EXPECT_TRUE(!reply || reply->empty());
  // The handler may finish after the client has its answer, so the list is polled for up to 500 *
  // 10 ms = 5 s.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(*mu);
      if (!errors->empty()) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // Declared after the lab, so it is released before the lab's destructor shuts down the router,
  // whose handlers use the same mutex.
  std::lock_guard lock(*mu);
  ASSERT_EQ(errors->size(), 1u);
  // The JSON reader's own message is not part of what the router gets.
  EXPECT_EQ((*errors)[0], "Error: bad pairing request");
}

// --- The requester against a showing side that misbehaves

enum class Shows { BigReply, NeverFinishes, NotJson };

// Reads the whole request like a proper handler and then answers wrongly in the chosen way, so the
// requester gets as far as reading the reply.
asio::awaitable<Result<void, corvane::AcceptError>> misbehave(Connection conn, Shows how,
                                                              std::shared_ptr<std::atomic<bool>> replied) {
  auto accept_op = conn.accept_bi();
  auto streams = co_await std::move(accept_op);
  if (!streams) co_return Result<void, corvane::AcceptError>{};
  auto& [send, recv] = *streams;
  auto read_op = recv.read_to_end(kPairMessageLimit);
  (void)co_await std::move(read_op);
  // The big reply is one byte over the 16,384 limit. The unfinished one is the start of a valid
  // reply, so nothing but its missing end is wrong.
  const std::string reply = how == Shows::BigReply        ? std::string(16385, 'x')
                            : how == Shows::NeverFinishes ? std::string(R"({"ok":true,"na)")
                                                          : std::string("accept");
  const Bytes out = bytes_of(reply);  // lives across the write
  auto write_op = send.write_all(out);
  (void)co_await std::move(write_op);
  // Without the finish the requester cannot know that no more data will come.
  if (how != Shows::NeverFinishes) (void)send.finish();
  // Set after the write, so a test that sees it knows the request has arrived and the reply was
  // handed to the stream.
  replied->store(true);
  auto closed_op = conn.wait_closed();
  (void)co_await async::timeout(async::Clock::real(), 30s, std::move(closed_op));
  co_return Result<void, corvane::AcceptError>{};
}

class Misbehaving final : public ProtocolHandler {
 public:
  Misbehaving(Shows how, std::shared_ptr<std::atomic<bool>> replied) : how_(how), replied_(std::move(replied)) {}
  std::string debug() const override { return "Misbehaving"; }
  asio::awaitable<Result<void, corvane::AcceptError>> accept(Connection connection) const override {
    return misbehave(std::move(connection), how_, replied_);
  }

 private:
  Shows how_;
  std::shared_ptr<std::atomic<bool>> replied_;
};

TEST(RequestPairing, ABadReplyIsRefusedWithItsReason) {
  struct Case {
    Shows how;
    PairingErrorKind kind;
    std::string text;  // the error's report contains it
  };
  // The size error comes from reading the stream and the other from parsing, so their kinds
  // differ. For bad JSON the whole report is compared, cause included.
  const Case cases[] = {
      {Shows::BigReply, PairingErrorKind::Passed, "longer than 16384 bytes"},
      {Shows::NotJson, PairingErrorKind::BadReply, "Error: bad pairing reply\n\nCaused by:\n    invalid JSON at byte 1"},
  };
  for (const auto& c : cases) {
    auto replied = std::make_shared<std::atomic<bool>>(false);
    Lab lab(std::make_unique<Misbehaving>(c.how, replied));
    auto r = lab.request(PairRequest{"Laptop", lab.client_code(), kNonce});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_NE(r.error().report().find(c.text), std::string::npos) << r.error().report();
  }
}

TEST(RequestPairing, AReplyNeverFinishedEndsTwentySecondsAfterTheReadBegan) {
  auto replied = std::make_shared<std::atomic<bool>>(false);
  Lab lab(std::make_unique<Misbehaving>(Shows::NeverFinishes, replied));
  // Runs as a task so that this thread is free to move the clock.
  auto pending = async::spawn(*lab.rt, request_pairing(lab.client(), lab.server_addr(),
                                                       PairRequest{"Laptop", lab.client_code(), kNonce}, &lab.clock));
  for (int i = 0; i < 500 && !replied->load(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(replied->load());
  // The showing side has the whole request, so the connect's bound is gone: this is the read's.
  ASSERT_TRUE(lab.rt->block_on(async::timeout(async::Clock::real(), 5s, lab.clock.wait_for_timers(1))).has_value());
  // At 19 s of the 20 s limit the request must still be pending, and the second added below ends
  // it.
  lab.clock.advance(19s);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(pending.is_finished());
  lab.clock.advance(1s);
  auto r = lab.rt->block_on(pending.join());
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ((*r).error().kind(), PairingErrorKind::ReplyTimeout);
  EXPECT_EQ((*r).error().report(), "Error: the other device did not finish pairing");
}

}  // namespace
}  // namespace core::pairing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Runs before any test creates a runtime, since on Linux a new thread starts in the network
  // namespace of the thread that creates it.
  auto entered = test_support::net::enter_private_network();
  if (!entered) {
    std::fprintf(stderr, "%s\n", entered.error().message().c_str());
    // Without the private network no test runs, and the non-zero exit makes that a failure.
    return 1;
  }
  return RUN_ALL_TESTS();
}
