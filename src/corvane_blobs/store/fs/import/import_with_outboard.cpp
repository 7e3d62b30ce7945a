#include "corvane_blobs/store/fs/import/import_with_outboard.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <thread>

#include "corvane_blobs/store/fs/import/parallel_refills.h"
#include "platform/async/runtime.h"
#include "platform/log/log.h"
#include "platform/text/debug_text.h"
#include "trellane/outboard.h"
#include "trellane/outboard_pass.h"

namespace corvane_blobs::store::fs::import {

using platform::error::unexpected;

namespace {

constexpr std::uint64_t kRefill = 1 << 20;  // a whole number of chunk groups
// From this size on a file source is read and hashed on several threads (ParallelRefills): below it
// the threads' start costs more than they save.
constexpr std::uint64_t kParallelFrom = 4 << 20;
constexpr std::size_t kMaxHelpers = 15;
// Each thread of the parallel road reads into a buffer of its own: smaller refills keep the peak
// memory of a large import near that of a small one, and are still large reads.
constexpr std::uint64_t kParallelRefill = 256 << 10;

// Helper jobs for a file of `size` bytes: one per further core, none without a runtime (its blocking
// pool runs them) or below kParallelFrom.
std::size_t helpers_for(std::uint64_t size) {
  if (size < kParallelFrom || platform::async::Runtime::current() == nullptr) return 0;
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::min(cores - 1, kMaxHelpers);
}

// Where the records go: a buffer of the outboard's final size, or a temporary file. The records of one
// refill lie mostly side by side (a whole subtree's parents are consecutive in pre-order), so a file
// target writes each run of adjacent records with one positioned write.
struct Target {
  std::vector<std::uint8_t> memory;
  std::shared_ptr<BlobFile> file;
  std::filesystem::path path;
  std::vector<std::uint8_t> run;

  IoResult<void> write(std::vector<trellane::OutboardRecord>& records) {
    if (!file) {
      for (const auto& r : records) std::memcpy(memory.data() + r.position, r.pair.data(), r.pair.size());
      return {};
    }
    std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.position < b.position; });
    for (std::size_t i = 0; i < records.size();) {
      std::size_t j = i + 1;
      while (j < records.size() && records[j].position == records[j - 1].position + 64) ++j;
      run.resize((j - i) * 64);
      for (std::size_t k = i; k < j; ++k) std::memcpy(run.data() + (k - i) * 64, records[k].pair.data(), 64);
      if (auto w = write_all_at(*file, records[i].position, run); !w) return unexpected(std::move(w.error()));
      i = j;
    }
    return {};
  }
};

}  // namespace

asio::awaitable<IoResult<ImportEntry>> import_with_outboard(ImportSource source, format::ContentFormat format,
                                                           ::corvane_blobs::util::Scope scope, ImportContext ctx,
                                                           ProgressSender progress) {
  const std::uint64_t size = source.size();
  const std::uint64_t outboard_size = trellane::outboard_size(size);
  Target target;
  if (outboard_size <= ctx.options->inline_limits.inline_outboard_limit) {
    KESTRUNE_TRACE(kLogTarget, "Creating outboard in memory");
    target.memory.resize(static_cast<std::size_t>(outboard_size));
  } else {
    target.path = ctx.options->path.new_temp_file();
    KESTRUNE_TRACE(kLogTarget, "Creating outboard file in " + platform::text::debug_str(target.path.string()));
    auto f = ctx.fs->open(target.path, OpenOptions::create_truncate());
    if (!f) co_return unexpected(std::move(f.error()));
    target.file = std::move(*f);
  }

  const BlobFile* file = nullptr;
  std::span<const std::uint8_t> memory;
  if (const auto* t = std::get_if<ImportSource::TempFile>(&source.value)) {
    file = t->file.get();
  } else if (const auto* e = std::get_if<ImportSource::External>(&source.value)) {
    file = e->file.get();
  } else {
    memory = std::get<ImportSource::Memory>(source.value).data.span();
  }
  const std::size_t helpers = file ? helpers_for(size) : 0;
  std::vector<std::uint8_t> buffer(file && helpers == 0 ? static_cast<std::size_t>(std::min(size, kRefill)) : 0);
  // Started after the first refill's reports, so a requester gone before them sees no read.
  std::optional<ParallelRefills> parallel;
  const std::uint64_t refill = helpers > 0 ? kParallelRefill : kRefill;

  trellane::OutboardPass pass(size);
  std::vector<trellane::OutboardRecord> records;
  std::uint64_t offset = 0;
  do {
    const std::uint64_t n = std::min(size - offset, refill);
    // One report per chunk group of the refill, each the offset where the group starts.
    std::uint64_t group = offset;
    do {
      if (auto r = try_send_progress(progress, ImportProgressItem{ImportProgressItem::OutboardHashed{group}}); !r) {
        co_return unexpected(std::move(r.error()));
      }
      group += trellane::kGroupSize;
    } while (group < offset + n);

    records.clear();
    if (helpers > 0) {
      if (!parallel) parallel.emplace(*file, size, refill, &platform::async::Runtime::current()->blocking_pool(), helpers);
      auto values = parallel->next();
      if (!values) co_return unexpected(std::move(values.error()));
      pass.feed_values(n, *values, records);
      if (auto w = target.write(records); !w) co_return unexpected(std::move(w.error()));
      offset += n;
      if (offset < size) {
        auto yield = yield_to_runtime();
        co_await std::move(yield);
      }
      continue;
    }
    std::span<const std::uint8_t> piece;
    if (file) {
      auto out = std::span<std::uint8_t>(buffer).first(static_cast<std::size_t>(n));
      if (auto r = read_exact_at(*file, offset, out); !r) co_return unexpected(std::move(r.error()));
      piece = out;
    } else {
      piece = memory.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(n));
    }
    records.clear();
    pass.feed(piece, records);
    if (auto w = target.write(records); !w) co_return unexpected(std::move(w.error()));
    offset += n;
    if (offset < size) {
      auto yield = yield_to_runtime();
      co_await std::move(yield);
    }
  } while (offset < size);
  parallel.reset();

  ImportEntry entry{format::Hash(pass.finish()), format, scope, std::move(source), {}};
  if (target.file) {
    // Synced before the finishing step renames it into the data directory.
    if (auto r = target.file->sync(); !r) co_return unexpected(std::move(r.error()));
    target.file.reset();
    entry.outboard.value = ImportOutboard::File{std::move(target.path)};
  } else {
    entry.outboard.value = ImportOutboard::Mem{Bytes(std::move(target.memory))};
  }
  co_return entry;
}

std::pair<format::Hash, std::vector<std::uint8_t>> compute_outboard_in_memory(std::span<const std::uint8_t> data) {
  auto computed = trellane::compute_outboard(data);
  return {format::Hash(computed.root), std::move(computed.outboard)};
}

}  // namespace corvane_blobs::store::fs::import
