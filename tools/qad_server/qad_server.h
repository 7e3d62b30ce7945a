#pragma once
// `QadServer`: a QUIC address-discovery server for test fixtures. It accepts connections on ALPN
// "/corvane-qad/0" only, with an X.509 chain, and reports to each client the address it sees the
// client's packets come from (the observed-address send role), at once and after every change. It
// holds each connection until the client closes it (or the 30 s idle timeout passes).
//
// Threading: one thread runs `run`; `port` may be read from any thread once created.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/udp/udp_socket.h"
#include "udp_loop.h"

namespace qad_server {

class QadServer {
 public:
  // Binds `bind` (port 0: an ephemeral port). Errors: the chain or key are unusable, the bind failed.
  static platform::error::Result<std::unique_ptr<QadServer>, platform::error::Error> create(
      std::string_view chain_pem, std::string_view key_pem, const platform::udp::Endpoint& bind);
  ~QadServer();
  QadServer(const QadServer&) = delete;
  QadServer& operator=(const QadServer&) = delete;

  // The bound address and port.
  const platform::udp::Endpoint& local() const { return local_; }

  // Serves until `stop` is set (checked at least every 100 ms). `on_observed` is called with the
  // client's address when a connection is accepted and whenever that address changes. Errors: the
  // socket failed.
  platform::error::Result<void, platform::error::Error> run(
      const std::atomic<bool>& stop, const std::function<void(const platform::udp::Endpoint&)>& on_observed);

 private:
  QadServer() = default;
  std::unique_ptr<platform::quic::Endpoint> endpoint_;
  std::unique_ptr<quic_interop::UdpLoop> loop_;
  platform::udp::Endpoint local_;
};

}  // namespace qad_server
