#include "core/search_index.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "core/data_dir.h"
#include "core/text_util.h"
#include "platform/error/io_error.h"
#include "platform/text/utf8.h"

namespace core {
namespace {

using platform::error::unexpected;

constexpr const char* kCreate =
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

struct Walker {
  Statement& insert;
  const std::string& root_text;
  IndexSummary& summary;
  std::optional<CoreError> failure;

  // Walks the directory open as `dir_fd` whose path is `dir_path`; takes ownership of dir_fd.
  void walk(int dir_fd, const std::string& dir_path) {
    DIR* dir = ::fdopendir(dir_fd);
    if (dir == nullptr) {
      ::close(dir_fd);
      return;
    }
    while (!failure) {
      errno = 0;
      dirent* e = ::readdir(dir);
      if (e == nullptr) break;  // the end, or an unreadable rest of the directory
      std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      if (name.front() == '.') continue;  // hidden: neither recorded nor descended into
      struct stat st;
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      std::string path = dir_path;
      if (path.empty() || path.back() != '/') path += '/';
      path += name;
      if (S_ISDIR(st.st_mode)) {
        int child = ::openat(::dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child >= 0) walk(child, path);
        continue;
      }
      if (!S_ISREG(st.st_mode)) continue;
      std::int64_t mtime = st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::int64_t>(st.st_mtim.tv_sec);
      insert.reset();
      insert.bind(1, std::string_view(platform::text::utf8_lossy(path)))
          .bind(2, std::string_view(platform::text::utf8_lossy(name)))
          .bind(3, static_cast<std::int64_t>(st.st_size))
          .bind(4, mtime)
          .bind(5, std::string_view(root_text));
      if (auto r = insert.run(); !r) {
        failure = r.error();
        break;
      }
      summary.files += 1;
      summary.bytes += static_cast<std::uint64_t>(st.st_size);
    }
    ::closedir(dir);
  }
};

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
  for (const char* sql : {"PRAGMA journal_mode = WAL;", kCreate}) {
    if (auto r = db->exec(sql); !r) return unexpected(r.error());
  }
  return db;
}

CoreResult<IndexSummary> reindex_root(const std::filesystem::path& db_path, const std::filesystem::path& root) {
  char* resolved = ::realpath(root.c_str(), nullptr);
  if (resolved == nullptr) {
    return unexpected(platform::error::with_cause(CoreError(CoreKind::Io, "cannot read the folder " + root.string()),
                                                  platform::error::IoError::from_errno(errno, "resolving " + root.string())));
  }
  std::string canonical(resolved);
  std::free(resolved);
  int root_fd = ::open(canonical.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) {
    return unexpected(platform::error::with_cause(CoreError(CoreKind::Io, "cannot read the folder " + root.string()),
                                                  platform::error::IoError::from_errno(errno, "opening " + canonical)));
  }
  IndexSummary summary;
  summary.root = platform::text::utf8_lossy(canonical);

  auto db = open_index_table(db_path);
  if (!db) {
    ::close(root_fd);
    return unexpected(db.error());
  }
  if (auto r = db->exec("BEGIN DEFERRED"); !r) {
    ::close(root_fd);
    return unexpected(r.error());
  }
  auto fail = [&](CoreError e) -> CoreResult<IndexSummary> {
    (void)db->exec("ROLLBACK");
    return unexpected(std::move(e));
  };
  {
    auto del = db->prepare("DELETE FROM indexed_files WHERE root = ?1");
    if (!del) {
      ::close(root_fd);
      return fail(del.error());
    }
    del->bind(1, std::string_view(summary.root));
    if (auto r = del->run(); !r) {
      ::close(root_fd);
      return fail(r.error());
    }
  }
  {
    auto insert = db->prepare(
        "INSERT OR REPLACE INTO indexed_files (path, name, size, modified_at, root)\n"
        "VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!insert) {
      ::close(root_fd);
      return fail(insert.error());
    }
    std::string_view root_name = canonical;
    if (auto slash = root_name.rfind('/'); slash != std::string_view::npos) root_name = root_name.substr(slash + 1);
    Walker walker{*insert, summary.root, summary, std::nullopt};
    if (!root_name.empty() && root_name.front() == '.') {
      ::close(root_fd);  // a hidden root yields no rows
    } else {
      walker.walk(root_fd, canonical);
    }
    if (walker.failure) return fail(*walker.failure);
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
