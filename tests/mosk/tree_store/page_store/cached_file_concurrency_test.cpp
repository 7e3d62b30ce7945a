#include "mosk/tree_store/page_store/cached_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "support/mosk/memory_backend.h"

namespace mosk::tree_store::page_store {
namespace {

constexpr std::uint64_t kPage = 4096;
constexpr std::uint64_t kReadPages = 64;
constexpr std::uint64_t kWritePages = 16;

// Readers hit, miss and evict in a cache far smaller than the pages they read, while the writer takes
// other pages for writing, gives them back and flushes them into the read cache. Every page holds its
// own index in every byte, so a reader sees a torn or foreign buffer at once.
TEST(CachedFileConcurrency, ReadersWhileTheWriterFlushes) {
  auto file = std::make_shared<support::mosk::MemoryFile>();
  file->bytes.resize((kReadPages + kWritePages) * kPage);
  for (std::size_t i = 0; i < file->bytes.size(); ++i) file->bytes[i] = static_cast<std::uint8_t>(i / kPage);
  CachedFile cached(std::make_unique<support::mosk::MemoryBackend>(file), kPage, 16 * kPage);

  std::atomic<bool> failed{false};
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (unsigned t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < 4000 && !failed; ++i) {
        const std::uint64_t page = rng() % kReadPages;
        const PageHint hint = (i % 2) ? PageHint::Clean : PageHint::None;
        auto buffer = cached.read(page * kPage, kPage, hint);
        if (!buffer || (*buffer)->front() != page || (*buffer)->back() != page) failed = true;
      }
    });
  }
  std::thread writer([&] {
    for (int round = 0; !stop && round < 2000; ++round) {
      const std::uint64_t page = kReadPages + round % kWritePages;
      {
        auto mut = cached.write(page * kPage, kPage, false);
        if (!mut) {
          failed = true;
          return;
        }
        auto bytes = mut->bytes_mut();
        std::fill(bytes.begin(), bytes.end(), static_cast<std::uint8_t>(page));
      }
      if (round % 8 == 7 && !cached.flush_write_buffer()) failed = true;
    }
  });
  for (auto& r : readers) r.join();
  stop = true;
  writer.join();
  EXPECT_FALSE(failed);
  EXPECT_LE(cached.read_cache_bytes(), 16 * kPage + 4 * kPage);
}

}  // namespace
}  // namespace mosk::tree_store::page_store
