/*
 * Checks a QR encoder and its two renderings, terminal text and SVG, against computed sizes and an
 * independent decoder. The tests render a text with render_qr_svg and call encode_qr separately
 * for the version or size that the expected numbers rest on. Terminal text is split into
 * characters or turned back into modules, while the SVG is searched for attributes or rasterised.
 * Decoding goes through image files in a scratch directory.
 */
#include "platform/qr/qr_code.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/qr/qr_image.h"

namespace platform::qr {
namespace {

namespace fs = std::filesystem;

// The lines of a rendering, each as its code points.
std::vector<std::vector<std::string>> lines_of(const std::string& text) {
  std::vector<std::vector<std::string>> out(1);
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\n') {
      out.emplace_back();
      ++i;
      continue;
    }
    // Handles only ASCII and three-byte UTF-8 sequences, which covers the block characters: E2 96
    // 88 becomes one cell.
    const std::size_t n = (static_cast<unsigned char>(text[i]) < 0x80) ? 1 : 3;
    out.back().push_back(text.substr(i, n));
    i += n;
  }
  return out;
}

// The longest lower-case text that version 40 holds at level M: one 8-bit segment of 2331 bytes.
std::string longest_v40() {
  std::string s;
  // Steps of 7 modulo 26 visit every letter (a, h, o, v, c, ...). Lower case is outside QR's
  // alphanumeric set, so the text needs byte mode.
  for (int i = 0; i < 2331; ++i) s.push_back(static_cast<char>('a' + (i * 7) % 26));
  return s;
}

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (fs::temp_directory_path() / "kestrune-qr-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable buffer, and path_ is set only
    // afterwards.
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~ScratchDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(QrCode, AVersionOneTextHasItsShapeInBothRenderings) {
  auto r = render_qr_svg("A");
  ASSERT_TRUE(r.has_value()) << r.error().report();
  EXPECT_EQ(encode_qr("A")->version, 1);
  const auto lines = lines_of(r->terminal);
  // Version 1 has 21 modules a side, 29 with four quiet ones at each edge. Two rows share a text
  // line, giving 14 full lines and one half line.
  ASSERT_EQ(lines.size(), 15u);
  for (const auto& l : lines) EXPECT_EQ(l.size(), 29u);
  for (int i = 0; i < 2; ++i)
    for (const auto& c : lines[i]) EXPECT_EQ(c, "\xe2\x96\x88");
  // Row 29 has no partner below it, so only the upper half block is drawn.
  for (const auto& c : lines.back()) EXPECT_EQ(c, "\xe2\x96\x80");
  EXPECT_NE(r->terminal.back(), '\n');
  EXPECT_NE(r->svg.find("width=\"290\" height=\"290\""), std::string::npos) << r->svg;
  EXPECT_NE(r->svg.find("#0b1020"), std::string::npos);
  EXPECT_NE(r->svg.find("#ffffff"), std::string::npos);
}

TEST(QrCode, ATextBeyondVersionFortyFailsWithTheEncodersReason) {
  ASSERT_TRUE(encode_qr(longest_v40()).has_value());
  EXPECT_EQ(encode_qr(longest_v40())->version, 40);
  auto r = render_qr_svg(longest_v40() + "a");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "could not build a QR code");
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_FALSE(r.error().cause()->message().empty());
}

TEST(QrCode, BothRenderingsDecodeToTheTextWithZbar) {
  ScratchDir dir;
  struct Case {
    std::string name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"one character", "A"},
      {"pairing code",
       "kspair1:eyJ2IjoxLCJuIjoiRGVzayIsImEiOiJrc2FkZHJleUpwWkNJNklqQXdNREFpZlEiLCJrIjoiMDEyMzQ1Njc4OWFiY2RlZjAxMjMifQ"},
      {"drop-zone link", "https://drop.kestrune.invalid/d/7QX2-M4KD?lang=en&k=Zx81_q"},
      {"UTF-8 name", "Küche — 台所"},
      {"digits and capitals", "0123456789012345678901234567890ABCDEFGHIJ KLMNOP"},
      {"longest for version 40", longest_v40()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = render_qr_svg(c.text);
    ASSERT_TRUE(r.has_value()) << r.error().report();
    const auto light = test_support::qr::terminal_light_modules(r->terminal);
    ASSERT_FALSE(light.empty());
    const std::size_t side = encode_qr(c.text)->size + 8;
    ASSERT_EQ(light.size(), side);
    const fs::path pgm = dir.path() / "terminal.pgm";
    test_support::qr::write_pgm(pgm, light, 4);
    EXPECT_EQ(test_support::qr::zbar_decode(pgm), c.text);

    const fs::path svg = dir.path() / "code.svg";
    const fs::path png = dir.path() / "code.png";
    // The temporary stream closes at the end of this statement, so the file is complete before it
    // is rasterised.
    std::ofstream(svg, std::ios::binary | std::ios::trunc) << r->svg;
    ASSERT_TRUE(test_support::qr::rasterise_svg(svg, png));
    EXPECT_EQ(test_support::qr::zbar_decode(png), c.text);
  }
}

// The unit u is the smallest whole number with u x (m + 8) >= 280: for 29 positions, 9 gives 261
// and falls short, 10 gives 290.
TEST(QrCode, TheSvgModuleIsTheSmallestThatReaches280Units) {
  struct Case {
    std::string text;
    int version;
    std::string width;  // u x (m + 8)
  };
  const Case cases[] = {
      {"A", 1, "290"},                   // 29 positions x 10
      {std::string(20, 'a'), 2, "297"},  // 33 x 9
      {longest_v40(), 40, "370"},        // 185 x 2
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(encode_qr(c.text)->version, c.version);
    auto r = render_qr_svg(c.text);
    ASSERT_TRUE(r.has_value());
    EXPECT_NE(r->svg.find("width=\"" + c.width + "\" height=\"" + c.width + "\""), std::string::npos);
  }
}

}  // namespace
}  // namespace platform::qr
