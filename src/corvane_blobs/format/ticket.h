#pragma once
// `Ticket`: the text a sender prints and a receiver types in, naming what to fetch (hash and format)
// and where (the sender's endpoint address). Byte form and text form: docs/formats/ticket.md.
// Byte form, compact encoding, no header/length/checksum: varint 0 (wire variant), the 32 id bytes,
// an option tag and the first relay URL's text (varint length + UTF-8), a varint count of direct
// addresses each as varint family tag (0 IPv4, 1 IPv6), the octets and a varint port, a varint format
// (0 Raw, 1 HashSeq) and the 32 hash bytes. Text form: "blob" + the bytes in lower-case unpadded
// RFC 4648 base32.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/endpoint_addr.h"
#include "corvane_blobs/format/hash.h"
#include "corvane_blobs/format/hash_and_format.h"
#include "platform/codec/decode_error.h"
#include "platform/error/error.h"

namespace corvane_blobs::format {

enum class ParseErrorKind {
  Kind,      // "wrong prefix, expected blob"
  Compact,   // "ParseError::Compact", caused by the compact decoder's error
  Encoding,  // "ParseError::Encoding", caused by the base32 error ("invalid symbol at 7", ...)
  Verify,    // "verification failed: " + message; no ticket operation produces it
};

class ParseError : public platform::error::KindedError<ParseErrorKind> {
 public:
  static ParseError wrong_prefix(std::string_view expected);
  static ParseError compact(platform::codec::DecodeError cause);
  static ParseError encoding(platform::error::Error cause);
  static ParseError verify(std::string_view message);

 private:
  using KindedError::KindedError;
};

struct Ticket {
  corvane::EndpointAddr addr;
  ContentFormat format = ContentFormat::Raw;
  Hash hash;

  Ticket(corvane::EndpointAddr a, ContentFormat f, Hash h) : addr(std::move(a)), format(f), hash(h) {}

  HashAndFormat hash_and_format() const { return {hash, format}; }

  // Only the set's first relay URL and its IP addresses (sorted, without duplicates) are written;
  // further relays and custom addresses are not. Never fails.
  std::vector<std::uint8_t> to_bytes() const;
  // Reads the fields in order and stops at the first failure (the compact decoder's error); bytes
  // after the hash are ignored. Direct addresses collapse into the ordered set.
  static platform::error::Result<Ticket, platform::codec::DecodeError> from_bytes(std::span<const std::uint8_t> bytes);
  // The text form.
  std::string to_string() const;

  friend bool operator==(const Ticket&, const Ticket&) = default;
};

// Parses a ticket's text. Does not trim white space (callers trim). Errors: Kind unless the text
// starts with exactly "blob"; Encoding when the rest is not base32 (either letter case); Compact when
// the bytes are not a ticket.
platform::error::Result<Ticket, ParseError> parse_ticket(std::string_view text);

}  // namespace corvane_blobs::format
