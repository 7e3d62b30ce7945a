/*
 * Checks that a byte buffer is taken over without copying, and that slices point into it and keep
 * it alive after the first handle is gone.
 */
#include "platform/codec/shared_bytes.h"

#include <gtest/gtest.h>

namespace platform::codec {
namespace {

TEST(SharedBytes, SlicesShareTheBufferAndKeepItAlive) {
  std::vector<std::uint8_t> bytes = {1, 2, 3, 4, 5, 6};
  const std::uint8_t* original = bytes.data();
  SharedBytes whole(std::move(bytes));
  EXPECT_EQ(whole.data(), original);  // taken over, not copied
  SharedBytes middle = whole.slice(2, 3);
  SharedBytes tail = middle.slice_from(1);
  whole = SharedBytes();
  EXPECT_EQ(middle.data(), original + 2);
  EXPECT_EQ(middle, SharedBytes::copy_from(std::vector<std::uint8_t>{3, 4, 5}));
  EXPECT_EQ(tail.size(), 2u);
  EXPECT_EQ(tail[1], 5);
  EXPECT_TRUE(middle.slice_from(3).empty());
  // Equality goes by content, so an empty slice equals a default-constructed value.
  EXPECT_EQ(SharedBytes(), middle.slice(1, 0));
  EXPECT_NE(middle, tail);
}

}  // namespace
}  // namespace platform::codec
