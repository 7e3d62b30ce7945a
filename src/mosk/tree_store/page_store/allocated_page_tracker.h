#pragma once
// A part of the write transaction's record of the pages it allocated: ignoring (records nothing),
// tracking (a set of pages) or closed (any use is a programming error). Not thread-safe: the
// transaction shares it behind its own mutex and passes it locked.

#include <mutex>
#include <unordered_set>

#include "mosk/tree_store/page_store/page_number.h"
#include "platform/error/assert.h"

namespace mosk::tree_store::page_store {

class AllocatedPageTracker {
 public:
  enum class State { Ignoring, Tracking, Closed };

  static AllocatedPageTracker ignoring() { return AllocatedPageTracker(State::Ignoring); }
  static AllocatedPageTracker tracking() { return AllocatedPageTracker(State::Tracking); }

  void insert(const PageNumber& p) {
    KESTRUNE_ASSERT(state_ != State::Closed, "Page tracker is closed");
    if (state_ == State::Tracking) KESTRUNE_ASSERT(pages_.insert(p).second, "a page is allocated once");
  }
  void remove(const PageNumber& p) {
    KESTRUNE_ASSERT(state_ != State::Closed, "Page tracker is closed");
    if (state_ == State::Tracking) KESTRUNE_ASSERT(pages_.erase(p) == 1, "a freed page was tracked");
  }
  // Ends tracking and hands over the recorded pages.
  std::unordered_set<PageNumber, PageNumberHash> close() {
    KESTRUNE_ASSERT(state_ != State::Closed, "Page tracker is closed");
    state_ = State::Closed;
    return std::move(pages_);
  }
  State state() const noexcept { return state_; }
  const std::unordered_set<PageNumber, PageNumberHash>& pages() const noexcept { return pages_; }

 private:
  explicit AllocatedPageTracker(State s) : state_(s) {}
  State state_;
  std::unordered_set<PageNumber, PageNumberHash> pages_;
};

// The write transaction's record shared by its trees and builders; `mutex` guards `tracker`.
struct AllocatedPages {
  std::mutex mutex;
  AllocatedPageTracker tracker = AllocatedPageTracker::tracking();
};

}  // namespace mosk::tree_store::page_store
