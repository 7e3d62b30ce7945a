#pragma once
// Pairing codes: what one device shows (as a QR code or as text to paste) so that another of the
// user's devices can pair with it in one step. A code is "kspair1:" followed by the unpadded base64url
// form of the compact JSON of a `QrPayload` (format: docs/formats/pairing.md); it is plain ASCII.
//
// Pure functions (apart from the random source of the nonce); any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/pairing/pairing_error.h"

namespace core::pairing {

inline constexpr std::string_view kPairingCodePrefix = "kspair1:";
// The payload version codes are made with, and the only one read.
inline constexpr std::uint8_t kQrPayloadVersion = 1;

// The JSON object inside a pairing code, members written in this order.
struct QrPayload {
  std::uint8_t v = kQrPayloadVersion;  // format version
  std::string n;                       // friendly name of the showing device
  std::string a;                       // its address code (the endpoint serving the pairing protocol)
  std::string k;                       // the pairing nonce

  bool operator==(const QrPayload&) const = default;
};

// A fresh one-time nonce: 10 bytes of the secret-key generator as 20 lower-case hex digits. The random
// buffer it draws is wiped before returning. Never fails.
std::string new_pairing_nonce();

// The compact JSON of `payload` (keys v, n, a, k; standard JSON escaping, other characters as UTF-8).
std::string qr_payload_json(const QrPayload& payload);

// "kspair1:" + base64url(qr_payload_json(payload)). Never fails: the payload's fields always write.
std::string make_pairing_code(const QrPayload& payload);

// Reads a code after trimming Unicode white space at both ends. `n`, `a` and `k` are returned as they
// were written, unchecked: the caller reads `a` as an address and sends `k` back. Errors:
//   NotAPairingCode  fewer than 8 bytes, or not starting with "kspair1:" (case-sensitive)
//   DamagedCode      the rest is not strict unpadded base64url (cause: the decoder's error), or not one
//                    JSON `QrPayload` (object with each of v, n, a, k once, others skipped; or an array
//                    of those four; `v` an integer 0..255, the others strings) (cause: the reader's error)
//   NewerVersion     `v` other than 1
PairingResult<QrPayload> parse_pairing_code(std::string_view text);

}  // namespace core::pairing
