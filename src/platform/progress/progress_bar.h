#pragma once
// `ProgressBar`: one line on a terminal that shows how far a long operation has come, redrawn in place.
//
// A bar has a position and a length (bytes), a template of placeholders, and a draw target (an open
// descriptor, standard error by default). It is drawn only when the target is a terminal; on a pipe or
// a file nothing at all is written, so redirected output stays clean. The line never grows wider than
// the terminal (width read with TIOCGWINSZ at every redraw, 80 when the terminal reports none).
//
// Placeholders in the template, each written as "{name}":
//   spinner          a mark that turns one step per redraw
//   elapsed_precise  the time since the bar was made, "HH:MM:SS"
//   bytes            the position, with `format_size`
//   total_bytes      the length, with `format_size`
//   bytes_per_sec    position / elapsed seconds, with `format_size`, then "/s" (0 B/s before any time)
//   wide_bar         the rest of the line: the filled character for position / length of it, the
//                    empty character for the remainder; with length 0 nothing is filled
// Any other text is copied as it is; "{{" and "}}" write a single brace.
//
// Redraws are limited: `set_position` and `set_length` only store the value and redraw when at least
// `min_redraw_interval` (50 ms: 20 redraws a second) has passed since the last one, so a caller may
// report as often as it likes at O(1) cost. The first draw happens when the bar is made.
//
// Ending: `finish_and_clear` erases the line and ends the bar; `abandon` draws the bar once more as it
// stands and moves below it, so what follows (an error report) appears under the bar. When the last
// handle goes while the bar is neither finished nor abandoned, it is abandoned. After the end, updates
// are ignored.
//
// Handles are cheap copies that share one bar; all of them may be used from any thread. One mutex
// guards the state and the write to the target, so lines never interleave.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace platform::progress {

// A parsed template. Errors of `parse`: "unknown placeholder in progress template: {name}" and
// "unclosed placeholder in progress template".
class ProgressStyle {
 public:
  static error::Result<ProgressStyle> parse(std::string_view template_text);

  // The characters of `wide_bar`: the first code point of `chars` fills, the second is empty.
  // Fewer than two code points keep the default "█░".
  ProgressStyle& progress_chars(std::string_view chars);

  enum class Key { Literal, Spinner, ElapsedPrecise, Bytes, TotalBytes, BytesPerSec, WideBar };
  struct Piece {
    Key key = Key::Literal;
    std::string text;  // for Literal
  };
  const std::vector<Piece>& pieces() const noexcept { return pieces_; }
  const std::string& filled() const noexcept { return filled_; }
  const std::string& empty() const noexcept { return empty_; }

 private:
  std::vector<Piece> pieces_;
  std::string filled_ = "\u2588";
  std::string empty_ = "\u2591";
};

struct ProgressOptions {
  int fd = 2;  // the draw target; the bar never closes it and it must stay open while the bar lives
  std::chrono::steady_clock::duration min_redraw_interval = std::chrono::milliseconds(50);
  // The clock of the elapsed time, the rate and the redraw limit (tests give their own).
  std::function<std::chrono::steady_clock::time_point()> now = nullptr;
};

class ProgressBar {
 public:
  ProgressBar(std::uint64_t length, ProgressStyle style, ProgressOptions options = {});

  void set_position(std::uint64_t position);
  void set_length(std::uint64_t length);
  std::uint64_t position() const;
  std::uint64_t length() const;

  void finish_and_clear();
  void abandon();
  bool is_finished() const;  // finished or abandoned

  // Whether the bar draws at all (its target is a terminal).
  bool is_drawn() const;

  // The line as it would be drawn now at `width` columns (no cursor codes), for the curious caller.
  std::string render(std::size_t width) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace platform::progress
