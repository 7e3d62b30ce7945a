// Decodes per-child range sequences from arbitrary bytes. A decoded sequence must have strictly
// increasing child indexes and well-formed sets, must write back to bytes that decode to the same
// sequence, and its iterator must make progress over a bounded number of steps.
#include <cstdint>
#include <cstdlib>

#include "trellane/child_ranges_seq.h"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  platform::codec::Reader r({data, size});
  auto seq = trellane::ChildRangesSeq::decode(r);
  if (!seq) return 0;
  const auto& e = seq->entries();
  for (std::size_t i = 0; i < e.size(); ++i) {
    if (i > 0) check(e[i].first_child > e[i - 1].first_child);
    check(trellane::ChunkRangeSet::from_boundaries({e[i].ranges.boundaries().begin(), e[i].ranges.boundaries().end()})
              .has_value());
  }
  platform::codec::Writer w;
  seq->encode(w);
  platform::codec::Reader again(w.buffer());
  auto back = trellane::ChildRangesSeq::decode(again);
  check(back.has_value() && *back == *seq && again.at_end());
  trellane::ChildRangesSeqIter it(*seq);
  std::uint64_t last = 0;
  for (int i = 0; i < 64; ++i) {
    auto next = it.next();
    if (!next) break;
    check(i == 0 || next->first > last);
    check(!next->second->is_empty());
    last = next->first;
  }
  return 0;
}
