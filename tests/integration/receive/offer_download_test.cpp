// The inbox's downloads from real `kestrune send` children, each with a home of its own, in a lone
// network namespace that this test's inbox enters too. The inbox side runs in this process: decisions
// on the process's receive services, its store and history.db in a home of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

#include "core/blob_store.h"
#include "core/contacts.h"
#include "core/receive_services.h"
#include "core/signal/offer_decision.h"
#include "corvane_blobs/format/ticket.h"
#include "platform/async/runtime.h"
#include "platform/async/timeout.h"
#include "receive_processes.h"

namespace receive_test {
namespace {

namespace async = platform::async;
namespace asio = platform::async::asio;
using core::signal::InboxDownloads;
using core::signal::InboxEvent;
using core::signal::Offer;

// The inbox: its home (HOME and KESTRUNE_SERVER point there while it lives), its downloads folder and
// the namespace it shares with the senders.
struct Inbox {
  std::unique_ptr<Namespace> ns = lone();
  Home home;
  fs::path downloads = home.path() / "in";
  std::string old_home = ::getenv("HOME") ? ::getenv("HOME") : "";

  Inbox() {
    fs::create_directories(downloads);
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("KESTRUNE_SERVER", "http://127.0.0.1:9", 1);
  }
  ~Inbox() {
    ::unsetenv("KESTRUNE_SERVER");
    ::setenv("HOME", old_home.c_str(), 1);
  }

  // A sender of `what` that is one of the inbox's contacts; its ticket is ready.
  std::unique_ptr<Sender> sender(const fs::path& what, const std::string& tag) {
    auto s = start_send(ns->name(), what, tag);
    EXPECT_TRUE(await_ticket(*s)) << s->child->report();
    auto t = corvane_blobs::format::parse_ticket(s->ticket);
    EXPECT_TRUE(t.has_value());
    if (t) EXPECT_TRUE(core::upsert_contact(home.path() / "kestrune" / "history.db", "Sender " + tag, t->addr.id.display(), "contact"));
    return s;
  }
  static std::string sender_id(const Sender& s) { return corvane_blobs::format::parse_ticket(s.ticket)->addr.id.display(); }

  // Decides every offer (each from the device its ticket names) inside the namespace and collects the
  // events until every download has ended.
  std::vector<InboxEvent> run(std::vector<std::pair<Offer, std::string>> offers, std::shared_ptr<InboxDownloads> downloads) {
    std::vector<InboxEvent> events;
    auto entered = ns->enter();
    EXPECT_TRUE(entered.has_value());
    if (!entered) return events;
    auto rt = async::Runtime::create({.worker_threads = 2}).value();
    rt->block_on([&]() -> asio::awaitable<void> {
      auto [tx, rx] = async::channel<InboxEvent>(core::signal::kInboxEventCapacity);
      for (auto& [offer, from] : offers) {
        auto op = core::signal::decide_offer(offer, tx, downloads_path(), from, downloads);
        auto decided = co_await std::move(op);
        EXPECT_TRUE(decided.has_value() && !*decided);
      }
      tx = async::Sender<InboxEvent>(nullptr);
      for (;;) {
        auto next_op = async::timeout(async::Clock::real(), 120s, rx.recv());
        auto next = co_await std::move(next_op);
        if (!next || !*next) break;
        events.push_back(std::move(**next));
      }
      // The process's store belongs to this home: closed, the next run (or test) opens its own.
      auto close_op = core::process_blob_store().close(std::chrono::seconds(10));
      auto closed = co_await std::move(close_op);
      EXPECT_EQ(closed, corvane_blobs::store::fs::CloseOutcome::Stopped);
    }());
    rt->shutdown();
    return events;
  }
  fs::path downloads_path() const { return downloads; }
  std::string rows() const { return home.sqlite("SELECT name, status FROM offers ORDER BY rowid"); }
};

Offer offer_of(const Sender& s, const std::string& name, std::uint64_t size) {
  return Offer{name, size, 1, false, s.ticket, std::nullopt};
}

std::vector<const InboxEvent::Saved*> saved(const std::vector<InboxEvent>& events) {
  std::vector<const InboxEvent::Saved*> out;
  for (const auto& e : events)
    if (auto* s = std::get_if<InboxEvent::Saved>(&e.value)) out.push_back(s);
  return out;
}

TEST(OfferDownload, SixteenMiBArriveEqualAndASecondOfTheSameNameLandsBeside) {
  Inbox inbox;
  const fs::path file = inbox.home.path() / "src" / "f";
  write_random(file, 16u << 20, 1);
  auto s = inbox.sender(file, "big");
  const std::string id = Inbox::sender_id(*s);
  auto events = inbox.run({{offer_of(*s, "f", 16u << 20), id}, {offer_of(*s, "f", 16u << 20), id}},
                          InboxDownloads::process());
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], (InboxEvent{InboxEvent::Incoming{id, "Sender big", "f", std::nullopt, 16u << 20}}));
  auto done = saved(events);
  ASSERT_EQ(done.size(), 2u);
  std::set<std::string> paths;
  for (const auto* d : done) {
    EXPECT_EQ(d->from, "Sender big");
    EXPECT_EQ(d->name, "f");
    paths.insert(d->path);
    EXPECT_TRUE(same_file(file, d->path)) << d->path;
  }
  EXPECT_EQ(paths, (std::set<std::string>{(inbox.downloads / "f").string(), (inbox.downloads / "f (2)").string()}));
  EXPECT_EQ(inbox.rows(), "f|accepted\nf|accepted\n");
}

