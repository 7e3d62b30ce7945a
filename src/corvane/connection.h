#pragma once
// `Connection`: an established connection to another device, its remote proven by TLS with raw
// public keys. A cheaply copied handle over the QUIC connection (which lives while any copy of it,
// or of its streams, does; the last one gone closes it with code 0).
//
// `wait_closed` completes with the close reason: at once when the connection already has one (the
// peer's application close included), else when it ends. Any number of tasks may wait.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "corvane/public_key.h"
#include "platform/async/executor.h"
#include "platform/quic/driver/connection.h"

namespace corvane::socket::remote_map {
class PathWatcher;
}

namespace corvane {

class Connection {
 public:
  Connection(platform::quic::driver::Connection quic, EndpointId remote_id, std::string alpn,
             std::shared_ptr<socket::remote_map::PathWatcher> paths)
      : quic_(std::move(quic)), remote_id_(remote_id), alpn_(std::move(alpn)), paths_(std::move(paths)) {}

  const EndpointId& remote_id() const noexcept { return remote_id_; }
  // The protocol the handshake settled on.
  const std::string& alpn() const noexcept { return alpn_; }
  std::uint64_t stable_id() const { return quic_.stable_id(); }
  platform::quic::Side side() const { return quic_.side(); }
  // The connection's path list as the remote's state keeps it (may be null while the remote state
  // hands out none).
  const std::shared_ptr<socket::remote_map::PathWatcher>& paths() const noexcept { return paths_; }
  // The QUIC connection: streams, paths, figures.
  platform::quic::driver::Connection& quic() noexcept { return quic_; }
  const platform::quic::driver::Connection& quic() const noexcept { return quic_; }

  void close(std::uint64_t code, std::string_view reason) { quic_.close(code, reason); }
  std::optional<platform::quic::driver::ConnectionError> close_reason() const { return quic_.close_reason(); }
  // Resumes on the caller's executor; cancelling it changes nothing.
  platform::async::asio::awaitable<platform::quic::driver::ConnectionError> wait_closed() const;

  auto open_bi() { return quic_.open_bi(); }
  auto accept_bi() { return quic_.accept_bi(); }
  auto open_uni() { return quic_.open_uni(); }
  auto accept_uni() { return quic_.accept_uni(); }

 private:
  platform::quic::driver::Connection quic_;
  EndpointId remote_id_;
  std::string alpn_;
  std::shared_ptr<socket::remote_map::PathWatcher> paths_;
};

}  // namespace corvane
