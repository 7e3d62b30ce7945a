/*
 * Draws keying material from a TLS session through OpenSSL and splits it into a signed half and a
 * plain half; if any step yields nothing, the caller gets no proof.
 */
#include "corvane_relay/client/tls_key_export.h"

#include <algorithm>
#include <string>

namespace corvane_relay::client {

std::optional<std::vector<std::uint8_t>> OpenSslKeyingMaterialExporter::export_keying_material(
    std::string_view label, std::span<const std::uint8_t> context, std::size_t len) const {
  if (ssl_ == nullptr) return std::nullopt;
  std::vector<std::uint8_t> out(len);
  const std::string label_text(label);
  // The final 1 tells OpenSSL to use the context, which binds the output to the public key. The
  // label goes in by length, without its terminator.
  const int ok = SSL_export_keying_material(ssl_, out.data(), out.size(), label_text.c_str(), label_text.size(),
                                            context.data(), context.size(), 1);
  if (ok != 1) return std::nullopt;
  return out;
}

std::optional<protos::KeyMaterialClientAuth> client_auth_from_tls_export(const corvane::SecretKey& key,
                                                                         const KeyingMaterialExporter* exporter) {
  if (exporter == nullptr) return std::nullopt;
  const auto& context = key.public_key().as_bytes();
  auto material = exporter->export_keying_material(protos::kKeyExportLabel, context, 32);
  // The size check guards the fixed split below: `first(16)` is signed, and the remaining 16 bytes
  // are copied into the suffix.
  if (!material || material->size() != 32) return std::nullopt;
  protos::KeyMaterialClientAuth auth{key.public_key(), key.sign(std::span(*material).first(16)), {}};
  std::copy(material->begin() + 16, material->end(), auth.key_material_suffix.begin());
  return auth;
}

}  // namespace corvane_relay::client
