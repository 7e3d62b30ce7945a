/*
 * Turns message text into a JSON value and that value into typed fields, with each failure
 * returned as an `Error`. Both public parse functions run `parse_json_checked` and differ only in
 * the predicate that picks which repeated keys count. `read_struct` then lays the members out in
 * declared order, so a caller reads them by position and hands each one to a `read_*` function for
 * its type and range.
 */
#include "core/signal/json_message.h"

#include <limits>
#include <set>

namespace core::signal {
namespace {

using platform::error::Error;
using platform::error::unexpected;

// The library stores a parsed non-negative integer as unsigned and a negative one as signed, so
// the two tests separate them. For `T` = uint8_t, 255 is returned, 300 and -1 are an "invalid
// value", and 1.5 is an "invalid type". An integer too large for 64 bits is parsed as a
// floating-point number and so also ends as an "invalid type".
template <class T>
platform::error::Result<T> read_unsigned(const Json& v, std::string_view name) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<T>::max())
      return unexpected(Error("invalid value: integer `" + std::to_string(n) + "`, expected " + std::string(name)));
    return static_cast<T>(n);
  }
  // This test holds for unsigned integers too; it must stay below the branch above, which has
  // already returned for them.
  if (v.is_number_integer())
    return unexpected(Error("invalid value: integer `" + v.dump() + "`, expected " + std::string(name)));
  return unexpected(wrong_type(v, name));
}

bool listed(std::initializer_list<const char*> names, std::string_view name) {
  for (const char* n : names)
    if (name == n) return true;
  return false;
}

}  // namespace

Error wrong_type(const Json& v, std::string_view expected) {
  return Error("invalid type: " + std::string(v.type_name()) + ", expected " + std::string(expected));
}

platform::error::Result<std::vector<Json>> read_struct(const Json& v, std::string_view name,
                                                       std::initializer_list<const char*> fields,
                                                       std::initializer_list<const char*> optional) {
  std::vector<Json> out;
  if (v.is_array()) {
    // The array form has no names to tell which value is absent, so optional fields count towards
    // the length as well.
    if (v.size() != fields.size())
      return unexpected(Error("invalid length " + std::to_string(v.size()) + ", expected struct " + std::string(name) +
                              " with " + std::to_string(fields.size()) + " elements"));
    for (const auto& e : v) out.push_back(e);
    return out;
  }
  if (!v.is_object()) return unexpected(wrong_type(v, "struct " + std::string(name)));
  for (const char* f : fields) {
    auto it = v.find(f);
    if (it != v.end()) {
      out.push_back(*it);
    } else if (listed(optional, f)) {
      // The null keeps later values at their declared positions; a caller can't tell an absent
      // optional field from one written as null.
      out.emplace_back(nullptr);
    } else {
      return unexpected(Error(std::string("missing field `") + f + "`"));
    }
  }
  return out;
}

platform::error::Result<std::uint64_t> read_u64(const Json& v) { return read_unsigned<std::uint64_t>(v, "u64"); }
platform::error::Result<std::uint32_t> read_u32(const Json& v) { return read_unsigned<std::uint32_t>(v, "u32"); }
platform::error::Result<std::uint8_t> read_u8(const Json& v) { return read_unsigned<std::uint8_t>(v, "u8"); }

platform::error::Result<bool> read_bool(const Json& v) {
  if (!v.is_boolean()) return unexpected(wrong_type(v, "a boolean"));
  return v.get<bool>();
}

platform::error::Result<std::string> read_string(const Json& v) {
  if (!v.is_string()) return unexpected(wrong_type(v, "a string"));
  return v.get<std::string>();
}

namespace {

// `watched(depth, key)`: whether a key at nesting `depth` (1: a member of the top-level value) may occur
// once only in its object.
template <class Watched>
platform::error::Result<Json> parse_json_checked(std::string_view text, Watched watched) {
  // One set per object still open, the innermost last, so equal keys in sibling or nested objects
  // don't clash.
  std::vector<std::set<std::string>> keys;
  std::string duplicate;
  Json::parser_callback_t cb = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) keys.emplace_back();
    if (event == Json::parse_event_t::object_end && !keys.empty()) keys.pop_back();
    if (event == Json::parse_event_t::key && !keys.empty() && duplicate.empty()) {
      const auto& k = parsed.get_ref<const std::string&>();
      if (watched(static_cast<std::size_t>(depth), k) && !keys.back().insert(k).second) duplicate = k;
    }
    // Returning false would make the library drop the element; the callback only watches.
    return true;
  };
  Json value = Json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/false);
  if (value.is_discarded()) {
    // Re-run with exceptions only to learn where the text stops being JSON; the library's own message
    // names the library, not the problem.
    try {
      Json reparsed = Json::parse(text.begin(), text.end());
      (void)reparsed;
    } catch (const Json::parse_error& e) {
      // `byte` counts from 1 and includes the read that hits the end: for the one-byte text "{" it
      // is 2, past the size.
      if (e.byte > text.size()) return unexpected(Error("invalid JSON: the text ends too early"));
      return unexpected(Error("invalid JSON at byte " + std::to_string(e.byte)));
    } catch (const Json::exception&) {
    }
    return unexpected(Error("invalid JSON"));
  }
  // Looked at after the syntax check, so malformed text is reported as such even when a key was
  // repeated before the break.
  if (!duplicate.empty()) return unexpected(Error("duplicate field `" + duplicate + "`"));
  return value;
}

}  // namespace

platform::error::Result<Json> parse_json(std::string_view text, std::span<const std::string_view> field_names) {
  return parse_json_checked(text, [field_names](std::size_t, const std::string& k) {
    for (std::string_view f : field_names) {
      if (k == f) return true;
    }
    return false;
  });
}

platform::error::Result<Json> parse_json_unique_top_level(std::string_view text) {
  return parse_json_checked(text, [](std::size_t depth, const std::string&) { return depth == 1; });
}

}  // namespace core::signal
