#pragma once
// The message rules of a relay websocket, shared by the handshake and the connection: a binary
// message carries one frame; ping and pong messages are skipped silently; a text message is skipped
// with the WARN "Got websocket message of unsupported type, skipping." (target
// corvane_relay::protos::streams, field `msg`); a close message or the end of the stream ends it.

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "corvane_relay/protos/websocket.h"

namespace corvane_relay::protos {

// The next binary message's bytes; none once the stream has ended (close or end); or the websocket's
// error. Resumes on the caller's executor.
boost::asio::awaitable<platform::error::Result<std::optional<platform::codec::SharedBytes>, WebsocketError>>
next_frame_message(std::shared_ptr<Websocket> ws);

}  // namespace corvane_relay::protos
