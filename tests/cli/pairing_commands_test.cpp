// The code `qr` shows, on an injected wall clock and a slot of the test's own.
#include "cli/commands/pairing_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "core/pairing/pairing_code.h"

namespace cli::commands {
namespace {

using namespace std::chrono_literals;
using core::pairing::ShownPairingCodeSlot;
using std::chrono::system_clock;

struct Wall {
  system_clock::time_point now = system_clock::time_point(1'800'000'000s);
  core::pairing::WallClock clock() {
    return [this] { return now; };
  }
};

TEST(ShowPairingCode, TheCodeCarriesNameAddressAndNonceAndIsHeldAtLeastThirtySeconds) {
  Wall wall;
  ShownPairingCodeSlot slot;
  auto shown = show_pairing_code("alice", "ksaddrXYZ", 10, wall.clock(), slot);
  ASSERT_TRUE(shown.has_value()) << shown.error().report();
  auto payload = core::pairing::parse_pairing_code(shown->shown.code);
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(payload->n, "alice");
  EXPECT_EQ(payload->a, "ksaddrXYZ");
  EXPECT_EQ(payload->k, shown->shown.nonce);
  EXPECT_EQ(shown->shown.nonce.size(), 20u);
  EXPECT_FALSE(shown->shown.qr_text.empty());

  // --ttl 10 is held for 30 s; a paired device reaches the command's receiver.
  auto copy = slot.copy_if_valid(wall.now + 29s);
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->nonce, shown->shown.nonce);
  ASSERT_TRUE(copy->paired_tx.try_send(core::pairing::PairedDevice{"bob", "ksaddrB"}).has_value());
  auto got = shown->paired.try_recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->name, "bob");
  copy.reset();
  EXPECT_FALSE(slot.copy_if_valid(wall.now + 30s).has_value());

  // A longer ttl counts from the wall clock's now; one past any clock saturates.
  for (const auto& [ttl, held] : std::vector<std::pair<std::uint64_t, std::chrono::seconds>>{
           {45, 45s}, {std::numeric_limits<std::uint64_t>::max(), std::chrono::seconds(std::int64_t{1} << 32)}}) {
    auto longer = show_pairing_code("alice", "ksaddrXYZ", ttl, wall.clock(), slot);
    ASSERT_TRUE(longer.has_value());
    EXPECT_TRUE(slot.copy_if_valid(wall.now + held - 1s).has_value()) << ttl;
    if (ttl == 45) {
      EXPECT_FALSE(slot.copy_if_valid(wall.now + held).has_value());
    }
  }
}

TEST(ShowPairingCode, ASecondCodeReplacesTheFirstAndOutlivesTheFirstsRelease) {
  Wall wall;
  ShownPairingCodeSlot slot;
  auto first = show_pairing_code("alice", "ksaddrXYZ", 60, wall.clock(), slot);
  auto second = show_pairing_code("alice", "ksaddrXYZ", 60, wall.clock(), slot);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(first->shown.nonce, second->shown.nonce);
  EXPECT_EQ(slot.shown_nonce(), second->shown.nonce);
  // The first code's channel ended with its record.
  EXPECT_FALSE(first->paired.try_recv().has_value());
  first->shown.release();
  EXPECT_EQ(slot.shown_nonce(), second->shown.nonce);
  second->shown.release();
  EXPECT_FALSE(slot.shown_nonce().has_value());
}

}  // namespace
}  // namespace cli::commands
