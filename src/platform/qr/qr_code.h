#pragma once
// QR codes of a text, for the terminal and as an SVG document.
//
// libqrencode builds the module matrix (ISO/IEC 18004 Model 2, never Micro QR; error correction
// level M; the smallest version from 1 to 40 that holds the text with its own split into numeric,
// alphanumeric and 8-bit segments; its own mask choice). Its split is a heuristic, so a rare text may
// take a larger version than the shortest split would need. The renderings are ours; both add a quiet
// zone of 4 light modules on every side.
//
// Pure functions of their input; any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace platform::qr {

// "could not build a QR code"; the cause is the encoder's message.
class QrError : public error::Error {
 public:
  explicit QrError(error::Location where = error::Location::current()) : Error("could not build a QR code", where) {}
};

// A QR code's modules, row by row, without a quiet zone.
struct QrMatrix {
  int version = 0;          // 1 to 40
  std::size_t size = 0;     // modules per side: 17 + 4 x version
  std::vector<bool> dark;   // size x size, row-major

  bool is_dark(std::size_t row, std::size_t col) const { return dark[row * size + col]; }
};

struct QrRendering {
  // One character per module column, one line per two module rows, light modules (the quiet zone
  // included) drawn: " " neither, "▀" upper only, "▄" lower only, "█" both. Lines are joined by a line
  // feed, none after the last; the last line covers the quiet zone's last row alone (all "▀").
  std::string terminal;
  // A square SVG image: each module u units wide, u the smallest whole number with
  // u x (size + 8) >= 280; dark modules "#0b1020" on "#ffffff".
  std::string svg;
};

// The module matrix of `text` (UTF-8, any bytes). Error: QrError when it does not fit version 40 at
// level M (or the encoder fails otherwise).
error::Result<QrMatrix, QrError> encode_qr(std::string_view text);

// The terminal rendering and the SVG document of the QR code of `text`; the errors of encode_qr(),
// in which case nothing is rendered.
error::Result<QrRendering, QrError> render_qr_svg(std::string_view text);

// The two renderings of a given matrix.
std::string render_terminal(const QrMatrix& matrix);
std::string render_svg(const QrMatrix& matrix);

}  // namespace platform::qr
