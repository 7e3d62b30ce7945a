/*
 * Counts bytes against two limits, the one the peer grants us and the one we grant it. Arriving
 * data raises highest_ up to limit_, consumption raises consumed_ up to highest_, and take_update
 * turns that consumption into a larger limit_ for the caller to announce.
 */
#include "platform/quic/flow_control.h"

#include <algorithm>

#include "platform/error/assert.h"
#include "platform/quic/wire.h"

namespace platform::quic {

void SendCredit::consume(std::uint64_t n) {
  KESTRUNE_ASSERT(n <= available(), "never send beyond the peer's flow-control limit");
  used_ += n;
}

bool SendCredit::raise(std::uint64_t limit) {
  if (limit <= limit_) return false;
  limit_ = limit;
  return true;
}

std::optional<std::uint64_t> SendCredit::take_blocked() {
  if (available() > 0 || blocked_reported_ == limit_) return std::nullopt;
  blocked_reported_ = limit_;
  return limit_;
}

tl::expected<void, TransportError> ReceiveWindow::on_received(std::uint64_t end) {
  if (end > limit_)
    return tl::unexpected(transport_error(TransportErrorCode::FlowControlError, "data beyond the flow-control limit"));
  highest_ = std::max(highest_, end);
  return {};
}

tl::expected<void, TransportError> ReceiveWindow::on_received_bytes(std::uint64_t n) {
  // highest_ never passes limit_, so this subtraction cannot wrap, whereas highest_ + n could.
  if (n > limit_ - highest_)
    return tl::unexpected(transport_error(TransportErrorCode::FlowControlError, "data beyond the connection limit"));
  highest_ += n;
  return {};
}

void ReceiveWindow::on_consumed(std::uint64_t n) { consumed_ = std::min(consumed_ + n, highest_); }

std::optional<std::uint64_t> ReceiveWindow::take_update() {
  if (limit_ >= kMaxVarint) return std::nullopt;
  // With window_ 1000, 249 consumed leaves 751 and yields nothing; 250 leaves 750 and yields limit
  // 1250.
  if (limit_ - consumed_ > window_ - window_ / 4) return std::nullopt;
  limit_ = std::min(consumed_ + window_, kMaxVarint);
  return limit_;
}

}  // namespace platform::quic
