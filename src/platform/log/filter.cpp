/*
 * Parses the directive text into a list sorted by precedence and answers whether an event passes
 * it. Parsing splits the text at top-level commas, reads each piece into a directive and fails as
 * a whole on the first bad one. The queries rely on the sort order: they walk the list from the
 * front and stop at the first directive that settles the answer, so a change to the sort changes
 * their results.
 */
#include "platform/log/filter.h"

#include <algorithm>
#include <optional>

namespace platform::log {

namespace {

bool is_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim(std::string_view s) noexcept {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

bool is_name_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.';
}

bool is_name(std::string_view s) noexcept { return !s.empty() && std::all_of(s.begin(), s.end(), is_name_char); }

bool is_target(std::string_view s) noexcept {
  while (true) {
    auto sep = s.find("::");
    // When no separator is left, `substr(0, npos)` yields the whole rest, so the last name is
    // checked too; "a::" fails on the empty name after the separator.
    if (!is_name(s.substr(0, sep))) return false;
    if (sep == std::string_view::npos) return true;
    s.remove_prefix(sep + 2);
  }
}

bool is_value(std::string_view s) noexcept {
  if (s.empty()) return false;
  for (char c : s) {
    if (is_blank(c) || static_cast<unsigned char>(c) < 0x20 || std::string_view(",={}[]").find(c) != std::string_view::npos)
      return false;
  }
  return true;
}

std::optional<Level> parse_level(std::string_view s) noexcept {
  std::string lower(s);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "trace") return Level::Trace;
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  if (lower == "warn") return Level::Warn;
  if (lower == "error") return Level::Error;
  if (lower == "off") return Level::Off;
  return std::nullopt;
}

// Splits at commas outside brackets and braces; nothing when they do not balance.
std::optional<std::vector<std::string_view>> split_directives(std::string_view text) {
  std::vector<std::string_view> out;
  // Brackets and braces share one counter: in "a[s{x=1,y=2}]=debug,info" the first comma is at
  // depth 2 and the second at depth 0, which gives two pieces.
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '[' || c == '{') ++depth;
    if (c == ']' || c == '}') --depth;
    if (depth < 0) return std::nullopt;
    if (c == ',' && depth == 0) {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (depth != 0) return std::nullopt;
  out.push_back(text.substr(start));
  return out;
}

error::Error bad(std::string_view directive, std::string_view why) {
  return error::Error("invalid log directive '" + std::string(directive) + "': " + std::string(why));
}

}  // namespace

error::Result<Filter::Directive> Filter::parse_directive(std::string_view text) {
  Directive d;
  // The level follows the last "=" outside the span part.
  std::string_view selector = text;
  const auto bracket = text.rfind(']');
  const auto eq = text.rfind('=');
  // In "net[conn{id=7}]=debug" the last "=" stands after "]" and starts a level; in
  // "net[conn{id=7}]" it belongs to a span field, so the whole text is the selector and the level
  // stays Trace.
  if (eq != std::string_view::npos && (bracket == std::string_view::npos || eq > bracket)) {
    auto level = parse_level(text.substr(eq + 1));
    if (!level) return error::unexpected(bad(text, "unknown level '" + std::string(text.substr(eq + 1)) + "'"));
    d.level = *level;
    selector = text.substr(0, eq);
    if (selector.empty()) return error::unexpected(bad(text, "missing target or span before '='"));
  } else if (auto level = parse_level(text)) {
    d.level = *level;  // a bare level: the default
    return d;
  }

  const auto open = selector.find('[');
  std::string_view target = selector.substr(0, open);
  if (!target.empty() && !is_target(target)) return error::unexpected(bad(text, "invalid target"));
  d.target = std::string(target);
  if (open == std::string_view::npos) return d;

  if (selector.back() != ']') return error::unexpected(bad(text, "text after the span part"));
  // Drops both brackets: "a[s]" has size 4 and `open` 1, so one character from index 2 is left,
  // "s".
  std::string_view span = selector.substr(open + 1, selector.size() - open - 2);
  d.has_span = true;
  const auto brace = span.find('{');
  std::string_view name = span.substr(0, brace);
  if (!name.empty() && !is_name(name)) return error::unexpected(bad(text, "invalid span name"));
  d.span_name = std::string(name);
  if (brace == std::string_view::npos) {
    if (name.empty()) return error::unexpected(bad(text, "empty span part"));
    return d;
  }
  if (span.back() != '}') return error::unexpected(bad(text, "text after the span fields"));
  std::string_view fields = span.substr(brace + 1, span.size() - brace - 2);
  while (true) {
    auto comma = fields.find(',');
    std::string_view field = fields.substr(0, comma);
    auto feq = field.find('=');
    // Empty braces end here too: their single empty field has no "=".
    if (feq == std::string_view::npos || !is_name(field.substr(0, feq)) || !is_value(field.substr(feq + 1)))
      return error::unexpected(bad(text, "invalid span field '" + std::string(field) + "'"));
    d.fields.push_back({std::string(field.substr(0, feq)), std::string(field.substr(feq + 1))});
    if (comma == std::string_view::npos) break;
    fields.remove_prefix(comma + 1);
  }
  return d;
}

