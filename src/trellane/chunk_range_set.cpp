/*
 * Builds sets of chunk ranges and cuts views of them for tree walks. Sets grow by single
 * additions, come from a sweep over two boundary lists, or are decoded from run lengths; each of
 * these joins overlapping or touching ranges, so equal sets end up with equal lists. A boundary's
 * index gives its meaning: even starts a range, odd ends one. split_ranges and truncate_ranges
 * build no list but return parts of the caller's, which must outlive the result.
 */
#include "trellane/chunk_range_set.h"

#include <algorithm>

namespace trellane {
namespace {

// Has static storage, so a view of it stays valid without an owner.
constexpr std::uint64_t kFull[1] = {0};

struct Interval {
  std::uint64_t start;
  std::uint64_t end;  // exclusive; ignored when open
  bool open;
};

std::vector<Interval> intervals_of(std::span<const std::uint64_t> b) {
  std::vector<Interval> out;
  out.reserve(b.size() / 2 + 1);
  for (std::size_t i = 0; i < b.size(); i += 2) {
    if (i + 1 < b.size()) {
      out.push_back({b[i], b[i + 1], false});
    } else {
      out.push_back({b[i], 0, true});
    }
  }
  return out;
}

}  // namespace

RangesView full_ranges() { return kFull; }

ChunkRangeSet ChunkRangeSet::range(std::uint64_t start, std::uint64_t end) {
  if (end <= start) return {};
  return ChunkRangeSet(std::vector<std::uint64_t>{start, end});
}

std::optional<ChunkRangeSet> ChunkRangeSet::from_boundaries(std::vector<std::uint64_t> boundaries) {
  for (std::size_t i = 1; i < boundaries.size(); ++i) {
    if (boundaries[i] <= boundaries[i - 1]) return std::nullopt;
  }
  return ChunkRangeSet(boundaries);
}

bool ChunkRangeSet::contains(std::uint64_t chunk) const {
  // The number of boundaries at or below chunk is odd exactly inside a range.
  const auto b = b_.view();
  // For the list {8, 16}, chunk 8 has one boundary at or below it and is inside, while chunk 16
  // has two and is outside.
  auto above = std::upper_bound(b.begin(), b.end(), chunk);
  return (above - b.begin()) % 2 == 1;
}

void ChunkRangeSet::add(std::uint64_t start, std::optional<std::uint64_t> end) {
  if (end && *end <= start) return;
  // A closed range at or after the end of a closed set (how a set grows while a blob is filled in
  // order) extends its last range or follows it, without a sweep.
  if (const auto b = b_.view(); end && b.size() % 2 == 0 && (b.empty() || start >= b.back())) {
    // Appending a pair here would store start twice and break the strictly increasing order.
    if (!b.empty() && start == b.back()) {
      b_.set_back(*end);
    } else {
      b_.push_pair(start, *end);
    }
    return;
  }
  auto all = intervals_of(b_.view());
  all.push_back({start, end.value_or(0), !end.has_value()});
  // With starts in order, one pass can merge everything: adding [4, 10) to {0, 5, 8, 12} moves the
  // current end from 5 to 10 to 12 and leaves {0, 12}.
  std::sort(all.begin(), all.end(), [](const Interval& a, const Interval& b) { return a.start < b.start; });
  std::vector<std::uint64_t> out;
  out.reserve(b_.view().size() + 2);
  bool have = false;
  Interval cur{};
  for (const auto& iv : all) {
    if (have && (cur.open || iv.start <= cur.end)) {
      // Overlapping or touching: extend the current range.
      if (iv.open) {
        cur.open = true;
      } else if (!cur.open) {
        cur.end = std::max(cur.end, iv.end);
      }
      continue;
    }
    if (have) {
      out.push_back(cur.start);
      out.push_back(cur.end);
    }
    cur = iv;
    have = true;
  }
  if (have) {
    out.push_back(cur.start);
    if (!cur.open) out.push_back(cur.end);
  }
  b_.assign(out);
}

void ChunkRangeSet::add(const ChunkRangeSet& other) {
  // intervals_of copies the ranges first, so other may be this same set.
  for (const auto& iv : intervals_of(other.b_.view())) {
    add(iv.start, iv.open ? std::nullopt : std::optional<std::uint64_t>(iv.end));
  }
}

namespace {

// Sweeps both boundary lists in order; membership of each set flips at each of its boundaries and
// holds after its last one. A boundary goes out wherever keep(in a, in b) changes.
template <class Keep>
std::vector<std::uint64_t> combine(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b, Keep keep) {
  std::vector<std::uint64_t> out;
  out.reserve(a.size() + b.size());
  std::size_t i = 0, j = 0;
  bool in_a = false, in_b = false, in_out = false;
  while (i < a.size() || j < b.size()) {
    std::uint64_t at;
    if (j == b.size() || (i < a.size() && a[i] < b[j])) {
      at = a[i++];
      in_a = !in_a;
    } else if (i == a.size() || b[j] < a[i]) {
      at = b[j++];
      in_b = !in_b;
    } else {
      // A boundary in both lists flips both memberships in one step. Uniting [0, 8) with [8, 16)
      // keeps the result true at 8 and gives {0, 16}; two separate flips would write 8 twice.
      at = a[i++];
      ++j;
      in_a = !in_a;
      in_b = !in_b;
    }
    const bool now = keep(in_a, in_b);
    if (now != in_out) {
      out.push_back(at);
      in_out = now;
    }
  }
  return out;
}

}  // namespace

ChunkRangeSet ChunkRangeSet::union_with(const ChunkRangeSet& other) const {
  return ChunkRangeSet(combine(view(), other.view(), [](bool x, bool y) { return x || y; }));
}

ChunkRangeSet ChunkRangeSet::difference(const ChunkRangeSet& other) const {
  return ChunkRangeSet(combine(view(), other.view(), [](bool x, bool y) { return x && !y; }));
}

bool ChunkRangeSet::is_subset_of(const ChunkRangeSet& other) const { return difference(other).is_empty(); }

platform::codec::DecodeResult<ChunkRangeSet> ChunkRangeSet::from_run_lengths(std::span<const std::uint64_t> runs) {
  // Runs arrive in increasing position, so ranges are appended in order; a present run that starts
  // where the previous one ended (an absent run of 0) extends it instead.
  std::vector<std::uint64_t> out;
  out.reserve(runs.size());
  std::uint64_t s = 0;
  for (std::size_t k = 0; k < runs.size(); ++k) {
    std::uint64_t end;
    if (__builtin_add_overflow(s, runs[k], &end)) {
      return platform::error::unexpected(platform::codec::DecodeError::invalid_value("chunk boundary overflows 64 bits"));
    }
    if (k % 2 == 1 && runs[k] > 0) {
      if (!out.empty() && out.back() == s) {
        out.back() = end;
      } else {
        out.push_back(s);
        out.push_back(end);
      }
    }
    s = end;
  }
  // An odd count selects everything from s on. If the last range already ends at s, dropping that
  // end opens it: runs {2, 3, 0} first give {2, 5}, then {2}.
  if (runs.size() % 2 == 1) {
    if (!out.empty() && out.back() == s) {
      out.pop_back();
    } else {
      out.push_back(s);
    }
  }
  return ChunkRangeSet(out);
}

std::string ChunkRangeSet::debug() const {
  const auto b_ = this->b_.view();
  std::string s = "{";
  for (std::size_t i = 0; i < b_.size(); i += 2) {
    if (i > 0) s += ", ";
    s += "[" + std::to_string(b_[i]) + ", " + (i + 1 < b_.size() ? std::to_string(b_[i + 1]) : "..") + ")";
  }
  return s + "}";
}

ChunkRangeSet byte_ranges_to_chunk_ranges(std::span<const std::uint64_t> byte_boundaries) {
  ChunkRangeSet out;
  for (std::size_t i = 0; i < byte_boundaries.size(); i += 2) {
    const std::uint64_t start = byte_boundaries[i] / kChunkSize;
    if (i + 1 < byte_boundaries.size()) {
      const std::uint64_t e = byte_boundaries[i + 1];
      if (e <= byte_boundaries[i]) continue;  // covers no byte
      // Quotient and remainder round up without the wrap that adding to a large end could cause.
      // Bytes [1000, 2050) become chunks [0, 3).
      const std::uint64_t end = e / kChunkSize + (e % kChunkSize != 0 ? 1 : 0);
      out.add(start, end);
    } else {
      out.add(start, std::nullopt);
    }
  }
  return out;
}

SplitRanges split_ranges(RangesView r, std::uint64_t start, std::uint64_t mid) {
  // idx counts the boundaries below mid, so an odd idx means a range has started and not yet ended
  // there. With {2, 10} and mid 8, idx is 1: left is {2}, and right is {2, 10}, taken from idx - 1
  // to keep the range's start. A boundary equal to mid goes right only if it is a start.
  const auto idx = static_cast<std::size_t>(std::lower_bound(r.begin(), r.end(), mid) - r.begin());
  RangesView left = r.first(idx), right;
  if (idx < r.size() && r[idx] == mid) {
    right = idx % 2 == 0 ? r.subspan(idx) : r.subspan(idx + 1);
  } else {
    right = idx % 2 == 1 ? r.subspan(idx - 1) : r.subspan(idx);
  }
  // A lone boundary at or before a half's first chunk selects the whole half, so it becomes the
  // list that is_full recognises.
  if (left.size() == 1 && left[0] <= start) left = full_ranges();
  if (right.size() == 1 && right[0] <= mid) right = full_ranges();
  return {left, right};
}

RangesView truncate_ranges(RangesView r, std::uint64_t size) {
  const std::uint64_t chunks = size / kChunkSize + (size % kChunkSize != 0 ? 1 : 0);
  // An empty blob is treated as having chunk 0, which also keeps the subtraction from wrapping.
  const std::uint64_t last = std::max<std::uint64_t>(chunks, 1) - 1;
  const std::size_t k = r.size();
  if (k == 0) return r;
  // j counts the boundaries below last, and a prefix of odd length leaves its final range open.
  // With last 4, {0, 10} becomes {0}, and {0, 2, 9, 12} becomes {0, 2, 9}, so a range starting
  // past the end stays in the list.
  const auto j = static_cast<std::size_t>(std::lower_bound(r.begin(), r.end(), last) - r.begin());
  if (j < k && r[j] == last) {
    if (j % 2 == 0 || j + 1 == k) return r.first(j + 1);
    return r.first(j);
  }
  if (j % 2 == 0 && j < k) return r.first(j + 1);
  return r.first(j);
}

}  // namespace trellane
