#pragma once
// A ByteSource over bytes held in memory: hands them out in pieces of at most `piece` bytes, then
// ends, or fails with `error` in place of the end (a reset stream).

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "corvane_blobs/util/stream.h"

namespace corvane_blobs::testing {

class ScriptedSource final : public util::ByteSource {
 public:
  explicit ScriptedSource(std::vector<std::uint8_t> bytes, std::size_t piece = 1 << 20,
                          std::optional<platform::error::IoError> error = std::nullopt)
      : bytes_(std::move(bytes)), piece_(piece), error_(std::move(error)) {}

  boost::asio::awaitable<util::IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    if (pos_ == bytes_.size()) {
      if (error_) co_return platform::error::unexpected(*error_);
      co_return std::size_t{0};
    }
    const std::size_t n = std::min({buffer.size(), piece_, bytes_.size() - pos_});
    std::memcpy(buffer.data(), bytes_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }

  std::size_t consumed() const { return pos_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t piece_;
  std::optional<platform::error::IoError> error_;
  std::size_t pos_ = 0;
};

}  // namespace corvane_blobs::testing
