/*
 * Builds the texts that an error shows for itself and its causes. chain() and report() both work
 * from shown_levels, which walks from the outermost error inwards and drops transparent levels,
 * while display() stops at the first level that is not transparent. An error without a cause never
 * counts as transparent, so the innermost one is kept: the list has at least one entry, front() is
 * valid and the loop in display() ends before a null cause.
 */
#include "platform/error/error.h"

#include <vector>

namespace platform::error {

Error::Error(std::string message, Location where) : message_(std::move(message)), where_(where) {}

namespace {
// The levels of `top`'s chain that show a text of their own, outermost first.
std::vector<const Error*> shown_levels(const Error& top) {
  std::vector<const Error*> out;
  for (const Error* e = &top; e != nullptr; e = e->cause()) {
    if (!e->is_transparent()) out.push_back(e);
  }
  return out;
}
}  // namespace

const std::string& Error::display() const noexcept {
  const Error* e = this;
  while (e->is_transparent()) e = e->cause();
  return e->message_;
}

std::string Error::chain() const {
  const auto levels = shown_levels(*this);
  std::string out = levels.front()->message();
  for (std::size_t i = 1; i < levels.size(); ++i) {
    out += ": ";
    out += levels[i]->message();
  }
  return out;
}

namespace {
// Appends `message`, putting `indent` before each of its lines after the first.
void append_indented(std::string& out, std::string_view message, std::string_view indent) {
  std::size_t start = 0;
  while (true) {
    const auto nl = message.find('\n', start);
    // With an indent of four blanks, "a\nb" is appended as "a", a line feed, four blanks and "b";
    // the first line gets no indent because the caller has already written its prefix.
    out.append(message.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) return;
    out.push_back('\n');
    out.append(indent);
    start = nl + 1;
  }
}
}  // namespace

std::string Error::report() const {
  std::vector<const Error*> causes = shown_levels(*this);
  std::string out = "Error: " + causes.front()->message();
  causes.erase(causes.begin());
  if (causes.empty()) return out;
  out += "\n\nCaused by:";
  if (causes.size() == 1) {
    out += "\n    ";
    append_indented(out, causes[0]->message(), "    ");
    return out;
  }
  for (std::size_t i = 0; i < causes.size(); ++i) {
    std::string index = std::to_string(i);
    out += "\n";
    // Index 0 gets four blanks and index 12 gets three; the five columns plus ": " make the seven
    // blanks used for further lines.
    if (index.size() < 5) out.append(5 - index.size(), ' ');
    out += index + ": ";
    append_indented(out, causes[i]->message(), "       ");
  }
  return out;
}

}  // namespace platform::error
