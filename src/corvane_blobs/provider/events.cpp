#include "corvane_blobs/provider/events.h"

namespace corvane_blobs::provider {

const char* request_event_mode_name(RequestEventMode mode) noexcept {
  switch (mode) {
    case RequestEventMode::None: return "None";
    case RequestEventMode::Notify: return "Notify";
    case RequestEventMode::Intercept: return "Intercept";
    case RequestEventMode::NotifyLog: return "NotifyLog";
    case RequestEventMode::InterceptLog: return "InterceptLog";
    case RequestEventMode::Disabled: return "Disabled";
  }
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

void RequestTracker::transfer_started(std::uint64_t, const format::Hash&, std::uint64_t) noexcept {}

platform::error::Result<void, api::ProgressError> RequestTracker::transfer_progress(std::uint64_t) noexcept { return {}; }

asio::awaitable<platform::error::Result<void, api::ProgressError>> RequestTracker::throttle(std::uint64_t) {
  co_return platform::error::Result<void, api::ProgressError>{};
}

platform::error::Result<void, api::ProgressError> EventSender::connection_opened(std::uint64_t) const noexcept { return {}; }

void EventSender::connection_ended(std::uint64_t) const noexcept {}

platform::error::Result<RequestTracker, api::ProgressError> EventSender::request_received(protocol::BlobRequestKind kind,
                                                                                     std::uint64_t connection_id,
                                                                                     std::uint64_t request_id) const {
  RequestEventMode mode = RequestEventMode::None;
  switch (kind) {
    case protocol::BlobRequestKind::Get: mode = mask_.get; break;
    case protocol::BlobRequestKind::GetMany: mode = mask_.get_many; break;
    case protocol::BlobRequestKind::Push: mode = mask_.push; break;
    case protocol::BlobRequestKind::Observe: break;  // no Disabled mode
  }
  if (mode == RequestEventMode::Disabled) return platform::error::unexpected(api::ProgressError::permission());
  return RequestTracker(connection_id, request_id);
}

std::string EventSender::debug() const { return "EventSender { mask: " + mask_.debug() + ", inner: None }"; }

}  // namespace corvane_blobs::provider
