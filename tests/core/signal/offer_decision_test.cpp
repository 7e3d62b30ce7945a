// The accept policy over a real history.db in a scratch HOME; rows are also read back with the
// sqlite3 command-line tool. Accepted offers start a download whose endpoint cannot be bound here,
// so each ends `Failed` and leaves no reservation behind.
#include "core/signal/offer_decision.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/contacts.h"
#include "core/keys.h"
#include "core/scratch.h"
#include "core/settings.h"
#include "core/signal/address_code.h"
#include "corvane_blobs/format/ticket.h"
#include "platform/async/runtime.h"
#include "platform/async/timeout.h"

namespace core::signal {
namespace {

namespace async = platform::async;
using namespace std::chrono_literals;
using core_test::test_id;
using core_test::test_key;

// The shell parses this command: the path stands in single quotes and the SQL in double quotes, so
// the SQL may hold single-quoted text but no double quote, dollar sign or backtick. Each row comes
// back with its columns joined by '|' and ends in a newline, which the expected strings below
// include. Only standard output is read, so a statement that fails shows up as missing rows in the
// comparison.
std::string sqlite(const std::filesystem::path& db, const std::string& sql) {
  std::string cmd = "sqlite3 -separator '|' '" + db.string() + "' \"" + sql + "\"";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  return out;
}

// The device byte picks the key, so ticket_of(1) names the same device as test_id(1), while
// ticket_of(2) names another one. The hash is a fixed filler, as no download here gets as far as
// fetching content.
std::string ticket_of(std::uint8_t device, corvane_blobs::format::ContentFormat format = corvane_blobs::format::ContentFormat::Raw) {
  std::array<std::uint8_t, 32> h{};
  h.fill(7);
  return corvane_blobs::format::Ticket(corvane::EndpointAddr(test_key(device)), format, corvane_blobs::format::Hash(h))
      .to_string();
}

// Services that fail at once, before any network: the download ends with this text.
constexpr const char* kNoBind = "no endpoint in this test";
// The binder is a coroutine that captures nothing, so a download may run it at any later time
// without depending on a local of the test.
std::shared_ptr<InboxDownloads> failing_downloads() {
  return std::make_shared<InboxDownloads>([] {
    ReceiveServices s;
    s.bind_endpoint = []() -> asio::awaitable<platform::error::Result<corvane::Endpoint>> {
      co_return platform::error::unexpected(platform::error::Error(kNoBind));
    };
    return s;
  });
}

// The result has two layers: an error means that no decision was reached, while a success holds
// the refusal text for the sender, or nothing when the offer was accepted.
struct Decided {
  platform::error::Result<std::optional<std::string>> result;
  std::vector<InboxEvent> events;  // the decision's, then the download's
};

// Runs one decision on a runtime of its own and collects events until the channel closes. The
// lambda captures locals by reference, which holds because block_on returns only after the
// coroutine has ended.
Decided decide(Offer offer, std::string sender, const std::filesystem::path& downloads) {
  auto rt = async::Runtime::create({.worker_threads = 1}).value();
  Decided out{std::optional<std::string>(), {}};
  rt->block_on([&]() -> asio::awaitable<void> {
    auto [tx, rx] = async::channel<InboxEvent>(kInboxEventCapacity);
    auto op = decide_offer(std::move(offer), tx, downloads, std::move(sender), failing_downloads());
    out.result = co_await std::move(op);
    // Gives up the local sender. If it stayed alive the channel would never close, and the loop
    // below would end only through its 10 s timeout.
    tx = async::Sender<InboxEvent>(nullptr);
    // Every sender is gone once the download (if any) has ended.
    for (;;) {
      // The outer value is missing on a timeout and the inner one when the channel has closed.
      // Both end the loop, so a download that hangs gives a short event list and a failed check
      // instead of a stuck test.
      auto next_op = async::timeout(async::Clock::real(), 10s, rx.recv());
      auto next = co_await std::move(next_op);
      if (!next || !*next) break;
      out.events.push_back(std::move(**next));
    }
  }());
  rt->shutdown();
  return out;
}

// Each row is checked from four sides: the reply returned, the row stored in offers, the events
// sent, and what is left in the downloads folder.
TEST(OfferDecision, PolicyCasesTable) {
  const std::string sender = test_id(1);
  const std::string not_in_contacts = "rejected: not in contacts";
  struct Contact {
    std::string name;
    std::string device_id;  // "$CODE": the sender's address code
  };
  struct Case {
    std::string name;
    std::vector<Contact> contacts;
    std::optional<std::string> limit;  // the setting; nothing: never set
    std::uint64_t size;
    std::string sender;
    std::string ticket;
    std::string status;
    std::optional<std::string> reply;  // nothing: accepted
    std::string from;                  // the contact named in the events
  };
  const std::vector<Contact> friend_ = {{"Friend", sender}};
  // 10 MB counted as 10 * 1024 * 1024 bytes. With the limit at 10 this size still passes, and
  // 10485761 is the first that is refused.
  const std::uint64_t ten = 10485760;
  const std::string t1 = ticket_of(1);
  const std::string too_large_10 = "rejected: larger than the 10 MB this device accepts automatically";
  // Zero, a negative number and text that is no plain number all act as no limit. So does a limit
  // whose byte count leaves 64 bits: 2^44 MB times 2^20 is 2^64. One MB less gives 2^64 - 2^20
  // bytes, which the largest size, 2^64 - 1, exceeds by 1048575, so that offer is refused.
  const std::vector<Case> cases = {
      {"no limit set", friend_, std::nullopt, 1ull << 62, sender, t1, "accepted", std::nullopt, "Friend"},
      {"limit 0", friend_, "0", 1ull << 62, sender, t1, "accepted", std::nullopt, "Friend"},
      {"limit abc", friend_, "abc", 1ull << 62, sender, t1, "accepted", std::nullopt, "Friend"},
      {"limit -5", friend_, "-5", 1ull << 62, sender, t1, "accepted", std::nullopt, "Friend"},
      {"limit 10MB", friend_, "10MB", 1ull << 62, sender, t1, "accepted", std::nullopt, "Friend"},
      {"limit 2^44", friend_, "17592186044416", ~0ull, sender, t1, "accepted", std::nullopt, "Friend"},
      {"limit past 64 bits", friend_, "18446744073709551616", ~0ull, sender, t1, "accepted", std::nullopt, "Friend"},
      {"limit 2^44 - 1", friend_, "17592186044415", ~0ull, sender, t1, "rejected_too_large",
       "rejected: larger than the 17592186044415 MB this device accepts automatically", "Friend"},
      {"spaces around 10, at the limit", friend_, " 10 ", ten, sender, t1, "accepted", std::nullopt, "Friend"},
      {"+10, at the limit", friend_, "+10", ten, sender, t1, "accepted", std::nullopt, "Friend"},
      {"spaces around 10, one past", friend_, " 10 ", ten + 1, sender, t1, "rejected_too_large", too_large_10, "Friend"},
      {"+10, one past", friend_, "+10", ten + 1, sender, t1, "rejected_too_large", too_large_10, "Friend"},
      {"an address code matches by key", {{"Laptop", "$CODE"}}, std::nullopt, 5, sender, t1, "accepted", std::nullopt,
       "Laptop"},
      {"spaces around the ID match by text", {{"Spaced", "  " + sender + " "}}, std::nullopt, 5, sender, t1, "accepted",
       std::nullopt, "Spaced"},
      {"two matches: the first by name", {{"zed", sender}, {"Amy", "$CODE"}}, std::nullopt, 5, sender, t1, "accepted",
       std::nullopt, "Amy"},
      {"an empty sender", friend_, std::nullopt, 5, "", t1, "rejected_unknown", not_in_contacts, ""},
      {"a stranger's tiny offer, limit never consulted", {{"Other", test_id(2)}}, "1", 1ull << 40, sender, t1,
       "rejected_unknown", not_in_contacts, ""},
      {"a ticket naming another device", friend_, std::nullopt, 5, sender, ticket_of(2), "rejected_unknown",
       not_in_contacts, ""},
      {"a ticket with white space around it", friend_, std::nullopt, 5, sender, "\n " + t1 + " \t", "accepted",
       std::nullopt, "Friend"},
      {"a ticket that does not parse", friend_, std::nullopt, 5, sender, "no ticket", "accepted", std::nullopt, "Friend"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each row means a new database, so contacts, settings and offers of earlier
    // rows cannot leak into this one.
    core_test::ScratchHome home;
    const auto downloads = home.path() / "in";
    std::filesystem::create_directories(downloads);
    auto db = home.db();
    std::filesystem::create_directories(db.parent_path());
    for (const auto& contact : c.contacts) {
      // The address code is made from key 1, the sender's own key, but its text differs from the
      // sender's ID. A match therefore has to come from comparing keys.
      std::string id = contact.device_id == "$CODE"
                           ? make_address_code(corvane::EndpointAddr(test_key(1)))
                           : contact.device_id;
      ASSERT_TRUE(upsert_contact(db, contact.name, id, "contact").has_value());
      // Also true for the contact with another device's ID, where the update just writes the same
      // ID again. It matters for the ID with spaces around it.
      if (contact.device_id != "$CODE" && id != sender) {
        // upsert trims; store the spaces as they may stand in older rows
        sqlite(db, "UPDATE contacts SET device_id = '" + id + "' WHERE name = '" + contact.name + "'");
      }
    }
    // A row without a limit leaves the setting unwritten, which is a different case from storing
    // "0".
    if (c.limit) {
      ASSERT_TRUE(put_setting("ui.max_auto_accept_mb", *c.limit).has_value());
    }

    // The note carries outer spaces and a control byte. The Incoming event is expected to show
    // just "hi", so the cleaning is checked along with the policy.
    Offer offer{"report.pdf", c.size, 1, false, c.ticket, std::string(" hi\x01 ")};
    auto got = decide(offer, c.sender, downloads);
    ASSERT_TRUE(got.result.has_value()) << got.result.error().report();
    EXPECT_EQ(*got.result, c.reply);
    // SQLite integers are signed 64-bit, so the size is expected capped: ~0 is stored as
    // 9223372036854775807, while 2^62 fits and stays as it is. The sender is stored as given, even
    // when it is empty.
    EXPECT_EQ(sqlite(db, "SELECT peer_id, name, size, is_folder, status FROM offers"),
              c.sender + "|report.pdf|" + std::to_string(std::min<std::uint64_t>(c.size, INT64_MAX)) + "|0|" + c.status + "\n");

    ASSERT_FALSE(got.events.empty());
    // A refused offer yields exactly one event. A stranger is named by the sender's ID, as there
    // is no contact to name.
    if (c.status == "rejected_unknown") {
      EXPECT_EQ(got.events, (std::vector<InboxEvent>{{InboxEvent::RejectedUnknown{c.sender, "report.pdf"}}}));
    } else if (c.status == "rejected_too_large") {
      // Reading *c.limit is fine here because the rows refused for size all set one.
      EXPECT_EQ(got.events, (std::vector<InboxEvent>{{InboxEvent::RejectedTooLarge{c.from, "report.pdf", c.size,
                                                                                   read_limit_mb(*c.limit)}}}));
    } else {
      ASSERT_EQ(got.events.size(), 2u);
      EXPECT_EQ(got.events[0], (InboxEvent{InboxEvent::Incoming{c.sender, c.from, "report.pdf", "hi", c.size}}));
      const auto* failed = std::get_if<InboxEvent::Failed>(&got.events[1].value);
      ASSERT_NE(failed, nullptr);
      EXPECT_EQ(failed->name, "report.pdf");
      // A ticket that does not parse passes the policy and fails in the download, before an
      // endpoint is asked for, hence its different text.
      EXPECT_EQ(failed->error, c.ticket == "no ticket" ? "that doesn't look like a Kestrune ticket" : kNoBind);
      // The failed download took its empty reservation with it.
      EXPECT_TRUE(std::filesystem::is_empty(downloads));
    }
  }
}

TEST(OfferDecision, ReservationsKeepSameNamedOffersApart) {
  // Offers decided one after the other, before any download wrote a byte, get their own paths.
  core_test::ScratchHome home;
  const auto downloads = home.path() / "in";
  std::filesystem::create_directories(downloads);
  std::filesystem::create_directories(home.db().parent_path());
  ASSERT_TRUE(upsert_contact(home.db(), "Friend", test_id(1), "contact").has_value());
  auto rt = async::Runtime::create({.worker_threads = 2}).value();
  std::vector<std::filesystem::path> seen;
  // The same failing services, but with a single slot, so that the test can occupy it and keep
  // every download waiting.
  auto hold = std::make_shared<InboxDownloads>([] {
    ReceiveServices s;
    s.bind_endpoint = []() -> asio::awaitable<platform::error::Result<corvane::Endpoint>> {
      co_return platform::error::unexpected(platform::error::Error(kNoBind));
    };
    return s;
  }, /*limit=*/1);
  rt->block_on([&]() -> asio::awaitable<void> {
    auto [tx, rx] = async::channel<InboxEvent>(kInboxEventCapacity);
    // One slot, held here: every download waits, so the reservations alone keep the names apart.
    auto slot_op = hold->acquire();
    auto slot = co_await std::move(slot_op);
    for (int i = 0; i < 3; ++i) {
      auto raw_op = decide_offer(Offer{"f", 1, 1, false, ticket_of(1), std::nullopt}, tx, downloads, test_id(1), hold);
      auto raw = co_await std::move(raw_op);
      EXPECT_TRUE(raw.has_value());
    }
    // A folder draws its number from the same row of names as the files, so the fourth "f" becomes
    // "f (4)", reserved as a directory.
    auto folder_op = decide_offer(Offer{"f", 1, 1, true, ticket_of(1, corvane_blobs::format::ContentFormat::HashSeq),
                                        std::nullopt},
                                  tx, downloads, test_id(1), hold);
    auto folder = co_await std::move(folder_op);
    EXPECT_TRUE(folder.has_value());
    // The names are collected while the downloads still wait, since each reservation disappears
    // once its download fails.
    for (const auto& e : std::filesystem::directory_iterator(downloads)) seen.push_back(e.path().filename());
    EXPECT_TRUE(std::filesystem::is_regular_file(downloads / "f"));
    EXPECT_TRUE(std::filesystem::is_regular_file(downloads / "f (2)"));
    EXPECT_TRUE(std::filesystem::is_regular_file(downloads / "f (3)"));
    EXPECT_TRUE(std::filesystem::is_directory(downloads / "f (4)"));
    // The slot must be freed before the loop below. Otherwise the downloads would never start, no
    // Failed event would come, and the loop would run into its timeout with a count of 0.
    slot.reset();
    tx = async::Sender<InboxEvent>(nullptr);
    int failed = 0;
    for (;;) {
      auto next_op = async::timeout(async::Clock::real(), 10s, rx.recv());
      auto next = co_await std::move(next_op);
      if (!next || !*next) break;
      // Adds 1 for a Failed event and 0 for an Incoming one, so the four offers must come to 4.
      failed += std::holds_alternative<InboxEvent::Failed>((*next)->value);
    }
    EXPECT_EQ(failed, 4);
  }());
  rt->shutdown();
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_TRUE(std::filesystem::is_empty(downloads));
}

}  // namespace
}  // namespace core::signal
