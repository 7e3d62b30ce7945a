/*
 * Decides from an event mask which provider events reach the consumer, sends them, and reports the
 * course of a request. `EventSender` holds the mask and an optional client; a call that has
 * nothing to send gets a ready result, while the others start a coroutine that notifies the
 * consumer or waits for its verdict. An accepted request yields a `RequestTracker`, which carries
 * the ids, the update channel and, when throttling is on, a client of its own. The tracker then
 * reports start, progress and end, and asks the consumer about written data. Failures to reach the
 * consumer come back as `Internal`, apart from lost start and end updates, which are ignored.
 */
#include "corvane_blobs/provider/events.h"

#include <variant>

namespace corvane_blobs::provider {

using api::ProgressError;
using platform::error::unexpected;

template <class T>
using PResult = platform::error::Result<T, ProgressError>;

const char* request_event_mode_name(RequestEventMode mode) noexcept {
  switch (mode) {
    case RequestEventMode::None: return "None";
    case RequestEventMode::Notify: return "Notify";
    case RequestEventMode::Intercept: return "Intercept";
    case RequestEventMode::NotifyLog: return "NotifyLog";
    case RequestEventMode::InterceptLog: return "InterceptLog";
    case RequestEventMode::Disabled: return "Disabled";
  }
  // Reached when the value matches no enumerator above, for instance one cast from an arbitrary
  // integer.
  return "Unknown";
}

const char* connection_event_mode_name(ConnectionEventMode mode) noexcept {
  switch (mode) {
    case ConnectionEventMode::None: return "None";
    case ConnectionEventMode::Notify: return "Notify";
    case ConnectionEventMode::Intercept: return "Intercept";
  }
  return "Unknown";
}

const char* throttle_event_mode_name(ThrottleEventMode mode) noexcept {
  // Every value other than `None` prints as Intercept, so a further mode would need its own case
  // here.
  return mode == ThrottleEventMode::None ? "None" : "Intercept";
}

std::string EventMask::debug() const {
  std::string s = "EventMask { connected: ";
  s += connection_event_mode_name(connected);
  s += ", get: ";
  s += request_event_mode_name(get);
  s += ", get_many: ";
  s += request_event_mode_name(get_many);
  s += ", push: ";
  s += request_event_mode_name(push);
  s += ", observe: ";
  s += connection_event_mode_name(observe);
  s += ", throttle: ";
  s += throttle_event_mode_name(throttle);
  s += " }";
  return s;
}

namespace {

// Splits the elapsed time into whole seconds and the rest: 2.5 s becomes 2 and 500,000,000. On the
// early return the fields keep what the caller put there, which is zero in
// `request_transfer_stats`.
void set_duration(TransferStats& s, std::chrono::steady_clock::time_point accepted_at,
                  std::chrono::steady_clock::time_point now) {
  if (now <= accepted_at) return;  // a clock that reads earlier gives zero
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - accepted_at);
  s.duration_secs = static_cast<std::uint64_t>(elapsed.count() / 1'000'000'000);
  s.duration_nanos = static_cast<std::uint32_t>(elapsed.count() % 1'000'000'000);
}

template <class T>
asio::awaitable<T> ready(T value) {
  co_return value;
}

// Which of the six request modes an event of this request gets; observe has only the three
// connection modes.
RequestEventMode mode_of(const EventMask& mask, protocol::BlobRequestKind kind) {
  switch (kind) {
    case protocol::BlobRequestKind::Get: return mask.get;
    case protocol::BlobRequestKind::GetMany: return mask.get_many;
    case protocol::BlobRequestKind::Push: return mask.push;
    case protocol::BlobRequestKind::Observe:
      // Observe can thus never come out as `Disabled` or as one of the log modes: it is not
      // refused by the mask, and its tracker does not report updates.
      switch (mask.observe) {
        case ConnectionEventMode::Notify: return RequestEventMode::Notify;
        case ConnectionEventMode::Intercept: return RequestEventMode::Intercept;
        default: return RequestEventMode::None;
      }
  }
  return RequestEventMode::None;
}

// Copies the request into the message, so the result does not depend on the caller's request
// staying alive.
ProviderMessage request_message(const protocol::BlobRequest& request, std::uint64_t cid, std::uint64_t rid,
                                EventForm form) {
  if (auto* get = std::get_if<protocol::GetRequest>(&request)) return ProviderProto::get({cid, rid, *get}, form);
  if (auto* many = std::get_if<protocol::GetManyRequest>(&request)) {
    return ProviderProto::get_many({cid, rid, *many}, form);
  }
  if (auto* push = std::get_if<protocol::PushRequest>(&request)) return ProviderProto::push({cid, rid, *push}, form);
  // The last case is taken without a test; `std::get` throws if the request holds anything else,
  // so a new request type needs a branch above.
  const auto& observe = std::get<protocol::ObserveRequest>(request);
  return ProviderProto::observe({cid, rid, observe.hash, observe.ranges}, form);
}

// The notify and intercept forms of a request event, with the tracker they yield.
asio::awaitable<PResult<RequestTracker>> send_request_event(EventClient client, ProviderMessage message,
                                                            RequestEventMode mode, std::uint64_t cid, std::uint64_t rid,
                                                            std::optional<EventClient> throttle) {
  const bool intercept = mode == RequestEventMode::Intercept || mode == RequestEventMode::InterceptLog;
  // Independent of `intercept`: the log modes turn on updates, the intercept modes turn on
  // waiting. `InterceptLog` does both, plain `Notify` neither.
  const bool reporting = mode == RequestEventMode::NotifyLog || mode == RequestEventMode::InterceptLog;
  std::optional<platform::async::Sender<RequestUpdate>> updates;
  if (intercept) {
    auto op = client.request_with_updates(std::move(message), kRequestUpdateCapacity);
    auto sent = co_await std::move(op);
    // The event was not delivered, so the consumer had no say; this is `Internal`, unlike a
    // refusal.
    if (!sent) co_return unexpected(ProgressError::internal(std::move(sent.error())));
    updates.emplace(std::move(sent->first));
    auto wait = await_answer(std::move(sent->second));
    auto answered = co_await std::move(wait);
    // Passes on the consumer's own verdict, limit or permission, or `Internal` if it dropped the
    // slot. No tracker is made, and the update sender goes away with this frame.
    if (!answered) co_return unexpected(std::move(answered.error()));
  } else {
    auto op = client.notify_with_updates(std::move(message), kRequestUpdateCapacity);
    auto sent = co_await std::move(op);
    if (!sent) co_return unexpected(ProgressError::internal(std::move(sent.error())));
    updates.emplace(std::move(*sent));
  }
  // The tracker gets the update sender even when `reporting` is false. Nothing is queued then, but
  // the consumer's receiver still ends when the request does.
  co_return RequestTracker(cid, rid, std::move(updates), reporting, std::move(throttle));
}

// The caller has already ruled out `None`, so whatever is not an intercept is sent as a
// notification. An intercept holds the connection until the consumer answers.
asio::awaitable<PResult<void>> send_connection_opened(EventClient client, ConnectionEventMode mode,
                                                      ConnectionOpened payload) {
  if (mode == ConnectionEventMode::Intercept) {
    auto op = client.request(ProviderProto::connected(std::move(payload), EventForm::Intercept));
    auto sent = co_await std::move(op);
    if (!sent) co_return unexpected(ProgressError::internal(std::move(sent.error())));
    auto wait = await_answer(std::move(*sent));
    co_return co_await std::move(wait);
  }
  auto op = client.notify(ProviderProto::connected(std::move(payload), EventForm::Notify));
  auto sent = co_await std::move(op);
  if (!sent) co_return unexpected(ProgressError::internal(std::move(sent.error())));
  co_return PResult<void>{};
}

asio::awaitable<PResult<void>> send_connection_ended(EventClient client, std::uint64_t connection_id) {
  auto op = client.notify(ProviderProto::connection_ended({connection_id}));
  auto sent = co_await std::move(op);
  if (!sent) co_return unexpected(ProgressError::internal(std::move(sent.error())));
  co_return PResult<void>{};
}

}  // namespace

TransferStats request_transfer_stats(std::uint64_t payload_bytes_written, std::uint64_t other_bytes_written,
                                     std::uint64_t other_bytes_read, std::chrono::steady_clock::time_point accepted_at,
                                     std::chrono::steady_clock::time_point now) {
  // The durations start at zero so that `set_duration` may leave them alone when the clock shows
  // no progress.
  TransferStats s{payload_bytes_written, other_bytes_written, other_bytes_read, 0, 0};
  set_duration(s, accepted_at, now);
  return s;
}

TransferStats make_transfer_stats(std::uint64_t request_bytes_read, std::chrono::steady_clock::time_point accepted_at,
                                  std::chrono::steady_clock::time_point now) {
  // For a request that wrote nothing: both write counters are zero and just the bytes read and the
  // time remain.
  return request_transfer_stats(0, 0, request_bytes_read, accepted_at, now);
}

RequestTracker::RequestTracker(std::uint64_t connection_id, std::uint64_t request_id,
                               std::optional<platform::async::Sender<RequestUpdate>> updates, bool reporting,
                               std::optional<EventClient> throttle) noexcept
    : connection_id_(connection_id),
      request_id_(request_id),
      updates_(std::move(updates)),
      reporting_(reporting),
      throttle_(std::move(throttle)) {}

asio::awaitable<void> RequestTracker::send_update(RequestUpdate update) {
  if (!reporting()) co_return;
  // Waits while the channel is full, unlike `transfer_progress`, because start and end updates are
  // not repeated and must not be dropped for lack of room. The tracker has to outlive the wait.
  auto op = updates_->send(std::move(update));
  (void)co_await std::move(op);  // a consumer that closed its channel loses this update, nothing more
}

asio::awaitable<void> RequestTracker::transfer_started(std::uint64_t index, format::Hash hash, std::uint64_t size) {
  if (!reporting()) co_return;
  auto op = send_update(TransferStarted{index, hash, size});
  co_await std::move(op);
}

PResult<void> RequestTracker::transfer_progress(std::uint64_t end_offset) noexcept {
  if (!reporting()) return {};
  auto queued = updates_->try_send(TransferProgress{end_offset});
  // Dropping progress on a full channel is harmless to the totals, since each update carries an
  // absolute offset: if 100 is lost, a later 200 covers it. This keeps a slow consumer from
  // stalling the transfer.
  if (queued || queued.error().kind == platform::async::TrySendErrorKind::Full) return {};
  // Whatever is not a full channel counts as closed and is returned as an error, so the caller
  // learns here that the consumer has gone.
  return unexpected(ProgressError::internal(api::RpcError::send("the request's update channel is closed")));
}

asio::awaitable<PResult<void>> RequestTracker::throttle(std::uint64_t size) {
  // Looks at `throttle_` and not at `reporting()`, so throttling works for requests whose updates
  // are off.
  if (!throttle_) co_return PResult<void>{};
  auto op = throttle_->request(ProviderProto::throttle({connection_id_, request_id_, size}));
  auto sent = co_await std::move(op);
  if (!sent) co_return unexpected(ProgressError::internal(std::move(sent.error())));
  // The caller is held until the consumer answers, so the consumer sets the pace by delaying its
  // reply; a refusal is returned as the error.
  auto wait = await_answer(std::move(*sent));
  co_return co_await std::move(wait);
}

asio::awaitable<void> RequestTracker::transfer_completed(TransferStats stats) {
  if (!reporting()) co_return;
  auto op = send_update(TransferCompleted{stats});
  co_await std::move(op);
}

asio::awaitable<void> RequestTracker::transfer_aborted(TransferStats stats) {
  if (!reporting()) co_return;
  auto op = send_update(TransferAborted{stats});
  co_await std::move(op);
}

asio::awaitable<PResult<void>> EventSender::connection_opened(std::uint64_t connection_id,
                                                              std::optional<corvane::EndpointId> endpoint_id) const {
  // This function is not a coroutine: the mask is read at the call, and the client is copied into
  // the coroutine's frame. The returned awaitable therefore does not need this sender to stay
  // alive.
  if (!client_ || mask_.connected == ConnectionEventMode::None) return ready(PResult<void>{});
  return send_connection_opened(*client_, mask_.connected, ConnectionOpened{connection_id, endpoint_id});
}

asio::awaitable<PResult<void>> EventSender::connection_ended(std::uint64_t connection_id) const {
  // The mask is not consulted, so an attached consumer is told of the end even when `connected` is
  // `None` and it never saw the opening.
  if (!client_) return ready(PResult<void>{});
  return send_connection_ended(*client_, connection_id);
}

asio::awaitable<PResult<RequestTracker>> EventSender::request_received(const protocol::BlobRequest& request,
                                                                       std::uint64_t connection_id,
                                                                       std::uint64_t request_id) const {
  const RequestEventMode mode = mode_of(mask_, protocol::kind_of(request));
  // Comes before the client test, so a disabled request type is refused with `Permission` even
  // when no consumer is attached.
  if (mode == RequestEventMode::Disabled) return ready(PResult<RequestTracker>(unexpected(ProgressError::permission())));
  std::optional<EventClient> throttle;
  // Set before the early return below, so a request with mode `None` can still be throttled.
  if (client_ && mask_.throttle == ThrottleEventMode::Intercept) throttle = *client_;
  if (!client_ || mode == RequestEventMode::None) {
    // The request goes ahead unannounced: no update channel, reporting off, and at most a throttle
    // client.
    return ready(PResult<RequestTracker>(RequestTracker(connection_id, request_id, std::nullopt, false, std::move(throttle))));
  }
  const bool intercept = mode == RequestEventMode::Intercept || mode == RequestEventMode::InterceptLog;
  // The form must follow the same test as in `send_request_event`; a notify tag on a message that
  // waits for an answer would mislead the consumer.
  ProviderMessage message =
      request_message(request, connection_id, request_id, intercept ? EventForm::Intercept : EventForm::Notify);
  return send_request_event(*client_, std::move(message), mode, connection_id, request_id, std::move(throttle));
}

std::string EventSender::debug() const {
  // Shows whether a client is present, not its state; a client whose consumer has gone still
  // prints as Some.
  return "EventSender { mask: " + mask_.debug() + ", inner: " + (client_ ? "Some(EventClient)" : "None") + " }";
}

}  // namespace corvane_blobs::provider
