#pragma once
// The websocket under a relay connection, as the relay protocol needs it: the next message of a kind,
// writing one binary message, flushing, closing. beast_websocket.h adapts a Beast stream; tests use a
// scripted double.
//
// Threading: a websocket belongs to one connection. At most one `next` may be pending while at most
// one of `flush` and `close` runs; `write_binary` never waits. Callers keep this interface's
// shared_ptr alive across every operation they await.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/codec/shared_bytes.h"
#include "platform/error/error.h"

namespace corvane_relay::protos {

// The largest message the relay may send: a longer one makes the read fail.
inline constexpr std::size_t kMaxWebsocketMessageSize = 1'048'576;

// A failure of the websocket layer (the I/O or protocol error's own text).
class WebsocketError : public platform::error::Error {
 public:
  explicit WebsocketError(std::string message, platform::error::Location where = platform::error::Location::current())
      : Error(std::move(message), where) {}
  // What a write to a websocket that is closed or has failed reports.
  static WebsocketError already_closed(platform::error::Location where = platform::error::Location::current()) {
    return WebsocketError("Trying to work with closed connection", where);
  }
};

// One item of the websocket: a message (binary, text, ping, pong, close) or the end of the stream.
struct WsMessage {
  enum class Kind : std::uint8_t { Binary, Text, Ping, Pong, Close, End };
  Kind kind = Kind::End;
  platform::codec::SharedBytes payload;

  // "Binary(<n> bytes)", "Text(\"..\")", "Ping([..])", "Pong([..])", "Close", "End".
  std::string debug() const;
};

using WsNext = platform::error::Result<WsMessage, WebsocketError>;
using WsResult = platform::error::Result<void, WebsocketError>;

class Websocket {
 public:
  virtual ~Websocket() = default;

  // The next item. After a Close, End or an error every further call yields End. Resumes on the
  // caller's executor; cancelled, the message being read is lost.
  virtual boost::asio::awaitable<WsNext> next() = 0;
  // Queues one binary message; nothing goes out before `flush`. Refused (already_closed) once the
  // websocket is closed or has failed.
  virtual WsResult write_binary(std::vector<std::uint8_t> message) = 0;
  // Writes every queued message, in order.
  virtual boost::asio::awaitable<WsResult> flush() = 0;
  // Flushes, then sends a close frame and waits for the peer's (a read that is pending sees the close).
  virtual boost::asio::awaitable<WsResult> close() = 0;
};

}  // namespace corvane_relay::protos
