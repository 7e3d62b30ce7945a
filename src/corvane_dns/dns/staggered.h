#pragma once
// Staggered retries: several attempts of one lookup, started a little apart, the first success wins.
//
//   auto op = run_staggered(clock, [=] { return lookup(host); }, STAGGER_DELAYS_MS);
//   auto r = co_await std::move(op);   // the first success, or StaggeredError with every failure

#include <array>
#include <optional>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "corvane_dns/dns/child_group.h"
#include "corvane_dns/dns/staggered_error.h"
#include "platform/async/clock.h"
#include "platform/async/executor.h"

namespace corvane_dns::dns {

// The delays of the later attempts in milliseconds, one list every staggered caller passes: up to
// seven attempts, at once and about 200, 300, 600, 1000, 2000 and 3000 ms after the start.
inline constexpr std::array<std::uint64_t, 6> STAGGER_DELAYS_MS{200, 300, 600, 1000, 2000, 3000};

// Whole milliseconds, unsigned: what `add_jitter` gives (it may exceed what a clock duration holds).
using JitterMillis = std::chrono::duration<std::uint64_t, std::milli>;

// `delay_ms` varied by ±20 %: 0 gives 0 and draws nothing. Otherwise, with m = 40 × d (saturating),
// w = ⌊m / 100⌋ and h = ⌊m / 200⌋, one draw r of platform::async::thread_rng gives (d − h) + (r mod w),
// the subtraction stopping at 0 and the addition saturating: between 80 % and just under 120 % of d.
// Delays of 1 and 2 ms (w = 0) give d − h and draw nothing.
JitterMillis add_jitter(std::uint64_t delay_ms);

namespace detail {

// A clock duration from whole milliseconds, saturating.
platform::async::Clock::Duration clock_duration(JitterMillis d) noexcept;

}  // namespace detail

// Runs the attempts `make` makes (each call: a fresh awaitable of the same lookup, giving a
// tl::expected of a value or an error, owning what it uses) staggered by `delays`: n + 1 attempts,
// all made before any runs, the first at once and the k-th once add_jitter(delays[k - 1]) has passed,
// every delay counted from the first drive; attempts whose delay has passed run side by side.
//
// Result: the first success (its value; the other attempts are cancelled with their queries, those
// still waiting never start, earlier failures are dropped), or, when every attempt failed,
// StaggeredError with their errors in the order they failed. `delays` must outlive the operation;
// `clock` times the delays and must outlive it. Resumes on the caller's executor; cancelling it
// cancels every attempt (nothing is left running).
template <class Make>
auto run_staggered(platform::async::Clock& clock, Make make, std::span<const std::uint64_t> delays)
    -> platform::async::asio::awaitable<platform::error::Result<
        typename std::invoke_result_t<Make&>::value_type::value_type,
        StaggeredError<typename std::invoke_result_t<Make&>::value_type::error_type>>> {
  using R = typename std::invoke_result_t<Make&>::value_type;
  using E = typename R::error_type;
  using TimePoint = platform::async::Clock::TimePoint;
  const std::size_t n = delays.size() + 1;
  detail::ChildGroup<R> attempts(n);
  // The waits first (as offsets, turned into instants at the first drive), then the attempts.
  std::vector<TimePoint> due;
  due.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    due.push_back(TimePoint(detail::clock_duration(add_jitter(k == 0 ? 0 : delays[k - 1]))));
    attempts.add(make());
  }
  const platform::async::Executor ex = co_await platform::async::asio::this_coro::executor;
  // One timer at a time, for the attempt due next, stands for every waiting attempt's own.
  const TimePoint origin = clock.now();
  for (TimePoint& d : due) d = platform::async::deadline_after(origin, d.time_since_epoch());
  std::size_t waiting = n;
  std::vector<E> errors;  // most lookups succeed at the first attempt: kept only when one fails
  for (;;) {
    std::optional<TimePoint> next;
    const TimePoint now = clock.now();
    for (std::size_t k = 0; k < n; ++k) {
      if (attempts.started(k)) continue;
      if (due[k] <= now) {
        attempts.start(ex, k);
        --waiting;
      } else if (!next || due[k] < *next) {
        next = due[k];
      }
    }
    while (auto i = attempts.next_finished()) {
      R r = attempts.take(*i);
      if (r) {
        // Usually the first attempt, before any other started: then nothing is left to cancel.
        if (attempts.untaken() > 0) {
          auto rest = attempts.cancel_all();
          co_await std::move(rest);
        }
        co_return std::move(*r);
      }
      if (errors.empty()) errors.reserve(n);
      errors.push_back(std::move(r.error()));
    }
    if (waiting == 0 && attempts.untaken() == 0) break;
    platform::async::Deadline start_next(clock, next.value_or(TimePoint::max()));
    std::vector<platform::async::detail::SelectSource*> sources{&attempts.ready()};
    if (next) sources.push_back(&start_next);
    auto wait = attempts.wait_with(std::move(sources));
    co_await std::move(wait);
  }
  co_return tl::unexpected(StaggeredError<E>(std::move(errors)));
}

}  // namespace corvane_dns::dns
