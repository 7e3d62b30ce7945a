#include "corvane_blobs/store/fs/import/copy_with_progress.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "corvane_blobs/store/fs/import/import_entry.h"
#include "corvane_blobs/store/fs/import/progress.h"
#include "corvane_blobs/store/fs/kernel_copy.h"
#include "platform/async/blocking_pool.h"
#include "platform/async/channel.h"
#include "platform/async/runtime.h"
#include "platform/error/assert.h"
#include "platform/log/log.h"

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

// What the threads of one parallel copy share with its coroutine. Window i is the bytes at i x window
// (the last one shorter); each is claimed by one thread, which sends its index once it is copied.
struct Windows {
  std::shared_ptr<const BlobFile> source;
  std::shared_ptr<BlobFile> target;
  std::uint64_t size = 0;
  std::uint64_t window = 0;
  std::uint64_t count = 0;
  std::atomic<std::uint64_t> next{0};  // the first window nobody has claimed
  std::atomic<bool> stop{false};       // a window failed, or the coroutine needs no more

  // One thread's work: windows until none is left or the copy stops. A window that is not copied
  // whole stops the others too; the coroutine's fallback finds its error again.
  void run(const platform::async::Sender<std::uint64_t>& done) noexcept {
    try {
      while (!stop.load(std::memory_order_relaxed)) {
        const std::uint64_t i = next.fetch_add(1, std::memory_order_relaxed);
        if (i >= count) return;
        const std::uint64_t offset = i * window;
        const auto n = static_cast<std::size_t>(std::min(size - offset, window));
        auto copied = copy_range_through_mapping(*source, offset, *target, n);
        if (!copied || *copied != n) break;
        // Room for every window: never full, and the receiver outlives the senders' last use.
        (void)done.try_send(i);
      }
    } catch (...) {
      // (An allocation failed.) Stopping is enough: the fallback copies what is missing.
    }
    stop.store(true, std::memory_order_relaxed);
  }
};

// Stops the threads when the coroutine ends, also when it is destroyed at a suspension.
struct StopWindows {
  std::shared_ptr<Windows> windows;
  ~StopWindows() { windows->stop.store(true, std::memory_order_relaxed); }
};

// Threads for a copy of `count` windows: none (the copy stays on the caller's thread) below two.
std::size_t threads_for(const ParallelCopy& parallel, std::uint64_t count) {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>({parallel.threads, cores, count}));
  return n >= 2 ? n : 0;
}

// A parallel copy under way: its threads send the index of each window they copied on `done`, which
// ends once every thread has let go of the files.
struct StartedWindows {
  std::shared_ptr<Windows> windows;
  platform::async::Receiver<std::uint64_t> done;
};

// Starts the threads of the parallel road, or none when it does not apply.
std::optional<StartedWindows> start_windows(const std::shared_ptr<const BlobFile>& source, std::uint64_t size,
                                            const std::shared_ptr<BlobFile>& target, const ParallelCopy& parallel) {
  auto* rt = platform::async::Runtime::current();
  if (size < parallel.from || rt == nullptr || !mapped_copy_pays_off(*source, *target)) return std::nullopt;
  KESTRUNE_ASSERT(parallel.window > 0 && parallel.window % kCopyBlock == 0, "a window is a whole number of blocks");
  const std::uint64_t count = (size + parallel.window - 1) / parallel.window;
  const std::size_t threads = threads_for(parallel, count);
  if (threads == 0) return std::nullopt;
  // Every window lies inside the target before a thread maps it. The length stays right whatever
  // happens next: filling a window never moves the end of the file.
  if (!target->set_len(size)) return std::nullopt;
  auto windows = std::make_shared<Windows>();
  windows->source = source;
  windows->target = target;
  windows->size = size;
  windows->window = parallel.window;
  windows->count = count;
  auto [tx, rx] = platform::async::channel<std::uint64_t>(static_cast<std::size_t>(count));
  std::size_t started = 0;
  for (; started < threads; ++started) {
    // The thread lets go of the files before its sender: the channel ends only once none holds them.
    auto job = [w = windows, done = tx]() mutable {
      w->run(done);
      w.reset();
      done = platform::async::Sender<std::uint64_t>(nullptr);
    };
    if (!rt->blocking_pool().submit(std::move(job))) break;  // refused and dropped; the others go on
  }
  KESTRUNE_TRACE(kLogTarget, "copying on threads", {"target", target->path()}, {"size", size}, {"threads", started},
                 {"window", parallel.window});
  return StartedWindows{std::move(windows), std::move(rx)};
}

// The windows copied without a gap from the start, as they come in any order.
class WindowPrefix {
 public:
  explicit WindowPrefix(std::uint64_t count) : copied_(static_cast<std::size_t>(count)) {}
  // Marks window i copied; returns the number of windows in the prefix now.
  std::uint64_t add(std::uint64_t i) {
    copied_[static_cast<std::size_t>(i)] = true;
    while (length_ < copied_.size() && copied_[static_cast<std::size_t>(length_)]) ++length_;
    return length_;
  }

 private:
  std::vector<bool> copied_;
  std::uint64_t length_ = 0;
};

}  // namespace

asio::awaitable<IoResult<void>> copy_with_progress(std::shared_ptr<const BlobFile> source, std::uint64_t size,
                                                   std::shared_ptr<BlobFile> target, CopyReport report,
                                                   ParallelCopy parallel) {
  // Where the blocks copied and reported end; the rest is copied here, block by block.
  std::uint64_t from = 0;
  if (auto started = start_windows(source, size, target, parallel)) {
    const StopWindows stop{started->windows};
    const std::uint64_t window = started->windows->window;
    WindowPrefix prefix(started->windows->count);
    std::optional<platform::error::IoError> failed;
    // Until the channel ends: after a failure too, so that no thread touches the files after the return.
    for (;;) {
      auto next = started->done.recv();
      auto i = co_await std::move(next);
      if (!i) break;
      if (failed) continue;
      const std::uint64_t end = std::min(size, prefix.add(*i) * window);
      for (; from < end; from += kCopyBlock) {
        if (auto r = report(from); !r) {
          failed = std::move(r.error());
          started->windows->stop.store(true, std::memory_order_relaxed);
          break;
        }
      }
    }
    if (failed) co_return unexpected(std::move(*failed));
    if (from < size) {
      KESTRUNE_DEBUG(kLogTarget, "copy on threads stopped, going on by blocks", {"target", target->path()},
                     {"at", from});
    }
  }

  // In the kernel while the files allow it, else through one buffer made at the first need.
  bool in_kernel = true;
  std::vector<std::uint8_t> buffer;
  for (std::uint64_t offset = from; offset < size;) {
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
