/*
 * Turns a builder's options into a bound endpoint. The provider's suite list is translated twice,
 * once for QUIC and once for relay TLS, and bind gathers keys, TLS settings and transports into
 * the socket options before it awaits the socket start. One settings object ends up shared by the
 * socket and the endpoint. Address lookup comes last because its builders take the finished
 * endpoint.
 */
#include "corvane/endpoint_builder.h"

#include "corvane/endpoint.h"
#include "corvane/socket/mapped_addr.h"
#include "platform/async/span_executor.h"
#include "platform/log/log.h"
#include "platform/log/owned_span.h"

#ifndef KESTRUNE_PROJECT_VERSION
// Fallback when the build defines no version: the bound event then logs "unknown" as
// corvane_version.
#define KESTRUNE_PROJECT_VERSION "unknown"
#endif

namespace corvane {

namespace async = platform::async;
namespace asio = boost::asio;
namespace crypto = platform::quic::crypto;
namespace tr = socket::transports;
using platform::error::Result;
using platform::error::unexpected;

namespace {

// What the socket's error wraps (the socket error itself when it wraps nothing).
std::shared_ptr<const platform::error::Error> cause_of(const socket::BindError& e) {
  // Unwraps one level, so the bind error points at the underlying cause and not at a second
  // wrapper. Without a cause the error is copied to the heap, since the reference belongs to the
  // caller's result.
  if (e.shared_cause()) return e.shared_cause();
  return std::make_shared<const socket::BindError>(e);
}

}  // namespace

// Keeps the provider's order, which matters because bind takes the first suite for the token key.
// A provider with only TLS 1.2 suites gives an empty list, and bind refuses that.
std::vector<crypto::CipherSuite> CryptoProvider::tls13_suites() const {
  std::vector<crypto::CipherSuite> out;
  for (TlsSuite s : cipher_suites) {
    switch (s) {
      case TlsSuite::Tls13Aes256GcmSha384: out.push_back(crypto::CipherSuite::Aes256GcmSha384); break;
      case TlsSuite::Tls13Aes128GcmSha256: out.push_back(crypto::CipherSuite::Aes128GcmSha256); break;
      case TlsSuite::Tls13Chacha20Poly1305Sha256: out.push_back(crypto::CipherSuite::ChaCha20Poly1305Sha256); break;
      default: break;  // TLS 1.2: never used by QUIC
    }
  }
  return out;
}

namespace {

// The provider in the names of the relay TLS configuration.
corvane_relay::tls::TlsProviderSuites relay_provider(const CryptoProvider& p) {
  // Sorts the suites into two name lists, so order survives within TLS 1.3 and within TLS 1.2 but
  // not between them. The default nine suites become three TLS 1.3 names and six TLS 1.2 names.
  corvane_relay::tls::TlsProviderSuites out;
  for (TlsSuite s : p.cipher_suites) {
    switch (s) {
      case TlsSuite::Tls13Aes256GcmSha384: out.tls13.push_back("TLS_AES_256_GCM_SHA384"); break;
      case TlsSuite::Tls13Aes128GcmSha256: out.tls13.push_back("TLS_AES_128_GCM_SHA256"); break;
      case TlsSuite::Tls13Chacha20Poly1305Sha256: out.tls13.push_back("TLS_CHACHA20_POLY1305_SHA256"); break;
      case TlsSuite::TlsEcdheEcdsaWithAes256GcmSha384: out.tls12_ecdhe_aead.push_back("ECDHE-ECDSA-AES256-GCM-SHA384"); break;
      case TlsSuite::TlsEcdheEcdsaWithAes128GcmSha256: out.tls12_ecdhe_aead.push_back("ECDHE-ECDSA-AES128-GCM-SHA256"); break;
      case TlsSuite::TlsEcdheEcdsaWithChacha20Poly1305Sha256: out.tls12_ecdhe_aead.push_back("ECDHE-ECDSA-CHACHA20-POLY1305"); break;
      case TlsSuite::TlsEcdheRsaWithAes256GcmSha384: out.tls12_ecdhe_aead.push_back("ECDHE-RSA-AES256-GCM-SHA384"); break;
      case TlsSuite::TlsEcdheRsaWithAes128GcmSha256: out.tls12_ecdhe_aead.push_back("ECDHE-RSA-AES128-GCM-SHA256"); break;
      case TlsSuite::TlsEcdheRsaWithChacha20Poly1305Sha256: out.tls12_ecdhe_aead.push_back("ECDHE-RSA-CHACHA20-POLY1305"); break;
    }
  }
  out.groups = p.kx_groups;
  out.quic_tls13 = p.tls13_suites();
  return out;
}

}  // namespace

CryptoProvider default_endpoint_crypto_provider() {
  return CryptoProvider{
      {TlsSuite::Tls13Aes256GcmSha384, TlsSuite::Tls13Aes128GcmSha256, TlsSuite::Tls13Chacha20Poly1305Sha256,
       TlsSuite::TlsEcdheEcdsaWithAes256GcmSha384, TlsSuite::TlsEcdheEcdsaWithAes128GcmSha256,
       TlsSuite::TlsEcdheEcdsaWithChacha20Poly1305Sha256, TlsSuite::TlsEcdheRsaWithAes256GcmSha384,
       TlsSuite::TlsEcdheRsaWithAes128GcmSha256, TlsSuite::TlsEcdheRsaWithChacha20Poly1305Sha256},
      {crypto::KxGroup::X25519, crypto::KxGroup::Secp256r1, crypto::KxGroup::Secp384r1}};
}

crypto::TlsServerConfig make_server_config(const EndpointCryptoConfig& config, const std::vector<std::string>& alpns) {
  // Works on a copy, so the ALPN list of one call never reaches the shared settings. It replaces
  // the list the copy held; nothing is appended.
  crypto::TlsServerConfig c = config.server_tls;
  c.alpn_protocols = alpns;
  return c;
}

crypto::TlsClientConfig make_client_config(const EndpointCryptoConfig& config, const std::vector<std::string>& alpns) {
  crypto::TlsClientConfig c = config.client_tls;
  c.alpn_protocols = alpns;
  return c;
}

// No relay entry and no crypto provider are set here: a builder that skips both the preset and
// set_crypto_provider's equivalent setter fails in bind, and without a relay mode only the two IP
// entries are bound.
EndpointBuilder::EndpointBuilder()
    : transports{{tr::ip::IpTransportConfig::default_v4()}, {tr::ip::IpTransportConfig::default_v6()}},
      quic_transport(default_quic_transport_config()),
      path_biases(socket::remote_map::default_transport_biases()) {}

EndpointBuilder& EndpointBuilder::set_default_crypto_provider() {
  crypto_provider = std::make_shared<const CryptoProvider>(default_endpoint_crypto_provider());
  return *this;
}

EndpointBuilder& EndpointBuilder::apply_default_preset() {
  set_default_crypto_provider();
  // The keyrec publisher, the keyrec resolver and the DNS lookup builders come with address lookup.
  auto mode = relay_mode_from_env();
  if (!mode) {
    // A chained setter has no way to return an error, so it is parked for bind. The crypto
    // provider is already set at this point.
    relay_setting_error = std::move(mode.error());
    return *this;
  }
  return set_relay_mode(*mode);
}

EndpointBuilder& EndpointBuilder::set_relay_mode(const RelayMode& mode) {
  auto map = mode.relay_map();
  if (!map) {
    std::erase_if(transports, [](const BuilderTransport& t) { return std::holds_alternative<BuilderTransport::Relay>(t.value); });
    return *this;
  }
  for (auto& t : transports) {
    if (auto* relay = std::get_if<BuilderTransport::Relay>(&t.value)) {
      // The map is moved out, so the return right after is needed: a second relay entry would
      // otherwise receive a moved-from map. Such an entry keeps its old one.
      relay->map = std::move(*map);
      relay->option = 1;
      return *this;
    }
  }
  transports.push_back({BuilderTransport::Relay{std::move(*map), 1}});
  return *this;
}

// Deliberately not a coroutine: the builder is moved into bind_owned's by-value parameter during
// the call itself. A member coroutine's frame would hold only a reference to the builder, which
// dangles if a temporary is bound and awaited later.
asio::awaitable<Result<Endpoint, EndpointBindError>> EndpointBuilder::bind(async::Runtime& rt) && {
  return bind_owned(std::move(*this), rt);
}

asio::awaitable<Result<Endpoint, EndpointBindError>> EndpointBuilder::bind_owned(EndpointBuilder self,
                                                                                 async::Runtime& rt) {
  auto op = std::move(self).bind_in_place(rt);
  co_return co_await std::move(op);
}

asio::awaitable<Result<Endpoint, EndpointBindError>> EndpointBuilder::bind_in_place(async::Runtime& rt) && {
  if (relay_setting_error)
    co_return unexpected(EndpointBindError::with_source(EndpointBindErrorKind::InvalidRelayConfig, *relay_setting_error));
  // Without a given key each bind draws a new one, so the endpoint's id differs from run to run.
  SecretKey key = secret_key ? *secret_key : SecretKey::generate();
  if (!crypto_provider) co_return unexpected(EndpointBindError::invalid_crypto_provider());
  const auto suites = crypto_provider->tls13_suites();
  if (suites.empty()) co_return unexpected(EndpointBindError::invalid_crypto_provider());
  // front() relies on the emptiness check just above. With the default provider this is the
  // AES-256-GCM suite.
  auto token_key = crypto::TokenKey::generate(suites.front());

  auto tls = std::make_shared<const crypto::TlsContext>(key.to_bytes(),
                                                         crypto::CryptoProvider{suites, crypto_provider->kx_groups});
  auto server_tls = crypto::make_server_tls_config(tls, log_tls_keys);
  if (!server_tls) co_return unexpected(EndpointBindError::from(std::move(server_tls.error())));
  auto client_tls = crypto::make_client_tls_config(tls, log_tls_keys);
  if (!client_tls) co_return unexpected(EndpointBindError::from(std::move(client_tls.error())));

  // Built before the socket starts, so unusable roots fail the bind while no socket has been
  // opened.
  auto relay_tls = corvane_relay::tls::default_tls_client_config(relay_tls_roots, relay_provider(*crypto_provider));
  if (!relay_tls)
    co_return unexpected(EndpointBindError::with_source(EndpointBindErrorKind::InvalidCaRootConfig, std::move(relay_tls.error())));

  // Mutable only while it is filled in here; the socket options and the endpoint later share this
  // same object.
  auto settings = std::make_shared<EndpointCryptoConfig>();
  settings->tls = tls;
  settings->server_tls = std::move(*server_tls);
  settings->client_tls = std::move(*client_tls);
  settings->token_key = std::move(token_key);
  settings->token_store = std::make_shared<crypto::TokenStore>(crypto::TokenStore::kMaxServerNames,
                                                               crypto::TokenStore::kMaxTokensPerName);
  settings->quic_transport = quic_transport;

  socket::SocketOptions o;
  o.server_config = make_server_config(*settings, accepted_alpns);
  o.dns_resolver = dns_resolver ? *dns_resolver : corvane_dns::dns::DnsResolver();
  // The variant has just two alternatives, so whatever is not an IP entry must be a relay and
  // std::get cannot throw. Only the map is carried over, not the option byte.
  for (auto& t : transports) {
    if (auto* ip = std::get_if<tr::ip::IpTransportConfig>(&t.value))
      o.transports.push_back({*ip});
    else
      o.transports.push_back({tr::TransportConfigEntry::Relay{std::get<BuilderTransport::Relay>(t.value).map}});
  }
  o.hooks = hooks;
  o.path_selector = std::make_shared<socket::remote_map::BiasedRttPathSelector>(path_biases);
  o.connection_settings = settings;
  o.secret_key = key;
  o.proxy_url = proxy_url;
  o.https_probes = https_probes;
  o.port_mapping_disabled = port_mapping_disabled;
  // quic_transport is dereferenced here, so a caller that replaces the constructor's default must
  // not set it to null.
  o.quic_config.transport = quic_transport->connection;
  o.quic_config.send_window = quic_transport->send_window;
  // Read from settings because the local token_key was moved there.
  o.quic_config.token_key = settings->token_key;
  o.quic_config.token_store = settings->token_store;
  o.quic_config.clock = clock;
  // Relayed peers arrive behind mapped addresses: no share per source for those (see IncomingLimits).
  o.quic_config.incoming.pooled_source = [](const platform::quic::IpAddress& ip) { return socket::is_mapped_ip(ip); };
  o.network = network;
  o.clock = clock;
  o.relay_transport_factory = relay_transport_factory;
  o.tls_config = RelayTlsConfig(std::move(*relay_tls));

  platform::log::OwnedSpan endpoint_span;
  {
    // The scoped span is entered only long enough to capture an owned handle. The block closes
    // before the co_await, so the scope is not held across a suspension; in_span carries the
    // handle instead.
    platform::log::Span span("endpoint", {{"id", key.public_key().short_text()}});
    endpoint_span = platform::log::OwnedSpan::current();
  }
  auto start_op = async::in_span(endpoint_span, socket::spawn_socket_tasks(std::move(o), rt));
  auto started = co_await std::move(start_op);
  if (!started) {
    const auto& e = started.error();
    // Each case must return: leaving the switch would reach the dereference of started, which
    // holds no socket after an error. A new BindErrorKind therefore needs its own case.
    switch (e.kind()) {
      case socket::BindErrorKind::InvalidTransportConfig:
        co_return unexpected(EndpointBindError::invalid_transport_config());
      case socket::BindErrorKind::Sockets:
        co_return unexpected(EndpointBindError::with_shared_source(EndpointBindErrorKind::Sockets, cause_of(e)));
      case socket::BindErrorKind::CreateQuicEndpoint:
        co_return unexpected(EndpointBindError::with_shared_source(EndpointBindErrorKind::CreateQuicEndpoint, cause_of(e)));
      case socket::BindErrorKind::CreateNetmonMonitor:
        co_return unexpected(EndpointBindError::with_shared_source(EndpointBindErrorKind::CreateNetmonMonitor, cause_of(e)));
    }
  }
  {
    // in_span covered only the socket start, so the span is entered again for this event.
    platform::log::OwnedSpanScope in(endpoint_span);
    KESTRUNE_INFO("corvane::endpoint", "corvane endpoint bound", {"id", key.public_key().display()},
                  {"corvane_version", KESTRUNE_PROJECT_VERSION});
  }

  Endpoint endpoint = Endpoint::from_parts(key, std::move(*started), settings, accepted_alpns);
  // Refers into the socket, which the local endpoint handle keeps alive through the loop below.
  const auto& services = endpoint.socket_handle()->socket()->address_lookup;
  // Set before the first service is added, so none is registered ahead of the filter.
  if (addr_filter) services.set_addr_filter(*addr_filter);
  for (auto& builder : lookup_builders) {
    // Builders run one at a time, each after the previous service was added. If the second of
    // three fails, the first is already registered and the third is never built.
    auto service = builder->build(endpoint);
    if (!service) co_return unexpected(EndpointBindError::from(std::move(service.error())));
    services.add(std::move(*service));
  }
  co_return endpoint;
}

}  // namespace corvane
