#include "corvane_blobs/store/fs/trellane_file/block_buffers.h"

#include <mutex>

namespace corvane_blobs::store::fs::trellane_file {

using Block = std::vector<std::uint8_t>;

// Shared by the pool and the deleters of the buffers out: a buffer dropped after the pool is gone
// still finds it.
struct BlockBuffers::Shelf {
  explicit Shelf(std::size_t max) : max_kept(max) {}

  void put(Block* buffer) {
    std::unique_ptr<Block> owned(buffer);
    std::lock_guard lock(mutex);
    if (kept.size() < max_kept) kept.push_back(std::move(owned));
  }

  std::mutex mutex;
  std::size_t max_kept;                      // guarded by mutex; 0 once the pool is gone
  std::vector<std::unique_ptr<Block>> kept;  // guarded by mutex
};

BlockBuffers::BlockBuffers(std::size_t max_kept) : shelf_(std::make_shared<Shelf>(max_kept)) {}

BlockBuffers::~BlockBuffers() {
  std::vector<std::unique_ptr<Block>> freed;
  std::lock_guard lock(shelf_->mutex);
  shelf_->max_kept = 0;
  freed.swap(shelf_->kept);
}

BlockBuffers::Buffer BlockBuffers::take(std::size_t len) {
  std::unique_ptr<Block> buffer;
  {
    // The last one dropped: the likeliest to be still in the cache.
    std::lock_guard lock(shelf_->mutex);
    if (!shelf_->kept.empty()) {
      buffer = std::move(shelf_->kept.back());
      shelf_->kept.pop_back();
    }
  }
  if (!buffer) {
    buffer = std::make_unique<Block>(len);
  } else if (buffer->size() < len) {
    buffer->resize(len);
  }
  return Buffer(buffer.release(), [shelf = shelf_](Block* b) { shelf->put(b); });
}

std::size_t BlockBuffers::kept() const {
  std::lock_guard lock(shelf_->mutex);
  return shelf_->kept.size();
}

}  // namespace corvane_blobs::store::fs::trellane_file
