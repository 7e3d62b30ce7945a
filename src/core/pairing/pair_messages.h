#pragma once
// The two JSON messages of the pairing protocol (ALPN "kestrune/pair/1", format:
// docs/formats/pairing.md): the requester's `PairRequest` and the showing device's `PairReply`.
// Both are written compactly with their members in declared order; the readers take the members in
// any order (unknown ones skipped) or the array form with the values in declared order.
//
// Pure functions; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/pairing/pairing_error.h"
#include "platform/error/error.h"

namespace core::pairing {

inline constexpr std::string_view kPairAlpn = "kestrune/pair/1";
// The most either side reads of the other's message.
inline constexpr std::size_t kPairMessageLimit = 16 * 1024;

struct PairRequest {
  std::string name;   // the requester's friendly name
  std::string addr;   // the requester's address code
  std::string nonce;  // the `k` of the scanned pairing code

  bool operator==(const PairRequest&) const = default;
};

struct PairReply {
  bool ok = false;
  std::string name;                  // the shown code's name on success, else empty
  std::string addr;                  // the shown code's address code on success, else empty
  std::optional<std::string> error;  // the refusal; always written, null on success

  bool operator==(const PairReply&) const = default;
};

// Compact JSON; invalid UTF-8 in a field is written as U+FFFD. Never fail.
std::string pair_request_json(const PairRequest& request);
std::string pair_reply_json(const PairReply& reply);

// Reads a request: an object with each of name, addr, nonce once, all strings, or an array of those
// three strings. The error is the JSON reader's.
platform::error::Result<PairRequest> parse_pair_request(std::span<const std::uint8_t> bytes);

// Reads a reply: ok (boolean), name, addr (strings), error (string or null, and absent reads as
// null); or an array of those four. The error is the JSON reader's.
platform::error::Result<PairReply> parse_pair_reply(std::span<const std::uint8_t> bytes);

// parse_pair_reply with the requester's context: BadReply "bad pairing reply", the reader's error as
// its cause.
PairingResult<PairReply> pairing_reply_context(std::span<const std::uint8_t> bytes);

// The failure text of a reply whose `ok` is false: its `error` when present (even empty), else "the
// other device declined".
std::string pair_declined_text(const std::optional<std::string>& error);

}  // namespace core::pairing
