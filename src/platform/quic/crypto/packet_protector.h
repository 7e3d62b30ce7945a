#pragma once
// Packet and header protection of one direction at one encryption level.
//
// Built from a TLS traffic secret and the negotiated suite: the AEAD key, IV and header protection key
// are HKDF-Expand-Label(secret, "quic key" / "quic iv" / "quic hp"). `seal`/`open` protect a payload in
// place with the packet header as associated data and the nonce IV xor packet number; neither
// allocates. With multipath each path has its own packet numbers, so the nonce also carries the
// 32-bit path id (`path_nonce`); path 0's nonce is the plain one. A protector is move-only and not thread-safe (one connection owns it); its
// `OffThreadSealer` lets one other thread seal packets with the same keys at the same time.

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/error/error.h"
#include "platform/quic/crypto/crypto_types.h"

namespace platform::quic::crypto {

namespace detail {
struct ProtectorState;
}

class OffThreadSealer;
class OffThreadOpener;

class PacketProtector {
 public:
  // Precondition: secret.size() == secret_size(suite).
  static PacketProtector from_secret(CipherSuite suite, const Secret& secret);

  PacketProtector(PacketProtector&&) noexcept;
  PacketProtector& operator=(PacketProtector&&) noexcept;
  ~PacketProtector();

  CipherSuite suite() const noexcept;
  static constexpr std::size_t tag_size() noexcept { return kTagSize; }
  // The secret these keys came from (needed for the next key phase).
  const Secret& secret() const noexcept;

  // The header protection mask for the 16-byte `sample` taken from the protected payload.
  HeaderMask header_mask(std::span<const std::uint8_t, kSampleSize> sample);

  // Encrypts `payload` in place and writes the tag into `tag` (which may directly follow `payload`).
  // `header` is the unprotected header, packet number included.
  void seal(std::uint64_t packet_number, std::span<const std::uint8_t> header,
            std::span<std::uint8_t> payload, std::span<std::uint8_t, kTagSize> tag, std::uint32_t path_id = 0);

  // Decrypts `payload_and_tag` (ciphertext followed by the 16-byte tag) in place. Returns the plaintext
  // length (payload_and_tag.size() - 16), or false when the packet does not authenticate or is shorter
  // than a tag; the buffer's contents are then unspecified.
  bool open(std::uint64_t packet_number, std::span<const std::uint8_t> header,
            std::span<std::uint8_t> payload_and_tag, std::size_t& plaintext_size, std::uint32_t path_id = 0);

  // Seals with these keys on another thread (a lane of cipher contexts of its own, made on the first
  // call, which must come from the owner's thread). The sealer keeps the keys alive after the
  // protector is gone (a key update, a discarded space); all sealers of one protector share one lane,
  // so they must be used by one thread at a time.
  OffThreadSealer off_thread_sealer();
  // Opens with these keys on another thread, through the same second lane: a protector serves one
  // other thread, with sealers (its keys send) or with openers (they receive), never both.
  OffThreadOpener off_thread_opener();

  // Names these keys: equal for a protector and the sealers and openers made of it, distinct for
  // protectors alive at the same time.
  const void* identity() const noexcept { return state_.get(); }

  // The protector of the next key phase: secret' = HKDF-Expand-Label(secret, "quic ku"), new key and
  // IV from it, the header protection key unchanged.
  PacketProtector next_generation() const;

 private:
  explicit PacketProtector(std::shared_ptr<detail::ProtectorState> state) noexcept;
  std::shared_ptr<detail::ProtectorState> state_;
};

// A protector's sealing half for the thread that seals packets built elsewhere (see
// PacketProtector::off_thread_sealer). Copyable; the copies share one lane.
class OffThreadSealer {
 public:
  OffThreadSealer() = default;
  // As PacketProtector::seal and header_mask.
  void seal(std::uint64_t packet_number, std::span<const std::uint8_t> header, std::span<std::uint8_t> payload,
            std::span<std::uint8_t, kTagSize> tag, std::uint32_t path_id = 0);
  HeaderMask header_mask(std::span<const std::uint8_t, kSampleSize> sample);
  // As seal and header_mask, on the protector's own lane: only on the thread that owns the
  // protector (which may so take over packets the other thread has not begun).
  void seal_as_owner(std::uint64_t packet_number, std::span<const std::uint8_t> header,
                     std::span<std::uint8_t> payload, std::span<std::uint8_t, kTagSize> tag, std::uint32_t path_id = 0);
  HeaderMask header_mask_as_owner(std::span<const std::uint8_t, kSampleSize> sample);
  explicit operator bool() const noexcept { return state_ != nullptr; }

 private:
  friend class PacketProtector;
  explicit OffThreadSealer(std::shared_ptr<detail::ProtectorState> state) noexcept : state_(std::move(state)) {}
  std::shared_ptr<detail::ProtectorState> state_;
};

// A protector's opening half for a thread that opens packets ahead of their connection (see
// PacketProtector::off_thread_opener). Copyable; the copies share one lane.
class OffThreadOpener {
 public:
  OffThreadOpener() = default;
  // Decrypts `payload_and_tag` (left unchanged) into `out` (at least payload_and_tag.size() - 16
  // bytes, not overlapping it); as PacketProtector::open otherwise.
  bool open_to(std::uint64_t packet_number, std::span<const std::uint8_t> header,
               std::span<const std::uint8_t> payload_and_tag, std::span<std::uint8_t> out,
               std::size_t& plaintext_size, std::uint32_t path_id = 0);
  HeaderMask header_mask(std::span<const std::uint8_t, kSampleSize> sample);
  const void* identity() const noexcept { return state_.get(); }
  explicit operator bool() const noexcept { return state_ != nullptr; }

 private:
  friend class PacketProtector;
  explicit OffThreadOpener(std::shared_ptr<detail::ProtectorState> state) noexcept : state_(std::move(state)) {}
  std::shared_ptr<detail::ProtectorState> state_;
};

// The AEAD nonce of packet `packet_number` on path `path_id`: IV xor (path id (32 bits), two zero
// bits, packet number (62 bits)).
std::array<std::uint8_t, kIvSize> path_nonce(const std::array<std::uint8_t, kIvSize>& iv, std::uint32_t path_id,
                                             std::uint64_t packet_number);

// HKDF-Expand-Label of TLS 1.3 with an empty context, using the suite's hash. `out.size()` <= 255.
void hkdf_expand_label(CipherSuite suite, std::span<const std::uint8_t> secret,
                       std::string_view label, std::span<std::uint8_t> out);

}  // namespace platform::quic::crypto
