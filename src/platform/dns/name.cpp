/*
 * Turns dotted text into a Name's label list, turns labels back into text, and measures and
 * compares them; the CodecError factories build the messages that parsing failures carry. Parsing
 * checks the total length first, then each label as it is split off, and returns at the first
 * fault. Labels keep the case they were given, so case is folded only during comparison.
 */
#include "platform/dns/name.h"

namespace platform::dns {

namespace {

constexpr std::size_t kMaxLabel = 63;
constexpr std::size_t kMaxTextName = 253;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

CodecError CodecError::malformed(std::size_t offset, std::string expected, error::Location where) {
  return CodecError(CodecErrorKind::Malformed,
                    "DNS message at offset " + std::to_string(offset) + ": expected " + expected, offset, where);
}

CodecError CodecError::bad_name(std::string_view text, std::string why, error::Location where) {
  return CodecError(CodecErrorKind::BadName, "invalid DNS name \"" + std::string(text) + "\": " + why, 0, where);
}

CodecError CodecError::too_long(std::string message, error::Location where) {
  return CodecError(CodecErrorKind::TooLong, std::move(message), 0, where);
}

error::Result<Name, CodecError> Name::from_text(std::string_view text) {
  // `rest` shrinks as labels are taken, while `text` stays whole for the error messages.
  std::string_view rest = text;
  const bool absolute = !rest.empty() && rest.back() == '.';
  // Only one dot goes: "." is left empty and refused here, and "a.." becomes "a.", whose last
  // label is empty.
  if (absolute) rest.remove_suffix(1);
  if (rest.empty()) return error::unexpected(CodecError::bad_name(text, "empty name"));
  if (rest.size() > kMaxTextName) {
    return error::unexpected(CodecError::bad_name(
        text, "name of " + std::to_string(rest.size()) + " characters, maximum " + std::to_string(kMaxTextName)));
  }
  Name name;
  name.absolute_ = absolute;
  while (true) {
    std::size_t dot = rest.find('.');
    // Without a further dot, `dot` is npos and substr takes all that remains, the last label.
    std::string_view label = rest.substr(0, dot);
    if (label.empty()) return error::unexpected(CodecError::bad_name(text, "empty label"));
    if (label.size() > kMaxLabel) {
      return error::unexpected(CodecError::bad_name(
          text, "label of " + std::to_string(label.size()) + " bytes, maximum " + std::to_string(kMaxLabel)));
    }
    for (char c : label) {
      if (!name_char(c)) return error::unexpected(CodecError::bad_name(text, "character not allowed in a name"));
    }
    name.labels_.emplace_back(label);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return name;
}

// Nothing is checked here; the caller must keep the limits.
Name Name::from_labels(std::vector<std::string> labels, bool absolute) {
  Name name;
  name.labels_ = std::move(labels);
  name.absolute_ = absolute;
  return name;
}

std::string Name::text() const {
  if (labels_.empty()) return ".";
  std::string out;
  for (const std::string& label : labels_) {
    // Relies on labels being non-empty: an empty first label would lose its dot.
    if (!out.empty()) out += '.';
    out += label;
  }
  return out;
}

std::size_t Name::wire_size() const noexcept {
  // Starts at 1 for the root's zero length byte: "a.bc" gives 1 + 2 + 3 = 6.
  std::size_t n = 1;
  for (const std::string& label : labels_) n += 1 + label.size();
  return n;
}

bool Name::same_as(const Name& other) const noexcept {
  // `absolute_` plays no part, so "a.b" and "a.b." are the same name.
  if (labels_.size() != other.labels_.size()) return false;
  for (std::size_t i = 0; i < labels_.size(); ++i) {
    const std::string& a = labels_[i];
    const std::string& b = other.labels_[i];
    if (a.size() != b.size()) return false;
    for (std::size_t j = 0; j < a.size(); ++j) {
      if (lower(a[j]) != lower(b[j])) return false;
    }
  }
  return true;
}

}  // namespace platform::dns
