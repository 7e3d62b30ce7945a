#pragma once
// Flow-control credit, for one stream or the whole connection.
//
// `SendCredit` is what the peer allows us to send: it only grows (a smaller MAX_DATA / MAX_STREAM_DATA
// is ignored) and remembers at which limit we last reported being blocked, so DATA_BLOCKED goes out
// once per limit. `ReceiveWindow` is what we allow the peer: data beyond the advertised limit is a
// FLOW_CONTROL_ERROR, and once the application has consumed a quarter of a window a larger limit is due
// (a sender whose reader keeps up then still has most of a window to fill while the update travels).

#include <cstdint>
#include <optional>

#include <tl/expected.hpp>

#include "platform/quic/transport_error.h"

namespace platform::quic {

class SendCredit {
 public:
  explicit SendCredit(std::uint64_t limit = 0) : limit_(limit) {}

  std::uint64_t limit() const noexcept { return limit_; }
  std::uint64_t used() const noexcept { return used_; }
  std::uint64_t available() const noexcept { return limit_ - used_; }
  // Precondition: n <= available().
  void consume(std::uint64_t n);
  // Returns whether the limit grew.
  bool raise(std::uint64_t limit);
  // The limit to report in a *_BLOCKED frame, once per limit, when no credit is left.
  std::optional<std::uint64_t> take_blocked();

 private:
  std::uint64_t limit_;
  std::uint64_t used_ = 0;
  std::optional<std::uint64_t> blocked_reported_;
};

class ReceiveWindow {
 public:
  explicit ReceiveWindow(std::uint64_t window) : window_(window), limit_(window) {}

  std::uint64_t limit() const noexcept { return limit_; }
  std::uint64_t highest() const noexcept { return highest_; }
  // The peer sent data up to `end` (exclusive offset). Errors: FLOW_CONTROL_ERROR beyond the limit.
  tl::expected<void, TransportError> on_received(std::uint64_t end);
  // For the connection window: `n` new bytes arrived (the sum over streams of their growth).
  tl::expected<void, TransportError> on_received_bytes(std::uint64_t n);
  // The application took `n` bytes.
  void on_consumed(std::uint64_t n);
  // A new limit to announce when a quarter of the window has been consumed; the limit is applied.
  std::optional<std::uint64_t> take_update();

 private:
  std::uint64_t window_;
  std::uint64_t limit_;
  std::uint64_t highest_ = 0;
  std::uint64_t consumed_ = 0;
};

}  // namespace platform::quic
