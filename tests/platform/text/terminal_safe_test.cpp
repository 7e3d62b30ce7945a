#include "platform/text/terminal_safe.h"

#include <gtest/gtest.h>

namespace platform::text {
namespace {

TEST(TerminalSafeTest, ControlCharactersAndInvalidBytesBecomeReplacementCharacters) {
  const std::string r = "\xef\xbf\xbd";
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"report.pdf", "report.pdf"},
      {"caf\xc3\xa9 \xe2\x9a\xa1 \xf0\x9f\x93\xa6", "caf\xc3\xa9 \xe2\x9a\xa1 \xf0\x9f\x93\xa6"},
      {"\x1b[2Jgone", r + "[2Jgone"},                   // an escape sequence loses its escape
      {"a\nb\tc\rd", "a" + r + "b" + r + "c" + r + "d"},
      {std::string("nul\0x", 5), "nul" + r + "x"},
      {"del\x7f", "del" + r},
      {"csi\xc2\x9b" "31m", "csi" + r + "31m"},           // U+009B, the one-character CSI
      {"nbsp\xc2\xa0ok", "nbsp\xc2\xa0ok"},              // U+00A0 is printable
      {"raw\x9b" "31m", "raw" + r + "31m"},              // a lone C1 byte is not UTF-8 either
      {"\x1f\x20\x7e", r + " ~"},
  };
  for (const auto& c : cases) EXPECT_EQ(terminal_safe(c.in), c.out) << testing::PrintToString(c.in);
}

}  // namespace
}  // namespace platform::text
