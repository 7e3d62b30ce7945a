#include "core/receive.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>

#include "core/connection_path.h"
#include "core/receive_services.h"
#include "core/settings.h"
#include "core/scratch.h"
#include "corvane_blobs/provider/scripted_store.h"
#include "core/transfer_history.h"
#include "corvane/secret_key.h"
#include "corvane_blobs/format/collection.h"
#include "corvane_blobs/format/ticket.h"
#include "corvane_blobs/protocol/request.h"
#include "platform/async/join_handle.h"
#include "platform/async/runtime.h"
#include "platform/async/timeout.h"
#include "support/async/virtual_clock.h"
#include "support/net/loopback_endpoint.h"

namespace core {
namespace {

namespace fs = std::filesystem;
using corvane_blobs::format::ContentFormat;
using corvane_blobs::format::Hash;
using corvane_blobs::format::Ticket;
using corvane_blobs::protocol::kBlobsAlpn;

std::string ticket_text(ContentFormat format = ContentFormat::Raw) {
  auto key = corvane::SecretKey::from_bytes(std::array<std::uint8_t, 32>{9});
  Ticket t(corvane::EndpointAddr(key.public_key()), format, Hash::of(std::vector<std::uint8_t>{1, 2, 3}));
  return t.to_string();
}

// Services whose endpoint cannot be bound: the receive stops right after its row was inserted.
ReceiveServices refusing_bind() {
  ReceiveServices s;
  s.bind_endpoint = []() -> asio::awaitable<platform::error::Result<corvane::Endpoint>> {
    co_return platform::error::unexpected(platform::error::Error("no sockets here"));
  };
  return s;
}

std::string run(ReceiveServices services, std::string ticket, fs::path output) {
  auto rt = platform::async::Runtime::create({.worker_threads = 1});
  auto got = (*rt)->block_on(receive_ticket(std::move(services), std::move(ticket), std::move(output), std::nullopt));
  return got ? "" : got.error().chain();
}

TEST(ReceiveTicket, ADamagedTicketFailsBeforeAnyRowIsWritten) {
  core_test::ScratchHome home;
  for (std::string bad : {std::string("hello"), ticket_text().substr(0, 30), "node" + ticket_text().substr(4)}) {
    std::string got = run(refusing_bind(), bad, "out");
    EXPECT_EQ(got.rfind("that doesn't look like a Kestrune ticket: ", 0), 0u) << got;
  }
  EXPECT_FALSE(fs::exists(home.db()));  // not even the database was made
}

TEST(ReceiveTicket, TheRowKeepsTheOutputAsGivenAndEndsFailedWithTheErrorsOwnMessage) {
  struct Case {
    std::string ticket;
    std::string output;
    std::string file_name;
  };
  const std::string t = ticket_text(ContentFormat::HashSeq);
  const Case cases[] = {
      {"  " + t + "\n", "photos", "photos"},  // white space at both ends is no part of the ticket
      {t, "a/b/", "b"},
      {t, "/tmp/x/..", "download"},
      {t, "..", "download"},
      {t, "/", "download"},
      {t, std::string("caf\xe9"), "caf\xef\xbf\xbd"},  // not UTF-8: lossy in the row
  };
  for (const Case& c : cases) {
    core_test::ScratchHome home;
    EXPECT_EQ(run(refusing_bind(), c.ticket, c.output), "no sockets here");
    auto rows = query_transfers(home.db(), 10);
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 1u);
    const TransferRecord& row = rows->front();
    EXPECT_EQ(row.direction, "receive");
    EXPECT_EQ(row.file_name, c.file_name) << c.output;
    EXPECT_EQ(row.path, c.output == std::string("caf\xe9") ? "caf\xef\xbf\xbd" : c.output);
    EXPECT_EQ(row.hash, Hash::of(std::vector<std::uint8_t>{1, 2, 3}).to_hex());
    EXPECT_EQ(row.status, "failed");
    EXPECT_EQ(row.error, "no sockets here");
    EXPECT_EQ(row.size, 0);
  }
}

// Nothing answers at the ticket's address (a bound socket that reads nothing): three attempts bounded
// by 15 s with 750 ms and 1,500 ms between them, then the message without a suffix at 47.25 s.
TEST(ReceiveTicket, GivesUpAfterThreeAttemptsOfFifteenSecondsEach) {
  core_test::ScratchHome home;
  auto rt = platform::async::Runtime::create({.worker_threads = 2}).value();
  platform::async::testing::VirtualClock clock;
  boost::asio::io_context io;
  boost::asio::ip::udp::socket silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto sender = corvane::SecretKey::generate();
  std::set<corvane::SocketAddr> direct{corvane::socket::from_udp_endpoint(silent.local_endpoint())};
  Ticket ticket(corvane::EndpointAddr::from_parts(sender.public_key(), std::nullopt, direct), ContentFormat::Raw,
                Hash::of(std::vector<std::uint8_t>{1}));

  ReceiveServices services;
  auto* runtime = rt.get();
  services.bind_endpoint = [runtime]() -> asio::awaitable<platform::error::Result<corvane::Endpoint>> {
    // The builder lives in this frame: its bind reads it while it runs.
    auto builder = test_support::net::loopback_endpoint_builder(
        {}, {.family = test_support::net::LoopbackFamily::V4Only, .short_initial_rtt = true});
    auto bind = std::move(builder).bind(*runtime);
    auto ep = co_await std::move(bind);
    if (!ep) co_return platform::error::unexpected(platform::error::Error(ep.error().message()));
    co_return std::move(*ep);
  };
  services.open_store = []() -> asio::awaitable<platform::error::Result<corvane_blobs::api::StoreClient>> {
    co_return corvane_blobs::api::StoreClient::local().first;  // never asked: nothing is fetched
  };
  services.clock = &clock;

  std::string outcome = rt->block_on([&]() -> asio::awaitable<std::string> {
    auto receive = platform::async::spawn(
        receive_ticket(std::move(services), ticket.to_string(), home.path() / "out", std::nullopt));
    using namespace std::chrono_literals;
    // Attempt 1 at 0 s, attempt 2 at 15.75 s, attempt 3 at 32.25 s, given up at 47.25 s.
    for (auto step : {15000ms, 750ms, 15000ms, 1500ms, 15000ms}) {
      co_await clock.wait_for_timers(1);
      clock.advance(step);
    }
    auto got = co_await receive.join();
    co_return got && !*got ? (*got).error().chain() : std::string("no failure");
  }());
  EXPECT_EQ(outcome, "could not reach the sender (are they still online?)");
  auto rows = query_transfers(home.db(), 10);
  ASSERT_TRUE(rows && rows->size() == 1);
  EXPECT_EQ(rows->front().status, "failed");
  EXPECT_EQ(rows->front().error, "could not reach the sender (are they still online?)");
}

// The connections a sender on loopback holds (its accept task adds them).
struct Held {
  std::mutex mu;
  std::vector<corvane::Connection> connections;
  std::optional<corvane::Connection> first() {
    std::lock_guard lock(mu);
    if (connections.empty()) return std::nullopt;
    return connections.front();
  }
  void clear() {
    std::lock_guard lock(mu);
    connections.clear();
  }
};

// A sender on loopback that only completes handshakes on the blob protocol and holds the connections.
asio::awaitable<void> hold_connections(corvane::Endpoint ep, std::shared_ptr<Held> held) {
  for (;;) {
    auto incoming = co_await ep.accept();
    if (!incoming) co_return;
    auto accepting = std::move(*incoming).accept();
    if (!accepting) continue;
    auto conn = co_await accepting->established();
    if (!conn) continue;
    std::lock_guard lock(held->mu);
    held->connections.push_back(std::move(*conn));
  }
}

// The whole road but the transfer itself: the fetch is a stand-in that finds the content already in
// the store and reports progress; what the receive does around it is real (row, connection on
// loopback, path text, export).
// `features_cache`: the cached service flags (none: not set). Returns the path text afterwards.
std::optional<std::string> receive_on_loopback(const core_test::ScratchHome& home,
                                               std::optional<std::string> features_cache) {
  if (features_cache) {
    EXPECT_TRUE(put_setting("features_cache", *features_cache).has_value());
    EXPECT_TRUE(put_setting("features_fetched_at", std::to_string(std::time(nullptr))).has_value());
  }
  auto rt = platform::async::Runtime::create({.worker_threads = 2}).value();
  auto sender_builder = test_support::net::loopback_endpoint_builder(
      {std::string(kBlobsAlpn)}, {.family = test_support::net::LoopbackFamily::V4Only, .short_initial_rtt = true});
  auto sender = rt->block_on(std::move(sender_builder).bind(*rt)).value();
  auto held = std::make_shared<Held>();
  platform::async::spawn(*rt, hold_connections(sender, held));

  auto store = std::make_shared<corvane_blobs::testing::ScriptedStore>();
  const Hash a = store->add({'a'});
  const Hash b = store->add({'b', 'b'});
  const auto meta = corvane_blobs::format::Collection::from_entries({{"x/a.txt", a}, {"b.txt", b}}).meta_bytes();
  const Hash root = store->add(corvane_blobs::testing::hash_seq_bytes({store->add(meta), a, b}));
  Ticket ticket(test_support::net::loopback_addr_of(sender), ContentFormat::HashSeq, root);

  auto [client, inbox] = corvane_blobs::api::StoreClient::local();
  auto serving = platform::async::spawn(*rt, corvane_blobs::testing::serve_store(std::move(inbox), store));
  std::vector<std::uint64_t> reported;
  bool warped = false;
  ReceiveServices services;
  auto* runtime = rt.get();
  services.bind_endpoint = [runtime]() -> asio::awaitable<platform::error::Result<corvane::Endpoint>> {
    auto builder = test_support::net::loopback_endpoint_builder(
        {}, {.family = test_support::net::LoopbackFamily::V4Only, .short_initial_rtt = true});
    auto bind = std::move(builder).bind(*runtime);
    auto ep = co_await std::move(bind);
    if (!ep) co_return platform::error::unexpected(platform::error::Error(ep.error().message()));
    co_return std::move(*ep);
  };
  services.open_store = [client = client]() -> asio::awaitable<platform::error::Result<corvane_blobs::api::StoreClient>> {
    co_return client;
  };
  services.fetch = [&](corvane_blobs::api::StoreClient, corvane::Connection conn, corvane_blobs::format::HashAndFormat content,
                       std::function<void(std::uint64_t)> progress,
                       std::shared_ptr<corvane_blobs::get::SizeBound> bound) -> asio::awaitable<platform::error::Result<std::uint64_t>> {
    EXPECT_EQ(bound, nullptr);  // a plain receive caps nothing
    EXPECT_EQ(conn.alpn(), kBlobsAlpn);
    EXPECT_EQ(content.hash, root);
    for (std::uint64_t n : {1000u, 5000u}) progress(n);
    co_return 5123u;
  };
  services.speed_hud = process_receive_services().speed_hud;  // the cached flag
  services.start_warp = [&](const fs::path& p) { warped = p == fs::path("got"); };

  ReceiveProgress on_progress = [&](std::uint64_t n, std::optional<std::uint64_t> total) {
    EXPECT_EQ(total, std::nullopt);
    reported.push_back(n);
  };
  fs::current_path(home.path());  // the output is relative: joined to the current directory
  auto got = rt->block_on(receive_ticket(std::move(services), ticket.to_string(), "got", on_progress));
  EXPECT_TRUE(got.has_value()) << got.error().chain();
  if (!got) return std::nullopt;
  EXPECT_EQ(*got, 5123u);
  EXPECT_EQ(reported, (std::vector<std::uint64_t>{1000, 5000}));
  EXPECT_TRUE(warped);
  EXPECT_TRUE(fs::is_regular_file(home.path() / "got" / "x" / "a.txt"));
  EXPECT_EQ(fs::file_size(home.path() / "got" / "b.txt"), 2u);
  auto rows = query_transfers(home.db(), 10);
  EXPECT_TRUE(rows && rows->size() == 1);
  if (!rows || rows->empty()) return std::nullopt;
  EXPECT_EQ(rows->front().status, "done");
  EXPECT_EQ(rows->front().size, 5123);
  EXPECT_EQ(rows->front().path, "got");
  EXPECT_EQ(rows->front().error, std::nullopt);
  // The sender's side ends at once with code 0, not at its idle timeout: its slot is free again.
  auto closed = rt->block_on([](std::shared_ptr<Held> held) -> asio::awaitable<std::string> {
    using namespace std::chrono_literals;
    for (int i = 0; i < 100 && !held->first(); ++i) co_await platform::async::sleep_for(platform::async::Clock::real(), 10ms);
    auto conn = held->first();
    if (!conn) co_return "no connection";
    auto end = co_await platform::async::timeout(platform::async::Clock::real(), 3s, conn->wait_closed());
    if (!end) co_return "still open";
    co_return end->message();
  }(held));
  EXPECT_EQ(closed, "closed by peer: application code 0");

  { auto gone = std::move(client); }
  store->open_observations.clear();
  (void)rt->block_on(serving.join());
  held->clear();
  rt->block_on(sender.close());
  return last_connection_path();
}

TEST(ReceiveTicket, ASuccessRecordsTheBytesReadAndThePathAndWritesTheFolder) {
  // The slot lives for the process and is never cleared: the case that must store nothing runs first.
  {
    core_test::ScratchHome home;
    EXPECT_EQ(receive_on_loopback(home, R"({"speed_hud": false, "warp_mode": false})"), std::nullopt);
  }
  {
    core_test::ScratchHome home;
    auto path = receive_on_loopback(home, std::nullopt);  // a flag the cache does not name reads as on
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(path->rfind("direct \u00b7 LAN (", 0), 0u) << *path;
  }
}

// A receive of a blob from a sender on loopback whose fetch is `fetch` (the blob is in the store
// already), with the virtual clock moved on a second at a time (a moment of real time after each)
// until it ends: its error text ("" on success), the seconds it took on the clock, and the row's status.
struct ClockedOutcome {
  std::string error;
  int seconds = 0;
  std::string status;
};
ClockedOutcome receive_on_the_clock(
    std::function<asio::awaitable<platform::error::Result<std::uint64_t>>(platform::async::Clock&,
                                                                          std::function<void(std::uint64_t)>)>
        fetch) {
  using namespace std::chrono_literals;
  core_test::ScratchHome home;
  // Before the runtime: tasks it drops at its end may still hold sleeps on the clock.
  platform::async::testing::VirtualClock clock;
  auto rt = platform::async::Runtime::create({.worker_threads = 2}).value();
  auto sender_builder = test_support::net::loopback_endpoint_builder(
      {std::string(kBlobsAlpn)}, {.family = test_support::net::LoopbackFamily::V4Only, .short_initial_rtt = true});
  auto sender = rt->block_on(std::move(sender_builder).bind(*rt)).value();
  auto held = std::make_shared<Held>();
  platform::async::spawn(*rt, hold_connections(sender, held));
  auto store = std::make_shared<corvane_blobs::testing::ScriptedStore>();
  Ticket ticket(test_support::net::loopback_addr_of(sender), ContentFormat::Raw, store->add({'a'}));
  auto [client, inbox] = corvane_blobs::api::StoreClient::local();
  auto serving = platform::async::spawn(*rt, corvane_blobs::testing::serve_store(std::move(inbox), store));

  ReceiveServices services;
  auto* runtime = rt.get();
  services.bind_endpoint = [runtime]() -> asio::awaitable<platform::error::Result<corvane::Endpoint>> {
    auto builder = test_support::net::loopback_endpoint_builder(
        {}, {.family = test_support::net::LoopbackFamily::V4Only, .short_initial_rtt = true});
    auto bind = std::move(builder).bind(*runtime);
    auto ep = co_await std::move(bind);
    if (!ep) co_return platform::error::unexpected(platform::error::Error(ep.error().message()));
    co_return std::move(*ep);
  };
  services.open_store = [client = client]() -> asio::awaitable<platform::error::Result<corvane_blobs::api::StoreClient>> {
    co_return client;
  };
  auto fetching = std::make_shared<std::atomic<bool>>(false);
  services.fetch = [&clock, fetch, fetching](corvane_blobs::api::StoreClient, corvane::Connection,
                                             corvane_blobs::format::HashAndFormat,
                                             std::function<void(std::uint64_t)> progress,
                                             std::shared_ptr<corvane_blobs::get::SizeBound>) {
    fetching->store(true);
    return fetch(clock, std::move(progress));
  };
  services.clock = &clock;

  ClockedOutcome out;
  out.error = rt->block_on([&]() -> asio::awaitable<std::string> {
    auto receive = platform::async::spawn(
        receive_ticket(std::move(services), ticket.to_string(), home.path() / "out", std::nullopt));
    // The clock stands still until the fetch starts: the connection is made on real sockets, which
    // a loaded machine makes slow, and seconds spent there would come out of the bound below.
    for (int waited = 0; waited < 60'000 && !fetching->load() && !receive.is_finished(); ++waited) {
      co_await platform::async::sleep_for(platform::async::Clock::real(), 1ms);
    }
    for (; out.seconds < 300 && !receive.is_finished(); ++out.seconds) {
      co_await platform::async::sleep_for(platform::async::Clock::real(), 3ms);
      clock.advance(1s);
    }
    if (!receive.is_finished()) receive.abort();
    auto got = co_await receive.join();
    if (!got) co_return "the receive did not end";
    co_return *got ? std::string() : (*got).error().chain();
  }());
  auto rows = query_transfers(home.db(), 10);
  if (rows && rows->size() == 1) out.status = rows->front().status;
  { auto gone = std::move(client); }
  store->open_observations.clear();
  (void)rt->block_on(serving.join());
  held->clear();
  rt->block_on(sender.close());
  return out;
}

// A sender that stops sending fails the receive after 60 s on its clock, the row "failed"; one that
// sends a little every second is never cut off.
TEST(ReceiveTicket, AStalledSenderFailsAfterSixtySecondsAndASlowOneIsNeverCutOff) {
  using namespace std::chrono_literals;
  auto stalled = receive_on_the_clock(
      [](platform::async::Clock& clock, std::function<void(std::uint64_t)> progress)
          -> asio::awaitable<platform::error::Result<std::uint64_t>> {
        progress(4u << 20);
        co_await platform::async::sleep_for(clock, 10h);
        co_return 4u << 20;
      });
  EXPECT_EQ(stalled.error, "the sender stopped sending (no data for 60 s)");
  EXPECT_GE(stalled.seconds, 60);
  EXPECT_EQ(stalled.status, "failed");

  auto slow = receive_on_the_clock(
      [](platform::async::Clock& clock, std::function<void(std::uint64_t)> progress)
          -> asio::awaitable<platform::error::Result<std::uint64_t>> {
        for (std::uint64_t n = 1; n <= 90; ++n) {
          co_await platform::async::sleep_for(clock, 1s);
          progress(n);
        }
        co_return 90u;
      });
  EXPECT_EQ(slow.error, "");
  EXPECT_GE(slow.seconds, 90);
  EXPECT_EQ(slow.status, "done");
}

}  // namespace
}  // namespace core
