#include "platform/quic/send_stream_buffer.h"

#include <algorithm>

#include "platform/error/assert.h"

namespace platform::quic {
namespace {
constexpr std::size_t kSpareBlocks = 4;
constexpr std::size_t kCopyBelow = 1024;
}  // namespace

// Both run for every packet acknowledged (acked) and every lost range sent again (resend): ranges
// are extended or re-keyed in place where they can, so the common cases (taking the front of a
// range, growing the one below) allocate and free no tree node.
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

void SendStreamBuffer::append_segment(SharedBytes buffer, std::size_t start, std::size_t len, bool own) {
  if (!segments_.empty()) {
    Segment& last = segments_.back();
    if (last.buffer == buffer && last.start + last.len == start) {  // the run goes on
      last.len += len;
      end_ += len;
      return;
    }
  }
  segments_.push_back(Segment{end_, std::move(buffer), start, len, own});
  end_ += len;
}

void SendStreamBuffer::write(ByteSpan data) {
  KESTRUNE_ASSERT(!fin_, "no writes after finish");
  if (data.empty()) return;
  for (ByteSpan rest = data; !rest.empty();) {
    if (!tail_ || tail_->size() == kBlockSize) {
      if (!spare_.empty()) {
        tail_ = std::move(spare_.back());
        spare_.pop_back();
        tail_->clear();
      } else {
        tail_ = std::make_shared<Bytes>();  // grows as written: a stream of a few bytes keeps a few bytes
      }
    }
    const std::size_t at = tail_->size();
    const std::size_t n = std::min(rest.size(), kBlockSize - at);
    tail_->insert(tail_->end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(n));
    append_segment(tail_, at, n, true);
    rest = rest.subspan(n);
  }
}

void SendStreamBuffer::write_shared(SharedBytes buffer, ByteSpan data) {
  KESTRUNE_ASSERT(!fin_, "no writes after finish");
  if (data.empty()) return;
  // A run of a few bytes costs more kept as a segment (and keeps its whole buffer alive) than copied.
  if (data.size() < kCopyBelow) return write(data);
  KESTRUNE_ASSERT(buffer != nullptr, "shared bytes come with their buffer");
  const auto first = reinterpret_cast<std::uintptr_t>(buffer->data());
  const auto at = reinterpret_cast<std::uintptr_t>(data.data());
  KESTRUNE_ASSERT(at >= first && at - first <= buffer->size() && data.size() <= buffer->size() - (at - first),
                  "shared bytes lie within their buffer");
  append_segment(std::move(buffer), static_cast<std::size_t>(at - first), data.size(), false);
}

void SendStreamBuffer::finish() {
  if (fin_) return;
  fin_ = true;
  fin_pending_ = true;
}

std::optional<SendStreamBuffer::Chunk> SendStreamBuffer::emit(std::size_t max, std::uint64_t limit) {
  if (data_pending()) {
    // Lost bytes go first (they lie below everything never sent).
    const bool resend = !resend_.empty();
    const std::uint64_t lo = resend ? resend_.begin()->first : sent_upto_;
    const std::uint64_t run_end = resend ? resend_.begin()->second : end_;
    KESTRUNE_ASSERT(lo >= base_ && lo < end_, "pending data is still buffered");
    // The segment holding lo: the last one starting at or before it. Fresh bytes only move forward,
    // so their segment is found from where it was last time.
    std::deque<Segment>::iterator seg;
    if (resend) {
      seg = std::upper_bound(segments_.begin(), segments_.end(), lo,
                             [](std::uint64_t v, const Segment& x) { return v < x.offset; });
      KESTRUNE_ASSERT(seg != segments_.begin(), "pending data lies in a held segment");
      --seg;
    } else {
      std::size_t i = static_cast<std::size_t>(fresh_segment_ > popped_ ? fresh_segment_ - popped_ : 0);
      while (i < segments_.size() && segments_[i].offset + segments_[i].len <= lo) ++i;
      KESTRUNE_ASSERT(i < segments_.size() && segments_[i].offset <= lo, "pending data lies in a held segment");
      fresh_segment_ = popped_ + i;
      seg = segments_.begin() + static_cast<std::ptrdiff_t>(i);
    }
    const std::uint64_t hi = std::min({run_end, lo + max, std::max(limit, lo), seg->offset + seg->len});
    if (hi > lo) {
      if (resend) remove_range(resend_, lo, hi);
      else sent_upto_ = hi;
      const bool fin = fin_pending_ && hi == end_ && !data_pending();
      if (fin) fin_pending_ = false;
      ByteSpan bytes(seg->buffer->data() + seg->start + static_cast<std::size_t>(lo - seg->offset),
                     static_cast<std::size_t>(hi - lo));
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
  if (!resend_.empty()) remove_range(resend_, offset, offset + length);
  if (fin) {
    fin_acked_ = true;
    if (!data_pending()) fin_pending_ = false;
  }
  release_acked_prefix();
}

void SendStreamBuffer::abandon() {
  abandoned_ = true;
  popped_ += segments_.size();
  segments_.clear();
  tail_.reset();
  spare_.clear();
  resend_.clear();
  sent_upto_ = end_;
  fin_pending_ = false;
  base_ = end_;
}

void SendStreamBuffer::on_lost(std::uint64_t offset, std::uint64_t length, bool fin) {
  if (abandoned_) return;
  // Only the parts not acknowledged meanwhile go out again: the gaps between the acknowledged
  // ranges that meet [lo, hi).
  std::uint64_t lo = std::max(offset, base_);
  // Bytes from sent_upto_ on are waiting anyway.
  const std::uint64_t hi = std::min(offset + length, sent_upto_);
  auto it = acked_.upper_bound(lo);
  if (it != acked_.begin() && std::prev(it)->second > lo) --it;
  while (lo < hi) {
    if (it == acked_.end() || it->first >= hi) {
      add_range(resend_, lo, hi);
      break;
    }
    if (it->first > lo) add_range(resend_, lo, it->first);
    lo = std::max(lo, it->second);
    ++it;
  }
  if (fin && !fin_acked_) fin_pending_ = true;
}

void SendStreamBuffer::release_acked_prefix() {
  if (acked_.empty() || acked_.begin()->first != 0) return;
  const std::uint64_t upto = acked_.begin()->second;
  while (!segments_.empty() && segments_.front().offset + segments_.front().len <= upto) {
    Segment seg = std::move(segments_.front());
    segments_.pop_front();
    ++popped_;
    base_ = seg.offset + seg.len;
    // An own block nothing else refers to any more (no later run, not the tail) is kept for the
    // writes to come, up to a few.
    if (seg.own && seg.buffer.use_count() == 1 && spare_.size() < kSpareBlocks)
      spare_.push_back(std::const_pointer_cast<Bytes>(std::move(seg.buffer)));
  }
}

}  // namespace platform::quic
