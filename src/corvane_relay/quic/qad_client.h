#pragma once
// `QadClient`: QUIC connections to a relay's address-discovery service, which reports the address
// and port it sees the client's packets come from.
//
// `QadClient(endpoint, tls)` offers exactly "/corvane-qad/0" whatever `tls` held, with transport
// settings of its own (the defaults but idle 35 s, keep-alive 25 s, initial RTT 111 ms, and
// observed-address reports received, never sent) given to each of its connections alone.
// `create_conn` starts one connection and waits for its handshake: a refused start is Connect (nothing
// was sent), a failed handshake Connection; both transparent (they show the QUIC layer's text).
// NoObservedAddr ("Error::NoObservedAddr") is for callers that got a connection but no address.
// A server name in square brackets (an IPv6 relay URL's host text) is taken as the address inside.
// The client holds no state between calls; dropping a call abandons its attempt.

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/error/error.h"
#include "platform/error/stack_error.h"
#include "platform/quic/connection.h"
#include "platform/quic/crypto/tls_config.h"
#include "platform/quic/driver/endpoint.h"

namespace corvane_relay::quic {

enum class QadErrorKind : std::uint8_t { Connect, Connection, NoObservedAddr };

class QadError : public platform::error::KindedStackError<QadErrorKind> {
  using Where = platform::error::ErrorLocation;

 public:
  static QadError connect(platform::quic::driver::ConnectError source, Where where = Where::current());
  static QadError connection(platform::quic::driver::ConnectionError source, Where where = Where::current());
  static QadError no_observed_addr(Where where = Where::current());

 private:
  QadError(QadErrorKind kind, std::string message, Where where);
};

inline constexpr const char* kQadAlpn = "/corvane-qad/0";

class QadClient {
 public:
  QadClient(platform::quic::driver::Endpoint endpoint, platform::quic::crypto::TlsClientConfig tls);

  platform::async::asio::awaitable<platform::error::Result<platform::quic::driver::Connection, QadError>> create_conn(
      boost::asio::ip::udp::endpoint server, std::string server_name) const;

  const platform::quic::crypto::TlsClientConfig& tls() const noexcept { return tls_; }
  const platform::quic::ConnectionConfig& transport() const noexcept { return *transport_; }

 private:
  platform::quic::driver::Endpoint endpoint_;
  platform::quic::crypto::TlsClientConfig tls_;
  std::shared_ptr<const platform::quic::ConnectionConfig> transport_;
};

}  // namespace corvane_relay::quic
