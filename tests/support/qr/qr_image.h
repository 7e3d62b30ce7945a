#pragma once
// Turning QR renderings back into images and reading them with tools no one here wrote: Debian's
// `zbarimg` (zbar-tools) decodes, `rsvg-convert` (librsvg2-bin) rasterises an SVG document.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace test_support::qr {

// The module grid of a terminal rendering: each character stands for two modules of one column
// ("█" both drawn, "▀" upper, "▄" lower, " " none), drawn meaning light. The grid is made square (as
// wide as a line), so the last line gives its upper row only. Empty when a character is none of the
// four or the lines differ in width.
std::vector<std::vector<bool>> terminal_light_modules(const std::string& terminal);

// Writes `light` as a binary PGM image, each module `scale` pixels wide: light white, others black.
void write_pgm(const std::filesystem::path& path, const std::vector<std::vector<bool>>& light, int scale);

// What `zbarimg` reads from the one QR code in the image at `path` (its bytes as encoded), or nothing
// when it finds none.
std::optional<std::string> zbar_decode(const std::filesystem::path& path);

// Rasterises the SVG document at `svg` into the PNG file `png` with `rsvg-convert`; whether it did.
bool rasterise_svg(const std::filesystem::path& svg, const std::filesystem::path& png);

}  // namespace test_support::qr
