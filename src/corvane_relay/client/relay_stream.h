#pragma once
// `RelayStream`: the byte stream under a relay websocket. One type for every road to the relay: TCP or
// TLS over TCP, straight to the relay or through an HTTP proxy's tunnel, whose proxy leg is itself
// plain or TLS (the relay's TLS then runs inside the proxy's).
//
// Layers are `ByteLayer`s stacked by the connect: a `TcpLayer` at the bottom, optionally a TLS layer to
// the proxy, a `PrefixLayer` that hands out the proxy's leftover bytes before reading on, and optionally
// the relay's TLS layer on top. The stream knows the TCP socket at the bottom (its addresses are the
// proxy's when tunnelling) and the relay's TLS session (for the key export; never the proxy's).
//
// Writing: while `gather` is on (the websocket's flush turns it on while it queues frames), writes are
// taken into a buffer and complete at once; `async_flush` writes the buffer out in one write of the top
// layer, so a batch of frames leaves as one TLS write. The buffer holds at most what was written since
// the last flush. With `gather` off (the upgrade, the websocket's own pongs and closes), a write goes
// out before it completes. Writes to the layers are serialised: at most one is in flight.
//
// Threading: one connection, one executor (the socket's); every operation runs and resumes there. The
// websocket may have one read pending while it writes. Cancelling a read or write loses what it had
// not yet moved; the stream must then be closed.

#include <openssl/ssl.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/role.hpp>

#include "corvane_relay/client/tls_key_export.h"

namespace corvane_relay::client {

using ByteHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

// One layer of the stack: reads and writes some bytes of one buffer, like a socket.
class ByteLayer {
 public:
  virtual ~ByteLayer() = default;
  virtual boost::asio::any_io_executor get_executor() = 0;
  virtual void read_some(boost::asio::mutable_buffer buffer, ByteHandler handler) = 0;
  virtual void write_some(boost::asio::const_buffer buffer, ByteHandler handler) = 0;
  // The TCP socket at the bottom of the stack.
  virtual boost::asio::ip::tcp::socket& tcp() = 0;
};

// A ByteLayer as an Asio stream, for the TLS layers stacked on it.
class ErasedStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using lowest_layer_type = boost::asio::ip::tcp::socket;
  explicit ErasedStream(std::unique_ptr<ByteLayer> layer) : layer_(std::move(layer)) {}
  executor_type get_executor() { return layer_->get_executor(); }
  ByteLayer& layer() { return *layer_; }
  std::unique_ptr<ByteLayer> release() && { return std::move(layer_); }
  lowest_layer_type& lowest_layer() { return layer_->tcp(); }
  const lowest_layer_type& lowest_layer() const { return layer_->tcp(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, ByteLayer* layer, boost::asio::mutable_buffer b) { layer->read_some(b, std::move(handler)); },
        token, layer_.get(), first_buffer(buffers));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, ByteLayer* layer, boost::asio::const_buffer b) { layer->write_some(b, std::move(handler)); },
        token, layer_.get(), first_buffer(buffers));
  }

  // The first non-empty buffer of a sequence (an empty one when all are).
  template <class Buffers>
  static auto first_buffer(const Buffers& buffers) {
    using Buffer = decltype(*boost::asio::buffer_sequence_begin(buffers));
    using Plain = std::conditional_t<std::is_convertible_v<Buffer, boost::asio::mutable_buffer>,
                                     boost::asio::mutable_buffer, boost::asio::const_buffer>;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      Plain b(*it);
      if (b.size() > 0) return b;
    }
    return Plain();
  }

 private:
  std::unique_ptr<ByteLayer> layer_;
};

// The TCP socket itself.
std::unique_ptr<ByteLayer> make_tcp_layer(boost::asio::ip::tcp::socket socket);
// Reads give `leftover` first, then read on in `inner`; writes go to `inner`.
std::unique_ptr<ByteLayer> make_prefix_layer(std::unique_ptr<ByteLayer> inner, std::vector<std::uint8_t> leftover);

using TlsOverLayer = boost::asio::ssl::stream<ErasedStream>;
// A TLS layer over a stream whose handshake has completed. `context` is kept alive with it.
std::unique_ptr<ByteLayer> make_tls_layer(std::unique_ptr<TlsOverLayer> tls,
                                          std::shared_ptr<boost::asio::ssl::context> context);

class RelayStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  // `top` is the stack; `relay_tls` the OpenSSL handle of the relay's TLS session inside it (null for a
  // plain stream), owned by `top`.
  RelayStream(std::unique_ptr<ByteLayer> top, SSL* relay_tls);
  RelayStream(RelayStream&&) noexcept;
  RelayStream& operator=(RelayStream&&) = delete;
  ~RelayStream();

  executor_type get_executor();

  // The TCP socket's addresses; the operating system's error when it has none.
  boost::asio::ip::tcp::endpoint local_endpoint(boost::system::error_code& ec) const;
  boost::asio::ip::tcp::endpoint remote_endpoint(boost::system::error_code& ec) const;
  // The relay's TLS exporter; null on a plain stream.
  const KeyingMaterialExporter* exporter() const;

  void gather(bool on);
  // Bytes written and not yet flushed.
  std::size_t buffered() const;
  // Closes the TCP socket: pending operations complete with operation_aborted.
  void close();
  // Shuts the TCP socket down for sending.
  void shutdown_send(boost::system::error_code& ec);

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, ByteLayer* layer, boost::asio::mutable_buffer b) { layer->read_some(b, std::move(handler)); },
        token, top(), ErasedStream::first_buffer(buffers));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, RelayStream* self, std::vector<boost::asio::const_buffer> b) {
          self->start_write(std::move(b), std::move(handler));
        },
        token, this, std::vector<boost::asio::const_buffer>(boost::asio::buffer_sequence_begin(buffers),
                                                            boost::asio::buffer_sequence_end(buffers)));
  }
  // Writes what is buffered (waiting for a write in flight first); completes with the first error.
  template <class Token>
  auto async_flush(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [](auto handler, RelayStream* self) {
          self->start_flush(boost::asio::any_completion_handler<void(boost::system::error_code)>(std::move(handler)));
        },
        token, this);
  }

 private:
  struct State;
  ByteLayer* top();
  void start_write(std::vector<boost::asio::const_buffer> buffers, ByteHandler handler);
  void start_flush(boost::asio::any_completion_handler<void(boost::system::error_code)> handler);
  std::shared_ptr<State> state_;
};

// What the websocket calls to abandon a relay stream (its timeouts and failures): closes the socket.
inline void beast_close_socket(RelayStream& stream) { stream.close(); }

// The websocket's teardown of a relay stream: what is buffered is flushed, then the TCP socket is shut
// down for sending; the peer's end is not awaited.
void teardown(boost::beast::role_type role, RelayStream& stream, boost::system::error_code& ec);
void async_teardown_impl(RelayStream& stream, boost::asio::any_completion_handler<void(boost::system::error_code)> h);
template <class Handler>
void async_teardown(boost::beast::role_type, RelayStream& stream, Handler&& handler) {
  async_teardown_impl(stream,
                      boost::asio::any_completion_handler<void(boost::system::error_code)>(std::forward<Handler>(handler)));
}

}  // namespace corvane_relay::client
