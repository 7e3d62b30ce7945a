/*
 * Carries relay messages over a websocket, in both directions, and turns each failure into one of
 * two error types. A connection comes into being only once the handshake in `create` succeeds;
 * socket, key cache and version then go into one block that reader and writer both hold. Incoming
 * bytes pass from the socket through the decoder to the caller. Outgoing messages are checked,
 * encoded and queued in one synchronous step, and a separate awaited flush pushes them out.
 */
#include "corvane_relay/client/relay_conn.h"

#include "corvane_relay/protos/streams.h"
#include "platform/log/log.h"

namespace corvane_relay::client {

namespace {

constexpr std::string_view kRelayConnTarget = "corvane_relay::client::conn";
using platform::error::unexpected;

}  // namespace

// The kind alone picks both the variant name and the text. The choice is two-way, so a further
// kind would be labelled StreamError until it gets a branch here.
RelayRecvError::RelayRecvError(RelayRecvErrorKind kind, Where where)
    : KindedStackError(kind, "RelayRecvError", kind == RelayRecvErrorKind::Protocol ? "Protocol" : "StreamError",
                       kind == RelayRecvErrorKind::Protocol ? "RecvError::Protocol" : "Stream error", where) {}

RelayRecvError RelayRecvError::protocol(protos::RelayFrameError source, Where where) {
  RelayRecvError e(RelayRecvErrorKind::Protocol, where);
  e.set_cause(std::move(source));
  e.set_transparent();
  return e;
}

RelayRecvError RelayRecvError::stream_error(protos::WebsocketError source, Where where) {
  RelayRecvError e(RelayRecvErrorKind::StreamError, where);
  e.set_cause(std::move(source));
  return e;
}

// EmptyPacket is the fall-through of this chain: a new kind without its own branch would carry
// that name.
RelaySendError::RelaySendError(RelaySendErrorKind kind, std::string message, Where where)
    : KindedStackError(kind, "RelaySendError",
                       kind == RelaySendErrorKind::StreamError            ? "StreamError"
                       : kind == RelaySendErrorKind::ExceedsMaxPacketSize ? "ExceedsMaxPacketSize"
                                                                          : "EmptyPacket",
                       std::move(message), where) {}

RelaySendError RelaySendError::stream_error(protos::WebsocketError source, Where where) {
  RelaySendError e(RelaySendErrorKind::StreamError, "Stream error", where);
  e.set_cause(std::move(source));
  return e;
}

RelaySendError RelaySendError::exceeds_max_packet_size(std::size_t size, Where where) {
  RelaySendError e(RelaySendErrorKind::ExceedsMaxPacketSize,
                   "Exceeds max packet size (" + std::to_string(protos::kMaxPacketSize) + "): " + std::to_string(size),
                   where);
  // Kept as a number for `size()` and as a text field for the report; for the other kinds `size()`
  // stays 0.
  e.size_ = size;
  e.add_field("size", std::to_string(size));
  return e;
}

RelaySendError RelaySendError::empty_packet(Where where) {
  return RelaySendError(RelaySendErrorKind::EmptyPacket, "Attempted to send empty packet", where);
}

RelaySendResult check_client_frame(const protos::ClientToRelayMessage& msg) {
  const auto* d = std::get_if<protos::ClientToRelayMessage::Datagrams>(&msg.value);
  if (d == nullptr) return {};
  // The limit applies to the whole encoded frame, not the contents alone. Without a segment size,
  // 65502 bytes of contents make 34 + 65502 = 65536 and pass, while 65503 are refused; with one,
  // the largest contents are 65500.
  const std::size_t size = protos::client_frame_size(msg);
  if (size > protos::kMaxPacketSize) return unexpected(RelaySendError::exceeds_max_packet_size(size));
  if (d->datagrams.contents.empty()) return unexpected(RelaySendError::empty_packet());
  return {};
}

// The coroutine reads `shared_` again after the wait, for the version and key cache, so this
// reader must stay alive and must not be moved from until the read completes.
boost::asio::awaitable<RelayRecvItem> RelayConnReader::next() {
  auto op = protos::next_frame_message(shared_->ws);
  auto message = co_await std::move(op);
  if (!message) co_return RelayRecvItem(unexpected(RelayRecvError::stream_error(std::move(message.error()))));
  // Success with no message inside means the end, returned as an empty item; errors are returned
  // as a filled item, so callers can tell the two apart.
  if (!*message) co_return RelayRecvItem();
  auto decoded = protos::decode_relay_frame(std::move(**message), shared_->version, shared_->key_cache);
  if (!decoded) co_return RelayRecvItem(unexpected(RelayRecvError::protocol(std::move(decoded.error()))));
  co_return RelayRecvItem(std::move(*decoded));
}

RelaySendResult RelayConnWriter::start_send(const protos::ClientToRelayMessage& msg) {
  // Checked before encoding, so a refused message never reaches the websocket's queue.
  if (auto checked = check_client_frame(msg); !checked) return checked;
  auto queued = shared_->ws->write_binary(protos::encode_client_frame(msg));
  if (!queued) return unexpected(RelaySendError::stream_error(std::move(queued.error())));
  return {};
}

boost::asio::awaitable<RelaySendResult> RelayConnWriter::flush() {
  auto op = shared_->ws->flush();
  auto flushed = co_await std::move(op);
  if (!flushed) co_return unexpected(RelaySendError::stream_error(std::move(flushed.error())));
  co_return RelaySendResult{};
}

boost::asio::awaitable<RelaySendResult> RelayConnWriter::close() {
  auto op = shared_->ws->close();
  auto closed = co_await std::move(op);
  if (!closed) co_return unexpected(RelaySendError::stream_error(std::move(closed.error())));
  co_return RelaySendResult{};
}

boost::asio::awaitable<platform::error::Result<RelayConn, protos::RelayHandshakeError>> RelayConn::create(
    std::shared_ptr<protos::Websocket> ws, KeyCache key_cache, corvane::SecretKey key,
    protos::RelayProtocolVersion version) {
  KESTRUNE_TRACE(kRelayConnTarget, "server_handshake: started");
  // `ws` is not moved here because the connection built below still needs it; the key is moved, as
  // only the handshake uses it. If the handshake fails, the coroutine's own hold on the socket
  // goes when it ends.
  auto op = protos::run_client_handshake(ws, std::move(key));
  auto done = co_await std::move(op);
  if (!done) co_return unexpected(std::move(done.error()));
  KESTRUNE_TRACE(kRelayConnTarget, "server_handshake: done");
  co_return RelayConn(std::make_shared<detail::RelayConnShared>(
      detail::RelayConnShared{std::move(ws), std::move(key_cache), version}));
}

std::pair<RelayConnReader, RelayConnWriter> RelayConn::split() && {
  // Leaves the two halves as the holders of the shared block, so it lives until both are gone.
  // `version()` and `key_cache()` dereference this pointer and must not be called after the split.
  shared_.reset();
  return {std::move(reader_), std::move(writer_)};
}

}  // namespace corvane_relay::client
