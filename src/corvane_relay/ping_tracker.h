#pragma once
// `PingTracker`: the keep-alive watch of one relay connection. At most one of our pings is
// outstanding; its deadline is 3 × the last measured round-trip time, kept within [500 ms, the
// default timeout of 5 s], or the default timeout while no round trip is known yet.
//
//   PingTracker tracker(clock);
//   send(Ping{tracker.new_ping()});
//   ...on a Pong frame: tracker.pong_received(data);
//   auto wait = tracker.timeout();       // a fresh wait every turn of the caller's loop
//   select(..., wait, ...)               // ready once the outstanding ping is lost
//
// Owned by one task (the connection's actor); not thread-safe. The clock must outlive the tracker
// and every wait made from it; a wait must not outlive its tracker.
//
// Log target corvane_relay::ping_tracker: DEBUG "Sending ping to relay server." {data}, "Pong received
// from relay server" {data, rtt}, "Ping timeout." {data}, with data in its debug form ("[1, 2, ...]").

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "corvane_relay/protos/relay_message.h"
#include "platform/async/clock.h"

namespace corvane_relay {

class PingTracker {
 public:
  using Clock = platform::async::Clock;

  static constexpr Clock::Duration kDefaultTimeout = std::chrono::seconds(5);
  static constexpr Clock::Duration kMinTimeout = std::chrono::milliseconds(500);
  static constexpr int kTimeoutFactor = 3;

  // Precondition (checked at every new_ping): default_timeout >= kMinTimeout.
  explicit PingTracker(Clock& clock, Clock::Duration default_timeout = kDefaultTimeout);

  // Starts a ping (replacing one still outstanding, whose late Pong then matches nothing) and returns
  // its 8 bytes for the Ping frame. The bytes come from a cryptographically seeded generator.
  protos::PingData new_ping();

  // A Pong's payload: when it equals the outstanding ping's, records the round trip (zero if the
  // clock reads earlier than the send) and forgets the ping; otherwise changes nothing.
  void pong_received(const protos::PingData& data);

  // The wait on the outstanding ping. It reads the tracker when first polled: with no ping then it
  // never becomes ready; otherwise it is ready once that ping's deadline has passed. Taking it (as a
  // `select` winner, or at the end of `wait()`) logs "Ping timeout." and forgets the lost ping.
  class Timeout final : public platform::async::detail::SelectSource {
   public:
    explicit Timeout(PingTracker& tracker) : tracker_(&tracker) {}
    Timeout(Timeout&&) noexcept = default;
    Timeout& operator=(Timeout&&) noexcept = default;

    // Completes as described above; resumes on the caller's executor; cancellation throws
    // operation_aborted and leaves the tracker as it was.
    boost::asio::awaitable<void> wait();

    bool poll_or_watch(const std::shared_ptr<platform::async::detail::Wakeup>& w) override;
    void unwatch(const platform::async::detail::Wakeup& w) override;
    platform::async::detail::SelectSource& select_source() { return *this; }
    std::monostate select_take();

   private:
    PingTracker* tracker_;
    bool read_ = false;
    std::optional<Clock::TimePoint> deadline_;  // none: no ping at the first poll
    protos::PingData data_{};
    std::unique_ptr<Clock::Timer> timer_;
  };
  Timeout timeout() { return Timeout(*this); }

  std::optional<Clock::Duration> last_rtt() const noexcept { return last_rtt_; }
  // The outstanding ping's deadline, if one is outstanding.
  std::optional<Clock::TimePoint> deadline() const noexcept;

 private:
  struct Outstanding {
    protos::PingData data;
    Clock::TimePoint deadline;
    Clock::TimePoint sent;
  };

  Clock* clock_;
  Clock::Duration default_timeout_;
  std::optional<Clock::Duration> last_rtt_;
  std::optional<Outstanding> ping_;
};

// "[1, 2, 3, 4, 5, 6, 7, 8]": the debug form of a ping payload, as the tracker logs it.
std::string debug_ping_data(const protos::PingData& data);

}  // namespace corvane_relay
