/*
 * Times one outstanding ping against a deadline derived from the last round trip. new_ping records
 * payload, send time and deadline in ping_; a matching pong turns the send time into last_rtt_,
 * which sizes the next deadline, and clears ping_. Timeout copies deadline and payload at its
 * first poll, so it must be first polled after new_ping to watch that ping.
 */
#include "corvane_relay/ping_tracker.h"

#include <algorithm>

#include <sodium.h>

#include "platform/error/assert.h"
#include "platform/log/log.h"
#include "platform/text/debug_text.h"

namespace corvane_relay {

namespace {
constexpr std::string_view kTarget = "corvane_relay::ping_tracker";
}  // namespace

std::string debug_ping_data(const protos::PingData& data) {
  platform::text::DebugList list;
  for (auto b : data) list.entry(std::to_string(b));
  return list.finish();
}

PingTracker::PingTracker(Clock& clock, Clock::Duration default_timeout)
    : clock_(&clock), default_timeout_(default_timeout) {}

std::optional<PingTracker::Clock::TimePoint> PingTracker::deadline() const noexcept {
  if (!ping_) return std::nullopt;
  return ping_->deadline;
}

protos::PingData PingTracker::new_ping() {
  KESTRUNE_ASSERT(kMinTimeout <= default_timeout_, "min <= max");
  Clock::Duration timeout = default_timeout_;
  // With the 5 s default, a 100 ms round trip gives 300 ms, raised to 500 ms; 400 ms gives 1.2 s;
  // 2 s gives 6 s, cut to 5 s. std::clamp is undefined when its bounds are reversed, hence the
  // assertion above.
  if (last_rtt_) timeout = std::clamp(*last_rtt_ * kTimeoutFactor, kMinTimeout, default_timeout_);
  protos::PingData data{};
  randombytes_buf(data.data(), data.size());
  KESTRUNE_DEBUG(kTarget, "Sending ping to relay server.", {"data", debug_ping_data(data)});
  const Clock::TimePoint now = clock_->now();
  ping_ = Outstanding{data, platform::async::deadline_after(now, timeout), now};
  return data;
}

void PingTracker::pong_received(const protos::PingData& data) {
  if (!ping_ || ping_->data != data) return;
  const Clock::TimePoint now = clock_->now();
  const Clock::Duration rtt = now > ping_->sent ? now - ping_->sent : Clock::Duration::zero();
  KESTRUNE_DEBUG(kTarget, "Pong received from relay server", {"data", debug_ping_data(data)},
                 {"rtt", platform::text::debug_duration(rtt)});
  last_rtt_ = rtt;
  ping_.reset();
}

bool PingTracker::Timeout::poll_or_watch(const std::shared_ptr<platform::async::detail::Wakeup>& w) {
  // The latch ties this wait to one ping: a later new_ping neither moves its deadline nor changes
  // the payload that select_take compares.
  if (!read_) {
    read_ = true;
    if (tracker_->ping_) {
      deadline_ = tracker_->ping_->deadline;
      data_ = tracker_->ping_->data;
    }
  }
  if (!deadline_) return false;  // no ping at the first poll: never ready
  if (tracker_->clock_->now() >= *deadline_) return true;
  // The timer just fires the wakeup; readiness is decided by the clock check at the next poll. The
  // lambda's copy of w keeps the wakeup alive for the callback.
  timer_ = tracker_->clock_->start_timer(*deadline_, w->executor(), [w] { w->fire(); });
  return false;
}

void PingTracker::Timeout::unwatch(const platform::async::detail::Wakeup&) { timer_.reset(); }

std::monostate PingTracker::Timeout::select_take() {
  timer_.reset();
  KESTRUNE_DEBUG(kTarget, "Ping timeout.", {"data", debug_ping_data(data_)});
  // The lost ping is forgotten, unless a newer one replaced it meanwhile.
  if (tracker_->ping_ && tracker_->ping_->data == data_) tracker_->ping_.reset();
  return {};
}

boost::asio::awaitable<void> PingTracker::Timeout::wait() {
  co_await platform::async::detail::wait_ready(*this);
  select_take();
}

}  // namespace corvane_relay
