#pragma once
// `RelayUrl`: the URL of a relay server, kept as its normalised text.

#include <compare>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace corvane {

class RelayUrl {
 public:
  // Parses an absolute URL of any scheme. Normalises it: scheme and host in lower case, percent
  // escapes and dot segments normalised, the default port of http/https/ws/wss dropped and an empty
  // path of those schemes written as "/". Fails with the URL parser's message when the text is not
  // an absolute URL.
  static platform::error::Result<RelayUrl> parse(std::string_view text);

  // The full serialised URL.
  const std::string& text() const noexcept { return text_; }
  // "RelayUrl(\"" + text + "\")".
  std::string debug() const { return "RelayUrl(\"" + text_ + "\")"; }

  friend bool operator==(const RelayUrl&, const RelayUrl&) = default;
  // Bytewise on the text, a prefix first.
  friend auto operator<=>(const RelayUrl&, const RelayUrl&) = default;

 private:
  explicit RelayUrl(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace corvane
