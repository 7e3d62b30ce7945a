#pragma once
// Reading and writing the JSON bodies of the web service.
//
// Replies are read with a nesting bound: no reply the client reads is more than a few levels deep,
// and without a bound a 10 MiB body of nested arrays would take hundreds of MiB to hold. Pure; any
// thread.

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace core::cloud {

using Json = nlohmann::json;

// The deepest nesting of arrays and objects a reply may have; one more level reads as not JSON.
inline constexpr int kMaxReplyDepth = 64;

// `text` as one JSON value (white space around it allowed), or nothing when it is not JSON, is not
// valid UTF-8 or nests deeper than kMaxReplyDepth. The parse stops at the first level too deep.
std::optional<Json> parse_reply_json(std::string_view text);

// A request body: compact, object keys in ascending byte order (the library's ordered map), so the
// same object always gives the same bytes. Invalid UTF-8 in a text is replaced, never thrown.
std::string write_body(const Json& body);

// The content type every request body is sent with.
inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";

}  // namespace core::cloud
