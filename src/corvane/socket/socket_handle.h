#pragma once
// Bringing a socket to life and ending it: `spawn_socket_tasks` (the endpoint's bind runs it once)
// binds the transports, builds the `Socket`, the QUIC endpoint over the socket's datagram adapter,
// the network monitor and the socket actor, and returns a `SocketHandle`. `SocketHandle::close` is the
// graceful end; releasing the last handle without a finished close aborts everything at once
// ("Endpoint dropped without calling `Endpoint::close`. Aborting ungracefully."), never waiting.
//
// The QUIC endpoint spawns its tasks through the handle's `Runtime`: a close ends them and waits for
// them, a release ends them without waiting.
//
// The relay entry's transport is `RelayTransport::create`'s, over the options' TLS configuration,
// proxy, resolver, clock and network (null: the kernel's, opened on the start's thread);
// `relay_transport_factory`, when set, builds it instead (a test seam).
//
// Unless `port_mapping_disabled`, the start makes a port-mapping client (all protocols on, its own
// metrics, the monitor's default gateway, the options' clock) and tells it the first IPv4 socket's
// port; the actor owns it, and releasing it removes the router's mapping.

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corvane_dns/dns/dns_resolver.h"
#include "corvane/address_lookup/endpoint_data.h"
#include "corvane/endpoint_hooks.h"
#include "corvane/relay_tls_config.h"
#include "corvane/runtime.h"
#include "corvane/secret_key.h"
#include "corvane/socket/remote_map/path_selector.h"
#include "corvane/socket/socket.h"
#include "corvane/socket/socket_actor.h"
#include "corvane/socket/transports/transports.h"
#include "platform/async/join_handle.h"
#include "platform/async/runtime.h"
#include "platform/netmon/network.h"
#include "platform/quic/driver/endpoint.h"

namespace corvane::socket {

struct SocketStart;

struct SocketOptions {
  RelayTlsConfig tls_config;
  std::vector<transports::TransportConfigEntry> transports;
  EndpointHooksList hooks;
  std::optional<address_lookup::UserData> address_lookup_user_data;
  std::optional<platform::quic::crypto::TlsServerConfig> server_config;
  corvane_dns::dns::DnsResolver dns_resolver;
  std::shared_ptr<remote_map::PathSelector> path_selector =
      std::make_shared<remote_map::BiasedRttPathSelector>(remote_map::default_transport_biases());
  EndpointMetrics metrics;
  // The endpoint's connection settings, handed back unchanged in the handle.
  std::shared_ptr<const void> connection_settings;
  SecretKey secret_key = SecretKey::generate();
  std::set<SocketAddr> configured_addrs;
  std::optional<std::string> proxy_url;
  bool https_probes = true;
  bool net_report_flag = true;
  bool port_mapping_disabled = false;
  // The QUIC endpoint's settings (a fresh reset key is drawn for every start).
  platform::quic::driver::EndpointConfig quic_config;
  // The network to monitor; null: the kernel's (of the calling thread's namespace).
  std::shared_ptr<platform::netmon::Network> network;
  // Timers of the monitor and the actor; null: the real clock.
  platform::async::Clock* clock = nullptr;
  // Builds the transport of the relay entry (see the top of this file).
  transports::RelayTransportFactory relay_transport_factory;
};

enum class BindErrorKind { InvalidTransportConfig, Sockets, CreateQuicEndpoint, CreateNetmonMonitor };

// "Invalid transport configuration"; "Failed to bind sockets", "Failed to create internal QUIC
// endpoint", "Failed to create netmon monitor" (each with its cause).
class BindError : public platform::error::KindedError<BindErrorKind> {
 public:
  using KindedError::KindedError;
};

class SocketHandle {
 public:
  ~SocketHandle();
  SocketHandle(const SocketHandle&) = delete;
  SocketHandle& operator=(const SocketHandle&) = delete;

  const std::shared_ptr<Socket>& socket() const noexcept { return sock_; }
  const platform::async::Sender<ActorMessage>& actor_sender() const noexcept { return actor_sender_; }
  platform::quic::driver::Endpoint& quic() noexcept { return quic_; }
  const std::shared_ptr<Runtime>& quic_runtime() const noexcept { return quic_runtime_; }
  const std::shared_ptr<const void>& connection_settings() const noexcept { return connection_settings_; }

  // The graceful end: stops address lookup, closes the QUIC endpoint (code 0) and waits until its
  // connections have drained, gives the socket actor 100 ms, ends the tasks of the QUIC runtime and
  // waits for them, then marks the socket closed. Returns at
  // once when closed or closing already. Never fails.
  platform::async::asio::awaitable<void> close();
  // The same for a process about to end: once every connection's close has gone out (built by QUIC
  // and sent on by the remote actors that carry the datagrams) it goes on without waiting out their
  // draining, so the peers learn of the end at once and the caller does not wait for them.
  platform::async::asio::awaitable<void> close_once_sent();

 private:
  friend struct SocketStart;
  SocketHandle(std::shared_ptr<Socket> sock, platform::async::Sender<ActorMessage> actor_sender,
               platform::quic::driver::Endpoint quic, std::shared_ptr<Runtime> quic_runtime,
               std::shared_ptr<const void> connection_settings)
      : sock_(std::move(sock)),
        actor_sender_(std::move(actor_sender)),
        quic_(std::move(quic)),
        quic_runtime_(std::move(quic_runtime)),
        connection_settings_(std::move(connection_settings)) {}
  void abort();
  platform::async::asio::awaitable<void> close_with(bool drain);

  std::shared_ptr<Socket> sock_;
  platform::async::Sender<ActorMessage> actor_sender_;
  platform::quic::driver::Endpoint quic_;
  std::shared_ptr<Runtime> quic_runtime_;
  std::shared_ptr<const void> connection_settings_;
  std::mutex task_mu_;
  std::optional<platform::async::JoinHandle<void>> actor_task_;
};

// Starts a socket (see above). Runs on a task of `rt`; its one wait is the network monitor's first
// read. Errors: InvalidTransportConfig (two relay configurations; nothing bound), Sockets (binding),
// CreateQuicEndpoint, CreateNetmonMonitor; everything made before the failure is released.
platform::async::asio::awaitable<platform::error::Result<std::shared_ptr<SocketHandle>, BindError>> spawn_socket_tasks(
    SocketOptions options, platform::async::Runtime& rt);

}  // namespace corvane::socket
