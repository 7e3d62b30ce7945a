/*
 * Converts an `EndpointAddr` to a one-line address code and back, and turns typed text or a peer's
 * claim into an address. Writing builds ordered JSON, encodes it and puts the prefix in front;
 * `parse_device_address` reverses that, or reads a plain device ID. The JSON readers are nested by
 * shape, and the first mismatch travels up unchanged as the error. `resolve_recipient` and
 * `check_peer_address` both rely on `parse_device_address`, so contacts, typed text and claims
 * follow the same grammar. Nothing here keeps state between calls.
 */
#include "core/signal/address_code.h"

#include <vector>

#include "core/contacts.h"
#include "core/data_dir.h"
#include "core/signal/json_message.h"
#include "core/text_util.h"
#include "platform/encoding/base64.h"
#include "platform/text/ascii.h"
#include "platform/error/panic.h"

namespace core::signal {
namespace {

using corvane::CustomAddr;
using corvane::CustomAddrBytes;
using corvane::EndpointAddr;
using corvane::RelayUrl;
using corvane::SocketAddr;
using corvane::TransportAddr;
using json = Json;
using platform::error::Error;
using platform::error::unexpected;

// Compared exactly, upper and lower case included. Once it matches, the text is treated as an
// address code and is not tried as a device ID.
constexpr std::string_view kPrefix = "ksaddr";

// Bytes travel as a JSON array of numbers, so 1 and 255 become [1,255]; `read_bytes` is the
// inverse.
json bytes_json(std::span<const std::uint8_t> bytes) {
  json arr = json::array();
  for (auto b : bytes) arr.push_back(b);
  return arr;
}

// Writes the form `read_variant` expects: an object whose only member is named after the variant.
// The ordered JSON type keeps members in insertion order, where the plain one would sort them.
nlohmann::ordered_json transport_json(const TransportAddr& addr) {
  using oj = nlohmann::ordered_json;
  // nlohmann reads a brace list holding one pair that starts with a string as an object, here
  // {"Relay": text}, not as an array.
  if (auto* relay = std::get_if<RelayUrl>(&addr)) return oj{{"Relay", relay->text()}};
  if (auto* ip = std::get_if<SocketAddr>(&addr)) return oj{{"Ip", ip->text()}};
  const auto& custom = std::get<CustomAddr>(addr);
  oj data;
  if (auto* in = std::get_if<CustomAddrBytes::Inline>(&custom.data.value)) {
    oj inline_value = oj::object();
    inline_value["size"] = in->size;
    // The whole fixed array is written whatever `size` says: a size of 4 still comes with 30
    // numbers, which is what `read_custom_bytes` demands.
    inline_value["data"] = bytes_json(in->data);
    data["Inline"] = inline_value;
  } else {
    data["Heap"] = bytes_json(std::get<CustomAddrBytes::Heap>(custom.data.value));
  }
  oj value = oj::object();
  value["id"] = custom.id;
  value["data"] = data;
  return oj{{"Custom", value}};
}

// --- reading -------------------------------------------------------------------------------------

platform::error::Result<std::vector<std::uint8_t>> read_bytes(const json& v) {
  // An empty array is fine and gives no bytes; one element that `read_u8` refuses fails the whole
  // list.
  if (!v.is_array()) return unexpected(wrong_type(v, "a sequence"));
  std::vector<std::uint8_t> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto b = read_u8(e);
    if (!b) return unexpected(b.error());
    out.push_back(*b);
  }
  return out;
}

// An externally tagged enum value: an object with exactly one member named after a variant.
platform::error::Result<std::pair<std::string, json>> read_variant(const json& v, std::string_view name,
                                                                   std::initializer_list<const char*> variants) {
  // Exactly one member is required, so an object with both "Relay" and "Ip" is refused instead of
  // one being picked. `name` serves only the error text.
  if (!v.is_object() || v.size() != 1) return unexpected(wrong_type(v, "enum " + std::string(name)));
  auto member = v.begin();
  const std::string& key = member.key();
  for (const char* variant : variants)
    if (key == variant) return std::make_pair(key, member.value());
  return unexpected(Error("unknown variant `" + key + "`"));
}

// Reads back what `transport_json` puts under "data". The variant is kept as written: short bytes
// marked "Heap" are not turned into the inline form.
platform::error::Result<CustomAddrBytes> read_custom_bytes(const json& v) {
  auto variant = read_variant(v, "CustomAddrBytes", {"Inline", "Heap"});
  if (!variant) return unexpected(variant.error());
  if (variant->first == "Heap") {
    auto bytes = read_bytes(variant->second);
    if (!bytes) return unexpected(bytes.error());
    CustomAddrBytes out;
    out.value = std::move(*bytes);
    return out;
  }
  const json& body = variant->second;
  // Arrays pass as well as objects; `read_struct` takes both and returns the fields in the order
  // of the names listed, so index 0 is the size and index 1 the data.
  if (!body.is_array() && !body.is_object())
    return unexpected(wrong_type(body, "struct variant CustomAddrBytes::Inline"));
  auto fields = read_struct(body, "variant CustomAddrBytes::Inline", {"size", "data"});
  if (!fields) return unexpected(fields.error());
  auto size = read_u8((*fields)[0]);
  if (!size) return unexpected(size.error());
  // The size may be smaller than the capacity, so 30 passes and 31 does not.
  if (*size > CustomAddrBytes::kInlineCapacity)
    return unexpected(Error("invalid value: inline size " + std::to_string(*size) + ", expected at most 30"));
  auto data = read_bytes((*fields)[1]);
  if (!data) return unexpected(data.error());
  // The length is checked against the capacity, not against `size`: a size of 4 with 4 numbers is
  // refused, with 30 numbers it is accepted.
  if (data->size() != CustomAddrBytes::kInlineCapacity)
    return unexpected(Error("invalid length " + std::to_string(data->size()) + ", expected an array of length 30"));
  CustomAddrBytes::Inline in;
  in.size = *size;
  // The exact length check above is what keeps this copy within the fixed array.
  std::copy(data->begin(), data->end(), in.data.begin());
  CustomAddrBytes out;
  out.value = in;
  return out;
}

// Reads one element of "addrs". Relay and Ip carry a plain string, Custom a structure.
platform::error::Result<TransportAddr> read_transport(const json& v) {
  auto variant = read_variant(v, "TransportAddr", {"Relay", "Ip", "Custom"});
  if (!variant) return unexpected(variant.error());
  const auto& [kind, body] = *variant;
  if (kind == "Relay") {
    if (!body.is_string()) return unexpected(wrong_type(body, "a string"));
    auto url = RelayUrl::parse(body.get<std::string>());
    if (!url) return unexpected(url.error());
    return TransportAddr(*url);
  }
  if (kind == "Ip") {
    if (!body.is_string()) return unexpected(wrong_type(body, "socket address"));
    auto ip = SocketAddr::parse(body.get<std::string>());
    // The address parser's own error is replaced by this fixed text, whereas a relay URL's error
    // is passed on.
    if (!ip) return unexpected(Error("invalid socket address syntax, expected socket address"));
    return TransportAddr(*ip);
  }
  // `read_variant` admits three names and two have returned by now, so only "Custom" is left.
  auto fields = read_struct(body, "CustomAddr", {"id", "data"});
  if (!fields) return unexpected(fields.error());
  auto id = read_u64((*fields)[0]);
  if (!id) return unexpected(id.error());
  auto data = read_custom_bytes((*fields)[1]);
  if (!data) return unexpected(data.error());
  return TransportAddr(CustomAddr{*id, std::move(*data)});
}

// Duplicate members of the fields this format reads are errors.
constexpr std::string_view kFieldNames[] = {"id", "addrs", "data", "size", "Relay", "Ip", "Custom", "Inline", "Heap"};

}  // namespace

