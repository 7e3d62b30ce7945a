#pragma once
// One SQLite connection to history.db, opened for one operation and closed when dropped.
//
// Every table operation of the local database opens its own connection (read-write, create, URI
// names, no mutex: the connection stays on the opening thread), applies its table's pragmas, creates
// its table and runs prepared statements with bound parameters only. A busy timeout is set right
// after opening, so two writers (threads or processes) wait for each other instead of one failing
// at once with "database is locked"; asynchronous callers run these calls on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/core_error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace core {

class Statement {
 public:
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  ~Statement();

  // Parameters are numbered from 1. Binding failures show up at `step`.
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, std::optional<std::int64_t> value);
  Statement& bind(int index, const std::optional<std::string>& value);
  Statement& bind_null(int index);

  // True when a row is ready, false when the statement is done.
  CoreResult<bool> step();
  // Steps to the end, ignoring rows.
  CoreResult<void> run();
  // Clears the bindings and rewinds for reuse.
  void reset();

  // Column readers by position; they fail with a Database error when the stored value has another
  // type (NULL only where `optional` is asked for).
  CoreResult<std::int64_t> column_int64(int col) const;
  CoreResult<std::string> column_text(int col) const;
  CoreResult<std::optional<std::int64_t>> column_optional_int64(int col) const;
  CoreResult<std::optional<std::string>> column_optional_text(int col) const;

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  CoreError error(std::string_view what) const;
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

class Database {
 public:
  // Opens (creating) the file. The path must be valid UTF-8. Database error on failure.
  static CoreResult<Database> open(const std::filesystem::path& path);

  Database(Database&&) noexcept;
  Database& operator=(Database&&) noexcept;
  ~Database();

  // Runs one or more statements without parameters (pragmas, schema).
  CoreResult<void> exec(const char* sql);
  CoreResult<Statement> prepare(std::string_view sql);

  std::int64_t last_insert_rowid() const;
  std::int64_t changes() const;

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

// The time stored in history.db: whole Unix seconds from the system clock, 0 before 1970.
std::int64_t unix_now();

// A byte count for an INTEGER column: sizes of 2^63 and more are stored as the largest value.
std::int64_t saturate_to_i64(std::uint64_t value) noexcept;

}  // namespace core
