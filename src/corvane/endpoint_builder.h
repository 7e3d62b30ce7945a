#pragma once
// `EndpointBuilder`: the options of an endpoint, and `bind`, which turns them into a running
// `Endpoint` (endpoint.h). The application binds every endpoint the same way: a new builder,
// `apply_default_preset`, its secret key, `bind`.
//
// Bind, in order: a relay setting the default preset could not use (InvalidRelayConfig, before
// anything else is made); the identity (the given key, or a new one); the crypto provider (none, or one
// without a TLS 1.3 suite: InvalidCryptoProvider, before any TLS configuration is built); a fresh
// token key from the provider's first TLS 1.3 suite; the TLS context and the TLS server and client
// configurations (TlsConfigError); the client token store (256 names x 2 tokens); the endpoint's
// `EndpointCryptoConfig` and its QUIC server configuration for `accepted_alpns`; the DNS resolver;
// the relay TLS configuration from the provider and `relay_tls_roots` (InvalidCaRootConfig);
// the metrics; the socket start inside the INFO span "endpoint" (`id`, short form), which the
// socket keeps for its tasks (Sockets, CreateQuicEndpoint, CreateNetmonMonitor,
// InvalidTransportConfig); the INFO event "corvane endpoint bound" (`id`, `corvane_version`); the
// address filter; each address-lookup builder in order (the first failure drops the endpoint, which
// is never closed, and fails with AddressLookup). Runs within the caller's task, except what the
// socket start spawns.
//
// Not here yet: the preset's three address-lookup builders come with address lookup (they add
// nothing yet). The token key seals the QUIC server's address tokens
// and the token store keeps the tokens servers hand out, for every outgoing connection.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "corvane/address_lookup/address_lookup.h"
#include "corvane/address_lookup/address_lookup_services.h"
#include "corvane_dns/dns/dns_resolver.h"
#include "corvane/endpoint_error.h"
#include "corvane/endpoint_hooks.h"
#include "corvane/quic_transport_config.h"
#include "corvane/relay_defaults.h"
#include "corvane/secret_key.h"
#include "corvane/socket/remote_map/path_selector.h"
#include "corvane/socket/transports/ip/ip_transport_config.h"
#include "corvane/socket/transports/relay_transport.h"
#include "platform/async/clock.h"
#include "platform/async/runtime.h"
#include "platform/netmon/network.h"
#include "platform/quic/crypto/tls_config.h"
#include "corvane_relay/tls/default_tls_client_config.h"
#include "platform/quic/crypto/token_key.h"
#include "platform/quic/crypto/token_store.h"

namespace corvane {

class Endpoint;

// The cipher suites a TLS library offers (TLS 1.3 and TLS 1.2 ones) and its key-exchange groups.
enum class TlsSuite : std::uint8_t {
  Tls13Aes256GcmSha384,
  Tls13Aes128GcmSha256,
  Tls13Chacha20Poly1305Sha256,
  TlsEcdheEcdsaWithAes256GcmSha384,
  TlsEcdheEcdsaWithAes128GcmSha256,
  TlsEcdheEcdsaWithChacha20Poly1305Sha256,
  TlsEcdheRsaWithAes256GcmSha384,
  TlsEcdheRsaWithAes128GcmSha256,
  TlsEcdheRsaWithChacha20Poly1305Sha256,
};

struct CryptoProvider {
  std::vector<TlsSuite> cipher_suites;
  std::vector<platform::quic::crypto::KxGroup> kx_groups;

