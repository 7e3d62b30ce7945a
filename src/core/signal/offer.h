#pragma once
// The offer protocol's messages (ALPN "kestrune/offer/1", format: docs/formats/offer.md): the pusher's
// `Offer` and the inbox's plain-text reply.
//
// Pure functions; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace core::signal {

inline constexpr std::string_view kOfferAlpn = "kestrune/offer/1";
// The most the inbox reads of an offer, and the most the pusher reads of the reply.
inline constexpr std::size_t kOfferRequestLimit = 65536;
inline constexpr std::size_t kOfferReplyLimit = 256;

inline constexpr std::string_view kOfferAccepted = "accept";
inline constexpr std::string_view kRejectedNotInContacts = "rejected: not in contacts";

struct Offer {
  std::string name;    // as the sender shows it; the recipient derives its file name from it
  std::uint64_t size = 0;
  std::uint32_t file_count = 0;
  bool is_folder = false;
  std::string ticket;  // a blob ticket's text, unparsed
  std::optional<std::string> note;

  bool operator==(const Offer&) const = default;
};

// Compact JSON, members in declared order, "note" left out when there is none. Invalid UTF-8 in a
// text is written as U+FFFD. Never fails.
std::string offer_json(const Offer& offer);

// Reads an offer: an object (any order, unknown members skipped, any member twice an error, "note"
// absent or null for none) or an array of 5 or 6 values in declared order (the sixth the note or
// null); JSON white space around it. The error is the JSON reader's.
platform::error::Result<Offer> parse_offer(std::span<const std::uint8_t> bytes);

// "rejected: larger than the {limit_mb} MB this device accepts automatically".
std::string rejected_too_large_text(std::uint64_t limit_mb);

// Whether a reply means the offer was accepted: its first 6 bytes are "accept".
bool is_accepted(std::string_view reply);

}  // namespace core::signal
