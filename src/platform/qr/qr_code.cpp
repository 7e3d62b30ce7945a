/*
 * Turns a text into a QR module matrix and draws that matrix as block characters or as SVG. The
 * encoder's result is copied into a matrix of its own, so the renderers do not depend on the
 * library's memory. Both renderers add the quiet zone themselves by shifting coordinates, as the
 * matrix holds none.
 */
#include "platform/qr/qr_code.h"

#include <qrencode.h>

#include <cerrno>
#include <memory>
#include <string>
#include <system_error>

namespace platform::qr {
namespace {

constexpr std::size_t kQuietZone = 4;
constexpr std::size_t kSvgMinWidth = 280;

// Lets unique_ptr release the code through the library's own function on each way out of
// encode_qr.
struct QrFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

error::Result<QrMatrix, QrError> encode_qr(std::string_view text) {
  // Cleared first so that a value left by an earlier call is not reported as the encoder's
  // failure.
  errno = 0;
  std::unique_ptr<QRcode, QrFree> code;
  if (text.find('\0') == std::string_view::npos) {
    const std::string owned(text);
    // Version 0: the smallest that holds the text; QR_MODE_8 keeps UTF-8 bytes as they are.
    code.reset(QRcode_encodeString(owned.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, /*casesensitive=*/1));
  } else {
    // The string entry point stops at a NUL byte; this one keeps every byte, in one 8-bit segment.
    code.reset(QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()),
                                 0, QR_ECLEVEL_M));
  }
  if (!code) {
    // Saved before the error is built, because the calls that build it may change errno.
    const int err = errno;
    QrError e;
    e.set_cause(error::Error(err != 0 ? std::generic_category().message(err) : std::string("the encoder failed")));
    return tl::unexpected(std::move(e));
  }
  QrMatrix out;
  out.version = code->version;
  out.size = static_cast<std::size_t>(code->width);
  out.dark.resize(out.size * out.size);
  // Bit 0 of each byte is the module's colour (1 dark); the other bits are the encoder's notes.
  for (std::size_t i = 0; i < out.dark.size(); ++i) out.dark[i] = (code->data[i] & 1) != 0;
  return out;
}

std::string render_terminal(const QrMatrix& m) {
  const std::size_t side = m.size + 2 * kQuietZone;
  // Light modules (quiet zone included) are the drawn ones.
  auto drawn = [&](std::size_t row, std::size_t col) {
    // These tests come first because the subtraction below would wrap for rows and columns inside
    // the leading quiet zone.
    if (row < kQuietZone || col < kQuietZone || row >= kQuietZone + m.size || col >= kQuietZone + m.size) return true;
    return !m.is_dark(row - kQuietZone, col - kQuietZone);
  };
  std::string out;
  // Each block character takes 3 bytes in UTF-8. Version 1 has side 29, so 15 lines and 1334 bytes
  // are reserved.
  out.reserve(side * ((side + 1) / 2) * 3 + side);
  for (std::size_t row = 0; row < side; row += 2) {
    if (row > 0) out.push_back('\n');
    for (std::size_t col = 0; col < side; ++col) {
      const bool upper = drawn(row, col);
      // The side is odd for a QR code, so the last line has no lower row and shows upper halves
      // only.
      const bool lower = row + 1 < side && drawn(row + 1, col);
      if (upper && lower) {
        out += "\xe2\x96\x88";  // █
      } else if (upper) {
        out += "\xe2\x96\x80";  // ▀
      } else if (lower) {
        out += "\xe2\x96\x84";  // ▄
      } else {
        out.push_back(' ');
      }
    }
  }
  return out;
}

std::string render_svg(const QrMatrix& m) {
  const std::size_t side = m.size + 2 * kQuietZone;
  // Division rounded up: side 29 gives 308 / 29 = 10 units and a width of 290; side 185 gives 2
  // and 370.
  const std::size_t u = (kSvgMinWidth + side - 1) / side;
  const std::string width = std::to_string(side * u);
  std::string out;
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" + width + "\" height=\"" + width +
         "\" viewBox=\"0 0 " + width + " " + width + "\" shape-rendering=\"crispEdges\">\n";
  out += "<rect x=\"0\" y=\"0\" width=\"" + width + "\" height=\"" + width + "\" fill=\"#ffffff\"/>\n";
  out += "<g fill=\"#0b1020\">\n";
  // One rectangle per horizontal run of dark modules.
  for (std::size_t row = 0; row < m.size; ++row) {
    for (std::size_t col = 0; col < m.size;) {
      if (!m.is_dark(row, col)) {
        ++col;
        continue;
      }
      std::size_t end = col;
      while (end < m.size && m.is_dark(row, end)) ++end;
      // With 10 units, seven dark modules from column 0 of row 0 become x 40, y 40, width 70,
      // height 10.
      out += "<rect x=\"" + std::to_string((col + kQuietZone) * u) + "\" y=\"" + std::to_string((row + kQuietZone) * u) +
             "\" width=\"" + std::to_string((end - col) * u) + "\" height=\"" + std::to_string(u) + "\"/>\n";
      col = end;
    }
  }
  out += "</g>\n</svg>\n";
  return out;
}

error::Result<QrRendering, QrError> render_qr_svg(std::string_view text) {
  auto matrix = encode_qr(text);
  if (!matrix) return tl::unexpected(matrix.error());
  return QrRendering{render_terminal(*matrix), render_svg(*matrix)};
}

}  // namespace platform::qr
