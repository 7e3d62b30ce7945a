/*
 * Converts a ticket between its fields, its byte form and its text. Encoding runs from `to_bytes`
 * through base32 to the prefixed text, and `parse_ticket` undoes those steps in reverse. The byte
 * form does not label its fields, so `to_bytes` and `from_bytes` must agree on their order and
 * width. Each stage of parsing has its own error kind: prefix, base32, then bytes.
 */
#include "corvane_blobs/format/ticket.h"

#include "platform/codec/reader.h"
#include "platform/codec/writer.h"
#include "platform/encoding/base32.h"

namespace corvane_blobs::format {

using platform::codec::DecodeError;
using platform::error::unexpected;

namespace {
constexpr std::string_view kPrefix = "blob";
}

ParseError ParseError::wrong_prefix(std::string_view expected) {
  return ParseError(ParseErrorKind::Kind, "wrong prefix, expected " + std::string(expected));
}
// The message is the same for each decode failure; what went wrong is found only in the cause.
ParseError ParseError::compact(DecodeError cause) {
  return platform::error::with_cause(ParseError(ParseErrorKind::Compact, "ParseError::Compact"), std::move(cause));
}
ParseError ParseError::encoding(platform::error::Error cause) {
  return platform::error::with_cause(ParseError(ParseErrorKind::Encoding, "ParseError::Encoding"), std::move(cause));
}
ParseError ParseError::verify(std::string_view message) {
  return ParseError(ParseErrorKind::Verify, "verification failed: " + std::string(message));
}

std::vector<std::uint8_t> Ticket::to_bytes() const {
  platform::codec::Writer w;
  // The variant number comes first so that the reader can refuse a layout it does not know before
  // it reads further.
  w.varint(0);
  w.bytes(addr.id.as_bytes());
  const auto relay = addr.relay_url();
  w.option_tag(relay.has_value());
  if (relay) w.string(relay->text());
  const auto direct = addr.ip_addrs();  // ordered, no duplicates
  w.varint(direct.size());
  for (const auto& a : direct) {
    // The family tag tells the reader whether 4 or 16 octets follow, since no length is written.
    w.varint(a.is_v6() ? 1 : 0);
    w.bytes(std::span(a.octets()).first(a.is_v6() ? 16 : 4));
    w.varint(a.port());
  }
  // The enum's numeric value goes into the bytes, so renumbering `ContentFormat` would change the
  // meaning of existing tickets.
  w.varint(static_cast<std::uint8_t>(format));
  w.bytes(hash.as_bytes());
  return std::move(w).take();
}

platform::error::Result<Ticket, DecodeError> Ticket::from_bytes(std::span<const std::uint8_t> bytes) {
  platform::codec::Reader r(bytes);
  auto variant = r.varint_u32();
  if (!variant) return unexpected(std::move(variant.error()));
  if (*variant != 0) return unexpected(DecodeError::invalid_value("unknown ticket variant"));
  auto id_bytes = r.array<32>();
  if (!id_bytes) return unexpected(std::move(id_bytes.error()));
  // All 32 bytes can be present and still not form a key, so this failure is reported as an
  // invalid value, not as a short input.
  auto id = corvane::PublicKey::from_bytes(*id_bytes);
  if (!id) return unexpected(DecodeError::invalid_value("endpoint id is not a curve point"));
  std::optional<corvane::RelayUrl> relay;
  auto has_relay = r.option_tag();
  if (!has_relay) return unexpected(std::move(has_relay.error()));
  if (*has_relay) {
    auto text = r.string();
    if (!text) return unexpected(std::move(text.error()));
    auto url = corvane::RelayUrl::parse(*text);
    if (!url) return unexpected(DecodeError::invalid_value("relay URL does not parse"));
    relay = std::move(*url);
  }
  // Each entry takes at least 6 bytes (tag, 4 octets, port), so the count cannot size anything that
  // the input does not back.
  auto count = r.count(6);
  if (!count) return unexpected(std::move(count.error()));
  std::set<corvane::SocketAddr> direct;
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto tag = r.enum_tag();
    if (!tag) return unexpected(std::move(tag.error()));
    if (*tag > 1) return unexpected(DecodeError::invalid_value("unknown address family"));
    // A placeholder; whichever branch runs replaces it.
    corvane::SocketAddr a = corvane::SocketAddr::v4({}, 0);
    if (*tag == 0) {
      auto octets = r.array<4>();
      if (!octets) return unexpected(std::move(octets.error()));
      auto port = r.varint_u16();
      if (!port) return unexpected(std::move(port.error()));
      a = corvane::SocketAddr::v4(*octets, *port);
    } else {
      auto octets = r.array<16>();
      if (!octets) return unexpected(std::move(octets.error()));
      auto port = r.varint_u16();
      if (!port) return unexpected(std::move(port.error()));
      a = corvane::SocketAddr::v6(*octets, *port);
    }
    // Equal addresses are stored once, so encoding the result again can give fewer entries than
    // were read.
    direct.insert(a);
  }
  auto fmt = r.enum_tag();
  if (!fmt) return unexpected(std::move(fmt.error()));
  // This bound is what makes the cast to `ContentFormat` below yield a named value: 0 or 1.
  if (*fmt > 1) return unexpected(DecodeError::invalid_value("unknown content format"));
  auto hash = r.array<32>();
  if (!hash) return unexpected(std::move(hash.error()));
  return Ticket(corvane::EndpointAddr::from_parts(*id, std::move(relay), direct), static_cast<ContentFormat>(*fmt),
                Hash(*hash));
}

std::string Ticket::to_string() const {
  // The encoder writes lower case already; the text is "blob" and a-z, 2-7 only.
  return std::string(kPrefix) + platform::encoding::base32_encode(to_bytes());
}

platform::error::Result<Ticket, ParseError> parse_ticket(std::string_view text) {
  if (text.size() < kPrefix.size() || text.substr(0, kPrefix.size()) != kPrefix) {
    return unexpected(ParseError::wrong_prefix(kPrefix));
  }
  std::string rest(text.substr(kPrefix.size()));
  // Letters are folded to upper case for the decoder, while digits and other characters pass
  // unchanged. The prefix above is compared as it stands, so a text starting with "BLOB" is
  // refused.
  for (char& c : rest) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  auto bytes = platform::encoding::base32_decode(rest);
  if (!bytes) return unexpected(ParseError::encoding(std::move(bytes.error())));
  auto ticket = Ticket::from_bytes(*bytes);
  if (!ticket) return unexpected(ParseError::compact(std::move(ticket.error())));
  return std::move(*ticket);
}

}  // namespace corvane_blobs::format
