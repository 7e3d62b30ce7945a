#pragma once
// The refills of one file read and hashed on several threads at once: the caller takes them in order,
// each as the chaining values of its chunk groups, while helper jobs of a blocking pool read and hash
// the refills after it. The file's bytes are read once, each by one thread into that thread's own
// buffer; the tree above the groups stays with the caller (trellane::OutboardPass::feed_values).
//
// The caller works too: while the refill it waits on is not ready it reads and hashes the next free
// one itself, so a helper that starts late or is preempted costs parallelism, never progress (with no
// helper at all it is the one-thread pass). Helpers run at most a ring of refills ahead of the caller;
// one that finds no room for a while leaves its pool thread, and the caller starts it again.
//
// Not thread-safe itself: one caller. The destructor stops the helpers and waits for those inside a
// refill (at most one refill's read and hash each), so no thread touches the file after it.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "corvane_blobs/store/fs/file_system.h"
#include "trellane/hashing.h"

namespace platform::async {
class BlockingPool;
}

namespace corvane_blobs::store::fs::import {

class ParallelRefills {
 public:
  // Refill i is the `refill` bytes at i x refill (the last one shorter); `refill` is a whole number of
  // chunk groups and `size` larger than one group. Up to `helpers` jobs are submitted to `pool` (null:
  // none); the file must outlive this object.
  ParallelRefills(const BlobFile& file, std::uint64_t size, std::uint64_t refill, platform::async::BlockingPool* pool,
                  std::size_t helpers);
  ~ParallelRefills();
  ParallelRefills(const ParallelRefills&) = delete;
  ParallelRefills& operator=(const ParallelRefills&) = delete;

  // The group values of the next refill (0, 1, 2, ...; at most count() calls), waiting until it is
  // hashed; valid until the next call. Fails with the refill's read error ("failed to fill whole
  // buffer" for a file shorter than `size`).
  IoResult<std::span<const trellane::Hash>> next();

  std::uint64_t count() const noexcept;

  struct State;

 private:
  void start_helpers();

  std::shared_ptr<State> state_;
  platform::async::BlockingPool* pool_;
  std::size_t helpers_;
  std::vector<std::uint8_t> buffer_;
  bool handed_ = false;
};

}  // namespace corvane_blobs::store::fs::import