// nlohmann throws when a string is not valid UTF-8. Callers are promised a result, so an exception
// becomes a panic instead of an error.
std::string endpoint_addr_json(const EndpointAddr& addr) {
  try {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = addr.id.display();
    out["addrs"] = nlohmann::ordered_json::array();
    for (const auto& a : addr.addrs) out["addrs"].push_back(transport_json(a));
    return out.dump();
  } catch (const std::exception&) {
    platform::error::panic("EndpointAddr serializes");
  }
}

// The JSON begins with {"id", whose first three bytes encode to "eyJp", so a code starts with
// "ksaddreyJp".
std::string make_address_code(const EndpointAddr& addr) {
  std::string text = endpoint_addr_json(addr);
  return std::string(kPrefix) +
         platform::encoding::base64url_encode(std::span<const std::uint8_t>(
             reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// An empty "addrs" array is accepted and gives an address with only the key, but one unreadable
// element rejects the whole address.
platform::error::Result<EndpointAddr> parse_endpoint_addr_json(std::string_view text) {
  auto value = parse_json(text, kFieldNames);
  if (!value) return unexpected(value.error());
  auto fields = read_struct(*value, "EndpointAddr", {"id", "addrs"});
  if (!fields) return unexpected(fields.error());
  const json& id = (*fields)[0];
  if (!id.is_string()) return unexpected(wrong_type(id, "a string"));
  auto key = corvane::PublicKey::from_str(id.get<std::string>());
  // Only the key parser's message is carried over, in a new error.
  if (!key) return unexpected(Error(key.error().message()));
  const json& addrs = (*fields)[1];
  if (!addrs.is_array()) return unexpected(wrong_type(addrs, "a sequence"));
  EndpointAddr out(*key);
  for (const auto& a : addrs) {
    auto t = read_transport(a);
    if (!t) return unexpected(t.error());
    out.addrs.insert(std::move(*t));
  }
  return out;
}

CoreResult<EndpointAddr> parse_device_address(std::string_view text) {
  std::string_view trimmed = trim_white_space(text);
  if (trimmed.size() >= kPrefix.size() && trimmed.substr(0, kPrefix.size()) == kPrefix) {
    auto bytes = platform::encoding::base64url_decode(trimmed.substr(kPrefix.size()));
    // Bad encoding and bad JSON share one message for the user; the attached cause tells them
    // apart.
    if (!bytes) return unexpected(platform::error::with_cause(CoreError(CoreKind::InvalidInput, "bad address code"), bytes.error()));
    auto addr = parse_endpoint_addr_json(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!addr) return unexpected(platform::error::with_cause(CoreError(CoreKind::InvalidInput, "bad address code"), addr.error()));
    return *addr;
  }
  auto key = corvane::PublicKey::from_str(trimmed);
  if (!key)
    return unexpected(
        platform::error::with_cause(CoreError(CoreKind::InvalidInput, "not a device ID or address code"), key.error()));
  return EndpointAddr(*key);
}

// Contacts are tried before the text is read as an address, so a contact's name wins even over
// text that is itself a valid device ID.
CoreResult<std::pair<EndpointAddr, std::string>> resolve_recipient(std::string_view text) {
  auto db = history_db_path();
  if (!db) return unexpected(db.error());
  std::string_view trimmed = trim_white_space(text);
  // A failed contacts query is no error: the text is then read as an address. Only a missing
  // database path, above, ends the call.
  if (auto contacts = query_contacts(*db, std::nullopt)) {
    for (const auto& c : *contacts) {
      if (!platform::text::ascii_iequal(c.name, trimmed)) continue;
      // The first match decides. If its stored ID cannot be read, that error is returned and
      // neither later contacts nor the text itself are tried.
      auto addr = parse_device_address(c.device_id);
      if (!addr) return unexpected(addr.error());
      // The label is the contact's stored spelling: typing "laptop " for the contact "Laptop"
      // shows "Laptop".
      return std::make_pair(std::move(*addr), c.name);
    }
  }
  auto addr = parse_device_address(text);
  if (!addr) return unexpected(addr.error());
  return std::make_pair(std::move(*addr), std::string(trimmed));
}

// The IDs are compared as text, so `peer_id` must have the form `display()` produces. A claim that
// does not parse or names another ID is dropped without an error.
std::string check_peer_address(std::string_view claimed, std::string_view peer_id) {
  auto addr = parse_device_address(claimed);
  if (addr && addr->id.display() == peer_id) return std::string(trim_white_space(claimed));
  return std::string(peer_id);
}

}  // namespace core::signal
