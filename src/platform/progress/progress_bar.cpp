/*
 * Draws a progress line on a terminal and redraws it in place as position and length change. A
 * template is first parsed into a list of pieces, and each redraw walks that list to build the
 * line. Handles share one state behind a mutex, and the helpers ending in _locked expect the
 * caller to hold it. An update stores its value and draws only if enough time has passed; once the
 * bar has ended, updates change nothing.
 */
#include "platform/progress/progress_bar.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "platform/text/code_points.h"
#include "platform/text/format_size.h"

namespace platform::progress {

namespace {

constexpr std::string_view kSpinner[] = {"\u280b", "\u2819", "\u2839", "\u2838", "\u283c",
                                         "\u2834", "\u2826", "\u2827", "\u2807", "\u280f"};
constexpr std::size_t kDefaultWidth = 80;

// The first code point of `text` and the rest.
std::pair<std::string_view, std::string_view> split_first(std::string_view text) {
  if (text.empty()) return {text, text};
  std::string_view one = text::cut_code_points(text, 1);
  // When the cut yields nothing for a non-empty text, one byte is taken, so the first part is
  // empty only for empty input.
  if (one.empty()) one = text.substr(0, 1);
  return {one, text.substr(one.size())};
}

std::optional<ProgressStyle::Key> key_of(std::string_view name) {
  using K = ProgressStyle::Key;
  if (name == "spinner") return K::Spinner;
  if (name == "elapsed_precise") return K::ElapsedPrecise;
  if (name == "bytes") return K::Bytes;
  if (name == "total_bytes") return K::TotalBytes;
  if (name == "bytes_per_sec") return K::BytesPerSec;
  if (name == "wide_bar") return K::WideBar;
  return std::nullopt;
}

// A short write goes on with the bytes that are left, and an interrupted one is tried again.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a bar that cannot be drawn is no error of the operation it shows
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

error::Result<ProgressStyle> ProgressStyle::parse(std::string_view template_text) {
  ProgressStyle style;
  std::string literal;
  auto flush = [&] {
    if (!literal.empty()) style.pieces_.push_back({Key::Literal, std::move(literal)});
    // A moved-from string has an unspecified value, so it is emptied before the next run of text.
    literal.clear();
  };
  for (std::size_t i = 0; i < template_text.size(); ++i) {
    char c = template_text[i];
    // Doubled braces are tested before placeholders, so "{{bytes}}" becomes the text "{bytes}". A
    // lone "}" is copied as it is.
    if ((c == '{' || c == '}') && i + 1 < template_text.size() && template_text[i + 1] == c) {
      literal.push_back(c);
      ++i;
      continue;
    }
    if (c != '{') {
      literal.push_back(c);
      continue;
    }
    std::size_t close = template_text.find('}', i + 1);
    if (close == std::string_view::npos) {
      return error::unexpected(error::Error("unclosed placeholder in progress template"));
    }
    std::string_view name = template_text.substr(i + 1, close - i - 1);
    auto key = key_of(name);
    if (!key) {
      return error::unexpected(error::Error(fmt::format("unknown placeholder in progress template: {{{}}}", name)));
    }
    // The text gathered so far goes in first, which keeps the pieces in template order.
    flush();
    style.pieces_.push_back({*key, {}});
    i = close;
  }
  flush();
  return style;
}

ProgressStyle& ProgressStyle::progress_chars(std::string_view chars) {
  auto [first, rest] = split_first(chars);
  auto [second, tail] = split_first(rest);
  (void)tail;
  // Both characters change together or neither does.
  if (!first.empty() && !second.empty()) {
    filled_ = std::string(first);
    empty_ = std::string(second);
  }
  return *this;
}

struct ProgressBar::State {
  ProgressStyle style;
  ProgressOptions options;
  bool drawn = false;  // the target is a terminal

  mutable std::mutex mu;
  std::chrono::steady_clock::time_point started;
  std::chrono::steady_clock::time_point last_draw;
  std::uint64_t position = 0;
  std::uint64_t length = 0;
  std::size_t spin = 0;
  bool ended = false;

  // Runs when the last handle lets go; after an explicit end abandon_locked returns at once, so
  // nothing is drawn twice.
  ~State() {
    std::lock_guard lock(mu);
    abandon_locked();
  }

  // Called with the mutex held, so a clock given in the options must not call the bar's locking
  // methods.
  std::chrono::steady_clock::time_point now() const {
    return options.now ? options.now() : std::chrono::steady_clock::now();
  }

