#pragma once
// The counters of one temp-tag scope: for every hash, how many live temp tags name it as a raw blob
// and how many as a hash sequence.
//
// One mutex guards the whole map; every operation holds it briefly and never waits while holding it,
// so tags may be counted and released from any thread at any time. An entry exists from the first
// count of its hash until both its counts are back at 0.

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "corvane_blobs/util/temp_tag.h"

namespace corvane_blobs::util {

struct TempCounters {
  std::uint64_t raw = 0;
  std::uint64_t hash_seq = 0;
  // "TempCounters { raw: 1, hash_seq: 0 }".
  std::string debug() const;
  friend bool operator==(const TempCounters&, const TempCounters&) = default;
};

struct HashHasher {
  std::size_t operator()(const format::Hash& h) const noexcept;
};
using TempCounterMap = std::unordered_map<format::Hash, TempCounters, HashHasher>;

class TempTagScope final : public TagDropHandler {
 public:
  // "TempTagScope(Mutex { data: {<hex>: TempCounters { .. }, ..} })".
  std::string debug() const override;
  // Releases one count of `value` (`temp_tag_drop`).
  void on_drop(const format::HashAndFormat& value) override;

  // A copy of the counters, for tests and diagnostics.
  TempCounterMap counters() const;

 private:
  friend void temp_tag_create(TempTagScope& scope, const format::HashAndFormat& value);
  friend void temp_tag_drop(TempTagScope& scope, const format::HashAndFormat& value);
  friend std::vector<format::HashAndFormat> temp_tags_live_roots(const TempTagScope& scope);

  mutable std::mutex mu_;
  TempCounterMap map_;
};

// Counts one new temp tag of `value` (TRACE "Creating temp tag " + the value). A count that would pass
// 2^64 - 1 stops the program.
void temp_tag_create(TempTagScope& scope, const format::HashAndFormat& value);
// Releases one count of `value` (TRACE "Dropping temp tag " + the value): the count of its format goes
// down by one, never below 0, and the entry goes once both counts are 0. A hash the scope does not
// count changes nothing but logs WARN "Decrementing non-existent temp tag".
void temp_tag_drop(TempTagScope& scope, const format::HashAndFormat& value);
// The values with a live temp tag: for each entry (in the map's order), (hash, Raw) when its raw count
// is not 0, then (hash, HashSeq) when its hash-sequence count is not 0. An owned list: no lock is held
// once it returns.
std::vector<format::HashAndFormat> temp_tags_live_roots(const TempTagScope& scope);

}  // namespace corvane_blobs::util
