/*
 * Converts between QR renderings and images, and leaves decoding and SVG rasterising to outside
 * programs. A terminal rendering is parsed into a grid of light modules, which can be written as a
 * PGM image and handed to zbarimg; an SVG goes through rsvg-convert to a PNG instead. Failures
 * show as an empty grid, no value or false, without a reason.
 */
#include "support/qr/qr_image.h"

#include <sys/wait.h>

#include <cstdio>
#include <fstream>

namespace test_support::qr {
namespace {

// Runs `command` through the shell; its standard output and whether it exited with 0.
std::optional<std::string> run(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  // Death by a signal counts as failure, and so does a missing tool, for which the shell exits
  // with 127.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

}  // namespace

std::vector<std::vector<bool>> terminal_light_modules(const std::string& terminal) {
  std::vector<std::vector<bool>> rows;
  std::size_t width = 0;
  std::size_t at = 0;
  // With <= the text after the last line feed is a line too, even an empty one. A rendering that
  // ends in a line feed therefore has a last line of width 0 and gives an empty grid.
  while (at <= terminal.size()) {
    std::size_t end = terminal.find('\n', at);
    if (end == std::string::npos) end = terminal.size();
    const std::string line = terminal.substr(at, end - at);
    std::vector<bool> upper, lower;
    for (std::size_t i = 0; i < line.size();) {
      if (line[i] == ' ') {
        upper.push_back(false);
        lower.push_back(false);
        ++i;
        continue;
      }
      // The block characters take three bytes each in UTF-8. A sequence cut short by the end of
      // the line matches none of them and is refused.
      const std::string ch = line.substr(i, 3);
      if (ch == "\xe2\x96\x88") {
        upper.push_back(true);
        lower.push_back(true);
      } else if (ch == "\xe2\x96\x80") {
        upper.push_back(true);
        lower.push_back(false);
      } else if (ch == "\xe2\x96\x84") {
        upper.push_back(false);
        lower.push_back(true);
      } else {
        return {};
      }
      i += 3;
    }
    if (rows.empty()) width = upper.size();
    if (upper.size() != width) return {};
    rows.push_back(std::move(upper));
    rows.push_back(std::move(lower));
    at = end + 1;
  }
  // Each line adds two rows, so an odd width leaves one too many: at width 29, 15 lines give 30
  // rows and the last is cut off, while 14 lines give 28 and are refused.
  if (rows.size() < width) return {};
  rows.resize(width);
  return rows;
}

void write_pgm(const std::filesystem::path& path, const std::vector<std::vector<bool>>& light, int scale) {
  const std::size_t h = light.size() * static_cast<std::size_t>(scale);
  // The first row sets the width for the whole image, so no other row may be shorter.
  const std::size_t w = (light.empty() ? 0 : light[0].size()) * static_cast<std::size_t>(scale);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << "P5\n" << w << " " << h << "\n255\n";
  std::string row(w, '\0');
  for (const auto& modules : light) {
    // Integer division repeats each module across `scale` pixels: at scale 4, pixels 0 to 3 come
    // from module 0 and 4 to 7 from module 1. The finished row is then written `scale` times.
    for (std::size_t x = 0; x < w; ++x) row[x] = modules[x / static_cast<std::size_t>(scale)] ? '\xff' : '\0';
    for (int i = 0; i < scale; ++i) out.write(row.data(), static_cast<std::streamsize>(row.size()));
  }
}

std::optional<std::string> zbar_decode(const std::filesystem::path& path) {
  // --raw: the data alone, then one line feed; binary: the bytes as encoded, no character set guess.
  auto out = run("zbarimg --quiet --raw -Sdisable -Sqrcode.enable -Sqrcode.binary " + quoted(path) + " 2>/dev/null");
  if (!out) return std::nullopt;
  // Takes off just the line feed zbarimg adds; data that itself ends in one keeps it.
  if (!out->empty() && out->back() == '\n') out->pop_back();
  return out;
}

bool rasterise_svg(const std::filesystem::path& svg, const std::filesystem::path& png) {
  return run("rsvg-convert -f png -o " + quoted(png) + " " + quoted(svg)).has_value();
}

}  // namespace test_support::qr
