#pragma once
// The one reader kit behind the JSON messages devices exchange and show (the address code's JSON, the
// pairing code's payload, the pairing request and reply, the offer). Those messages are written
// compactly with their members in declared order; their readers accept the members in any order,
// skip unknown members and also accept the array form with the values in declared order.
//
// Every function is pure and may be called from any thread. Error messages name the shape that was
// wrong ("missing field `k`", "invalid type: string, expected u8"); callers put their own one-line
// context ("damaged pairing code", "bad pairing request") in front of them.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error/error.h"

namespace core::signal {

using Json = nlohmann::json;

// Parses `text` as one JSON value; JSON white space may surround it, anything else after it is an
// error, and so is invalid UTF-8 inside a string. A member whose name is one of `field_names` that
// occurs twice in one object (at any depth) is an error ("duplicate field `name`"): the library alone
// would keep the last one. Syntax errors say where the text stops being JSON.
platform::error::Result<Json> parse_json(std::string_view text, std::span<const std::string_view> field_names);

// parse_json for messages whose top-level object may hold no key twice, whatever the key (the offer);
// keys of nested values are not checked.
platform::error::Result<Json> parse_json_unique_top_level(std::string_view text);

// Reads a struct named `name` (used in messages) with `fields` in declared order: an object (members in
// any order, each of `fields` once, others skipped) or an array of exactly that many values. A field
// listed in `optional` may be absent from the object form and reads as null then. The values come back
// in the order of `fields`.
platform::error::Result<std::vector<Json>> read_struct(const Json& v, std::string_view name,
                                                       std::initializer_list<const char*> fields,
                                                       std::initializer_list<const char*> optional = {});

// "invalid type: <JSON type>, expected <expected>".
platform::error::Error wrong_type(const Json& v, std::string_view expected);

// Unsigned integers (a JSON integer in range; a negative integer, a fraction or another type is an
// error), a boolean and a string.
platform::error::Result<std::uint64_t> read_u64(const Json& v);
platform::error::Result<std::uint32_t> read_u32(const Json& v);
platform::error::Result<std::uint8_t> read_u8(const Json& v);
platform::error::Result<bool> read_bool(const Json& v);
platform::error::Result<std::string> read_string(const Json& v);

}  // namespace core::signal
