/*
 * Converts the pairing messages between structs and JSON bytes. Writers fill an insertion-ordered
 * object and share one dump routine. Readers parse the bytes, have the members laid out by
 * position, then convert each one, returning the first error they meet. Member names therefore
 * appear both in the field tables and in the read_struct calls, and the two must stay in step with
 * the indexes used afterwards.
 */
#include "core/pairing/pair_messages.h"

#include "core/signal/json_message.h"

namespace core::pairing {
namespace {

using platform::error::unexpected;
using OrderedJson = nlohmann::ordered_json;

constexpr std::string_view kRequestFields[] = {"name", "addr", "nonce"};
constexpr std::string_view kReplyFields[] = {"ok", "name", "addr", "error"};

// A view, not a copy: the bytes must outlive it.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Indent -1 puts everything on one line and false keeps non-ASCII text as UTF-8. The replace
// handler matters because the default one throws on invalid UTF-8.
std::string compact(const OrderedJson& j) { return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace); }

}  // namespace

std::string pair_request_json(const PairRequest& request) {
  // Members are written in the order they are assigned, so reordering these statements changes the
  // message.
  OrderedJson out = OrderedJson::object();
  out["name"] = request.name;
  out["addr"] = request.addr;
  out["nonce"] = request.nonce;
  return compact(out);
}

std::string pair_reply_json(const PairReply& reply) {
  OrderedJson out = OrderedJson::object();
  out["ok"] = reply.ok;
  out["name"] = reply.name;
  out["addr"] = reply.addr;
  if (reply.error) {
    out["error"] = *reply.error;
  } else {
    // Written as an explicit null, so a success reply still has all four members.
    out["error"] = nullptr;
  }
  return compact(out);
}

platform::error::Result<PairRequest> parse_pair_request(std::span<const std::uint8_t> bytes) {
  auto value = signal::parse_json(as_text(bytes), kRequestFields);
  if (!value) return unexpected(value.error());
  auto fields = signal::read_struct(*value, "PairRequest", {"name", "addr", "nonce"});
  if (!fields) return unexpected(fields.error());
  PairRequest out;
  // Same order as the names given to read_struct: index 0 fills name, 1 addr and 2 nonce.
  std::string* texts[] = {&out.name, &out.addr, &out.nonce};
  for (std::size_t i = 0; i < 3; ++i) {
    auto s = signal::read_string((*fields)[i]);
    if (!s) return unexpected(s.error());
    *texts[i] = std::move(*s);
  }
  return out;
}

platform::error::Result<PairReply> parse_pair_reply(std::span<const std::uint8_t> bytes) {
  auto value = signal::parse_json(as_text(bytes), kReplyFields);
  if (!value) return unexpected(value.error());
  // The last list names the member that may be absent; leaving out any other is an error.
  auto fields = signal::read_struct(*value, "PairReply", {"ok", "name", "addr", "error"}, {"error"});
  if (!fields) return unexpected(fields.error());
  PairReply out;
  auto ok = signal::read_bool((*fields)[0]);
  if (!ok) return unexpected(ok.error());
  out.ok = *ok;
  auto name = signal::read_string((*fields)[1]);
  if (!name) return unexpected(name.error());
  out.name = std::move(*name);
  auto addr = signal::read_string((*fields)[2]);
  if (!addr) return unexpected(addr.error());
  out.addr = std::move(*addr);
  // Null leaves the optional empty, whereas "" sets it to an empty string; pair_declined_text
  // tells the two apart.
  if (!(*fields)[3].is_null()) {
    auto error = signal::read_string((*fields)[3]);
    if (!error) return unexpected(error.error());
    out.error = std::move(*error);
  }
  return out;
}

// Adds only context: the reader's error is kept as the cause, and a well-formed refusal is still a
// success here.
PairingResult<PairReply> pairing_reply_context(std::span<const std::uint8_t> bytes) {
  auto reply = parse_pair_reply(bytes);
  if (!reply)
    return unexpected(
        platform::error::with_cause(PairingError(PairingErrorKind::BadReply, "bad pairing reply"), reply.error()));
  return std::move(*reply);
}

std::string pair_declined_text(const std::optional<std::string>& error) {
  return error ? *error : std::string("the other device declined");
}

}  // namespace core::pairing
