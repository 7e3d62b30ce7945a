/*
 * Wraps SQLite in two owning types, a connection and a prepared statement, and reports failed
 * opens, steps and column reads as CoreError values. A caller opens a Database, prepares a
 * Statement, binds values from index 1, then steps and reads columns from index 0, or calls run
 * when it wants no rows. A Statement also keeps the raw connection pointer for error texts; moving
 * the Database leaves it valid, as the handle stays the same.
 */
#include "core/database.h"

#include <chrono>
#include <limits>

#include <sqlite3.h>

#include "platform/text/utf8.h"

namespace core {
namespace {

using platform::error::unexpected;

constexpr int kBusyTimeoutMs = 5000;

CoreError db_error(sqlite3* db, std::string_view what) {
  // Copied at once, because SQLite may overwrite its message on the next call. The handle is null
  // when open could not allocate one.
  std::string msg = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
  (void)what;
  return CoreError(CoreKind::Database, msg);
}

}  // namespace

// The source must give up its pointer, or both destructors would finalize the same statement;
// finalizing null does nothing.
Statement::Statement(Statement&& o) noexcept : db_(o.db_), stmt_(o.stmt_) { o.stmt_ = nullptr; }
Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    sqlite3_finalize(stmt_);
    db_ = o.db_;
    stmt_ = o.stmt_;
    o.stmt_ = nullptr;
  }
  return *this;
}
Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::bind(int index, std::int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
  return *this;
}
Statement& Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer may go away before step.
  sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}
Statement& Statement::bind(int index, std::optional<std::int64_t> value) {
  return value ? bind(index, *value) : bind_null(index);
}
Statement& Statement::bind(int index, const std::optional<std::string>& value) {
  // The cast picks the overload: a plain std::string converts equally well to a view and to an
  // optional, which would be ambiguous.
  return value ? bind(index, std::string_view(*value)) : bind_null(index);
}
Statement& Statement::bind_null(int index) {
  sqlite3_bind_null(stmt_, index);
  return *this;
}

CoreError Statement::error(std::string_view what) const { return db_error(db_, what); }

CoreResult<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return unexpected(error("step"));
}

CoreResult<void> Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return unexpected(r.error());
    if (!*r) return {};
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  // sqlite3_reset keeps the bound values; without this a parameter left unbound in the next run
  // would reuse the old one.
  sqlite3_clear_bindings(stmt_);
}

namespace {
CoreError type_error(int col, const char* want) {
  return CoreError(CoreKind::Database,
                   "Invalid column type at index " + std::to_string(col) + " (expected " + want + ")");
}
}  // namespace

CoreResult<std::int64_t> Statement::column_int64(int col) const {
  // SQLite would convert by itself and read the text "abc" as 0; the type test makes that an
  // error.
  if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) return unexpected(type_error(col, "INTEGER"));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, col));
}

CoreResult<std::string> Statement::column_text(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return unexpected(type_error(col, "TEXT"));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  // Asked for after column_text, so it counts the UTF-8 bytes just fetched. Using the length keeps
  // text after an embedded zero byte.
  int n = sqlite3_column_bytes(stmt_, col);
  return std::string(p != nullptr ? p : "", static_cast<std::size_t>(n));
}

CoreResult<std::optional<std::int64_t>> Statement::column_optional_int64(int col) const {
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<std::int64_t>();
  auto v = column_int64(col);
  if (!v) return unexpected(v.error());
  return std::optional<std::int64_t>(*v);
}

CoreResult<std::optional<std::string>> Statement::column_optional_text(int col) const {
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<std::string>();
  auto v = column_text(col);
  if (!v) return unexpected(v.error());
  return std::optional<std::string>(std::move(*v));
}

CoreResult<Database> Database::open(const std::filesystem::path& path) {
  const std::string& name = path.native();
  if (!platform::text::is_valid_utf8(name))
    return unexpected(CoreError(CoreKind::Database, "the database path is not valid Unicode"));
  sqlite3* db = nullptr;
  // NOMUTEX leaves out SQLite's lock on the connection, so two threads must not use a Database or
  // its statements at the same time.
  int rc = sqlite3_open_v2(name.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message; read it before the
    // close frees it.
    CoreError err = db_error(db, "open");
    sqlite3_close(db);
    return unexpected(err);
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return Database(db);
}

Database::Database(Database&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
Database& Database::operator=(Database&& o) noexcept {
  if (this != &o) {
    sqlite3_close_v2(db_);
    db_ = o.db_;
    o.db_ = nullptr;
  }
  return *this;
}
// close_v2 puts off freeing the connection until its last statement is finalized, so a Statement
// may be destroyed after its Database.
Database::~Database() { sqlite3_close_v2(db_); }

CoreResult<void> Database::exec(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return unexpected(db_error(db_, "exec"));
  return {};
}

CoreResult<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK)
    return unexpected(db_error(db_, "prepare"));
  return Statement(db_, stmt);
}

std::int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
// Counts the rows of the latest finished INSERT, UPDATE or DELETE; a SELECT leaves it unchanged.
std::int64_t Database::changes() const { return sqlite3_changes64(db_); }

std::int64_t unix_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives 0.
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

std::int64_t saturate_to_i64(std::uint64_t value) noexcept {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // 2^63 becomes 2^63 - 1, where a bare cast would give a negative number.
  return static_cast<std::int64_t>(value > kMax ? kMax : value);
}

}  // namespace core
