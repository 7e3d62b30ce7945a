#pragma once
// A DNS message (header, questions, answer, authority and additional records) and its codec. The
// wire format and the limits enforced here are described in docs/formats/dns-message.md.
//
// Parsing checks every length against the bytes present: a count in the header allocates nothing
// before its entries arrived, so a header claiming 65,535 answers in a 100-byte message fails at the
// first missing byte. Each failure is a Malformed `CodecError` naming the offset and what was expected.
// Record data is decoded for A (4 bytes), AAAA (16), CNAME (a name) and TXT (character-strings that
// fill the data exactly); every other type is kept as opaque bytes.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/dns/codec_error.h"
#include "platform/dns/name.h"

namespace platform::dns {

namespace rr_type {
inline constexpr std::uint16_t kA = 1;
inline constexpr std::uint16_t kNs = 2;
inline constexpr std::uint16_t kCname = 5;
inline constexpr std::uint16_t kSoa = 6;
inline constexpr std::uint16_t kTxt = 16;
inline constexpr std::uint16_t kAaaa = 28;
inline constexpr std::uint16_t kOpt = 41;
}  // namespace rr_type

inline constexpr std::uint16_t kClassIn = 1;

struct Header {
  std::uint16_t id = 0;
  // QR, Opcode, AA, TC, RD, RA, Z and RCODE as on the wire.
  std::uint16_t flags = 0;

  bool response() const noexcept { return (flags & 0x8000) != 0; }
  bool truncated() const noexcept { return (flags & 0x0200) != 0; }
  std::uint8_t rcode() const noexcept { return static_cast<std::uint8_t>(flags & 0x000f); }
  friend bool operator==(const Header&, const Header&) = default;
};

struct Question {
  Name name;
  std::uint16_t type = rr_type::kA;
  std::uint16_t klass = kClassIn;
  friend bool operator==(const Question&, const Question&) = default;
};

// The character-strings of one TXT record, in record order; bytes, not necessarily UTF-8.
using TxtData = std::vector<std::string>;
// Record data of a type not decoded here, as it stood.
struct OpaqueData {
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const OpaqueData&, const OpaqueData&) = default;
};
using RecordData = std::variant<std::array<std::uint8_t, 4>,   // A
                                std::array<std::uint8_t, 16>,  // AAAA
                                Name,                          // CNAME target
                                TxtData,                       // TXT
                                OpaqueData>;

struct Record {
  Name name;
  std::uint16_t type = rr_type::kA;
  std::uint16_t klass = kClassIn;
  std::uint32_t ttl = 0;
  // Must match `type`: A, AAAA, CNAME and TXT hold their decoded form, every other type OpaqueData.
  RecordData data;
  friend bool operator==(const Record&, const Record&) = default;
};

struct Message {
  Header header;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;
  friend bool operator==(const Message&, const Message&) = default;
};

// The whole of `bytes` as one message; bytes after the last record are an error.
error::Result<Message, CodecError> parse_message(std::span<const std::uint8_t> bytes);

// The message in wire form, section counts from the vectors. A name equal (byte for byte) to one
// written earlier becomes a pointer to it; others are written in full. TooLong for a character-string
// over 255 bytes ("character data too long, maximum 255"), record data or a message over 65,535
// bytes, or more than 65,535 entries in a section.
error::Result<std::vector<std::uint8_t>, CodecError> write_message(const Message& message);

}  // namespace platform::dns
