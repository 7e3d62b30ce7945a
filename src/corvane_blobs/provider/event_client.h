#pragma once
// The provider's side of the event channel: `EventClient`, a cheap handle (copies share one inbox) to
// an in-process consumer, which takes `ProviderEvent`s from the receiving end that `local` returns.
// The four forms a message goes out in:
//   notify                 nothing comes back
//   notify_with_updates    the consumer gets the receiving end of a new update channel
//   request                the consumer gets a one-shot answer slot
//   request_with_updates   both
// Every form waits (without a time limit) while the inbox is full and fails with `RpcError` `Send` at
// once when the consumer closed or dropped it. A message whose compact encoding would exceed 16 MiB is
// refused before anything is sent (`Write`, an invalid-data I/O error): the same bound a consumer in
// another process reads with, so nothing this provider sends could not travel there.
//
// The answer (`EventAnswer`) is a value here; its wire form (`encode_event_answer` /
// `decode_event_answer`) is what a consumer in another process answers with: the varint 0 for
// proceed, the varint 1 and the varint reason (0 limit, 1 permission) for a refusal. No transport to
// another process is built.
//
// Thread-safe: any number of tasks send on copies at once; messages of different tasks reach the
// consumer in no fixed order. Calls resume on the caller's executor; cancelling one before delivery
// sends nothing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvane_blobs/api/progress_error.h"
#include "corvane_blobs/api/rpc_error.h"
#include "corvane_blobs/provider/event_messages.h"
#include "platform/async/channel.h"
#include "platform/async/oneshot.h"
#include "platform/error/error.h"
#include "platform/error/io_error.h"

namespace corvane_blobs::provider {

namespace asio = boost::asio;

enum class RefusalReason : std::uint8_t { Limit = 0, Permission = 1 };

// The consumer's answer to a request-form message: proceed, or a refusal for a reason.
struct EventAnswer {
  std::optional<RefusalReason> refusal;  // nullopt: proceed

  static EventAnswer proceed() noexcept { return {}; }
  static EventAnswer refuse(RefusalReason reason) noexcept { return {reason}; }

  friend bool operator==(const EventAnswer&, const EventAnswer&) = default;
};

// 00 for proceed; 01 and the reason for a refusal.
std::vector<std::uint8_t> encode_event_answer(const EventAnswer& answer);
// The answer in `bytes`, which must be exactly one answer. Errors (invalid data): an empty or cut
// input, a first value other than 0 or 1, a reason other than 0 or 1, bytes left over.
platform::error::Result<EventAnswer, platform::error::IoError> decode_event_answer(std::span<const std::uint8_t> bytes);

// What an answer means to the provider: proceed is success, a refusal for a limit `Limit`, for
// permission `Permission`.
platform::error::Result<void, api::ProgressError> answer_outcome(const EventAnswer& answer);
// The same for an answer as a remote consumer sends it; one that does not decode is `Internal`
// (the channel's reply failed, with the decoding error as its cause).
platform::error::Result<void, api::ProgressError> answer_outcome(std::span<const std::uint8_t> bytes);

// One message as the consumer receives it.
struct ProviderEvent {
  ProviderMessage message;
  // Request forms: where the answer goes. Dropping it unanswered fails the provider's wait (`Internal`).
  std::optional<platform::async::OneshotSender<EventAnswer>> answer;
  // Request events: the request's updates; it ends when the request does.
  std::optional<platform::async::Receiver<RequestUpdate>> updates;
};

// The largest encoded message the channel carries (tag and fields, without the length prefix).
inline constexpr std::uint64_t kMaxEventMessageSize = 16 * 1024 * 1024;
// Updates a request's channel holds before `TransferProgress` is dropped and other updates wait.
inline constexpr std::size_t kRequestUpdateCapacity = 32;

class EventClient {
 public:
  // Messages the inbox holds before a sender waits.
  static constexpr std::size_t kInboxCapacity = 100;

  explicit EventClient(platform::async::Sender<ProviderEvent> inbox) : inbox_(std::move(inbox)) {}

  // A new consumer inbox: a client and the receiving end, which goes to the consumer.
  static std::pair<EventClient, platform::async::Receiver<ProviderEvent>> local(std::size_t capacity = kInboxCapacity);

  template <class T>
  using RpcResult = api::RpcResult<T>;
  using UpdateSender = platform::async::Sender<RequestUpdate>;
  using AnswerReceiver = platform::async::OneshotReceiver<EventAnswer>;

  asio::awaitable<RpcResult<void>> notify(ProviderMessage message) const;
  // `capacity` (at least 1) bounds the update channel.
  asio::awaitable<RpcResult<UpdateSender>> notify_with_updates(ProviderMessage message, std::size_t capacity) const;
  asio::awaitable<RpcResult<AnswerReceiver>> request(ProviderMessage message) const;
  asio::awaitable<RpcResult<std::pair<UpdateSender, AnswerReceiver>>> request_with_updates(ProviderMessage message,
                                                                                         std::size_t capacity) const;

 private:
  asio::awaitable<RpcResult<void>> deliver(ProviderEvent event) const;

  platform::async::Sender<ProviderEvent> inbox_;
};

// Waits for the answer on `answer`: its outcome, or `Internal` when the consumer dropped the slot
// unanswered.
asio::awaitable<platform::error::Result<void, api::ProgressError>> await_answer(EventClient::AnswerReceiver answer);

}  // namespace corvane_blobs::provider