  // The TLS 1.3 suites, in order, as the QUIC layer names them.
  std::vector<platform::quic::crypto::CipherSuite> tls13_suites() const;
};

// The TLS library's default provider: the nine suites (three TLS 1.3, six TLS 1.2) in the library's
// order and X25519, secp256r1, secp384r1. Only the TLS 1.3 suites are ever used.
CryptoProvider default_endpoint_crypto_provider();

// One entry of the builder's transport list: an IP socket to bind, or the relay map of the relay
// transport with its option byte (always written 1).
struct BuilderTransport {
  struct Relay {
    RelayMap map;
    std::uint8_t option = 1;
  };
  std::variant<socket::transports::ip::IpTransportConfig, Relay> value;
};

// What the endpoint keeps of its connection settings for its lifetime (shared).
struct EndpointCryptoConfig {
  std::shared_ptr<const platform::quic::crypto::TlsContext> tls;
  platform::quic::crypto::TlsServerConfig server_tls;
  platform::quic::crypto::TlsClientConfig client_tls;
  std::shared_ptr<const platform::quic::crypto::TokenKey> token_key;
  std::shared_ptr<platform::quic::crypto::TokenStore> token_store;
  std::shared_ptr<const QuicTransportConfig> quic_transport;
};

// The QUIC server configuration: a copy of `server_tls` accepting `alpns` (in order).
platform::quic::crypto::TlsServerConfig make_server_config(const EndpointCryptoConfig& config,
                                                           const std::vector<std::string>& alpns);
// A client configuration offering `alpns` in order.
platform::quic::crypto::TlsClientConfig make_client_config(const EndpointCryptoConfig& config,
                                                           const std::vector<std::string>& alpns);

class EndpointBuilder {
 public:
  // The defaults: no key (bind draws one), no filter, built-in relay roots, no ALPN, no lookup
  // builder, an IPv4 entry (0.0.0.0/0, port 0, required) and an IPv6 entry (::/0, scope 0, port 0,
  // not required), no hooks, the default transport configuration and path biases, no resolver
  // (bind makes the default one), a session cache of 256, no crypto provider, no key log.
  EndpointBuilder();

  std::optional<SecretKey> secret_key;
  std::optional<address_lookup::AddrFilter> addr_filter;
  // None: the built-in roots (the system bundle), no extras.
  std::optional<corvane_relay::tls::CaRootsConfig> relay_tls_roots;
  std::vector<std::string> accepted_alpns;
  std::vector<std::unique_ptr<address_lookup::AddressLookupBuilder>> lookup_builders;
  std::vector<BuilderTransport> transports;
  EndpointHooksList hooks;
  std::shared_ptr<const QuicTransportConfig> quic_transport;
  socket::remote_map::TransportBiases path_biases;
  std::optional<corvane_dns::dns::DnsResolver> dns_resolver;
  std::size_t tls_session_cache_size = 256;
  std::shared_ptr<const CryptoProvider> crypto_provider;
  // Writes the session secrets to the file SSLKEYLOGFILE names. Code only: nothing sets it.
  bool log_tls_keys = false;

  // Options the program never changes, passed to the socket unchanged.
  std::optional<std::string> proxy_url;
  bool https_probes = true;
  bool port_mapping_disabled = false;
  // Test seams: the network the socket's monitor reads (null: the kernel's) and the clock of its
  // timers (null: the real clock, which must then outlive the endpoint).
  std::shared_ptr<platform::netmon::Network> network;
  platform::async::Clock* clock = nullptr;
  // The relay entry's transport maker, handed to the socket (none: no relay transport is built).
  socket::transports::RelayTransportFactory relay_transport_factory;
  // Why `apply_default_preset` could not take its relay mode from the environment; `bind` fails
  // with it (InvalidRelayConfig). A later `set_relay_mode` does not clear it.
  std::optional<RelaySettingError> relay_setting_error;

  EndpointBuilder& set_default_crypto_provider();
  // The default crypto provider, then the preset's lookup builders (none yet), then the relay mode of
  // `relay_mode_from_env`; when that fails, the transports stay as they are and the error is kept in
  // `relay_setting_error`.
  EndpointBuilder& apply_default_preset();
  // Disabled: drops every relay entry (the others keep their order). Otherwise: the first relay
  // entry gets the mode's map and option 1, or a new entry is appended.
  EndpointBuilder& set_relay_mode(const RelayMode& mode);

  // Consumes the builder (see the top of this file): the operation holds it from the call on, so a
  // temporary builder may be bound. Runs on a task of `rt`, which must outlive the endpoint.
  platform::async::asio::awaitable<platform::error::Result<Endpoint, EndpointBindError>> bind(
      platform::async::Runtime& rt) &&;

 private:
  // The coroutine frame owns `self`; the body runs on it.
  static platform::async::asio::awaitable<platform::error::Result<Endpoint, EndpointBindError>> bind_owned(
      EndpointBuilder self, platform::async::Runtime& rt);
  platform::async::asio::awaitable<platform::error::Result<Endpoint, EndpointBindError>> bind_in_place(
      platform::async::Runtime& rt) &&;
};

}  // namespace corvane
