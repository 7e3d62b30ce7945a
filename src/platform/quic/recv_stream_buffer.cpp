#include "platform/quic/recv_stream_buffer.h"

#include <algorithm>

namespace platform::quic {
namespace {

constexpr std::size_t kCoalescedChunk = 64 * 1024;
constexpr std::size_t kSpareChunks = 2;

tl::unexpected<TransportError> final_size_error(const char* why) {
  return tl::unexpected(transport_error(TransportErrorCode::FinalSizeError, why));
}

}  // namespace

tl::expected<void, TransportError> RecvStreamBuffer::insert(std::uint64_t offset, ByteSpan data, bool fin) {
  const std::uint64_t end = offset + data.size();
  if (final_ && end > *final_) return final_size_error("data beyond the final size");
  if (fin) {
    if (final_ && *final_ != end) return final_size_error("final size changed");
    if (end < highest_) return final_size_error("final size below data received");
    final_ = end;
  }
  highest_ = std::max(highest_, end);
  if (discarding_) return {};
  // Trim what was already read, then insert only the parts not already held.
  std::uint64_t pos = std::max(offset, read_);
  while (pos < end) {
    auto next = chunks_.lower_bound(pos);
    if (next != chunks_.begin()) {
      auto prev = std::prev(next);
      const std::uint64_t prev_end = prev->first + prev->second.size();
      if (prev_end > pos) {
        pos = prev_end;
        continue;
      }
    }
    const std::uint64_t stop = next == chunks_.end() ? end : std::min(end, next->first);
    if (stop > pos) {
      auto first = data.begin() + static_cast<std::ptrdiff_t>(pos - offset);
      auto last = first + static_cast<std::ptrdiff_t>(stop - pos);
      // Data arriving in order extends the chunk it follows (up to a bound, so a partial read never
      // copies much of the rest): one allocation per run of frames instead of one per frame.
      bool appended = false;
      bool in_order = next == chunks_.begin() && pos == read_;
      if (next != chunks_.begin()) {
        Bytes& before = std::prev(next)->second;
        if (std::prev(next)->first + before.size() == pos) {
          if (before.size() + (stop - pos) <= kCoalescedChunk) {
            before.insert(before.end(), first, last);
            appended = true;
          } else {
            in_order = true;  // the chunk before is full
          }
        }
      }
      if (!appended) {
        // A chunk that starts an in-order run gets its full size at once (a spent one if there is
        // one), so appending never reallocates; only one such chunk per stream is ever partly
        // filled. Other chunks hold just their bytes and grow by doubling.
        Bytes chunk;
        if (in_order && stop - pos < kCoalescedChunk) {
          if (!spare_.empty()) {
            chunk = std::move(spare_.back());
            spare_.pop_back();
          } else {
            chunk.reserve(kCoalescedChunk);
          }
        }
        chunk.insert(chunk.end(), first, last);
        chunks_.emplace(pos, std::move(chunk));
      }
      held_ += stop - pos;
    }
    if (next == chunks_.end()) break;
    pos = next->first + next->second.size();
  }
  return {};
}

tl::expected<void, TransportError> RecvStreamBuffer::reset(std::uint64_t final_size) {
  if (final_ && *final_ != final_size) return final_size_error("reset changed the final size");
  if (final_size < highest_) return final_size_error("reset final size below data received");
  final_ = final_size;
  highest_ = final_size;
  chunks_.clear();
  spare_.clear();
  held_ = 0;
  return {};
}

void RecvStreamBuffer::discard() {
  discarding_ = true;
  chunks_.clear();
  spare_.clear();
  held_ = 0;
}

std::size_t RecvStreamBuffer::readable() const {
  std::size_t n = 0;
  std::uint64_t at = read_;
  for (auto it = chunks_.begin(); it != chunks_.end() && it->first <= at; ++it) {
    const std::uint64_t end = it->first + it->second.size();
    n += static_cast<std::size_t>(end - at);
    at = end;
  }
  return n;
}

bool RecvStreamBuffer::readable_at_least(std::size_t n) const {
  std::size_t have = 0;
  std::uint64_t at = read_;
  for (auto it = chunks_.begin(); it != chunks_.end() && it->first <= at && have < n; ++it) {
    const std::uint64_t end = it->first + it->second.size();
    have += static_cast<std::size_t>(end - at);
    at = end;
  }
  return have >= n || (final_ && at >= *final_);
}

std::size_t RecvStreamBuffer::read(Bytes& out, std::size_t max) {
  // Size `out` once: growing it chunk by chunk copies a large read several times over.
  const std::size_t need = out.size() + std::min(readable(), max);
  if (out.capacity() < need) out.reserve(std::max(need, out.capacity() * 2));  // callers may append repeatedly
  std::size_t taken = 0;
  while (taken < max) {
    const ByteSpan front = front_bytes();
    if (front.empty()) break;
    const std::size_t n = std::min(max - taken, front.size());
    out.insert(out.end(), front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
    taken += n;
    consume_front(n);
  }
  return taken;
}

std::size_t RecvStreamBuffer::read_into(std::span<std::uint8_t> out) {
  std::size_t taken = 0;
  while (taken < out.size()) {
    const ByteSpan front = front_bytes();
    if (front.empty()) break;
    const std::size_t n = std::min(out.size() - taken, front.size());
    std::copy_n(front.begin(), n, out.begin() + static_cast<std::ptrdiff_t>(taken));
    taken += n;
    consume_front(n);
  }
  return taken;
}

std::size_t RecvStreamBuffer::read_into_deferred(std::span<std::uint8_t> out, std::vector<Piece>& pieces) {
  std::size_t taken = 0;
  while (taken < out.size()) {
    auto it = chunks_.begin();
    if (it == chunks_.end() || it->first > read_) break;
    const std::size_t from = static_cast<std::size_t>(read_ - it->first);
    const std::size_t rest = it->second.size() - from;
    if (rest > out.size() - taken) {
      taken += read_into(out.subspan(taken));
      break;
    }
    pieces.push_back(Piece{std::move(it->second), from, rest, taken});
    chunks_.erase(it);
    read_ += rest;
    held_ -= rest;
    taken += rest;
  }
  return taken;
}

void RecvStreamBuffer::give_back(std::vector<Piece>& pieces) {
  for (Piece& p : pieces) {
    if (p.chunk.capacity() < kCoalescedChunk || spare_.size() >= kReturnedSpares || discarding_) continue;
    p.chunk.clear();
    spare_.push_back(std::move(p.chunk));
  }
  pieces.clear();
}

ByteSpan RecvStreamBuffer::front_bytes() const {
  auto it = chunks_.begin();
  if (it == chunks_.end() || it->first > read_) return {};
  return ByteSpan(it->second).subspan(static_cast<std::size_t>(read_ - it->first));
}

void RecvStreamBuffer::consume_front(std::size_t n) {
  auto it = chunks_.begin();
  read_ += n;
  held_ -= n;
  if (read_ < it->first + it->second.size()) return;  // a partial read moves nothing: read_ is inside it
  // Spent full-size chunks are kept for the next in-order run.
  Bytes& chunk = it->second;
  if (chunk.capacity() >= kCoalescedChunk && spare_.size() < kSpareChunks) {
    chunk.clear();
    spare_.push_back(std::move(chunk));
  }
  chunks_.erase(it);
}

}  // namespace platform::quic
