/*
 * Checks byte counts printed in steps of 1024, plain below 1 KiB and with two decimals above.
 */
#include "platform/text/format_size.h"

#include <gtest/gtest.h>

#include <limits>

namespace platform::text {
namespace {

TEST(FormatSizeTest, BinaryPrefixesWithTwoDecimals) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  // The unit is chosen before rounding, which is why the largest 64-bit value, just under 16 EiB,
  // still prints as 16.00.
  const Case cases[] = {
      {0, "0 B"},
      {512, "512 B"},
      {1023, "1023 B"},
      {1024, "1.00 KiB"},
      {1536, "1.50 KiB"},
      {1048575, "1024.00 KiB"},  // 1023.999 KiB is not divided again
      {1048576, "1.00 MiB"},
      {1000000000, "953.67 MiB"},
      {5ull << 30, "5.00 GiB"},
      {3ull << 40, "3.00 TiB"},
      {1ull << 50, "1.00 PiB"},
      {std::numeric_limits<std::uint64_t>::max(), "16.00 EiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_size(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace platform::text
