/*
 * Reads a websocket until an item settles the outcome: a binary payload, the end of the stream or
 * an error. Other items are dropped and the loop asks for the next one. The debug text supplies
 * the field of the warning logged for a skipped text message.
 */
#include "corvane_relay/protos/streams.h"

#include "platform/log/log.h"
#include "platform/text/debug_text.h"

namespace corvane_relay::protos {

namespace {
constexpr std::string_view kStreamsTarget = "corvane_relay::protos::streams";

// Lists the payload as decimal numbers: the bytes 0x01 and 0xff become the entries 1 and 255.
std::string debug_bytes(std::string_view name, const platform::codec::SharedBytes& b) {
  platform::text::DebugList list;
  for (std::uint8_t x : b.span()) list.entry(std::to_string(x));
  return platform::text::DebugTuple(name).field(list.finish()).finish();
}
}  // namespace

std::string WsMessage::debug() const {
  switch (kind) {
    case Kind::Binary:
      return "Binary(" + std::to_string(payload.size()) + " bytes)";
    case Kind::Text:
      // The view carries the payload's length, so a zero byte inside the text does not cut it
      // short.
      return "Text(" +
             platform::text::debug_str(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size())) +
             ")";
    case Kind::Ping:
      return debug_bytes("Ping", payload);
    case Kind::Pong:
      return debug_bytes("Pong", payload);
    case Kind::Close:
      return "Close";
    case Kind::End:
      break;
  }
  return "End";
}

boost::asio::awaitable<platform::error::Result<std::optional<platform::codec::SharedBytes>, WebsocketError>>
next_frame_message(std::shared_ptr<Websocket> ws) {
  for (;;) {
    auto op = ws->next();
    WsNext next = co_await std::move(op);
    if (!next) co_return platform::error::unexpected(std::move(next.error()));
    switch (next->kind) {
      case WsMessage::Kind::Binary:
        co_return std::optional<platform::codec::SharedBytes>(std::move(next->payload));
      case WsMessage::Kind::Close:
      case WsMessage::Kind::End:
        // An empty optional means the stream is over. A binary message of zero bytes returns a
        // filled optional instead, so callers must test the optional and not the size.
        co_return std::optional<platform::codec::SharedBytes>();
      case WsMessage::Kind::Ping:
      case WsMessage::Kind::Pong:
        continue;
      case WsMessage::Kind::Text:
        KESTRUNE_WARN(kStreamsTarget, "Got websocket message of unsupported type, skipping.", {"msg", next->debug()});
        continue;
    }
  }
}

}  // namespace corvane_relay::protos
