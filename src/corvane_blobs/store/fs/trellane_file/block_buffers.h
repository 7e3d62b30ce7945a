#pragma once
// Buffers that a reader reads file data into again and again instead of zeroing a fresh one for
// every read. A buffer goes back on the shelf when its last reference is dropped, wherever that
// happens (the verified export hands slices of its blocks to the provider, whose stream keeps them
// until the peer acknowledged them), so bytes still seen through a view are never overwritten.
//
// `take` serves one reader at a time; buffers may be dropped on any thread, also after the pool is
// gone (they are then freed).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace corvane_blobs::store::fs::trellane_file {

class BlockBuffers {
 public:
  using Buffer = std::shared_ptr<std::vector<std::uint8_t>>;

  // Keeps at most `max_kept` dropped buffers for reuse; more dropped at once are freed.
  explicit BlockBuffers(std::size_t max_kept);
  // Frees the kept buffers; buffers still out are freed when dropped.
  ~BlockBuffers();
  BlockBuffers(const BlockBuffers&) = delete;
  BlockBuffers& operator=(const BlockBuffers&) = delete;

  // A buffer of at least `len` bytes (exactly `len` when new) that nobody else holds; its bytes are
  // left over from an earlier use, zeros where new.
  Buffer take(std::size_t len);

  // Dropped buffers waiting for reuse.
  std::size_t kept() const;

 private:
  struct Shelf;
  std::shared_ptr<Shelf> shelf_;
};

}  // namespace corvane_blobs::store::fs::trellane_file
