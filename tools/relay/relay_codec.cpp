/*
 * Turns relay frames between bytes and values for the server's side, without keeping any state
 * between calls. Each incoming message has its type read first by one shared helper, and sizes are
 * checked before any fixed offset is used, so a bad message becomes a close code or a denial
 * reason instead of an out-of-range read. The two ways to authenticate each take two steps:
 * parsing establishes the shape and copies out key and signature, then a separate check verifies
 * them against the session's or the challenge's bytes. Outgoing frames start from a common helper
 * that writes the type byte, and each encoder appends its payload to that.
 */
#include "relay_codec.h"

#include <sodium.h>

#include "platform/blake3/blake3.h"
#include "platform/encoding/base64.h"

namespace relay_fixture {

namespace {

// The frame type as a QUIC variable-length integer of any of its four lengths; none when cut short.
std::optional<std::pair<std::uint64_t, std::size_t>> read_type(std::span<const std::uint8_t> m) {
  // Must come before the length is taken from m[0], which an empty message does not have.
  if (m.empty()) return std::nullopt;
  // The top two bits of the first byte select 1, 2, 4 or 8 bytes; the remaining six are the
  // value's highest bits. For example 0x40 0x09 has length 2 and value 9, so a type written longer
  // than necessary is accepted here.
  const std::size_t len = std::size_t{1} << (m[0] >> 6);
  if (m.size() < len) return std::nullopt;
  std::uint64_t v = m[0] & 0x3f;
  for (std::size_t i = 1; i < len; ++i) v = (v << 8) | m[i];
  return std::pair{v, len};
}

// The table is indexed by wire value, so its order must follow FrameType. The bound matters for
// parse_challenge_answer, which passes types it has not limited to 13.
const char* type_name(std::uint64_t t) {
  static const char* const kNames[] = {"ServerChallenge",       "ClientAuth",
                                       "ServerConfirmsAuth",    "ServerDeniesAuth",
                                       "ClientToRelayDatagram", "ClientToRelayDatagramBatch",
                                       "RelayToClientDatagram", "RelayToClientDatagramBatch",
                                       "EndpointGone",          "Ping",
                                       "Pong",                  "Health",
                                       "Restarting",            "Status"};
  return t < 14 ? kNames[t] : "unknown";
}

// Every type value is below 64, so a single byte is already its complete variable-length encoding.
// The payload size only reserves capacity; the caller appends the bytes.
std::vector<std::uint8_t> frame(FrameType type, std::size_t payload_size) {
  std::vector<std::uint8_t> out;
  out.reserve(1 + payload_size);
  out.push_back(static_cast<std::uint8_t>(type));
  return out;
}

// Most significant byte first: 500 becomes 00 00 01 F4.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

}  // namespace

std::variant<ClientFrame, Fault> decode_client_frame(std::span<const std::uint8_t> message) {
  const auto type = read_type(message);
  if (!type) return Fault{kCloseProtocol, "frame type unreadable"};
  const auto [t, n] = *type;
  // Has to precede the casts to FrameType, which keep only eight bits: a type of 260 would
  // otherwise pass for 4.
  if (t > 13) return Fault{kCloseProtocol, "unknown frame type " + std::to_string(t)};
  const auto payload = message.subspan(n);
  // Measured after the type is removed, so a longer type encoding does not reduce the room for the
  // payload.
  if (payload.size() > kMaxPayload) return Fault{kClosePolicy, "frame too large"};
  // Taken out before the switch because its default case would close with the protocol code
  // instead of the policy one.
  if (t == static_cast<std::uint64_t>(FrameType::ClientAuth)) return Fault{kClosePolicy, "ClientAuth after authentication"};
  ClientFrame f;
  switch (static_cast<FrameType>(t)) {
    case FrameType::ClientToRelayDatagram:
    case FrameType::ClientToRelayDatagramBatch: {
      const bool batch = static_cast<FrameType>(t) == FrameType::ClientToRelayDatagramBatch;
      // 32 key bytes and the ECN byte make 33; a batch adds two bytes of segment size. The check
      // below covers every fixed offset read in this case.
      const std::size_t header = batch ? 35 : 33;
      if (payload.size() < header) return Fault{kCloseProtocol, std::string(type_name(t)) + " shorter than its header"};
      f.kind = ClientFrame::Kind::Datagrams;
      std::copy_n(payload.begin(), 32, f.destination.begin());
      f.ecn = payload[32];
      if (batch) {
        // Big-endian: 0x04 0xB0 gives 1200.
        const auto seg = static_cast<std::uint16_t>((payload[33] << 8) | payload[34]);
        if (seg == 0) return Fault{kCloseProtocol, "batch with segment size 0"};
        f.segment_size = seg;
      }
      f.contents = payload.subspan(header);
      // A payload of exactly 33 bytes, or 35 for a batch, passes the header check and is caught
      // here.
      if (f.contents.empty()) return Fault{kCloseProtocol, std::string(type_name(t)) + " without contents"};
      return f;
    }
    case FrameType::Ping:
    case FrameType::Pong:
      if (payload.size() != 8) return Fault{kCloseProtocol, std::string(type_name(t)) + " not of 8 bytes"};
      f.kind = static_cast<FrameType>(t) == FrameType::Ping ? ClientFrame::Kind::Ping : ClientFrame::Kind::Pong;
      std::copy_n(payload.begin(), 8, f.data.begin());
      return f;
    default:
      return Fault{kCloseProtocol, std::string(type_name(t)) + " is no client frame"};
  }
}

std::variant<HeaderAuth, std::string> parse_client_auth_header(std::string_view value) {
  auto bytes = platform::encoding::base64url_decode(value);
  if (!bytes) return std::string("client-auth header is not unpadded base64url");
  // 32 key, 1 length, 64 signature and 16 suffix bytes make 113, which puts the signature at
  // offset 33 and the suffix at 97.
  if (bytes->size() != 113) return "client-auth header holds " + std::to_string(bytes->size()) + " bytes, not 113";
  if ((*bytes)[32] != 0x40) return std::string("client-auth header has no signature length 0x40 at offset 32");
  HeaderAuth a;
  std::copy_n(bytes->begin(), 32, a.key.begin());
  std::copy_n(bytes->begin() + 33, 64, a.signature.begin());
  std::copy_n(bytes->begin() + 97, 16, a.suffix.begin());
  return a;
}

std::optional<std::string> check_header_auth(const HeaderAuth& auth, std::span<const std::uint8_t, 32> exported) {
  if (!std::equal(auth.suffix.begin(), auth.suffix.end(), exported.begin() + 16))
    return std::string("key-material suffix does not match this session");
  // libsodium returns 0 for a valid signature. Only the first 16 exported bytes are signed; the
  // other half was compared with the suffix above.
  if (crypto_sign_verify_detached(auth.signature.data(), exported.data(), 16, auth.key.data()) != 0)
    return std::string("signature over the exported keying material does not verify");
  return std::nullopt;
}

std::variant<ChallengeAnswer, std::string, NotClientAuth> parse_challenge_answer(std::span<const std::uint8_t> message) {
  const auto type = read_type(message);
  // The type must also be encoded in one byte, since the offsets below count from a one-byte type.
  if (!type || type->first != static_cast<std::uint64_t>(FrameType::ClientAuth) || type->second != 1) {
    return NotClientAuth{Fault{kClosePolicy, std::string("expected ClientAuth, got ") +
                                                 (type ? type_name(type->first) : "no frame type")}};
  }
  // 1 type, 32 key, 1 length and 64 signature bytes make 98, so the length byte sits at 33 and the
  // signature starts at 34.
  if (message.size() != 98) return "ClientAuth of " + std::to_string(message.size()) + " bytes, not 98";
  if (message[33] != 0x40) return std::string("ClientAuth has no signature length 0x40");
  ChallengeAnswer a;
  std::copy_n(message.begin() + 1, 32, a.key.begin());
  std::copy_n(message.begin() + 34, 64, a.signature.begin());
  return a;
}

std::optional<std::string> check_challenge_answer(const ChallengeAnswer& answer,
                                                  std::span<const std::uint8_t, 16> challenge) {
  // The signature covers the derived bytes, not the raw challenge, which ties it to this context
  // string.
  const auto derived = platform::blake3::derive_key(kChallengeContext, challenge);
  if (crypto_sign_verify_detached(answer.signature.data(), derived.data(), derived.size(), answer.key.data()) != 0)
    return std::string("challenge signature does not verify");
  return std::nullopt;
}

std::vector<std::uint8_t> encode_challenge(std::span<const std::uint8_t, 16> challenge) {
  auto out = frame(FrameType::ServerChallenge, 16);
  out.insert(out.end(), challenge.begin(), challenge.end());
  return out;
}

std::vector<std::uint8_t> encode_confirms_auth() { return frame(FrameType::ServerConfirmsAuth, 0); }

std::vector<std::uint8_t> encode_denies_auth(std::string_view reason) {
  // Ten bytes is the most a 64-bit length can take in LEB128, at seven bits per byte.
  auto out = frame(FrameType::ServerDeniesAuth, 10 + reason.size());
  // Low seven bits go first, with the high bit set while more follow: 300 becomes AC 02. The exit
  // test comes after the push, so an empty reason still gets its single 00 length byte.
  for (std::uint64_t v = reason.size();;) {  // unsigned LEB128
    const auto b = static_cast<std::uint8_t>(v & 0x7f);
    v >>= 7;
    out.push_back(v != 0 ? b | 0x80 : b);
    if (v == 0) break;
  }
  out.insert(out.end(), reason.begin(), reason.end());
  return out;
}

std::vector<std::uint8_t> encode_relay_datagrams(const Key& source, std::uint8_t ecn,
                                                 std::optional<std::uint16_t> segment_size,
                                                 std::span<const std::uint8_t> contents) {
  // The presence of a segment size alone picks the type and whether the two extra bytes are
  // written. The 35 is the batch header, so a single datagram merely reserves two bytes too many.
  auto out = frame(segment_size ? FrameType::RelayToClientDatagramBatch : FrameType::RelayToClientDatagram,
                   35 + contents.size());
  out.insert(out.end(), source.begin(), source.end());
  out.push_back(ecn);
  if (segment_size) {
    out.push_back(static_cast<std::uint8_t>(*segment_size >> 8));
    out.push_back(static_cast<std::uint8_t>(*segment_size));
  }
  out.insert(out.end(), contents.begin(), contents.end());
  return out;
}

std::vector<std::uint8_t> encode_endpoint_gone(const Key& key) {
  auto out = frame(FrameType::EndpointGone, 32);
  out.insert(out.end(), key.begin(), key.end());
  return out;
}

std::vector<std::uint8_t> encode_ping(const PingData& data) {
  auto out = frame(FrameType::Ping, 8);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

std::vector<std::uint8_t> encode_pong(const PingData& data) {
  auto out = frame(FrameType::Pong, 8);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// Unlike the denial reason, the text has no length prefix; it runs to the end of the message.
std::vector<std::uint8_t> encode_health(std::string_view problem) {
  auto out = frame(FrameType::Health, problem.size());
  out.insert(out.end(), problem.begin(), problem.end());
  return out;
}

std::vector<std::uint8_t> encode_restarting(std::uint32_t reconnect_in_ms, std::uint32_t try_for_ms) {
  auto out = frame(FrameType::Restarting, 8);
  put_u32(out, reconnect_in_ms);
  put_u32(out, try_for_ms);
  return out;
}

std::vector<std::uint8_t> encode_status(std::uint8_t status) {
  auto out = frame(FrameType::Status, 1);
  out.push_back(status);
  return out;
}

std::string key_hex(const Key& key) {
  static const char* const kDigits = "0123456789abcdef";
  std::string s;
  for (auto b : key) {
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 15]);
  }
  return s;
}

std::optional<Key> key_from_hex(std::string_view hex) {
  // Fixing the length first keeps the index 2 * i + 1, at most 63, inside the string.
  if (hex.size() != 64) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Key k{};
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = digit(hex[2 * i]), lo = digit(hex[2 * i + 1]);
    // Tested before the digits are combined, because -1 would otherwise be mixed into a plausible
    // byte. Valid pairs such as "1f" and "1F" both give 31.
    if (hi < 0 || lo < 0) return std::nullopt;
    k[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return k;
}

}  // namespace relay_fixture
