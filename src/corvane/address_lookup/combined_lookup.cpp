/*
 * Merges several lookup streams into one without blocking on a single stream. try_next does the
 * work for both next() and select_take(): it passes items on, collects errors and removes closed
 * streams, until an item, the end or a need to wait stops it.
 */
#include "corvane/address_lookup/combined_lookup.h"

#include "platform/log/log.h"

namespace corvane::address_lookup {

namespace async = platform::async;

CombinedLookup CombinedLookup::no_service() {
  CombinedLookup c;
  c.no_service_ = true;
  return c;
}

CombinedLookup::CombinedLookup(std::vector<LookupStream> streams) : streams_(std::move(streams)) {}

std::optional<std::optional<LookupOutcome>> CombinedLookup::try_next() {
  using Ended = std::optional<LookupOutcome>;
  if (ended_) return Ended();
  if (no_service_) {
    ended_ = true;
    return Ended(tl::unexpected(AddressLookupError::no_service_configured()));
  }
  while (!streams_.empty()) {
    bool progressed = false;
    const std::size_t n = streams_.size();
    for (std::size_t k = 0; k < n && !streams_.empty(); ++k) {
      // Starts at the remembered turn and wraps: with three streams and turn_ 2 the order is 2, 0,
      // 1. The modulo also covers a turn_ left past the end after a removal.
      const std::size_t i = (turn_ + k) % streams_.size();
      auto r = streams_[i].try_recv();
      if (!r) {
        if (r.error() == async::TryRecvError::Closed) {
          streams_.erase(streams_.begin() + static_cast<std::ptrdiff_t>(i));
          progressed = true;
          // The removal shifted the indexes and `n` is stale, so the scan starts again.
          break;
        }
        continue;
      }
      turn_ = i + 1;  // the next call starts after this stream
      if (*r) {
        found_ = true;
        return Ended(std::move(**r));
      }
      KESTRUNE_DEBUG("corvane::address_lookup", "address lookup error: " + r->error().chain());
      errors_.push_back(std::move(r->error()));
      progressed = true;
      break;
    }
    if (!progressed) return std::nullopt;  // every stream is waiting
  }
  ended_ = true;
  if (found_) return Ended();
  return Ended(tl::unexpected(AddressLookupError::no_results(std::move(errors_))));
}

std::optional<LookupOutcome> CombinedLookup::select_take() {
  auto r = try_next();
  if (!r) return std::nullopt;  // only when taken without being ready
  return std::move(*r);
}

bool CombinedLookup::poll_or_watch(const std::shared_ptr<async::detail::Wakeup>& w) {
  // In these states try_next answers at once, so there is nothing to watch.
  if (ended_ || no_service_ || streams_.empty()) return true;
  for (auto& s : streams_) {
    if (s.select_source().poll_or_watch(w)) {
      // Streams earlier in the loop may already hold this wakeup, so it is withdrawn from them
      // all.
      unwatch(*w);
      return true;
    }
  }
  return false;
}

void CombinedLookup::unwatch(const async::detail::Wakeup& w) {
  for (auto& s : streams_) s.select_source().unwatch(w);
}

async::asio::awaitable<std::optional<LookupOutcome>> CombinedLookup::next() {
  for (;;) {
    // A wakeup may bring only an error or a closed stream, which yields no element while others
    // still wait, hence the loop.
    if (auto r = try_next()) co_return std::move(*r);
    co_await async::detail::wait_ready(*this);
  }
}

}  // namespace corvane::address_lookup
