#pragma once
// The key proof of the upgrade header, made from the relay connection's TLS session: 32 bytes of
// keying material (RFC 5705, RFC 8446 section 7.5) with the label "corvane-relay handshake v1" and the
// device's 32-byte public key as context; bytes 0 to 15 are signed, bytes 16 to 31 are the suffix.
// The material is tied to that session, so the proof is of no use on another connection.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>

#include "corvane/secret_key.h"
#include "corvane_relay/protos/handshake.h"

namespace corvane_relay::client {

// A TLS session's keying-material exporter.
class KeyingMaterialExporter {
 public:
  virtual ~KeyingMaterialExporter() = default;
  // `len` bytes for `label` and `context`, or none when the session cannot export (any reason).
  virtual std::optional<std::vector<std::uint8_t>> export_keying_material(std::string_view label,
                                                                          std::span<const std::uint8_t> context,
                                                                          std::size_t len) const = 0;
};

// The exporter of an OpenSSL session (an asio::ssl stream's native_handle()). Does not own `ssl`,
// which must outlive it; call from the thread that drives that stream.
class OpenSslKeyingMaterialExporter final : public KeyingMaterialExporter {
 public:
  explicit OpenSslKeyingMaterialExporter(SSL* ssl) noexcept : ssl_(ssl) {}
  std::optional<std::vector<std::uint8_t>> export_keying_material(std::string_view label,
                                                                  std::span<const std::uint8_t> context,
                                                                  std::size_t len) const override;

 private:
  SSL* ssl_;
};

// The proof for `key` over the session of `exporter`; none for a plain stream (`exporter` null) or
// when the export fails. Nothing is logged here.
std::optional<protos::KeyMaterialClientAuth> client_auth_from_tls_export(const corvane::SecretKey& key,
                                                                         const KeyingMaterialExporter* exporter);

}  // namespace corvane_relay::client
