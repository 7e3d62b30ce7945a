#include "corvane_blobs/util/stream.h"

#include <algorithm>
#include <cstring>

namespace corvane_blobs::util {

using platform::error::IoKind;
using platform::error::unexpected;
using platform::quic::driver::StreamErrorKind;

IoError stream_error_to_io_error(const StreamError& e) {
  IoKind kind = IoKind::NotConnected;
  switch (e.kind()) {
    case StreamErrorKind::Stopped:
    case StreamErrorKind::Reset: kind = IoKind::ConnectionReset; break;
    case StreamErrorKind::ConnectionLost:
    case StreamErrorKind::ClosedStream: kind = IoKind::NotConnected; break;
    case StreamErrorKind::TooLong: kind = IoKind::InvalidData; break;
  }
  IoError io(kind, e.message());
  io.set_cause(e);
  return io;
}

asio::awaitable<IoResult<std::size_t>> RecvStreamSource::read_some(std::span<std::uint8_t> buffer) {
  auto read = stream_->read(buffer);
  auto got = co_await std::move(read);
  if (!got) co_return unexpected(stream_error_to_io_error(got.error()));
  co_return got->value_or(0);
}

asio::awaitable<IoResult<std::size_t>> RecvStreamSource::read_at_least(std::span<std::uint8_t> buffer,
                                                                       std::size_t need) {
  auto read = stream_->read_at_least(buffer, need);
  auto got = co_await std::move(read);
  if (!got) co_return unexpected(stream_error_to_io_error(got.error()));
  co_return got->value_or(0);
}

namespace {

// Buffers kept for reuse beside the one being read: the slices in flight span a few at most.
constexpr std::size_t kSpareBuffers = 3;

// Whether no slice of `buffer` is held anywhere but here. Slices may be dropped on other threads:
// their last reads of the bytes must come before the writes that reuse the buffer. The count is read
// relaxed; taking a reference increments it with acquire ordering, which reads the value the last
// holder's release left (and is an ordering the thread sanitizer sees, unlike a fence).
bool unshared(const std::shared_ptr<std::vector<std::uint8_t>>& buffer) {
  if (buffer.use_count() != 1) return false;
  const std::shared_ptr<std::vector<std::uint8_t>> ordered = buffer;
  return true;
}

}  // namespace

asio::awaitable<IoResult<Bytes>> ByteSource::read_shared(std::size_t n) {
  auto op = decoder_stream_read_up_to(*this, n);
  auto got = co_await std::move(op);
  if (!got) co_return unexpected(std::move(got.error()));
  co_return Bytes(std::move(*got));
}

ReadAheadSource::ReadAheadSource(std::unique_ptr<ByteSource> source, std::size_t capacity)
    : source_(std::move(source)),
      capacity_(std::max<std::size_t>(capacity, 1)),
      current_(std::make_shared<std::vector<std::uint8_t>>(capacity_)) {}

std::size_t ReadAheadSource::take(std::span<std::uint8_t> buffer) {
  const std::size_t n = std::min(buffer.size(), end_ - begin_);
  std::memcpy(buffer.data(), current_->data() + begin_, n);
  begin_ += n;
  return n;
}

void ReadAheadSource::make_room(std::size_t need) {
  const std::size_t held = end_ - begin_;
  if (unshared(current_)) {
    if (begin_ != 0 && held != 0) std::memmove(current_->data(), current_->data() + begin_, held);
    begin_ = 0;
    end_ = held;
    return;
  }
  // The slices held elsewhere lie before begin_: the free end can still be written, and filling it
  // keeps the buffers in use few however small the reads are.
  const std::size_t free = capacity_ - end_;
  if (free >= need && free >= capacity_ / 4) return;
  Buffer next;
  for (std::size_t i = 0; i < spare_.size(); ++i) {
    if (!unshared(spare_[i])) continue;
    std::swap(spare_[i], spare_.back());
    next = std::move(spare_.back());
    spare_.pop_back();
    break;
  }
  if (!next) next = std::make_shared<std::vector<std::uint8_t>>(capacity_);
  if (held != 0) std::memcpy(next->data(), current_->data() + begin_, held);
  // Beyond the spares, a buffer goes with its last slice.
  if (spare_.size() < kSpareBuffers) spare_.push_back(std::move(current_));
  current_ = std::move(next);
  begin_ = 0;
  end_ = held;
}

asio::awaitable<IoResult<std::size_t>> ReadAheadSource::read_more(std::size_t need) {
  const auto free = std::span(*current_).subspan(end_);
  auto op = source_->read_at_least(free, std::min(need, free.size()));
  auto got = co_await std::move(op);
  if (got) end_ += *got;
  co_return got;
}

asio::awaitable<IoResult<std::size_t>> ReadAheadSource::read_some(std::span<std::uint8_t> buffer) {
  return read_at_least(buffer, 1);
}

asio::awaitable<IoResult<std::size_t>> ReadAheadSource::read_at_least(std::span<std::uint8_t> buffer,
                                                                      std::size_t need) {
  if (buffer.empty()) co_return std::size_t{0};
  if (begin_ == end_) {
    // A read larger than the buffer goes straight to the source: nothing is gained by a copy.
    if (buffer.size() >= capacity_) {
      auto op = source_->read_at_least(buffer, need);
      co_return co_await std::move(op);
    }
    make_room(std::min(need, capacity_));
    auto op = read_more(need);
    auto got = co_await std::move(op);
    if (!got || *got == 0) co_return got;
  }
  co_return take(buffer);
}

bool ReadAheadSource::try_read_exact(std::span<std::uint8_t> buffer) {
  if (end_ - begin_ < buffer.size()) return false;
  take(buffer);
  return true;
}

std::optional<Bytes> ReadAheadSource::try_read_shared(std::size_t n) {
  if (end_ - begin_ < n) return std::nullopt;
  if (n == 0) return Bytes();
  Bytes slice(current_, begin_, n);
  begin_ += n;
  return slice;
}

asio::awaitable<IoResult<Bytes>> ReadAheadSource::read_shared(std::size_t n) {
  if (auto held = try_read_shared(n)) co_return std::move(*held);
  if (n > capacity_) {
    auto op = ByteSource::read_shared(n);
    co_return co_await std::move(op);
  }
  // The rest is read behind the held bytes, so the slice is contiguous.
  make_room(n - (end_ - begin_));
  while (end_ - begin_ < n) {
    auto op = read_more(n - (end_ - begin_));
    auto got = co_await std::move(op);
    if (!got || *got == 0) {
      // As with a read into a buffer of the caller's: what it had taken is gone with it.
      const bool none = begin_ == end_;
      begin_ = end_;
      if (!got) co_return unexpected(std::move(got.error()));
      co_return unexpected(IoError(none ? IoKind::UnexpectedEof : IoKind::InvalidData, ""));
    }
  }
  co_return *try_read_shared(n);
}

asio::awaitable<IoResult<void>> send_stream_write(SendStream& stream, std::vector<std::uint8_t> buffer) {
  if (buffer.empty()) co_return IoResult<void>{};
  std::vector<std::vector<std::uint8_t>> chunks;
  chunks.push_back(std::move(buffer));
  auto write = stream.write_chunks(std::move(chunks));
  auto done = co_await std::move(write);
  if (!done) co_return unexpected(stream_error_to_io_error(done.error()));
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> send_stream_write_slice(SendStream& stream, std::span<const std::uint8_t> bytes) {
  auto write = stream.write_all(bytes);
  auto done = co_await std::move(write);
  if (!done) co_return unexpected(stream_error_to_io_error(done.error()));
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> send_stream_write_shared(SendStream& stream, platform::quic::SharedBytes buffer,
                                                         std::span<const std::uint8_t> bytes) {
  auto write = stream.write_all_shared(std::move(buffer), bytes);
  auto done = co_await std::move(write);
  if (!done) co_return unexpected(stream_error_to_io_error(done.error()));
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<std::vector<std::uint8_t>>> recv_stream_read_up_to(ByteSource& source, std::size_t n) {
  // Read in steps of at most this much, so the buffer tracks what arrived.
  constexpr std::size_t kStep = 64 * 1024;
  std::vector<std::uint8_t> out;
  while (out.size() < n) {
    const std::size_t have = out.size();
    out.resize(have + std::min(kStep, n - have));
    auto read = source.read_some(std::span(out).subspan(have));
    auto got = co_await std::move(read);
    if (!got) co_return unexpected(std::move(got.error()));
    out.resize(have + *got);
    if (*got == 0) break;
  }
  out.shrink_to_fit();
  co_return out;
}

namespace {
asio::awaitable<IoResult<void>> fill(ByteSource& source, std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    auto read = source.read_at_least(buffer.subspan(filled), buffer.size() - filled);
    auto got = co_await std::move(read);
    if (!got) co_return unexpected(std::move(got.error()));
    if (*got == 0) co_return unexpected(IoError(filled == 0 ? IoKind::UnexpectedEof : IoKind::InvalidData, ""));
    filled += *got;
  }
  co_return IoResult<void>{};
}
}  // namespace

asio::awaitable<IoResult<std::vector<std::uint8_t>>> decoder_stream_read_up_to(ByteSource& source, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  auto filling = fill(source, out);
  auto done = co_await std::move(filling);
  if (!done) co_return unexpected(std::move(done.error()));
  co_return out;
}

asio::awaitable<IoResult<void>> recv_stream_read_exact(ByteSource& source, std::span<std::uint8_t> buffer) {
  auto filling = fill(source, buffer);
  co_return co_await std::move(filling);
}

asio::awaitable<IoResult<void>> expect_stream_end(ByteSource& source) {
  std::uint8_t one = 0;
  auto read = recv_stream_read_exact(source, std::span(&one, 1));
  auto got = co_await std::move(read);
  if (got) co_return unexpected(IoError(IoKind::InvalidData, "unexpected data"));
  if (got.error().kind() == IoKind::UnexpectedEof) co_return IoResult<void>{};
  co_return unexpected(std::move(got.error()));
}

}  // namespace corvane_blobs::util
