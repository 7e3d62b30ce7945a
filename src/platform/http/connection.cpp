/*
 * Runs the steps of one connection in the order `make`, `connect`, optionally `handshake`, then
 * `write_all`. They share the socket, the optional TLS stream laid over it, and `expired_`, which
 * the deadline timer sets as it closes the socket. Each operation looks at `expired_` after its
 * wait and before its own error code, so a close by the deadline comes out as Timeout and not as
 * an aborted read or write.
 */
#include "platform/http/connection.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/http/tls_identity.h"

namespace platform::http {

namespace asio = async::asio;
using error::unexpected;

namespace {

// IPv6 addresses are put in brackets so that the port stays readable: "[::1]:443".
std::string endpoint_text(const Connection::Tcp::endpoint& ep) {
  const auto ip = ep.address();
  return (ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string()) + ":" + std::to_string(ep.port());
}

}  // namespace

Connection::Connection(async::Executor ex) : executor_(ex), socket_(ex) {}

Connection::~Connection() = default;

std::shared_ptr<Connection> Connection::make(async::Executor ex, async::Clock& clock,
                                             std::optional<async::Clock::TimePoint> deadline) {
  // The constructor is private, which rules out `std::make_shared`. Going through here also
  // guarantees the shared owner that `shared_from_this` needs in the operations below.
  std::shared_ptr<Connection> c(new Connection(ex));
  if (deadline) {
    // The clock may fire on a thread of its own: the close runs on the connection's executor, and only
    // while the connection still exists.
    std::weak_ptr<Connection> weak = c;
    // The callback holds a weak pointer because the connection owns the timer; a strong one would
    // let the connection keep itself alive.
    c->timer_ = clock.start_timer(*deadline, ex, [weak, ex] {
      asio::post(ex, [weak] {
        if (auto conn = weak.lock()) {
          // The flag and the close happen in one handler on the executor, so an operation aborted
          // by the close finds the flag set when it resumes.
          conn->expired_ = true;
          boost::system::error_code ignored;
          conn->socket_.close(ignored);
        }
      });
    });
  }
  return c;
}

HttpError Connection::timeout() const { return HttpError(HttpErrorKind::Timeout, "the request's deadline passed"); }

asio::awaitable<error::Result<void, HttpError>> Connection::connect(std::vector<Tcp::endpoint> addresses,
                                                                   std::uint16_t port) {
  // Held in the coroutine frame, this keeps the connection alive across the wait even if the
  // caller drops its pointer.
  std::shared_ptr<Connection> self = shared_from_this();
  std::string last = "no address to connect to";
  for (const Tcp::endpoint& a : addresses) {
    if (expired_) co_return unexpected(timeout());
    const Tcp::endpoint target(a.address(), port);
    boost::system::error_code ignored;
    // `async_connect` opens a closed socket with the protocol of its target, so closing after a
    // failed try lets IPv4 and IPv6 addresses follow each other in one list.
    socket_.close(ignored);
    auto op = socket_.async_connect(target, asio::as_tuple(asio::use_awaitable));
    auto [ec] = co_await std::move(op);
    if (expired_) co_return unexpected(timeout());
    if (!ec) {
      socket_.set_option(Tcp::no_delay(true), ignored);
      co_return error::Result<void, HttpError>{};
    }
    last = "connecting to " + endpoint_text(target) + " failed: " + ec.message();
  }
  co_return unexpected(HttpError(HttpErrorKind::ConnectFailure, last));
}

asio::awaitable<error::Result<void, HttpError>> Connection::handshake(std::shared_ptr<boost::asio::ssl::context> tls,
                                                                     std::string server_name) {
  std::shared_ptr<Connection> self = shared_from_this();
  if (expired_) co_return unexpected(timeout());
  tls_ = std::move(tls);
  // From here on `async_read_some` and `async_write_some` go through TLS. The stream only refers
  // to `socket_`, and `tls_` holds its context; both are declared before it and so are destroyed
  // after it.
  tls_stream_.emplace(socket_, *tls_);
  // Has to be set before the handshake, since the certificate is checked during it.
  if (auto ok = expect_server_identity(tls_stream_->native_handle(), server_name); !ok) {
    co_return unexpected(HttpError(HttpErrorKind::Tls, ok.error().message()));
  }
  auto op = tls_stream_->async_handshake(boost::asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  auto [ec] = co_await std::move(op);
  if (expired_) co_return unexpected(timeout());
  if (ec) {
    std::string text = "tls handshake failed: " + ec.message();
    // The handshake's error code is often general; the verify result adds the certificate's own
    // fault, and stays X509_V_OK when the cause was something else.
    const long verdict = SSL_get_verify_result(tls_stream_->native_handle());
    if (verdict != X509_V_OK) text += ": " + std::string(X509_verify_cert_error_string(verdict));
    co_return unexpected(HttpError(HttpErrorKind::Tls, text));
  }
  co_return error::Result<void, HttpError>{};
}

asio::awaitable<error::Result<void, HttpError>> Connection::write_all(std::string bytes) {
  std::shared_ptr<Connection> self = shared_from_this();
  if (expired_) co_return unexpected(timeout());
  // Writing to `*this` picks TLS or the plain socket as needed. `bytes` is a by-value parameter
  // living in the coroutine frame, so the buffer stays valid until the write ends.
  auto op = asio::async_write(*this, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  auto [ec, n] = co_await std::move(op);
  (void)n;
  if (expired_) co_return unexpected(timeout());
  if (ec) co_return unexpected(HttpError(HttpErrorKind::Io, "sending the request failed: " + ec.message()));
  co_return error::Result<void, HttpError>{};
}

}  // namespace platform::http
