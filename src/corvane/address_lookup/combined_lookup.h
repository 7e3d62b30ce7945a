#pragma once
// The combined lookup stream of `AddressLookupServices::resolve`: the lookup streams of every
// service merged, in the order their elements arrive.
//
// An item is passed on at once. A service's error is not: it is logged (DEBUG "address lookup
// error: " and its long form, target corvane::address_lookup) and collected, and that service's
// stream is read on. When every stream has ended: done if an item was passed on, else one NoResults
// error carrying the collected errors in arrival order. With no service at all: one
// NoServiceConfigured error. After that the stream stays ended. Every ready stream gets its turn.
//
// Used by one task at a time. `next()` resumes on the caller's executor; cancelled, it takes nothing.

#include <cstddef>
#include <optional>
#include <vector>

#include "corvane/address_lookup/address_lookup.h"
#include "platform/async/wakeup.h"

namespace corvane::address_lookup {

using LookupOutcome = platform::error::Result<Item, AddressLookupError>;

class CombinedLookup final : public platform::async::detail::SelectSource {
 public:
  // No service was installed.
  static CombinedLookup no_service();
  explicit CombinedLookup(std::vector<LookupStream> streams);
  CombinedLookup(CombinedLookup&&) noexcept = default;
  CombinedLookup& operator=(CombinedLookup&&) noexcept = default;

  // The next element; nullopt once the stream has ended.
  platform::async::asio::awaitable<std::optional<LookupOutcome>> next();

  // For `select`: ready when next() would not wait; taking gives what it would.
  platform::async::detail::SelectSource& select_source() { return *this; }
  std::optional<LookupOutcome> select_take();
  bool poll_or_watch(const std::shared_ptr<platform::async::detail::Wakeup>& w) override;
  void unwatch(const platform::async::detail::Wakeup& w) override;

 private:
  CombinedLookup() = default;
  // Outer nullopt: nothing ready yet; inner nullopt: ended.
  std::optional<std::optional<LookupOutcome>> try_next();

  std::vector<LookupStream> streams_;
  std::vector<AddressLookupBuilderError> errors_;
  bool found_ = false;
  bool no_service_ = false;
  bool ended_ = false;
  std::size_t turn_ = 0;
};

}  // namespace corvane::address_lookup
