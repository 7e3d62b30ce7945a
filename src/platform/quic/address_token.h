#pragma once
// What a server puts into its address-validation tokens, and the checks when one comes back.
//
// Two kinds: a Retry token proves that the client received our Retry at its address moments ago and
// carries the ids the handshake must confirm (the client's very first destination id and the id our
// Retry chose); a NEW_TOKEN token, handed out on an established connection, lets a later connection
// from the same IP address skip the Retry. The body (kind, issue time, ids) is sealed by the
// endpoint's `crypto::TokenKey` with the kind and the client's address as associated data: the IP and
// port for a Retry token, only the IP for a NEW_TOKEN token (a client's next connection comes from
// a new port). The body layout is in docs/formats/quic-address-validation-token.md.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/quic/connection_id.h"
#include "platform/quic/crypto/token_key.h"
#include "platform/quic/time.h"
#include "platform/quic/wire.h"

namespace platform::quic {

struct TokenAddress {
  std::array<std::uint8_t, 16> ip{};
  std::uint16_t port = 0;
};

struct AddressToken {
  enum class Kind : std::uint8_t { Retry = 0, NewToken = 1 };
  Kind kind = Kind::NewToken;
  Instant issued{};
  ConnectionId original_dcid;  // Retry only
  ConnectionId retry_scid;     // Retry only
};

class AddressTokens {
 public:
  explicit AddressTokens(std::shared_ptr<const crypto::TokenKey> key) : key_(std::move(key)) {}

  Bytes retry_token(const TokenAddress& client, const ConnectionId& original_dcid, const ConnectionId& retry_scid,
                    Instant now) const;
  Bytes new_token(const TokenAddress& client, Instant now) const;
  // The token's contents when this key made it for `client` (either kind); nullopt otherwise. Age
  // and ids are the caller's to check.
  std::optional<AddressToken> open(ByteSpan token, const TokenAddress& client) const;

 private:
  std::shared_ptr<const crypto::TokenKey> key_;
};

}  // namespace platform::quic
