#pragma once
// Storage insights: one read-only pass over a folder that reports where its space goes (totals, a
// breakdown by kind of file, the largest files, groups of identical files, reclaimable cache,
// temporary and litter items). The scan never writes, never follows links and never fails: whatever
// it cannot read is left out.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace core {

struct CategoryTotal {
  std::string name;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

struct LargeFile {
  std::string path;
  std::uint64_t bytes = 0;
};

struct DuplicateGroup {
  std::string hash;                // lower-case hex BLAKE3 of the content
  std::vector<std::string> paths;  // walk order, at least two
  std::uint64_t size = 0;          // of each file
  std::uint64_t wasted = 0;        // (paths - 1) * size
};

struct ReclaimableItem {
  std::string path;
  std::string reason;
  std::uint64_t bytes = 0;
};

struct StorageReport {
  std::string root;
  std::vector<CategoryTotal> categories;  // largest bytes first
  std::vector<LargeFile> largest;         // largest first, at most `top`
  std::vector<DuplicateGroup> duplicates;  // largest wasted first
  std::vector<ReclaimableItem> reclaimable;  // largest bytes first
  std::uint64_t total_files = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t duplicate_bytes = 0;
  std::uint64_t reclaimable_bytes = 0;
};

// "image", "video", "audio", "document", "archive", "app" or "other", by the text after the last '.'.
std::string_view file_category(std::string_view file_name);

// Scans `root`, itself an entry of the walk: a root folder named like a cache or temporary folder is
// listed as one, and a root that is a file is a scan of that one file. Files that share their size with another are hashed, smallest sizes first, until
// `hash_budget` bytes are spent (0: no limit; a caller that wants no duplicate pass does not ask
// for one, see `skip_duplicates`). Synchronous; run it on the blocking pool.
StorageReport scan_storage(const std::filesystem::path& root, std::size_t top, std::uint64_t hash_budget,
                           bool skip_duplicates = false);

}  // namespace core