TEST(OfferDownload, AKilledSenderFailsTheDownloadAndLeavesNoReservation) {
  Inbox inbox;
  const fs::path file = inbox.home.path() / "src" / "gone.bin";
  write_random(file, 1u << 20, 2);
  auto s = inbox.sender(file, "gone");
  s->child->kill();
  auto events = inbox.run({{offer_of(*s, "gone.bin", 1u << 20), Inbox::sender_id(*s)}}, InboxDownloads::process());
  ASSERT_EQ(events.size(), 2u);
  const auto* failed = std::get_if<InboxEvent::Failed>(&events[1].value);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->name, "gone.bin");
  EXPECT_EQ(failed->error.rfind("could not reach the sender (are they still online?)", 0), 0u) << failed->error;
  EXPECT_TRUE(fs::is_empty(inbox.downloads));
  EXPECT_EQ(inbox.rows(), "gone.bin|accepted\n");
}

TEST(OfferDownload, ContentLargerThanItsOfferIsRefusedBeforeItIsStored) {
  Inbox inbox;
  const fs::path file = inbox.home.path() / "src" / "claim";
  write_random(file, 64u << 20, 3);
  auto s = inbox.sender(file, "liar");
  const std::uint64_t before = inbox.home.store_allocated();
  auto events = inbox.run({{offer_of(*s, "claim", 1u << 20), Inbox::sender_id(*s)}}, InboxDownloads::process());
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], (InboxEvent{InboxEvent::Failed{"claim", "the sender's content is larger than its offer"}}));
  EXPECT_LE(inbox.home.store_allocated(), before + (1u << 20) + 16384);
  EXPECT_TRUE(fs::is_empty(inbox.downloads));
  EXPECT_EQ(inbox.rows(), "claim|accepted\n");
  // The same content, once in the store from a receive that caps nothing, is still held to the offer.
  auto again = inbox.run({{offer_of(*s, "exact", 64u << 20), Inbox::sender_id(*s)}}, InboxDownloads::process());
  ASSERT_EQ(saved(again).size(), 1u);
  auto capped = inbox.run({{offer_of(*s, "claim", 1u << 20), Inbox::sender_id(*s)}}, InboxDownloads::process());
  ASSERT_EQ(capped.size(), 2u);
  EXPECT_EQ(capped[1], (InboxEvent{InboxEvent::Failed{"claim", "the sender's content is larger than its offer"}}));
}

