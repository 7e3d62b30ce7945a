/*
 * Checks the JSON messages of the pairing exchange and the slot that holds the code on display.
 * The message tests go from text to struct and back, and compare the reader's error with the one
 * that pairing_reply_context wraps around it. The slot test follows two codes through one slot,
 * watching the receiver of each to see when its record is dropped.
 */
#include "core/pairing/pair_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/pairing/shown_pairing_code.h"

namespace core::pairing {
namespace {

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

TEST(PairMessages, RequestIsCompactInDeclaredOrder) {
  EXPECT_EQ(pair_request_json({"say \"hi\"", "ksaddrX", "0123"}), R"({"name":"say \"hi\"","addr":"ksaddrX","nonce":"0123"})");
  // Quotes, line breaks and non-ASCII letters must survive a round trip.
  auto back = parse_pair_request(bytes_of(pair_request_json({"Küche\n", "a", "n"})));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, (PairRequest{"Küche\n", "a", "n"}));
}

TEST(PairMessages, ReplyReaderCasesTable) {
  struct Case {
    std::string json;
    std::optional<PairReply> reply;  // nothing: refused
    std::string cause;               // the reader's message starts with it
  };
  // In the object form unknown keys are skipped, order is free, and a missing "error" reads the
  // same as null. The array form goes by position, so it needs all four values and three are
  // refused.
  const std::vector<Case> cases = {
      {R"({"ok":true,"name":"Desk","addr":"a","error":null})", PairReply{true, "Desk", "a", std::nullopt}, ""},
      {R"({"ok":false,"name":"","addr":""})", PairReply{false, "", "", std::nullopt}, ""},
      {R"({"error":"busy","addr":"","x":1,"name":"","ok":false})", PairReply{false, "", "", std::string("busy")}, ""},
      {R"([false,"","",""])", PairReply{false, "", "", std::string("")}, ""},
      {R"([true,"Desk","a",null])", PairReply{true, "Desk", "a", std::nullopt}, ""},
      {R"({"name":"Desk","addr":"a","error":null})", std::nullopt, "missing field `ok`"},
      {R"([true,"Desk","a"])", std::nullopt, "invalid length 3"},
      {R"({"ok":"yes","name":"","addr":""})", std::nullopt, "invalid type: string, expected a boolean"},
      {R"({"ok":true,"ok":false,"name":"","addr":""})", std::nullopt, "duplicate field `ok`"},
      {R"({"ok":true,"name":"","addr":"","error":5})", std::nullopt, "invalid type: number"},
      {"not json", std::nullopt, "invalid JSON at byte"},
      {"", std::nullopt, "invalid JSON: the text ends too early"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = parse_pair_reply(bytes_of(c.json));
    if (c.reply) {
      ASSERT_TRUE(r.has_value()) << r.error().report();
      EXPECT_EQ(*r, *c.reply);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    // A match at position 0 makes this a prefix test, so the byte offset that may follow is not
    // fixed here.
    EXPECT_EQ(r.error().message().rfind(c.cause, 0), 0u) << r.error().message();
    // The wrapper must keep the reader's own message as the cause under its general text.
    auto with_context = pairing_reply_context(bytes_of(c.json));
    ASSERT_FALSE(with_context.has_value());
    EXPECT_EQ(with_context.error().message(), "bad pairing reply");
    ASSERT_NE(with_context.error().cause(), nullptr);
    EXPECT_EQ(with_context.error().cause()->message(), r.error().message());
  }
}

TEST(PairMessages, DeclinedText) {
  EXPECT_EQ(pair_declined_text(std::nullopt), "the other device declined");
  EXPECT_EQ(pair_declined_text(std::string("busy")), "busy");
  // Only an absent text gets the default; an empty one is passed on as it is.
  EXPECT_EQ(pair_declined_text(std::string("")), "");
}

TEST(ShownPairingCode, AGuardClearsOnlyItsOwnCode) {
  ShownPairingCodeSlot slot;
  const auto later = std::chrono::system_clock::now() + std::chrono::hours(1);
  auto [tx1, rx1] = platform::async::channel<PairedDevice>(kPairedDeviceChannelCapacity);
  auto [tx2, rx2] = platform::async::channel<PairedDevice>(kPairedDeviceChannelCapacity);
  // Held in an optional so that the test can destroy this guard before the slot goes away.
  std::optional<PairingCodeGuard> first(slot.store({"aaaaaaaaaaaaaaaaaaaa", "A", "ksa", std::move(tx1), later}));
  EXPECT_EQ(slot.shown_nonce(), "aaaaaaaaaaaaaaaaaaaa");
  PairingCodeGuard second = slot.store({"bbbbbbbbbbbbbbbbbbbb", "B", "ksb", std::move(tx2), later});
  // Replacing released the first record and its sender.
  EXPECT_EQ(rx1.try_recv().error(), platform::async::TryRecvError::Closed);
  // This guard's code was already replaced, so destroying it must leave the second code on
  // display.
  first.reset();
  EXPECT_EQ(slot.shown_nonce(), "bbbbbbbbbbbbbbbbbbbb");
  EXPECT_FALSE(slot.clear_shown_code("bbbbbbbbbbbbbbbbbbb"));   // a prefix is another nonce
  EXPECT_FALSE(slot.clear_shown_code("BBBBBBBBBBBBBBBBBBBB"));
  // One nanosecond before the expiry time the code is still valid.
  ASSERT_TRUE(slot.copy_if_valid(later - std::chrono::nanoseconds(1)).has_value());
  second.release();
  EXPECT_EQ(slot.shown_nonce(), std::nullopt);
  // Clearing the slot also dropped the record's sender, which is how the receiving side learns
  // that the code is gone.
  EXPECT_EQ(rx2.try_recv().error(), platform::async::TryRecvError::Closed);
  second.release();  // once only
  EXPECT_FALSE(slot.copy_if_valid(later).has_value());
}

}  // namespace
}  // namespace core::pairing
