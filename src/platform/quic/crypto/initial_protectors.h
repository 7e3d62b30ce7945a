#pragma once
// Keys that need no handshake: the Initial packet protection derived from the client's first
// destination connection id (QUIC v1 salt), and the Retry integrity tag.

#include <array>
#include <cstdint>
#include <span>

#include "platform/quic/crypto/crypto_types.h"
#include "platform/quic/crypto/packet_protector.h"

namespace platform::quic::crypto {

struct InitialProtectors {
  PacketProtector rx;  // opens packets from the peer
  PacketProtector tx;  // seals our packets
};

// Initial protection for `side`, given the destination connection id of the client's first Initial.
InitialProtectors initial_protectors(std::span<const std::uint8_t> client_dcid, Side side);

// The two Initial traffic secrets ("client in" and "server in").
struct InitialSecrets {
  Secret client;
  Secret server;
};
InitialSecrets initial_secrets(std::span<const std::uint8_t> client_dcid);

using RetryTag = std::array<std::uint8_t, kTagSize>;

// The integrity tag of a Retry packet: `retry_without_tag` is the whole Retry packet up to (not
// including) the tag; `original_dcid` the destination connection id of the client's first Initial.
RetryTag retry_integrity_tag(std::span<const std::uint8_t> original_dcid,
                             std::span<const std::uint8_t> retry_without_tag);

// True when the last 16 bytes of `retry_packet` are its valid integrity tag (false if it is shorter).
bool verify_retry_integrity(std::span<const std::uint8_t> original_dcid,
                            std::span<const std::uint8_t> retry_packet);

}  // namespace platform::quic::crypto
