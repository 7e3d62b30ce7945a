/*
 * Builds and reads the text form of a pairing code. Writing goes from payload to compact JSON to
 * base64url behind a fixed prefix; reading undoes these steps in reverse and checks the version
 * last. Each reading stage has its own outcome: a wrong prefix, damaged content or an unsupported
 * version. The nonce is made separately, and the caller puts it into the payload.
 */
#include "core/pairing/pairing_code.h"

#include <array>

#include <sodium.h>

#include "core/signal/json_message.h"
#include "core/text_util.h"
#include "platform/encoding/base64.h"

namespace core::pairing {
namespace {

using platform::error::unexpected;
using platform::error::with_cause;

constexpr std::string_view kFieldNames[] = {"v", "n", "a", "k"};

// Shared by the base64url and JSON stages, which differ only in the cause they attach.
PairingError damaged() { return PairingError(PairingErrorKind::DamagedCode, "damaged pairing code"); }

platform::error::Result<QrPayload> read_payload(std::string_view json) {
  auto value = signal::parse_json(json, kFieldNames);
  if (!value) return unexpected(value.error());
  auto fields = signal::read_struct(*value, "QrPayload", {"v", "n", "a", "k"});
  if (!fields) return unexpected(fields.error());
  // Any value from 0 to 255 is accepted here, so a payload with v = 2 is reported as a newer
  // version, while v = 300 counts as damaged.
  auto v = signal::read_u8((*fields)[0]);
  if (!v) return unexpected(v.error());
  QrPayload out;
  out.v = *v;
  std::string* texts[] = {&out.n, &out.a, &out.k};
  for (std::size_t i = 0; i < 3; ++i) {
    // Offset by one because index 0 is the version: i = 0 reads n, 1 reads a and 2 reads k.
    auto s = signal::read_string((*fields)[i + 1]);
    if (!s) return unexpected(s.error());
    *texts[i] = std::move(*s);
  }
  return out;
}

}  // namespace

std::string new_pairing_nonce() {
  // Drawn the way a new secret key's seed is drawn; only the first 10 bytes are used.
  std::array<unsigned char, 32> seed{};
  randombytes_buf(seed.data(), seed.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(20);
  // Each byte gives two digits, high half first: 0xA7 becomes "a7". Ten bytes make 20 digits, or
  // 80 random bits.
  for (std::size_t i = 0; i < 10; ++i) {
    out.push_back(kHex[seed[i] >> 4]);
    out.push_back(kHex[seed[i] & 0x0f]);
  }
  // A plain memset on a buffer that is about to go away may be optimised out; sodium_memzero is
  // not.
  sodium_memzero(seed.data(), seed.size());
  return out;
}

std::string qr_payload_json(const QrPayload& payload) {
  // The ordered type keeps v, n, a, k in this sequence; the default nlohmann object would sort the
  // keys.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["v"] = payload.v;
  out["n"] = payload.n;
  out["a"] = payload.a;
  out["k"] = payload.k;
  // Invalid UTF-8 (a host name, say) is written as U+FFFD instead of failing.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string make_pairing_code(const QrPayload& payload) {
  const std::string json = qr_payload_json(payload);
  return std::string(kPairingCodePrefix) +
         platform::encoding::base64url_encode(
             std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
}

PairingResult<QrPayload> parse_pairing_code(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.size() < kPairingCodePrefix.size() || trimmed.substr(0, kPairingCodePrefix.size()) != kPairingCodePrefix)
    return unexpected(PairingError(PairingErrorKind::NotAPairingCode,
                                   "that isn't a Kestrune pairing code (expected kspair1:\xe2\x80\xa6)"));
  // Only the outer white space was trimmed, so a line break inside a pasted code reaches the
  // decoder.
  auto bytes = platform::encoding::base64url_decode(trimmed.substr(kPairingCodePrefix.size()));
  if (!bytes) return unexpected(with_cause(damaged(), bytes.error()));
  auto payload = read_payload(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!payload) return unexpected(with_cause(damaged(), payload.error()));
  // Checked only after all four members were read, so a payload lacking one is reported as damaged
  // whatever its version.
  if (payload->v != kQrPayloadVersion)
    return unexpected(PairingError(PairingErrorKind::NewerVersion, "this pairing code needs a newer Kestrune"));
  return std::move(*payload);
}

}  // namespace core::pairing
