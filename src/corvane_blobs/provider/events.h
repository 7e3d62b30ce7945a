#pragma once
// Provider events as far as a provider without an event consumer needs them: the per-kind modes
// (`EventMask`), the `EventSender` a handler and its streams share, and the `RequestTracker` a served
// request carries to its end. Without a consumer no message is ever built or sent: every mode except
// `Disabled` acts as `None`, a request of a `Disabled` kind is refused with `Permission`, and a
// tracker reports nothing and never waits (its updates are off and it holds no throttle handle).
//
// The default sender (no consumer; push `Disabled`, every other mode `None`) is what the application
// serves with: Get, GetMany and Observe are served, a push is refused.

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "corvane_blobs/format/hash.h"
#include "corvane_blobs/protocol/request.h"
#include "corvane_blobs/api/progress_error.h"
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

// What a served request carries to its end: its ids, and the (here always absent) update channel and
// throttle handle. Every operation completes at once without a consumer.
class RequestTracker {
 public:
  RequestTracker(std::uint64_t connection_id, std::uint64_t request_id) noexcept
      : connection_id_(connection_id), request_id_(request_id) {}

  std::uint64_t connection_id() const noexcept { return connection_id_; }
  std::uint64_t request_id() const noexcept { return request_id_; }

  // Whether transfer updates go to a consumer; false without one.
  bool reporting() const noexcept { return false; }
  // Whether each chunk group written waits for the consumer's leave; false without one.
  bool has_throttle() const noexcept { return false; }

  // A blob's transfer starts; a failure to deliver it is dropped.
  void transfer_started(std::uint64_t index, const format::Hash& hash, std::uint64_t size) noexcept;
  // Progress up to `end_offset`; never waits. Fails (Internal) only when a consumer's channel closed.
  platform::error::Result<void, api::ProgressError> transfer_progress(std::uint64_t end_offset) noexcept;
  // The consumer's leave for a chunk group of `size` bytes just written; success without a handle.
  asio::awaitable<platform::error::Result<void, api::ProgressError>> throttle(std::uint64_t size);

 private:
  std::uint64_t connection_id_;
  std::uint64_t request_id_;
};

// The event settings and the (absent) consumer, shared by copy among a handler's connections and
// streams.
class EventSender {
 public:
  // The default sender.
  EventSender() noexcept : mask_(EventMask::defaults()) {}
  // No consumer, these modes.
  explicit EventSender(EventMask mask) noexcept : mask_(mask) {}

  const EventMask& mask() const noexcept { return mask_; }
  bool has_client() const noexcept { return false; }

  // A connection was accepted / its stream loop ended: nothing is sent without a consumer.
  platform::error::Result<void, api::ProgressError> connection_opened(std::uint64_t connection_id) const noexcept;
  void connection_ended(std::uint64_t connection_id) const noexcept;

  // A request of `kind` arrived on stream `request_id` (QUIC stream id / 4) of `connection_id`: its
  // tracker, or `Permission` when the kind's mode is `Disabled` (observe has no such mode).
  platform::error::Result<RequestTracker, api::ProgressError> request_received(protocol::BlobRequestKind kind,
                                                                          std::uint64_t connection_id,
                                                                          std::uint64_t request_id) const;

  // "EventSender { mask: EventMask { .. }, inner: None }"
  std::string debug() const;

 private:
  EventMask mask_;
};

}  // namespace corvane_blobs::provider
