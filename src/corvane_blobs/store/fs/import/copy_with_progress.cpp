#include "corvane_blobs/store/fs/import/copy_with_progress.h"

#include <algorithm>
#include <vector>

#include "corvane_blobs/store/fs/import/progress.h"
#include "corvane_blobs/store/fs/kernel_copy.h"

namespace corvane_blobs::store::fs::import {

using platform::error::unexpected;

namespace {

// Copies [offset, offset + n) inside the kernel. Returns how far it got: all of it, or less when the
// files cannot copy that way (nothing was lost: the caller goes on by reading and writing from there).
IoResult<std::uint64_t> kernel_copy(const BlobFile& source, std::uint64_t offset, std::uint64_t n, BlobFile& target) {
  std::uint64_t done = 0;
  while (done < n) {
    auto copied = copy_range_in_kernel(source, offset + done, target, static_cast<std::size_t>(n - done));
    if (!copied) {
      if (copied.error().is_interrupted()) continue;
      if (copied.error().kind() == platform::error::IoKind::Unsupported) return done;
      return unexpected(std::move(copied.error()));
    }
    if (*copied == 0) {
      return unexpected(platform::error::IoError(platform::error::IoKind::UnexpectedEof, "failed to fill whole buffer"));
    }
    done += *copied;
  }
  return done;
}

}  // namespace

asio::awaitable<IoResult<void>> copy_with_progress(std::shared_ptr<const BlobFile> source, std::uint64_t size,
                                                   std::shared_ptr<BlobFile> target, CopyReport report) {
  // In the kernel while the files allow it, else through one buffer made at the first need.
  bool in_kernel = true;
  std::vector<std::uint8_t> buffer;
  for (std::uint64_t offset = 0; offset < size;) {
    const std::uint64_t n = std::min(size - offset, kCopyBlock);
    std::uint64_t done = 0;
    if (in_kernel) {
      auto copied = kernel_copy(*source, offset, n, *target);
      if (!copied) co_return unexpected(std::move(copied.error()));
      done = *copied;
      in_kernel = done == n;
    }
    if (done < n) {
      if (buffer.empty()) buffer.resize(static_cast<std::size_t>(std::min(size, kCopyBlock)));
      auto block = std::span<std::uint8_t>(buffer).first(static_cast<std::size_t>(n - done));
      if (auto r = read_exact_at(*source, offset + done, block); !r) co_return unexpected(std::move(r.error()));
      if (auto w = write_all_at(*target, offset + done, block); !w) co_return unexpected(std::move(w.error()));
    }
    if (auto r = report(offset); !r) co_return unexpected(std::move(r.error()));
    auto yield = yield_to_runtime();
    co_await std::move(yield);
    offset += n;
  }
  co_return IoResult<void>{};
}

}  // namespace corvane_blobs::store::fs::import
