#include "core/search_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>

#include "core/data_dir.h"
#include "core/text_util.h"
#include "platform/fs/tree_walk.h"
#include "platform/error/io_error.h"
#include "platform/text/utf8.h"

namespace core {
namespace {

using platform::error::unexpected;

constexpr const char* kSearchIndexSchema =
    "CREATE TABLE IF NOT EXISTS indexed_files (\n"
    "  path        TEXT PRIMARY KEY,\n"
    "  name        TEXT NOT NULL,\n"
    "  size        INTEGER NOT NULL,\n"
    "  modified_at INTEGER NOT NULL,\n"
    "  root        TEXT NOT NULL\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_files_name ON indexed_files (name COLLATE NOCASE);\n"
    "CREATE INDEX IF NOT EXISTS idx_files_root ON indexed_files (root);\n"
    "CREATE INDEX IF NOT EXISTS idx_files_mtime ON indexed_files (modified_at DESC);";

// Stages the regular files of a walk with `insert`; stops at the first failed insert. `progress`
// (may be empty) hears of every folder the walk reaches.
struct Recorder {
  Statement& insert;
  IndexSummary& summary;
  const IndexProgress& progress;
  std::optional<CoreError> failure;

  platform::fs::WalkStep operator()(const platform::fs::WalkEntry& e) {
    using platform::fs::WalkStep;
    if (failure) return WalkStep::SkipDir;
    // Hidden entries are neither recorded nor descended into; the root's own name counts too.
    if (!e.name.empty() && e.name.front() == '.') return WalkStep::SkipDir;
    if (S_ISDIR(e.st.st_mode)) {
      if (progress) progress(summary.files);
      return WalkStep::Continue;
    }
    if (!S_ISREG(e.st.st_mode)) return WalkStep::Continue;
    std::int64_t mtime = e.st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::int64_t>(e.st.st_mtim.tv_sec);
    insert.reset();
    insert.bind(1, std::string_view(platform::text::utf8_lossy(e.path)))
        .bind(2, std::string_view(platform::text::utf8_lossy(e.name)))
        .bind(3, static_cast<std::int64_t>(e.st.st_size))
        .bind(4, mtime);
    if (auto r = insert.run(); !r) {
      failure = r.error();
      return WalkStep::SkipDir;
    }
    summary.files += 1;
    summary.bytes += static_cast<std::uint64_t>(e.st.st_size);
    return WalkStep::Continue;
  }
};

// Runs `sql` with `?1` bound to `text`.
CoreResult<void> run_with(Database& db, std::string_view sql, std::string_view text) {
  auto stmt = db.prepare(sql);
  if (!stmt) return unexpected(stmt.error());
  stmt->bind(1, text);
  return stmt->run();
}

std::string escape_like(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

CoreResult<Database> open_index_table(const std::filesystem::path& db_path) {
  auto db = Database::open(db_path);
  if (!db) return db;
  for (const char* sql : {"PRAGMA journal_mode = WAL;", kSearchIndexSchema}) {
    if (auto r = db->exec(sql); !r) return unexpected(r.error());
  }
  return db;
}

CoreResult<IndexSummary> reindex_root(const std::filesystem::path& db_path, const std::filesystem::path& root,
                                     const IndexProgress& progress) {
  char* resolved = ::realpath(root.c_str(), nullptr);
  if (resolved == nullptr) {
    return unexpected(platform::error::with_cause(CoreError(CoreKind::Io, "cannot read the folder " + root.string()),
                                                  platform::error::IoError::from_errno(errno, "resolving " + root.string())));
  }
  std::string canonical(resolved);
  std::free(resolved);
  // The root is walked as an entry, so a file root is that one file. A folder that cannot be opened
  // fails here, before anything is written, rather than replacing its rows with none.
  struct stat root_st;
  if (::stat(canonical.c_str(), &root_st) == 0 && S_ISDIR(root_st.st_mode)) {
    int root_fd = ::open(canonical.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root_fd < 0) {
      return unexpected(platform::error::with_cause(CoreError(CoreKind::Io, "cannot read the folder " + root.string()),
                                                    platform::error::IoError::from_errno(errno, "opening " + canonical)));
    }
    ::close(root_fd);
  }
  IndexSummary summary;
  summary.root = platform::text::utf8_lossy(canonical);

  auto db = open_index_table(db_path);
  if (!db) return unexpected(db.error());

  // The walk stages its rows in a table of this connection's own temporary database, which takes no
  // lock on history.db: other writers go on while a large folder is walked. Only the replacement of
  // the root's rows holds the write lock, in one short transaction.
  auto fail = [&](CoreError e) -> CoreResult<IndexSummary> {
    (void)db->exec("ROLLBACK");
    return unexpected(std::move(e));
  };
  if (auto r = db->exec(
          "CREATE TEMP TABLE staged_files (\n"
          "  path TEXT PRIMARY KEY, name TEXT NOT NULL, size INTEGER NOT NULL, modified_at INTEGER NOT NULL);\n"
          "BEGIN");
      !r) {
    return fail(r.error());
  }
  {
    auto insert = db->prepare(
        "INSERT OR REPLACE INTO temp.staged_files (path, name, size, modified_at) VALUES (?1, ?2, ?3, ?4)");
    if (!insert) return fail(insert.error());
    Recorder recorder{*insert, summary, progress, std::nullopt};
    platform::fs::walk_tree(canonical, std::ref(recorder));
    if (recorder.failure) return fail(*recorder.failure);
  }
  if (auto r = db->exec("COMMIT"); !r) return fail(r.error());

  if (auto r = db->exec("BEGIN IMMEDIATE"); !r) return unexpected(r.error());
  // The same rows as deleting the root's rows and inserting every staged one, but only what changed
  // is written, so re-indexing a large folder keeps the lock briefly.
  if (auto r = run_with(*db,
                        "DELETE FROM indexed_files WHERE root = ?1\n"
                        "AND path NOT IN (SELECT path FROM temp.staged_files)",
                        summary.root);
      !r) {
    return fail(r.error());
  }
  if (auto r = run_with(*db,
                        "INSERT OR REPLACE INTO indexed_files (path, name, size, modified_at, root)\n"
                        "SELECT s.path, s.name, s.size, s.modified_at, ?1 FROM temp.staged_files AS s\n"
                        "WHERE NOT EXISTS (SELECT 1 FROM indexed_files AS f WHERE f.path = s.path AND f.name = s.name\n"
                        "  AND f.size = s.size AND f.modified_at = s.modified_at AND f.root = ?1)\n"
                        "ORDER BY s.path",
                        summary.root);
      !r) {
    return fail(r.error());
  }
  if (auto r = db->exec("COMMIT"); !r) return fail(r.error());
  return summary;
}

CoreResult<std::vector<IndexedFile>> search_index(const std::filesystem::path& db_path, std::string_view query,
                                                  std::uint32_t limit) {
  auto db = open_index_table(db_path);
  if (!db) return unexpected(db.error());
  std::string pattern = "%" + escape_like(trim_white_space(query)) + "%";
  auto stmt = db->prepare(
      "SELECT name, path, size, modified_at, root FROM indexed_files\n"
      "WHERE name LIKE ?1 ESCAPE '\\' COLLATE NOCASE\n"
      "ORDER BY modified_at DESC LIMIT ?2");
  if (!stmt) return unexpected(stmt.error());
  stmt->bind(1, std::string_view(pattern)).bind(2, static_cast<std::int64_t>(limit));
  std::vector<IndexedFile> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return unexpected(row.error());
    if (!*row) return out;
    auto name = stmt->column_text(0);
    auto path = stmt->column_text(1);
    auto size = stmt->column_int64(2);
    auto mtime = stmt->column_int64(3);
    auto root = stmt->column_text(4);
    if (!name) return unexpected(name.error());
    if (!path) return unexpected(path.error());
    if (!size) return unexpected(size.error());
    if (!mtime) return unexpected(mtime.error());
    if (!root) return unexpected(root.error());
    out.push_back(IndexedFile{*name, *path, *size, *mtime, *root});
  }
}

CoreResult<IndexSummary> index_folder(const std::filesystem::path& root) {
  auto path = history_db_path();
  if (!path) return unexpected(path.error());
  return reindex_root(*path, root);
}

CoreResult<std::vector<IndexedFile>> find_files(std::string_view query, std::uint32_t limit) {
  auto path = history_db_path();
  if (!path) return unexpected(path.error());
  return search_index(*path, query, limit);
}

}  // namespace core
