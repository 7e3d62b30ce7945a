/*
 * Turns an event answer into bytes and back, maps it to the provider's success or error, and sends
 * events into the consumer's inbox. The four send forms build a `ProviderEvent`, attach the far
 * ends of new channels where the form calls for them, and pass it through `deliver`, which checks
 * the size and waits for room. The near ends reach the caller once delivery has succeeded. A
 * caller with an answer receiver then hands it to `await_answer`, which turns the consumer's
 * reply, or its absence, into a result through `answer_outcome`.
 */
#include "corvane_blobs/provider/event_client.h"

#include "platform/codec/reader.h"
#include "platform/codec/writer.h"

namespace corvane_blobs::provider {

using api::ProgressError;
using api::RpcError;
using platform::error::IoError;
using platform::error::IoKind;
using platform::error::unexpected;

// Proceed gives the single byte 00, a limit refusal 01 00 and a permission refusal 01 01.
std::vector<std::uint8_t> encode_event_answer(const EventAnswer& answer) {
  platform::codec::Writer w;
  if (!answer.refusal) {
    w.varint(0);
  } else {
    w.varint(1).varint(static_cast<std::uint8_t>(*answer.refusal));
  }
  return std::move(w).take();
}

platform::error::Result<EventAnswer, IoError> decode_event_answer(std::span<const std::uint8_t> bytes) {
  platform::codec::Reader r(bytes);
  auto bad = [](std::string what) { return unexpected(IoError(IoKind::InvalidData, "invalid event answer: " + what)); };
  auto tag = r.varint_u32();
  if (!tag) return bad(tag.error().display());
  EventAnswer answer;
  if (*tag == 1) {
    auto reason = r.varint_u32();
    if (!reason) return bad(reason.error().display());
    // Tested before the cast, which narrows to eight bits: a reason of 256 would otherwise become
    // 0 and pass for `Limit`.
    if (*reason > 1) return bad("unknown refusal reason " + std::to_string(*reason));
    answer.refusal = static_cast<RefusalReason>(*reason);
  } else if (*tag != 0) {
    return bad("unknown answer " + std::to_string(*tag));
  }
  // The input holds one answer and no more, so 00 00 is an error although its first byte alone
  // means proceed.
  if (r.remaining() != 0) return bad("trailing bytes");
  return answer;
}

platform::error::Result<void, ProgressError> answer_outcome(const EventAnswer& answer) {
  if (!answer.refusal) return {};
  if (*answer.refusal == RefusalReason::Limit) return unexpected(ProgressError::limit());
  return unexpected(ProgressError::permission());
}

platform::error::Result<void, ProgressError> answer_outcome(std::span<const std::uint8_t> bytes) {
  auto answer = decode_event_answer(bytes);
  // Wrapped as a failed reply, so a garbled answer ends as `Internal` and cannot be taken for a
  // refusal or for consent.
  if (!answer) return unexpected(ProgressError::internal(RpcError::reply_recv(std::move(answer.error()))));
  return answer_outcome(*answer);
}

std::pair<EventClient, platform::async::Receiver<ProviderEvent>> EventClient::local(std::size_t capacity) {
  auto [tx, rx] = platform::async::channel<ProviderEvent>(capacity);
  return {EventClient(std::move(tx)), std::move(rx)};
}

asio::awaitable<api::RpcResult<void>> EventClient::deliver(ProviderEvent event) const {
  // Checked here although nothing is encoded in process: a consumer elsewhere could not read more.
  if (provider_message_encoded_len(event.message) > kMaxEventMessageSize) {
    co_return unexpected(RpcError::write(IoError(IoKind::InvalidData, "event message larger than 16 MiB")));
  }
  // The coroutine starts when it is awaited and reads `inbox_` through `this`, so the client must
  // live until then. From here on the send works on this copy.
  platform::async::Sender<ProviderEvent> inbox = inbox_;
  auto op = inbox.send(std::move(event));
  auto sent = co_await std::move(op);
  if (!sent) co_return unexpected(RpcError::send("the event consumer is gone"));
  co_return api::RpcResult<void>{};
}

asio::awaitable<api::RpcResult<void>> EventClient::notify(ProviderMessage message) const {
  ProviderEvent event{std::move(message), std::nullopt, std::nullopt};
  auto op = deliver(std::move(event));
  co_return co_await std::move(op);
}

asio::awaitable<api::RpcResult<EventClient::UpdateSender>> EventClient::notify_with_updates(ProviderMessage message,
                                                                                          std::size_t capacity) const {
  // The sending end stays in this frame until delivery succeeds, so after a failure the caller
  // gets the error and no sender to a channel nobody reads.
  auto [utx, urx] = platform::async::channel<RequestUpdate>(capacity);
  ProviderEvent event{std::move(message), std::nullopt, std::move(urx)};
  auto op = deliver(std::move(event));
  auto sent = co_await std::move(op);
  if (!sent) co_return unexpected(std::move(sent.error()));
  co_return std::move(utx);
}

asio::awaitable<api::RpcResult<EventClient::AnswerReceiver>> EventClient::request(ProviderMessage message) const {
  auto [atx, arx] = platform::async::oneshot<EventAnswer>();
  ProviderEvent event{std::move(message), std::move(atx), std::nullopt};
  auto op = deliver(std::move(event));
  auto sent = co_await std::move(op);
  if (!sent) co_return unexpected(std::move(sent.error()));
  // Success here means that the event was delivered, not that it was allowed; the verdict comes
  // later through the receiver.
  co_return std::move(arx);
}

asio::awaitable<api::RpcResult<std::pair<EventClient::UpdateSender, EventClient::AnswerReceiver>>>
EventClient::request_with_updates(ProviderMessage message, std::size_t capacity) const {
  auto [utx, urx] = platform::async::channel<RequestUpdate>(capacity);
  auto [atx, arx] = platform::async::oneshot<EventAnswer>();
  ProviderEvent event{std::move(message), std::move(atx), std::move(urx)};
  auto op = deliver(std::move(event));
  auto sent = co_await std::move(op);
  if (!sent) co_return unexpected(std::move(sent.error()));
  co_return std::pair<UpdateSender, AnswerReceiver>(std::move(utx), std::move(arx));
}

// Takes the receiver by value, so the coroutine owns it for the whole wait. No time limit is set
// here.
asio::awaitable<platform::error::Result<void, ProgressError>> await_answer(EventClient::AnswerReceiver answer) {
  auto wait = answer.recv();
  std::optional<EventAnswer> got = co_await std::move(wait);
  if (!got) co_return unexpected(ProgressError::internal(RpcError::reply_recv("the event consumer dropped the answer")));
  co_return answer_outcome(*got);
}

}  // namespace corvane_blobs::provider
