#pragma once
// The record form of a blob error's debug text, "Variant { source: .., meta: .. }": fields of the
// variant's own first, then its source (when it has one) and its meta (the place where it was made,
// "file:line", or None when location capture is off). The source shows its own debug form when its
// type has one, else its display text quoted; wrappers take that text when the source is handed in,
// since the source is kept type-erased afterwards.

#include <concepts>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/location.h"
#include "platform/error/location_capture.h"
#include "platform/text/debug_text.h"

namespace corvane_blobs::util {

template <class E>
std::string source_debug(const E& e) {
  if constexpr (requires {
                  { e.debug() } -> std::convertible_to<std::string>;
                }) {
    return e.debug();
  } else {
    return platform::text::debug_str(e.display());
  }
}

inline std::string meta_debug(const platform::error::Location& where) {
  std::string text = platform::error::location_text(where);
  return text.empty() ? "None" : text;
}

// `source`: empty for a variant without one. `fields`: (name, debug text) of the variant's own fields.
inline std::string error_debug(std::string_view variant, const std::string& source, const platform::error::Location& where,
                               const std::vector<std::pair<std::string_view, std::string>>& fields = {}) {
  platform::text::DebugStruct d(variant);
  for (const auto& [name, value] : fields) d.field(name, value);
  if (!source.empty()) d.field("source", source);
  d.field("meta", meta_debug(where));
  return d.finish();
}

}  // namespace corvane_blobs::util