error::Result<Filter> Filter::parse(std::string_view text) {
  auto pieces = split_directives(text);
  if (!pieces) return error::unexpected(error::Error("invalid log filter '" + std::string(text) + "': unbalanced brackets"));
  Filter f;
  for (std::string_view piece : *pieces) {
    piece = trim(piece);
    if (piece.empty()) continue;
    auto d = parse_directive(piece);
    if (!d) return error::unexpected(std::move(d.error()));
    f.directives_.push_back(std::move(*d));
  }
  // Most specific first; among equals the later directive first.
  std::reverse(f.directives_.begin(), f.directives_.end());
  // The stable sort keeps the reversed order among equals, so "a=info,a=debug" puts debug first.
  // Comparing target lengths is enough, because two targets that match one event are both prefixes
  // of its target and the longer one is narrower.
  std::stable_sort(f.directives_.begin(), f.directives_.end(), [](const Directive& a, const Directive& b) {
    if (a.has_span != b.has_span) return a.has_span;
    if (a.target.size() != b.target.size()) return a.target.size() > b.target.size();
    return a.fields.size() > b.fields.size();
  });
  for (const auto& d : f.directives_) f.max_level_ = std::min(f.max_level_, d.level);
  return f;
}

bool Filter::target_matches(std::string_view directive_target, std::string_view target) noexcept {
  if (directive_target.empty()) return true;
  // The length test also keeps the `substr` below from throwing, which would end the program in a
  // noexcept function.
  if (target.size() < directive_target.size() || target.substr(0, directive_target.size()) != directive_target)
    return false;
  return target.size() == directive_target.size() || target.substr(directive_target.size(), 2) == "::";
}

// Walks outward from the innermost span. One span must satisfy the name and all fields by itself;
// they are not gathered from several. Values compare as text, so `id=7` matches an integer field
// 7.
bool Filter::span_matches(const Directive& d, const Span* innermost) noexcept {
  for (const Span* s = innermost; s != nullptr; s = s->parent()) {
    if (!d.span_name.empty() && s->name() != d.span_name) continue;
    bool all = true;
    for (const auto& want : d.fields) {
      bool found = false;
      for (const auto& have : s->fields()) {
        if (have.key == want.key && field_value_text(have.value) == want.value) {
          found = true;
          break;
        }
      }
      if (!found) {
        all = false;
        break;
      }
    }
    if (all) return true;
  }
  return false;
}

bool Filter::enabled(Level level, std::string_view target, const Span* innermost) const noexcept {
  // Off is the highest value and would otherwise pass the comparison with any directive's level.
  if (level >= Level::Off) return false;
  for (const auto& d : directives_) {
    if (!target_matches(d.target, target)) continue;
    if (d.has_span && !span_matches(d, innermost)) continue;
    // The first match decides even when it says no: with "info,a=error" a WARN event on `a` is
    // hidden, though "info" alone would show it.
    return level >= d.level;
  }
  return false;
}

Level Filter::max_level_for(std::string_view target) const noexcept {
  // Span directives might match inside some span, so each counts; the first plain match decides the rest.
  Level most = Level::Off;
  for (const auto& d : directives_) {
    if (!target_matches(d.target, target)) continue;
    most = std::min(most, d.level);
    // Span directives sort ahead of plain ones, so nothing after this one can decide an event on
    // this target. For "a=warn,a[conn]=debug" the span directive gives Debug, the plain one leaves
    // it there, and the result is Debug.
    if (!d.has_span) break;
  }
  return most;
}

}  // namespace platform::log
