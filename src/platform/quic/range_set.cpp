/*
 * Keeps values in a map from each range's first value to its last, and merges neighbours on insert
 * so that two ranges never touch. Lookups rely on this: only the last range starting at or before
 * a value can hold it.
 */
#include "platform/quic/range_set.h"

namespace platform::quic {

bool RangeSet::contains(std::uint64_t v) const {
  auto it = ranges_.upper_bound(v);
  if (it == ranges_.begin()) return false;
  --it;
  return v <= it->second;
}

bool RangeSet::insert(std::uint64_t v) {
  // Once remove_below has emptied the set, largest_ still holds an old value, so the next insert
  // must overwrite it even with a smaller one.
  if (ranges_.empty() || v > largest_) largest_ = v;
  // Packet numbers mostly arrive in order: the next one extends the highest range.
  if (!ranges_.empty()) {
    auto last = std::prev(ranges_.end());
    if (v > last->second) {
      if (v == last->second + 1) {
        last->second = v;
        return true;
      }
      ranges_.emplace_hint(ranges_.end(), v, v);
      if (ranges_.size() > max_ranges_) ranges_.erase(ranges_.begin());
      return true;
    }
  }
  auto next = ranges_.upper_bound(v);
  if (next != ranges_.begin()) {
    auto prev = std::prev(next);
    if (v <= prev->second) return false;
    if (prev->second + 1 == v) {
      prev->second = v;
      // The value may close the gap between two ranges: with 1-3 and 5-7, inserting 4 gives 1-7
      // and drops the upper entry.
      if (next != ranges_.end() && next->first == v + 1) {
        prev->second = next->second;
        ranges_.erase(next);
      }
      return true;
    }
  }
  if (next != ranges_.end() && next->first == v + 1) {
    const std::uint64_t hi = next->second;
    ranges_.erase(next);
    ranges_.emplace(v, hi);
    return true;
  }
  ranges_.emplace(v, v);
  // In a full set, a new value below all ranges is itself the one erased here.
  if (ranges_.size() > max_ranges_) ranges_.erase(ranges_.begin());
  return true;
}

void RangeSet::remove_below(std::uint64_t v) {
  while (!ranges_.empty()) {
    auto it = ranges_.begin();
    if (it->second < v) {
      ranges_.erase(it);
    } else {
      if (it->first < v) {
        const std::uint64_t hi = it->second;
        ranges_.erase(it);
        ranges_.emplace(v, hi);
      }
      break;
    }
  }
}

std::optional<std::uint64_t> RangeSet::smallest() const {
  if (ranges_.empty()) return std::nullopt;
  return ranges_.begin()->first;
}

}  // namespace platform::quic
