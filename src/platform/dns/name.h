#pragma once
// `Name`: a DNS domain name as its labels, read from text or from a message (message.h).
//
// Text form: labels separated by dots, an optional trailing dot making the name absolute. A valid name
// has labels of 1 to 63 bytes of letters, digits, hyphens and underscores, and at most 253 characters
// without the trailing dot. Names compare case-insensitively (ASCII) through `same_as`; `==` compares
// the bytes, as a round trip must keep them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dns/codec_error.h"

namespace platform::dns {

class Name {
 public:
  // The root name (no labels).
  Name() = default;

  // BadName when `text` is empty, has an empty label ("a..b", ".a"), a label over 63 bytes, a byte
  // other than a letter, digit, '-' or '_', or more than 253 characters without the trailing dot.
  static error::Result<Name, CodecError> from_text(std::string_view text);
  // From labels already checked against the wire limits (labels of 1..63 bytes, 255 bytes in all).
  static Name from_labels(std::vector<std::string> labels, bool absolute = true);

  const std::vector<std::string>& labels() const noexcept { return labels_; }
  // Whether the text it came from ended in a dot (names read from a message always do).
  bool absolute() const noexcept { return absolute_; }
  // The labels joined by dots, without a trailing dot; "." for the root.
  std::string text() const;
  // The length of the wire form without compression: each label with its length byte, and the root.
  std::size_t wire_size() const noexcept;

  bool same_as(const Name& other) const noexcept;
  friend bool operator==(const Name& a, const Name& b) noexcept { return a.labels_ == b.labels_; }

 private:
  std::vector<std::string> labels_;
  bool absolute_ = true;
};

}  // namespace platform::dns
