#include "corvane_blobs/store/fs/import/copy_with_progress.h"

#include <algorithm>
#include <vector>

#include "corvane_blobs/store/fs/import/progress.h"

namespace corvane_blobs::store::fs::import {

using platform::error::unexpected;

asio::awaitable<IoResult<void>> copy_with_progress(std::shared_ptr<const BlobFile> source, std::uint64_t size,
                                                   std::shared_ptr<BlobFile> target, CopyReport report) {
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min(size, kCopyBlock)));
  for (std::uint64_t offset = 0; offset < size;) {
    const std::uint64_t n = std::min(size - offset, kCopyBlock);
    auto block = std::span<std::uint8_t>(buffer).first(static_cast<std::size_t>(n));
    if (auto r = read_exact_at(*source, offset, block); !r) co_return unexpected(std::move(r.error()));
    if (auto w = write_all_at(*target, offset, block); !w) co_return unexpected(std::move(w.error()));
    if (auto r = report(offset); !r) co_return unexpected(std::move(r.error()));
    auto yield = yield_to_runtime();
    co_await std::move(yield);
    offset += n;
  }
  co_return IoResult<void>{};
}

}  // namespace corvane_blobs::store::fs::import