TEST(OfferDownload, AFolderIsHeldToItsOfferAndArrivesWhenItFits) {
  Inbox inbox;
  const fs::path folder = inbox.home.path() / "src" / "album";
  const std::vector<std::pair<std::string, std::size_t>> files = {
      {"a.jpg", 300000}, {"sub/b.jpg", 200000}, {std::string(200, 'n') + ".txt", 70000}};
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    write_random(folder / files[i].first, files[i].second, 40 + static_cast<unsigned>(i));
    total += files[i].second;
  }
  auto s = inbox.sender(folder, "album");
  const std::string id = Inbox::sender_id(*s);
  auto folder_offer = [&](const std::string& name, std::uint64_t size) {
    return Offer{name, size, static_cast<std::uint32_t>(files.size()), true, s->ticket, std::nullopt};
  };
  const InboxEvent too_large{InboxEvent::Failed{"album", "the sender's content is larger than its offer"}};
  // Fetched: the files pass the claim on the way.
  auto short_of = inbox.run({{folder_offer("album", total - 1), id}}, InboxDownloads::process());
  ASSERT_EQ(short_of.size(), 2u);
  EXPECT_EQ(short_of[1], too_large);
  // The exact size arrives whole.
  auto exact = inbox.run({{folder_offer("album", total), id}}, InboxDownloads::process());
  ASSERT_EQ(saved(exact).size(), 1u);
  EXPECT_EQ(saved(exact)[0]->path, (inbox.downloads / "album").string());
  for (const auto& [name, size] : files) EXPECT_TRUE(same_file(folder / name, inbox.downloads / "album" / name)) << name;
  // Found complete in the store: still held to the claim before anything is exported.
  auto stored = inbox.run({{folder_offer("album", total - 1), id}}, InboxDownloads::process());
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1], too_large);
  EXPECT_EQ(listing(inbox.downloads).size(), 1u + files.size() + 1u);  // album/, sub/ and the three files
}

TEST(OfferDownload, SixAcceptedOffersRunAtMostFourReceivesAtOnce) {
  Inbox inbox;
  std::vector<std::unique_ptr<Sender>> senders;
  std::vector<std::pair<Offer, std::string>> offers;
  for (int i = 0; i < 6; ++i) {
    const fs::path file = inbox.home.path() / "src" / ("f" + std::to_string(i));
    write_random(file, 4u << 20, 10 + i);
    senders.push_back(inbox.sender(file, "six" + std::to_string(i)));
    offers.emplace_back(offer_of(*senders.back(), "f" + std::to_string(i), 4u << 20), Inbox::sender_id(*senders.back()));
  }
  auto now = std::make_shared<std::atomic<int>>(0);
  auto most = std::make_shared<std::atomic<int>>(0);
  auto downloads = std::make_shared<InboxDownloads>([now, most] {
    core::ReceiveServices s = core::process_receive_services();
    auto bind = s.bind_endpoint;
    auto fetch = s.fetch;
    // Counted from the bind (each receive's own endpoint) to the end of its fetch.
    s.bind_endpoint = [bind, now, most]() -> asio::awaitable<platform::error::Result<corvane::Endpoint>> {
      const int n = ++*now;
      int seen = most->load();
      while (n > seen && !most->compare_exchange_weak(seen, n)) {
      }
      auto op = bind();
      co_return co_await std::move(op);
    };
    s.fetch = [fetch, now](corvane_blobs::api::StoreClient store, corvane::Connection c,
                           corvane_blobs::format::HashAndFormat content, std::function<void(std::uint64_t)> progress,
                           std::shared_ptr<corvane_blobs::get::SizeBound> bound)
        -> asio::awaitable<platform::error::Result<std::uint64_t>> {
      auto op = fetch(std::move(store), std::move(c), content, std::move(progress), std::move(bound));
      auto r = co_await std::move(op);
      --*now;
      co_return r;
    };
    return s;
  });
  auto events = inbox.run(offers, downloads);
  EXPECT_EQ(saved(events).size(), 6u);
  EXPECT_LE(most->load(), 4);
  EXPECT_GE(most->load(), 2);
  for (int i = 0; i < 6; ++i) {
    EXPECT_TRUE(same_file(inbox.home.path() / "src" / ("f" + std::to_string(i)), inbox.downloads / ("f" + std::to_string(i))));
  }
}

}  // namespace
}  // namespace receive_test
