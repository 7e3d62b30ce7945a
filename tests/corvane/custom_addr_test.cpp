/*
 * Checks how a custom address prints, where its bytes are stored and how two addresses compare.
 */
#include "corvane/custom_addr.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(CustomAddr, DisplayAndStorage) {
  std::vector<std::uint8_t> dead = {0xde, 0xad};
  EXPECT_EQ((CustomAddr{42, CustomAddrBytes::from_bytes(dead)}.display()), "2a_dead");
  EXPECT_EQ((CustomAddr{0, CustomAddrBytes::from_bytes({})}.display()), "0_");
  // Thirty bytes still fit inline and 31 go to the heap, so these two sizes sit on either side of
  // the limit.
  std::vector<std::uint8_t> b30(30, 1), b31(31, 1);
  EXPECT_TRUE(std::holds_alternative<CustomAddrBytes::Inline>(CustomAddrBytes::from_bytes(b30).value));
  EXPECT_TRUE(std::holds_alternative<CustomAddrBytes::Heap>(CustomAddrBytes::from_bytes(b31).value));
  auto d = CustomAddrBytes::from_bytes(dead);
  EXPECT_EQ(d.debug(), "[dead]");
  EXPECT_EQ(d.debug(true), "Inline[dead]");
  EXPECT_EQ(CustomAddrBytes::from_bytes(b31).debug(true).substr(0, 5), "Heap[");
}

TEST(CustomAddr, OrdersByIdThenVariantThenBytes) {
  auto make = [](std::uint64_t id, std::vector<std::uint8_t> b) { return CustomAddr{id, CustomAddrBytes::from_bytes(b)}; };
  // The id decides first: 40 heap bytes under id 1 sort below an empty payload under id 2.
  EXPECT_LT(make(1, std::vector<std::uint8_t>(40, 0)), make(2, {}));
  // With equal ids, inline sorts below heap, even though its 9s exceed the 0s.
  EXPECT_LT(make(1, std::vector<std::uint8_t>(30, 9)), make(1, std::vector<std::uint8_t>(31, 0)));
  EXPECT_LT(make(1, {5, 5}), make(1, {1, 1, 1}));  // inline: size first
  EXPECT_LT(make(1, std::vector<std::uint8_t>(31, 1)), make(1, std::vector<std::uint8_t>(32, 1)));
}

}  // namespace
}  // namespace corvane
