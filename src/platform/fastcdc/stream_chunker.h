#pragma once
// FastCDC over a stream: cuts what a reader yields into chunks through one 1 MiB buffer.
//
// A cut is searched only once min(kMaxSize, bytes left in the stream) bytes from the chunk's start
// are in the buffer, so the chunks are those of find_cut over the whole input, whatever sizes the
// reader's reads come in. One StreamChunker belongs to one thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "platform/error/error.h"

namespace platform::fastcdc {

class StreamChunker {
 public:
  static constexpr std::size_t kBufferSize = 1 << 20;

  // Fills the span with up to its size in bytes and returns how many it wrote; 0 means the stream
  // has ended. An error ends the chunking with that error.
  using Reader = std::function<error::Result<std::size_t>(std::span<std::uint8_t>)>;

  explicit StreamChunker(Reader reader);

  // The next chunk, or nothing at the end of the stream. The span points into the buffer and is
  // valid until the next call. Errors: the reader's, unchanged; after one, the chunker must not be
  // used again.
  error::Result<std::optional<std::span<const std::uint8_t>>> next();

 private:
  error::Result<void> refill();

  Reader reader_;
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;  // first byte of the next chunk
  std::size_t end_ = 0;    // end of the bytes read
  bool ended_ = false;
};

}  // namespace platform::fastcdc
