#pragma once
// `RelayConn`: an authenticated connection to one relay server: the upgraded websocket, the
// negotiated protocol version and the connection's KeyCache. Read, it is a stream of `RelayMessage`
// items; written, a sink of `ClientToRelayMessage`. Its constructor runs the handshake.
//
// Errors:
//   RelayRecvError  Protocol "RecvError::Protocol" (source: the RelayFrameError of a malformed or
//                   refused frame) | StreamError "Stream error" (source: the websocket's error)
//   RelaySendError  StreamError "Stream error" (source: the websocket's error) |
//                   ExceedsMaxPacketSize "Exceeds max packet size (65536): {size}" |
//                   EmptyPacket "Attempted to send empty packet"
// An error item does not end the stream; the reader decides. A refused write leaves the connection
// usable and sends nothing.
//
// Halves: `split` gives a reading and a writing half that share the connection; one read may be
// pending while one write, flush or close runs (each half awaits one operation at a time). All
// operations run on the websocket's executor (see beast_websocket.h) and resume there.

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "corvane/secret_key.h"
#include "platform/error/stack_error.h"
#include "corvane_relay/key_cache.h"
#include "corvane_relay/protos/handshake.h"
#include "corvane_relay/protos/relay_frame.h"
#include "corvane_relay/protos/relay_message.h"
#include "corvane_relay/protos/relay_protocol_version.h"
#include "corvane_relay/protos/websocket.h"

namespace corvane_relay::client {

enum class RelayRecvErrorKind : std::uint8_t { Protocol, StreamError };

class RelayRecvError : public platform::error::KindedStackError<RelayRecvErrorKind> {
  using Where = platform::error::ErrorLocation;

 public:
  static RelayRecvError protocol(protos::RelayFrameError source, Where where = Where::current());
  static RelayRecvError stream_error(protos::WebsocketError source, Where where = Where::current());

 private:
  RelayRecvError(RelayRecvErrorKind kind, Where where);
};

enum class RelaySendErrorKind : std::uint8_t { StreamError, ExceedsMaxPacketSize, EmptyPacket };

class RelaySendError : public platform::error::KindedStackError<RelaySendErrorKind> {
  using Where = platform::error::ErrorLocation;

 public:
  static RelaySendError stream_error(protos::WebsocketError source, Where where = Where::current());
  static RelaySendError exceeds_max_packet_size(std::size_t size, Where where = Where::current());
  static RelaySendError empty_packet(Where where = Where::current());
  // The refused frame size, for ExceedsMaxPacketSize.
  std::size_t size() const noexcept { return size_; }

 private:
  RelaySendError(RelaySendErrorKind kind, std::string message, Where where);
  std::size_t size_ = 0;
};

// The checks a message passes before it is sent: a Datagrams frame (34 bytes, 2 more with a segment
// size, plus the contents) above kMaxPacketSize is ExceedsMaxPacketSize, checked first; empty
// contents are EmptyPacket. Ping and Pong always pass.
platform::error::Result<void, RelaySendError> check_client_frame(const protos::ClientToRelayMessage& msg);

// One read: none at the end of the stream (a close message or the end of the websocket).
using RelayRecvItem = std::optional<platform::error::Result<protos::RelayMessage, RelayRecvError>>;
using RelaySendResult = platform::error::Result<void, RelaySendError>;

namespace detail {
struct RelayConnShared {
  std::shared_ptr<protos::Websocket> ws;
  KeyCache key_cache;
  protos::RelayProtocolVersion version;
};
}  // namespace detail

// The reading half.
class RelayConnReader {
 public:
  explicit RelayConnReader(std::shared_ptr<detail::RelayConnShared> shared) : shared_(std::move(shared)) {}
  // The next item: pings and pongs are skipped, a text message is skipped with the WARN "Got
  // websocket message of unsupported type, skipping." (target corvane_relay::protos::streams), a
  // binary message is decoded with the connection's version and key cache. After a StreamError the
  // websocket reads no more and the next item is the end. Cancelled, the message being read is lost.
  boost::asio::awaitable<RelayRecvItem> next();

 private:
  std::shared_ptr<detail::RelayConnShared> shared_;
};

// The writing half.
class RelayConnWriter {
 public:
  explicit RelayConnWriter(std::shared_ptr<detail::RelayConnShared> shared) : shared_(std::move(shared)) {}
  // Checks (check_client_frame) and encodes `msg` and hands the frame to the websocket as one binary
  // message, unflushed. StreamError when the websocket is closed or has failed.
  RelaySendResult start_send(const protos::ClientToRelayMessage& msg);
  // Writes what start_send queued; StreamError on failure.
  boost::asio::awaitable<RelaySendResult> flush();
  // Flushes and closes the websocket; StreamError on failure. Later writes fail with StreamError.
  boost::asio::awaitable<RelaySendResult> close();

 private:
  std::shared_ptr<detail::RelayConnShared> shared_;
};

class RelayConn {
 public:
  // Runs the client handshake over `ws` (logging TRACE "server_handshake: started" and, on success
  // only, "server_handshake: done", target corvane_relay::client::conn) and returns the connection;
  // on failure the websocket is dropped. `version` is the one the upgrade response named.
  static boost::asio::awaitable<platform::error::Result<RelayConn, protos::RelayHandshakeError>> create(
      std::shared_ptr<protos::Websocket> ws, KeyCache key_cache, corvane::SecretKey key,
      protos::RelayProtocolVersion version);

  boost::asio::awaitable<RelayRecvItem> next() { return reader_.next(); }
  RelaySendResult start_send(const protos::ClientToRelayMessage& msg) { return writer_.start_send(msg); }
  boost::asio::awaitable<RelaySendResult> flush() { return writer_.flush(); }
  boost::asio::awaitable<RelaySendResult> close() { return writer_.close(); }

  protos::RelayProtocolVersion version() const noexcept { return shared_->version; }
  const KeyCache& key_cache() const noexcept { return shared_->key_cache; }

  // The two halves; this connection is empty afterwards.
  std::pair<RelayConnReader, RelayConnWriter> split() &&;

 private:
  explicit RelayConn(std::shared_ptr<detail::RelayConnShared> shared)
      : shared_(shared), reader_(shared), writer_(shared) {}
  std::shared_ptr<detail::RelayConnShared> shared_;
  RelayConnReader reader_;
  RelayConnWriter writer_;
};

}  // namespace corvane_relay::client
