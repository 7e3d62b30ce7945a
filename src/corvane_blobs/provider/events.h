#pragma once
// Provider events: the per-kind modes (`EventMask`), the `EventSender` a handler and its streams share,
// the optional event client through which a consumer hears of connections, requests and transfers
// (and may refuse them), and the `RequestTracker` a served request carries to its end.
//
// Without a client no message is ever built or sent: every mode except `Disabled` acts as `None`, a
// request of a `Disabled` kind is refused with `Permission`, and a tracker reports nothing and never
// waits. That is what the application serves with (the default sender: push `Disabled`, every other
// mode `None`): Get, GetMany and Observe are served, a push is refused.
//
// With a client (event_client.h), by mode:
//   None          nothing is sent for the event; the tracker has no update channel
//   Notify        a notification (request events: with an update channel of 32 on which nothing is
//                 sent); nothing waits for the consumer
//   Intercept     a request: the provider waits for the consumer's answer, which may refuse
//   NotifyLog / InterceptLog   as Notify / Intercept, and the transfer's updates (started, progress,
//                 completed, aborted) go on the update channel
//   Disabled      no message; refused with `Permission`
// `ConnectionEnded` goes to every attached consumer whatever the connected mode. With `throttle`
// `Intercept` every request's tracker asks the consumer after each chunk group written. No wait for a
// consumer has a time limit: a slow consumer holds only the connection or request it was asked about.
// Failures of the channel (consumer gone, answer dropped, message over 16 MiB) are `Internal`.
//
// Executor: every call runs and resumes on the executor of the connection or stream task that awaits
// it (the consumer's channel is thread-safe); nothing here spawns work of its own. Cancellation: none
// is taken here; a call cancelled in a wait (room on the consumer's channel, its answer) throws
// operation_aborted as the channel does, having sent nothing more, and a later answer is dropped with
// its receiver. The sender or tracker a call is made on must stay valid until the call completes.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "corvane/public_key.h"
#include "corvane_blobs/api/progress_error.h"
#include "corvane_blobs/format/hash.h"
#include "corvane_blobs/protocol/request.h"
#include "corvane_blobs/provider/event_client.h"
#include "corvane_blobs/provider/event_messages.h"
#include "platform/async/channel.h"
#include "platform/error/error.h"

namespace corvane_blobs::provider {

namespace asio = boost::asio;

// The mode of a request kind (get, get_many, push). Values are those of the event settings' wire form.
enum class RequestEventMode : std::uint8_t { None = 0, Notify = 1, Intercept = 2, NotifyLog = 3, InterceptLog = 4, Disabled = 5 };
// The mode of a connection event or an observe request.
enum class ConnectionEventMode : std::uint8_t { None = 0, Notify = 1, Intercept = 2 };
// Whether each chunk group written waits for the consumer's leave; only 1 means Intercept.
enum class ThrottleEventMode : std::uint8_t { None = 0, Intercept = 1 };

const char* request_event_mode_name(RequestEventMode mode) noexcept;      // "Notify"; an unknown value "Unknown"
const char* connection_event_mode_name(ConnectionEventMode mode) noexcept;
const char* throttle_event_mode_name(ThrottleEventMode mode) noexcept;  // "None" for 0, "Intercept" otherwise

struct EventMask {
  ConnectionEventMode connected = ConnectionEventMode::None;
  RequestEventMode get = RequestEventMode::None;
  RequestEventMode get_many = RequestEventMode::None;
  RequestEventMode push = RequestEventMode::None;
  ConnectionEventMode observe = ConnectionEventMode::None;
  ThrottleEventMode throttle = ThrottleEventMode::None;

  // Push `Disabled`, all others `None`.
  static EventMask defaults() noexcept {
    EventMask m;
    m.push = RequestEventMode::Disabled;
    return m;
  }

  // "EventMask { connected: None, get: None, get_many: None, push: Disabled, observe: None, throttle: None }"
  std::string debug() const;

