/*
 * Turns the store's stream of states for one blob into a whole first update followed by changes,
 * written to the response stream. handle_observe opens the observation, sends the first state,
 * then loops on next_event, which races the next state against the stream's stop. One
 * ObserveDeltas lives across the whole loop and sees each state in the order received, since an
 * update is worked out against what went before. send_observe_update does the writing and the byte
 * counting.
 */
#include "corvane_blobs/provider/handle_observe.h"

#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "corvane_blobs/util/stream.h"
#include "platform/async/select.h"
#include "platform/log/log.h"

namespace corvane_blobs::provider {

namespace {
constexpr const char* kHandleObserveTarget = "corvane_blobs::provider";

using StopResult = platform::error::Result<std::optional<std::uint64_t>, platform::quic::driver::StreamError>;

// The store's next state (nullopt: its observation ended), or the stream's stop.
using Next = std::variant<std::optional<api::blobs::Bitfield>, StopResult>;

// Waits until the receiver has a state or has ended, taking nothing.
asio::awaitable<void> state_ready(platform::async::Receiver<api::blobs::Bitfield>& states) {
  // With a single source the returned index says nothing and is dropped; the state stays in the
  // receiver for the recv in next_event.
  std::vector<platform::async::detail::SelectSource*> sources{&states.select_source()};
  auto op = platform::async::select_index(std::move(sources), 0, 0);
  (void)co_await std::move(op);
}

// Neither wait takes anything (the stop is a state of the stream), so the one that loses the race
// loses nothing; the state is taken only once its wait won.
asio::awaitable<Next> next_event(platform::async::Receiver<api::blobs::Bitfield>& states, SendSide& side) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::optional<StopResult> stop;
  // The operand started first would be favoured when both are ready, so the order is drawn each
  // time. The result's index follows operand order: the stop is 1 in this branch and 0 in the
  // other.
  if (platform::async::detail::random_index(2) == 0) {
    auto op = state_ready(states) || side.stream.stopped();
    auto got = co_await std::move(op);
    if (got.index() == 1) stop.emplace(std::move(std::get<1>(got)));
  } else {
    auto op = side.stream.stopped() || state_ready(states);
    auto got = co_await std::move(op);
    if (got.index() == 0) stop.emplace(std::move(std::get<0>(got)));
  }
  // A stop that carries a stream error is passed on like a plain one, and handle_observe ends with
  // success for both.
  if (stop) co_return Next(std::in_place_index<1>, std::move(*stop));
  auto recv = states.recv();
  std::optional<api::blobs::Bitfield> state = co_await std::move(recv);
  co_return Next(std::in_place_index<0>, std::move(state));
}
}  // namespace

using platform::error::unexpected;

asio::awaitable<platform::error::Result<void, platform::error::IoError>> send_observe_update(SendSide& side,
                                                                                           const ObserveUpdate& update) {
  std::vector<std::uint8_t> bytes = observe_update_bytes(update);
  // Taken before the write, because `bytes` is moved into it.
  const std::size_t n = bytes.size();
  auto op = util::send_stream_write(side.stream, std::move(bytes));
  auto wrote = co_await std::move(op);
  if (!wrote) co_return unexpected(std::move(wrote.error()));
  // Reached only after a successful write, so a failed update adds nothing to the count.
  side.other_bytes_written += n;
  co_return platform::error::Result<void, platform::error::IoError>{};
}

asio::awaitable<platform::error::Result<void, HandleObserveError>> handle_observe(
    const protocol::ObserveRequest& request, SendSide& side, const api::StoreClient& store) {
  using R = platform::error::Result<void, HandleObserveError>;
  auto op = store.call_items(api::blobs::ObserveRequest{request.hash}, kObserveItemBuffer);
  auto opened = co_await std::move(op);
  if (!opened) co_return unexpected(HandleObserveError::observe_stream_closed());
  platform::async::Receiver<api::blobs::Bitfield> states = std::move(*opened);
  ObserveDeltas deltas;
  auto recv = states.recv();
  std::optional<api::blobs::Bitfield> first = co_await std::move(recv);
  if (!first) co_return unexpected(HandleObserveError::observe_stream_closed());
  {
    // Dereferenced without a check: this depends on a fresh ObserveDeltas yielding an update for
    // its first state.
    const ObserveUpdate whole = *deltas.next(ObserveUpdate::of(*first));
    auto send = send_observe_update(side, whole);
    auto sent = co_await std::move(send);
    if (!sent) co_return unexpected(HandleObserveError::remote_closed(std::move(sent.error())));
  }
  for (;;) {
    auto wait = next_event(states, side);
    Next next = co_await std::move(wait);
    if (next.index() == 1) {
      KESTRUNE_DEBUG(kHandleObserveTarget, "observer closed");
      co_return R{};
    }
    std::optional<api::blobs::Bitfield>& state = std::get<0>(next);
    // An empty state means the store ended the observation, which is an error here, unlike the
    // requester's stop above.
    if (!state) co_return unexpected(HandleObserveError::observe_stream_closed());
    std::optional<ObserveUpdate> update = deltas.next(ObserveUpdate::of(*state));
    // Nothing to report for this state, so no bytes are written and the wait starts again.
    if (!update) continue;
    auto send = send_observe_update(side, *update);
    auto sent = co_await std::move(send);
    if (!sent) co_return unexpected(HandleObserveError::remote_closed(std::move(sent.error())));
  }
}

}  // namespace corvane_blobs::provider
