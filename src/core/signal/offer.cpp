/*
 * Writes an `Offer` as JSON, reads one back, and words and recognises the replies. Reading goes in
 * three steps: the text is parsed, `read_struct` brings the values into declared order, and each
 * position is converted by its own typed reader. The first step or field that fails ends the
 * reading with its error.
 */
#include "core/signal/offer.h"

#include "core/signal/json_message.h"

namespace core::signal {
namespace {

using platform::error::unexpected;
using OrderedJson = nlohmann::ordered_json;

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::string offer_json(const Offer& offer) {
  // The ordered type keeps members as inserted; plain `Json` would sort them by name.
  OrderedJson out = OrderedJson::object();
  out["name"] = offer.name;
  out["size"] = offer.size;
  out["file_count"] = offer.file_count;
  out["is_folder"] = offer.is_folder;
  out["ticket"] = offer.ticket;
  if (offer.note) out["note"] = *offer.note;
  // An indent of -1 gives the compact form. The default error handler would throw on invalid
  // UTF-8.
  return out.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

platform::error::Result<Offer> parse_offer(std::span<const std::uint8_t> bytes) {
  auto value = parse_json_unique_top_level(as_text(bytes));
  if (!value) return unexpected(value.error());
  // The array form may leave the note out; read_struct wants every field there.
  if (value->is_array() && value->size() == 5) value->push_back(nullptr);
  // The order of this list fixes the indices `f[0]` to `f[5]` used below, so both must change
  // together.
  auto fields =
      read_struct(*value, "Offer", {"name", "size", "file_count", "is_folder", "ticket", "note"}, {"note"});
  if (!fields) return unexpected(fields.error());
  const auto& f = *fields;
  Offer out;
  auto name = read_string(f[0]);
  if (!name) return unexpected(name.error());
  out.name = std::move(*name);
  auto size = read_u64(f[1]);
  if (!size) return unexpected(size.error());
  out.size = *size;
  auto count = read_u32(f[2]);
  if (!count) return unexpected(count.error());
  out.file_count = *count;
  auto folder = read_bool(f[3]);
  if (!folder) return unexpected(folder.error());
  out.is_folder = *folder;
  auto ticket = read_string(f[4]);
  if (!ticket) return unexpected(ticket.error());
  out.ticket = std::move(*ticket);
  // Null stands for an absent note, an explicit null and the five-value array alike; an empty
  // string is still a note.
  if (!f[5].is_null()) {
    auto note = read_string(f[5]);
    if (!note) return unexpected(note.error());
    out.note = std::move(*note);
  }
  return out;
}

std::string rejected_too_large_text(std::uint64_t limit_mb) {
  return "rejected: larger than the " + std::to_string(limit_mb) + " MB this device accepts automatically";
}

// `substr` stops at the end of a shorter reply, so "acc" is simply unequal.
bool is_accepted(std::string_view reply) { return reply.substr(0, kOfferAccepted.size()) == kOfferAccepted; }

}  // namespace core::signal