  friend bool operator==(const EventMask&, const EventMask&) = default;
};

// The statistics of a Get, GetMany or Observe request taken at `now`: the counters as given, and the
// time since `accepted_at` (zero when `now` reads earlier).
TransferStats request_transfer_stats(std::uint64_t payload_bytes_written, std::uint64_t other_bytes_written,
                                     std::uint64_t other_bytes_read, std::chrono::steady_clock::time_point accepted_at,
                                     std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
// The statistics of a Push request: nothing written, the request bytes read, the time as above.
TransferStats make_transfer_stats(std::uint64_t request_bytes_read, std::chrono::steady_clock::time_point accepted_at,
                                  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// What a served request carries to its end: its ids, its update channel (off, silent or reporting) and
// an optional throttle handle. Owned by the request's handler; releasing it closes the update channel,
// which is how the consumer sees the request's end. Move-only: the update sender has one owner.
class RequestTracker {
 public:
  // Updates off, no throttle handle: every operation completes at once.
  RequestTracker(std::uint64_t connection_id, std::uint64_t request_id) noexcept
      : connection_id_(connection_id), request_id_(request_id) {}
  // `updates` present: held; `reporting` says whether transfer updates go on it.
  RequestTracker(std::uint64_t connection_id, std::uint64_t request_id,
                 std::optional<platform::async::Sender<RequestUpdate>> updates, bool reporting,
                 std::optional<EventClient> throttle) noexcept;
  RequestTracker(RequestTracker&&) noexcept = default;
  RequestTracker& operator=(RequestTracker&&) noexcept = default;
  RequestTracker(const RequestTracker&) = delete;
  RequestTracker& operator=(const RequestTracker&) = delete;

  std::uint64_t connection_id() const noexcept { return connection_id_; }
  std::uint64_t request_id() const noexcept { return request_id_; }

  // Whether transfer updates go to a consumer.
  bool reporting() const noexcept { return reporting_ && updates_.has_value(); }
  // Whether the request holds an update channel at all (silent or reporting).
  bool has_updates() const noexcept { return updates_.has_value(); }
  // Whether each chunk group written waits for the consumer's leave.
  bool has_throttle() const noexcept { return throttle_.has_value(); }

  // A blob's transfer starts: in the reporting modes `TransferStarted`, waiting for room on the
  // update channel; a failure to deliver it is dropped.
  asio::awaitable<void> transfer_started(std::uint64_t index, format::Hash hash, std::uint64_t size);
  // Progress up to `end_offset`; never waits. Success when queued or when the channel is full (the
  // update is dropped); `Internal` when the consumer closed the channel.
  platform::error::Result<void, api::ProgressError> transfer_progress(std::uint64_t end_offset) noexcept;
  // The consumer's leave for a chunk group of `size` bytes just written: `Throttle` as a request and
  // its answer (`Limit`, `Permission`, or `Internal` when the request or its answer is lost); success
  // at once without a handle.
  asio::awaitable<platform::error::Result<void, api::ProgressError>> throttle(std::uint64_t size);
  // The request's end: in the reporting modes `TransferCompleted` / `TransferAborted`, waiting for room;
  // a failure is dropped. Neither reports anything to the caller.
  asio::awaitable<void> transfer_completed(TransferStats stats);
  asio::awaitable<void> transfer_aborted(TransferStats stats);

 private:
  asio::awaitable<void> send_update(RequestUpdate update);

  std::uint64_t connection_id_;
  std::uint64_t request_id_;
  std::optional<platform::async::Sender<RequestUpdate>> updates_;
  bool reporting_ = false;
  std::optional<EventClient> throttle_;
};

// The event settings and the optional consumer, shared by copy among a handler's connections and
// streams. Fixed once made.
class EventSender {
 public:
  // The default sender.
  EventSender() noexcept : mask_(EventMask::defaults()) {}
  // No consumer, these modes.
  explicit EventSender(EventMask mask) noexcept : mask_(mask) {}
  // A consumer reached through `client`, these modes.
  EventSender(EventMask mask, EventClient client) : mask_(mask), client_(std::move(client)) {}

  const EventMask& mask() const noexcept { return mask_; }
  bool has_client() const noexcept { return client_.has_value(); }

  // A connection was accepted: by the connected mode nothing, a notification (waits until the
  // consumer's channel took it) or a request and its answer. Errors: a refusal (`Limit`,
  // `Permission`) or `Internal` (the consumer is gone, its answer was dropped).
  asio::awaitable<platform::error::Result<void, api::ProgressError>> connection_opened(
      std::uint64_t connection_id, std::optional<corvane::EndpointId> endpoint_id) const;
  // A connection's stream loop ended: a notification to any attached consumer; `Internal` when it
  // cannot be delivered.
  asio::awaitable<platform::error::Result<void, api::ProgressError>> connection_ended(std::uint64_t connection_id) const;

  // `request` arrived on stream `request_id` (QUIC stream id / 4) of `connection_id`: its tracker, or
  // the refusal (`Permission` at once for a `Disabled` kind, the consumer's `Limit` / `Permission`,
  // or `Internal`). `request` is read during the call only (the message, when one is sent, holds a
  // copy); in mode `None` or without a consumer nothing is built.
// `request` must stay valid until the returned awaitable completes.
  asio::awaitable<platform::error::Result<RequestTracker, api::ProgressError>> request_received(
      const protocol::BlobRequest& request, std::uint64_t connection_id, std::uint64_t request_id) const;

  // "EventSender { mask: EventMask { .. }, inner: None }" ("inner: Some(EventClient)" with a consumer)
  std::string debug() const;

 private:
  EventMask mask_;
  std::optional<EventClient> client_;
};

}  // namespace corvane_blobs::provider
