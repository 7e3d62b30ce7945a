#pragma once
// A connection attempt a client made to our endpoint, waiting for the application's decision.
//
// Move-only. The server sends nothing for the attempt until it is decided: accepting continues the
// handshake, refusing closes it with CONNECTION_REFUSED, ignoring drops it without a word. Dropping
// an Incoming undecided refuses it.

#include <memory>
#include <optional>

#include "platform/error/error.h"
#include "platform/quic/driver/connecting.h"

namespace platform::quic::driver {

namespace asio = boost::asio;

class Incoming {
 public:
  explicit Incoming(std::shared_ptr<detail::ConnectionRef> ref) : ref_(std::move(ref)) {}
  Incoming(Incoming&&) noexcept = default;
  Incoming& operator=(Incoming&&) noexcept;
  ~Incoming();

  // The client's address.
  std::optional<udp::Endpoint> remote_address() const;
  // Whether the client proved it owns its address (by a Retry round trip) before this attempt.
  bool remote_address_validated() const;

  // Continues the handshake. Errors: the connection already ended (e.g. the handshake failed).
  error::Result<Connecting, ConnectionError> accept() &&;
  void refuse() &&;
  void ignore() &&;
  // Asks the client to prove its address first: this attempt ends without a word and the client is
  // sent a Retry; when it comes back with the token, accept() yields a new Incoming whose address is
  // validated. Errors: the attempt is handed back unchanged when its address was already validated
  // (a client follows one Retry only) or it already ended.
  error::Result<void, Incoming> retry() &&;

 private:
  std::shared_ptr<detail::ConnectionRef> ref_;
};

}  // namespace platform::quic::driver
