#pragma once
// `GetReader`: the receiving side of one get as its steps hand it along: the response stream, the
// get's byte counters and the instant the stream pair was opened. Kept in one heap record so moving
// from step to step moves one pointer.

#include <chrono>
#include <memory>

#include "corvane_blobs/get/request_counters.h"
#include "corvane_blobs/util/stream.h"

namespace corvane_blobs::get {

// A QUIC receive stream owned together with its ByteSource view. Neither moves once made (the view
// points at the stream), so it lives behind a pointer.
class OwnedRecvSource final : public util::ByteSource {
 public:
  explicit OwnedRecvSource(util::RecvStream stream) : stream_(std::move(stream)), source_(stream_) {}
  OwnedRecvSource(const OwnedRecvSource&) = delete;
  OwnedRecvSource& operator=(const OwnedRecvSource&) = delete;

  util::asio::awaitable<util::IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    return source_.read_some(buffer);
  }
  util::asio::awaitable<util::IoResult<std::size_t>> read_at_least(std::span<std::uint8_t> buffer,
                                                                   std::size_t need) override {
    return source_.read_at_least(buffer, need);
  }

 private:
  util::RecvStream stream_;
  util::RecvStreamSource source_;
};

struct GetReader {
  std::unique_ptr<util::ByteSource> source;
  RequestCounters counters;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

}  // namespace corvane_blobs::get
