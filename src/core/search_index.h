#pragma once
// The search index: the `indexed_files` table of history.db (path, name, size, modification time,
// root), rebuilt per folder on demand and searched by part of the file name. WAL journal.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_error.h"
#include "core/database.h"

namespace core {

struct IndexedFile {
  std::string name;
  std::string path;
  std::int64_t size = 0;
  std::int64_t modified_at = 0;
  std::string root;
};

struct IndexSummary {
  std::string root;  // the canonical root as text
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

CoreResult<Database> open_index_table(const std::filesystem::path& db_path);

// Told of every folder the walk of `reindex_root` reaches, with the number of files found so far; runs
// on the indexing thread while history.db is not locked by the indexing.
using IndexProgress = std::function<void(std::uint64_t files_so_far)>;

// Replaces the rows of `root` (made canonical, links resolved) with its regular files; a root that is
// a file gives that one file. The walk does not follow links and skips names beginning with '.' (the
// root's own name included, and everything beneath such folders) and whatever it cannot read. It holds no lock on the database: the files are gathered first, then one
// short write transaction (waiting for other writers as every connection does) replaces the root's
// rows as a whole. Io error when the root cannot be resolved (nothing is written); a database
// failure rolls back, keeping the root's previous rows.
CoreResult<IndexSummary> reindex_root(const std::filesystem::path& db_path, const std::filesystem::path& root,
                                     const IndexProgress& progress = {});

// Files whose name contains the trimmed query (ASCII case-insensitive, '%', '_' and '\' literal),
// newest modification first, at most `limit`.
CoreResult<std::vector<IndexedFile>> search_index(const std::filesystem::path& db_path, std::string_view query,
                                                  std::uint32_t limit);

CoreResult<IndexSummary> index_folder(const std::filesystem::path& root);
CoreResult<std::vector<IndexedFile>> find_files(std::string_view query, std::uint32_t limit);

}  // namespace core
