#pragma once
// Waiting on several sources at once and taking from the first that is ready.
//
//   auto r = co_await select(commands, shutdown, deadline);
//   switch (r.index()) {
//     case 0: if (auto cmd = std::get<0>(r)) handle(*cmd); break;   // std::optional<Command>
//     case 1: ... // watch changed (bool)
//     case 2: ... // deadline passed (std::monostate)
//   }
//
// Sources: channel `Receiver` (std::optional<T>), `OneshotReceiver` (std::optional<T>), `WatchReceiver`
// (bool, as changed()), `BroadcastReceiver` (Result<T, BroadcastRecvError>), `Deadline`
// (std::monostate), `CancellationToken` (std::monostate), `CtrlC` (std::monostate) and `JoinHandle`
// (Result<T, JoinError>). The result holds, at the winner's index, exactly what that source's own
// receive would have given.
//
// No item is lost: select only waits for readiness and then takes from the one winner; the other
// sources are left untouched (nothing is taken from them and nothing needs cancelling). `Biased` tries
// the sources in argument order, so the first ready one wins; `Random` starts at a random source and
// wraps around, so none can starve the others.
//
// The sources are referenced, not owned: they must outlive the wait (they normally live in the
// caller's frame) and must not be used by another coroutine meanwhile. Resumes on the caller's executor.
// Cancellation throws operation_aborted and leaves every source untouched.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "platform/async/wakeup.h"

namespace platform::async {

enum class SelectOrder { Biased, Random };

namespace detail {

// A uniformly drawn index below n, from a per-thread generator.
std::size_t random_index(std::size_t n);

template <class S>
using SelectItem = decltype(std::declval<S&>().select_take());

template <class V, std::size_t... I, class... S>
V take_at(std::size_t winner, std::index_sequence<I...>, S&... sources) {
  std::optional<V> out;
  ((winner == I ? (out.emplace(std::in_place_index<I>, sources.select_take()), 0) : 0), ...);
  return std::move(*out);
}

}  // namespace detail

template <class... S>
asio::awaitable<std::variant<detail::SelectItem<S>...>> select(SelectOrder order, S&... sources) {
  static_assert(sizeof...(S) >= 1, "select needs a source");
  using V = std::variant<detail::SelectItem<S>...>;
  std::vector<detail::SelectSource*> watched{&sources.select_source()...};
  std::size_t first = order == SelectOrder::Random ? detail::random_index(sizeof...(S)) : 0;
  std::size_t winner = co_await detail::wait_ready(std::move(watched), first);
  co_return detail::take_at<V>(winner, std::index_sequence_for<S...>{}, sources...);
}

// Waits until one of `sources` whose bit is clear in `disabled` (bit n for source n) is ready and
// returns its index; the sources are polled from `start` on in index order, wrapping around, so the
// first ready one from there wins. Nullopt at once when every source is disabled (the else arm).
// Nothing is taken from any source: the caller takes from the winner. Sources as for `select`; at
// most 64. Resumes on the caller's executor; cancellation throws operation_aborted.
asio::awaitable<std::optional<std::size_t>> select_index(std::vector<detail::SelectSource*> sources,
                                                         std::uint64_t disabled, std::size_t start);

// Biased select.
template <class... S>
asio::awaitable<std::variant<detail::SelectItem<S>...>> select(S&... sources) {
  return select(SelectOrder::Biased, sources...);
}

}  // namespace platform::async
