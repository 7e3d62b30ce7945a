#include "platform/quic/send_stream_buffer.h"

#include <algorithm>

#include "platform/error/assert.h"

namespace platform::quic {
namespace {
constexpr std::size_t kSpareBlocks = 4;
}

// Both run for every packet sent (pending) and acknowledged (acked): ranges are extended or re-keyed
// in place where they can, so the common cases (taking the front of a range, growing the one
// below) allocate and free no tree node.
void SendStreamBuffer::add_range(std::map<std::uint64_t, std::uint64_t>& set, std::uint64_t lo, std::uint64_t hi) {
  if (lo >= hi) return;
  auto it = set.upper_bound(lo);
  if (it != set.begin()) {
    auto prev = std::prev(it);
    if (prev->second >= lo) {  // overlapping or adjacent: grow it
      if (hi <= prev->second) return;
      prev->second = hi;
      while (it != set.end() && it->first <= prev->second) {
        prev->second = std::max(prev->second, it->second);
        it = set.erase(it);
      }
      return;
    }
  }
  if (it != set.end() && it->first <= hi) {
    // The range above starts within [lo, hi]: it moves down to lo and absorbs what it reaches.
    std::uint64_t top = std::max(hi, it->second);
    auto next = std::next(it);
    while (next != set.end() && next->first <= top) {
      top = std::max(top, next->second);
      next = set.erase(next);
    }
    auto node = set.extract(it);
    node.key() = lo;
    node.mapped() = top;
    set.insert(next, std::move(node));
    return;
  }
  set.emplace_hint(it, lo, hi);
}

void SendStreamBuffer::remove_range(std::map<std::uint64_t, std::uint64_t>& set, std::uint64_t lo,
                                    std::uint64_t hi) {
  if (lo >= hi) return;
  auto it = set.upper_bound(lo);
  if (it != set.begin()) --it;
  while (it != set.end() && it->first < hi) {
    const std::uint64_t a = it->first, b = it->second;
    if (b <= lo) {
      ++it;
      continue;
    }
    if (a < lo) {
      it->second = lo;  // [a, lo) stays
      if (b > hi) {
        set.emplace_hint(std::next(it), hi, b);
        break;
      }
      ++it;
      continue;
    }
    if (b > hi) {
      // [hi, b) stays: the node is re-keyed.
      auto next = std::next(it);
      auto node = set.extract(it);
      node.key() = hi;
      set.insert(next, std::move(node));
      break;
    }
    it = set.erase(it);
  }
}

void SendStreamBuffer::write(ByteSpan data) {
  KESTRUNE_ASSERT(!fin_, "no writes after finish");
  if (data.empty()) return;
  for (ByteSpan rest = data; !rest.empty();) {
    if (blocks_.empty() || blocks_.back().size() == kBlockSize) {
      if (!spare_.empty()) {
        blocks_.push_back(std::move(spare_.back()));
        spare_.pop_back();
        blocks_.back().clear();
      } else {
        blocks_.emplace_back();  // grows as written: a stream of a few bytes keeps a few bytes
      }
    }
    Bytes& b = blocks_.back();
    const std::size_t n = std::min(rest.size(), kBlockSize - b.size());
    b.insert(b.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(n));
    rest = rest.subspan(n);
  }
  add_range(pending_, end_, end_ + data.size());
  end_ += data.size();
}

void SendStreamBuffer::finish() {
  if (fin_) return;
  fin_ = true;
  fin_pending_ = true;
}

std::optional<std::uint64_t> SendStreamBuffer::pending_offset() const {
  if (!pending_.empty()) return pending_.begin()->first;
  if (fin_pending_) return end_;
  return std::nullopt;
}

std::optional<SendStreamBuffer::Chunk> SendStreamBuffer::emit(std::size_t max, std::uint64_t limit) {
  if (!pending_.empty()) {
    auto it = pending_.begin();
    const std::uint64_t lo = it->first;
    KESTRUNE_ASSERT(lo >= base_, "pending data is still buffered");
    const std::size_t block = static_cast<std::size_t>((lo - base_) / kBlockSize);
    const std::size_t in_block = static_cast<std::size_t>((lo - base_) % kBlockSize);
    const std::uint64_t hi =
        std::min({it->second, lo + max, std::max(limit, lo), lo + (kBlockSize - in_block)});
    if (hi > lo) {
      remove_range(pending_, lo, hi);
      const bool fin = fin_pending_ && hi == end_ && pending_.empty();
      if (fin) fin_pending_ = false;
      ByteSpan bytes(blocks_[block].data() + in_block, static_cast<std::size_t>(hi - lo));
      return Chunk{lo, bytes, fin};
    }
    return std::nullopt;
  }
  if (fin_pending_) {
    fin_pending_ = false;
    return Chunk{end_, {}, true};
  }
  return std::nullopt;
}

void SendStreamBuffer::on_acked(std::uint64_t offset, std::uint64_t length, bool fin) {
  add_range(acked_, offset, offset + length);
  // A copy queued again after a loss need not go once any copy was acknowledged.
  remove_range(pending_, offset, offset + length);
  if (fin) {
    fin_acked_ = true;
    if (pending_.empty()) fin_pending_ = false;
  }
  release_acked_prefix();
}

void SendStreamBuffer::on_lost(std::uint64_t offset, std::uint64_t length, bool fin) {
  // Only the parts not acknowledged meanwhile go out again.
  std::map<std::uint64_t, std::uint64_t> again;
  add_range(again, std::max(offset, base_), offset + length);
  for (const auto& [lo, hi] : acked_) remove_range(again, lo, hi);
  for (const auto& [lo, hi] : again) add_range(pending_, lo, hi);
  if (fin && !fin_acked_) fin_pending_ = true;
}

void SendStreamBuffer::release_acked_prefix() {
  if (acked_.empty() || acked_.begin()->first != 0) return;
  const std::uint64_t upto = acked_.begin()->second;
  // Only whole blocks go; a few are kept for the writes to come.
  while (upto - base_ >= kBlockSize && !blocks_.empty()) {
    if (spare_.size() < kSpareBlocks) spare_.push_back(std::move(blocks_.front()));
    blocks_.pop_front();
    base_ += kBlockSize;
  }
}

}  // namespace platform::quic