  std::size_t width() const {
    winsize ws{};
    // The call can succeed and still report 0 columns, which also leads to the default.
    if (::ioctl(options.fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return kDefaultWidth;
  }

  std::string render_locked(std::size_t width, std::chrono::steady_clock::time_point at) const {
    // A clock reading before the start counts as zero elapsed time rather than a negative one.
    const auto elapsed = at > started ? at - started : std::chrono::steady_clock::duration::zero();
    std::string out;
    bool has_bar = false;
    for (const auto& piece : style.pieces()) {
      switch (piece.key) {
        case ProgressStyle::Key::Literal:
          out += piece.text;
          break;
        case ProgressStyle::Key::Spinner:
          out += kSpinner[spin % std::size(kSpinner)];
          break;
        case ProgressStyle::Key::ElapsedPrecise: {
          auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
          // 3725 seconds give "01:02:05"; from 100 hours on the first field simply grows wider.
          out += fmt::format("{:02}:{:02}:{:02}", secs / 3600, secs / 60 % 60, secs % 60);
          break;
        }
        case ProgressStyle::Key::Bytes:
          out += text::format_size(position);
          break;
        case ProgressStyle::Key::TotalBytes:
          out += text::format_size(length);
          break;
        case ProgressStyle::Key::BytesPerSec: {
          double secs = std::chrono::duration<double>(elapsed).count();
          double rate = secs > 0 ? static_cast<double>(position) / secs : 0.0;
          // Converting a double beyond the range of the integer type is undefined, so such a rate
          // is capped first.
          std::uint64_t whole = rate >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                                : static_cast<std::uint64_t>(rate);
          out += text::format_size(whole);
          out += "/s";
          break;
        }
        case ProgressStyle::Key::WideBar:
          has_bar = true;
          out += '\0';  // marks where the bar goes once the rest of the line is known
          break;
      }
    }
    // The mark is one code point of its own and must not count as text around the bar.
    std::size_t rest = text::code_point_count(out) - (has_bar ? 1 : 0);
    if (!has_bar) return std::string(text::cut_code_points(out, width));
    // With width 80 and 30 code points of other text the bar gets 50. The comparison keeps the
    // unsigned subtraction from wrapping when the text alone is too long.
    std::size_t bar = width > rest ? width - rest : 0;
    std::size_t filled = 0;
    if (length > 0) {
      // The position may exceed the length, so the fraction is capped at 1; a length of 0 skips
      // the division.
      long double fraction = position >= length ? 1.0L : static_cast<long double>(position) / length;
      // Rounds down: a quarter of a 50-wide bar is 12.5, so 12 characters are filled.
      filled = static_cast<std::size_t>(std::floor(fraction * static_cast<long double>(bar)));
    }
    std::string bar_text;
    for (std::size_t i = 0; i < bar; ++i) bar_text += i < filled ? style.filled() : style.empty();
    std::size_t mark = out.find('\0');
    out.replace(mark, 1, bar_text);
    return std::string(text::cut_code_points(out, width));
  }

  // Carriage return, the line, and erase to the end of the line (a shorter line leaves nothing behind).
  void draw_locked(std::chrono::steady_clock::time_point at) {
    last_draw = at;
    if (!drawn) return;
    // The whole frame goes out as one string, so the old line is overwritten without being blanked
    // first.
    std::string line = "\r" + render_locked(width(), at) + "\x1b[K";
    ++spin;
    write_all(options.fd, line);
  }

  void maybe_draw_locked() {
    if (ended || !drawn) return;
    auto at = now();
    // No timer draws a skipped value later. With a 50 ms interval and a draw at 0, an update at 30
    // ms is only stored and one at 60 ms is drawn.
    if (at - last_draw >= options.min_redraw_interval) draw_locked(at);
  }

  void abandon_locked() {
    if (ended) return;
    // Goes past the redraw interval, so the last stored values are shown before the line break.
    draw_locked(now());
    ended = true;
    if (drawn) write_all(options.fd, "\n");
  }
};

ProgressBar::ProgressBar(std::uint64_t length, ProgressStyle style, ProgressOptions options)
    : state_(std::make_shared<State>()) {
  state_->style = std::move(style);
  state_->options = std::move(options);
  state_->drawn = ::isatty(state_->options.fd) == 1;
  state_->length = length;
  std::lock_guard lock(state_->mu);
  // The first draw uses the start time itself, so it shows no elapsed time and a rate of 0.
  state_->started = state_->now();
  state_->draw_locked(state_->started);
}

void ProgressBar::set_position(std::uint64_t position) {
  std::lock_guard lock(state_->mu);
  if (state_->ended) return;
  state_->position = position;
  state_->maybe_draw_locked();
}

void ProgressBar::set_length(std::uint64_t length) {
  std::lock_guard lock(state_->mu);
  if (state_->ended) return;
  state_->length = length;
  state_->maybe_draw_locked();
}

std::uint64_t ProgressBar::position() const {
  std::lock_guard lock(state_->mu);
  return state_->position;
}

std::uint64_t ProgressBar::length() const {
  std::lock_guard lock(state_->mu);
  return state_->length;
}

void ProgressBar::finish_and_clear() {
  std::lock_guard lock(state_->mu);
  if (state_->ended) return;
  // Set without a final draw, which also keeps the destructor from drawing the erased line again.
  state_->ended = true;
  if (state_->drawn) write_all(state_->options.fd, "\r\x1b[K");
}

void ProgressBar::abandon() {
  std::lock_guard lock(state_->mu);
  state_->abandon_locked();
}

bool ProgressBar::is_finished() const {
  std::lock_guard lock(state_->mu);
  return state_->ended;
}

// Needs no lock, since the flag is set in the constructor and not changed afterwards.
bool ProgressBar::is_drawn() const { return state_->drawn; }

// Works without a terminal and after the end too. It does not turn the spinner or affect the
// redraw interval, but the elapsed time keeps running.
std::string ProgressBar::render(std::size_t width) const {
  std::lock_guard lock(state_->mu);
  return state_->render_locked(width, state_->now());
}

}  // namespace platform::progress
