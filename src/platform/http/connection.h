#pragma once
// `Connection`: one TCP connection, plain or TLS, under one deadline: the transport of the HTTP client
// (client.h) and of DNS over TLS. It is itself an Asio stream (`async_read_some`, `async_write_some`),
// so Beast and `asio::async_read` run on it whether TLS is on or not.
//
// The deadline (optional, on the given clock) bounds everything done on the connection: when it
// passes, the socket is closed on the connection's executor, every pending and later operation fails,
// and `expired()` turns true, so callers report a Timeout rather than the I/O error they saw.
//
// Threading: every operation runs on, and resumes on, the executor the connection was made with (the
// caller's); one read and one write may be pending at a time. Owned through a shared pointer; the
// clock must outlive it. Buffers handed to an operation must live until it completes.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "platform/async/clock.h"
#include "platform/async/executor.h"
#include "platform/http/http_error.h"

namespace platform::http {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using executor_type = async::Executor;
  using Tcp = boost::asio::ip::tcp;

  // A connection not yet connected, on `ex`; `deadline` (none: no bound) is armed now.
  static std::shared_ptr<Connection> make(async::Executor ex, async::Clock& clock,
                                          std::optional<async::Clock::TimePoint> deadline);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Tries `addresses` in order, one at a time, each at `port` (their own ports are ignored), until one
  // takes the connection; sets TCP_NODELAY. Errors: ConnectFailure (none took it, or the list is
  // empty; the message names the last address and its reason), Timeout.
  async::asio::awaitable<error::Result<void, HttpError>> connect(std::vector<Tcp::endpoint> addresses,
                                                                std::uint16_t port);

  // Runs the TLS client handshake over the connected socket with a connection made from `tls`, the
  // server's identity checked for `server_name` (tls_identity.h). Later reads and writes go through
  // TLS. Errors: Tls (the message names the certificate's fault when verification failed), Timeout.
  async::asio::awaitable<error::Result<void, HttpError>> handshake(std::shared_ptr<boost::asio::ssl::context> tls,
                                                                  std::string server_name);

  // Writes all of `bytes`. Errors: Io, Timeout.
  async::asio::awaitable<error::Result<void, HttpError>> write_all(std::string bytes);

  // True once the deadline has closed the connection.
  bool expired() const noexcept { return expired_; }
  bool is_tls() const noexcept { return tls_stream_.has_value(); }

  executor_type get_executor() noexcept { return executor_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          if (tls_stream_) {
            tls_stream_->async_read_some(b, std::move(handler));
          } else {
            socket_.async_read_some(b, std::move(handler));
          }
        },
        token, buffers);
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          if (tls_stream_) {
            tls_stream_->async_write_some(b, std::move(handler));
          } else {
            socket_.async_write_some(b, std::move(handler));
          }
        },
        token, buffers);
  }

 private:
  explicit Connection(async::Executor ex);
  HttpError timeout() const;

  async::Executor executor_;
  Tcp::socket socket_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::optional<boost::asio::ssl::stream<Tcp::socket&>> tls_stream_;
  std::unique_ptr<async::Clock::Timer> timer_;
  bool expired_ = false;
};

}  // namespace platform::http
