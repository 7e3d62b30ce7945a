/*
 * Records transfers in an SQLite table. Every operation opens its own `Database` through
 * `open_transfer_table`, which also creates the table, so callers need no setup call and no
 * connection is shared between calls. The row ID that `insert_transfer` returns is what
 * `finish_transfer` or `mark_transfer_stopped` later needs to close the row.
 */
#include "core/transfer_history.h"

#include "core/data_dir.h"

namespace core {
namespace {

using platform::error::unexpected;

// Runs on each open, so both statements must tolerate existing objects; for the same reason an
// edit here does not alter a table that already exists. The CHECK covers `direction` only, while
// `status` takes any text. The index serves the newest-first order of `query_transfers`.
constexpr const char* kTransferHistorySchema =
    "CREATE TABLE IF NOT EXISTS transfers (\n"
    "  id          INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  direction   TEXT NOT NULL CHECK (direction IN ('send','receive')),\n"
    "  file_name   TEXT NOT NULL,\n"
    "  path        TEXT NOT NULL,\n"
    "  hash        TEXT NOT NULL,\n"
    "  size        INTEGER NOT NULL DEFAULT 0,\n"
    "  status      TEXT NOT NULL DEFAULT 'active',\n"
    "  error       TEXT,\n"
    "  started_at  INTEGER NOT NULL,\n"
    "  finished_at INTEGER\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_transfers_started ON transfers (started_at DESC);";

}  // namespace

// WAL mode is stored in the database file, but `synchronous` belongs to the connection and has to
// be set again on each open. A failure in any of the three steps gives up the database.
CoreResult<Database> open_transfer_table(const std::filesystem::path& db_path) {
  auto db = Database::open(db_path);
  if (!db) return db;
  for (const char* sql : {"PRAGMA journal_mode = WAL;", "PRAGMA synchronous = NORMAL;", kTransferHistorySchema}) {
    if (auto r = db->exec(sql); !r) return unexpected(r.error());
  }
  return db;
}

CoreResult<std::int64_t> insert_transfer(const std::filesystem::path& db_path, std::string_view direction,
                                         std::string_view file_name, std::string_view path, std::string_view hash,
                                         std::uint64_t size) {
  auto db = open_transfer_table(db_path);
  if (!db) return unexpected(db.error());
  auto stmt = db->prepare(
      "INSERT INTO transfers (direction, file_name, path, hash, size, status, started_at)\n"
      "VALUES (?1, ?2, ?3, ?4, ?5, 'active', ?6)");
  if (!stmt) return unexpected(stmt.error());
  stmt->bind(1, direction).bind(2, file_name).bind(3, path).bind(4, hash).bind(5, saturate_to_i64(size)).bind(6, unix_now());
  if (auto r = stmt->run(); !r) return unexpected(r.error());
  // SQLite keeps this value per connection, so inserts made through other connections cannot
  // change it.
  return db->last_insert_rowid();
}

// The update matches on the ID alone and does not look at the current status, so a second call
// replaces the status, finish time and error of the first.
CoreResult<void> finish_transfer(const std::filesystem::path& db_path, std::int64_t id, std::string_view status,
                                 std::optional<std::uint64_t> size, const std::optional<std::string>& error) {
  auto db = open_transfer_table(db_path);
  if (!db) return unexpected(db.error());
  auto stmt = db->prepare(
      "UPDATE transfers\n"
      "SET status = ?2, finished_at = ?3, error = ?4,\n"
      "size = COALESCE(?5, size)\n"
      "WHERE id = ?1");
  if (!stmt) return unexpected(stmt.error());
  // Left empty, it reaches COALESCE as NULL and the stored size stays: a row with 100 keeps 100. A
  // given size replaces it, and 0 counts as given.
  std::optional<std::int64_t> stored_size;
  if (size) stored_size = saturate_to_i64(*size);
  stmt->bind(1, id).bind(2, status).bind(3, unix_now()).bind(4, error).bind(5, stored_size);
  return stmt->run();
}

CoreResult<std::vector<TransferRecord>> query_transfers(const std::filesystem::path& db_path, std::uint32_t limit) {
  auto db = open_transfer_table(db_path);
  if (!db) return unexpected(db.error());
  auto stmt = db->prepare(
      "SELECT id, direction, file_name, path, hash, size, status, error,\n"
      "started_at, finished_at\n"
      "FROM transfers ORDER BY started_at DESC, id DESC LIMIT ?1");
  if (!stmt) return unexpected(stmt.error());
  // Widening from 32 unsigned bits can't produce a negative number, which SQLite would take as no
  // limit. A limit of 0 returns no rows.
  stmt->bind(1, static_cast<std::int64_t>(limit));
  std::vector<TransferRecord> out;
  // A step yields an error, false after the last row, or true with a row to read. An error part
  // way discards the rows gathered so far.
  for (;;) {
    auto row = stmt->step();
    if (!row) return unexpected(row.error());
    if (!*row) break;
    TransferRecord r;
    // The column numbers follow the order of the SELECT list, counted from 0, so the two must
    // change together.
    auto id = stmt->column_int64(0);
    auto direction = stmt->column_text(1);
    auto file_name = stmt->column_text(2);
    auto path = stmt->column_text(3);
    auto hash = stmt->column_text(4);
    auto size = stmt->column_int64(5);
    auto status = stmt->column_text(6);
    auto error = stmt->column_optional_text(7);
    auto started = stmt->column_int64(8);
    auto finished = stmt->column_optional_int64(9);
    // Checks all ten reads before any is dereferenced below and returns the first error in column
    // order. One unreadable column thus fails the whole query instead of skipping its row.
    for (const CoreError* e : {id ? nullptr : &id.error(), direction ? nullptr : &direction.error(),
                               file_name ? nullptr : &file_name.error(), path ? nullptr : &path.error(),
                               hash ? nullptr : &hash.error(), size ? nullptr : &size.error(),
                               status ? nullptr : &status.error(), error ? nullptr : &error.error(),
                               started ? nullptr : &started.error(), finished ? nullptr : &finished.error()}) {
      if (e != nullptr) return unexpected(*e);
    }
    out.push_back(TransferRecord{*id, *direction, *file_name, *path, *hash, *size, *status, *error, *started, *finished});
  }
  return out;
}

CoreResult<std::vector<TransferRecord>> list_transfers(std::uint32_t limit) {
  auto path = history_db_path();
  if (!path) return unexpected(path.error());
  return query_transfers(*path, limit);
}

// Does nothing without an ID. The catch is needed because an exception leaving a `noexcept`
// function ends the process, and building the path or the statement may throw. No size is passed,
// so the row keeps the one it has.
void mark_transfer_stopped(std::optional<std::int64_t> history_id) noexcept {
  if (!history_id) return;
  try {
    auto path = history_db_path();
    if (path) (void)finish_transfer(*path, *history_id, "stopped", std::nullopt, std::nullopt);
  } catch (...) {
    // Ending a share never fails because of the history.
  }
}

}  // namespace core
