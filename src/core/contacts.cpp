/*
 * Stores contacts and own devices in one table. Each call opens its own connection, brings the
 * schema up to date, runs its statements and closes again, so no connection is held between calls.
 * The functions without a path parameter find history.db through on_history_db and pass the work
 * on with a fixed kind or none. The device text identifies a contact: adding the same text again
 * changes its row and makes no second one.
 */
#include "core/contacts.h"

#include "core/data_dir.h"
#include "core/settings.h"
#include "core/signal/address_code.h"
#include "core/text_util.h"

namespace core {
namespace {

using platform::error::unexpected;

// AUTOINCREMENT keeps a deleted row's id from being given out again, so an old id passed to
// delete_contact cannot hit a newer contact. The ON CONFLICT clause in upsert_contact needs the
// UNIQUE on device_id.
constexpr const char* kContactsSchema =
    "CREATE TABLE IF NOT EXISTS contacts (\n"
    "  id        INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  name      TEXT NOT NULL,\n"
    "  device_id TEXT NOT NULL UNIQUE,\n"
    "  kind      TEXT NOT NULL DEFAULT 'contact',\n"
    "  added_at  INTEGER NOT NULL\n"
    ");";

// The column numbers follow the SELECT lists in query_contacts, so change them together. A column
// of another storage type, NULL included, is an error and gets no default.
CoreResult<ContactRecord> read_row(const Statement& s) {
  auto id = s.column_int64(0);
  if (!id) return unexpected(id.error());
  auto name = s.column_text(1);
  if (!name) return unexpected(name.error());
  auto device = s.column_text(2);
  if (!device) return unexpected(device.error());
  auto kind = s.column_text(3);
  if (!kind) return unexpected(kind.error());
  auto added = s.column_int64(4);
  if (!added) return unexpected(added.error());
  return ContactRecord{*id, *name, *device, *kind, *added};
}

}  // namespace

CoreResult<Database> open_contact_table(const std::filesystem::path& db_path) {
  auto db = Database::open(db_path);
  if (!db) return db;
  // IF NOT EXISTS leaves an older table as it is, so this step alone would not give it the kind
  // column.
  for (const char* sql : {"PRAGMA journal_mode = WAL;", kContactsSchema}) {
    if (auto r = db->exec(sql); !r) return unexpected(r.error());
  }
  // Tables made before the kind column existed; a table that has it refuses this (ignored).
  (void)db->exec("ALTER TABLE contacts ADD COLUMN kind TEXT NOT NULL DEFAULT 'contact'");
  return db;
}

CoreResult<std::vector<ContactRecord>> query_contacts(const std::filesystem::path& db_path,
                                                      const std::optional<std::string>& kind) {
  auto db = open_contact_table(db_path);
  if (!db) return unexpected(db.error());
  auto stmt = kind ? db->prepare("SELECT id, name, device_id, kind, added_at FROM contacts WHERE kind = ?1 ORDER BY name COLLATE NOCASE")
                   : db->prepare("SELECT id, name, device_id, kind, added_at FROM contacts ORDER BY name COLLATE NOCASE");
  if (!stmt) return unexpected(stmt.error());
  if (kind) stmt->bind(1, std::string_view(*kind));
  std::vector<ContactRecord> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return unexpected(row.error());
    if (!*row) return out;
    auto rec = read_row(*stmt);
    // One unreadable row fails the whole call, and the rows read so far are dropped.
    if (!rec) return unexpected(rec.error());
    out.push_back(std::move(*rec));
  }
}

CoreResult<bool> delete_contact(const std::filesystem::path& db_path, std::string_view text) {
  auto db = open_contact_table(db_path);
  if (!db) return unexpected(db.error());
  // With "42" the id statement runs even if a contact is named 42; there is no second try by name.
  auto id = parse_i64(text);
  auto stmt = id ? db->prepare("DELETE FROM contacts WHERE id = ?1")
                 : db->prepare("DELETE FROM contacts WHERE name = ?1 COLLATE NOCASE");
  if (!stmt) return unexpected(stmt.error());
  if (id) {
    stmt->bind(1, *id);
  } else {
    stmt->bind(1, text);
  }
  if (auto r = stmt->run(); !r) return unexpected(r.error());
  // A DELETE that matches nothing still succeeds, with a count of 0.
  return db->changes() > 0;
}

CoreResult<ContactRecord> upsert_contact(const std::filesystem::path& db_path, std::string_view name,
                                         std::string_view device_text, std::string_view kind) {
  // The trimmed text is what gets stored and compared, so a device ID and an address code for the
  // same device make two rows. Both input checks come before the database is opened.
  std::string_view device = trim_white_space(device_text);
  if (auto parsed = signal::parse_device_address(device); !parsed) {
    return unexpected(platform::error::with_cause(
        CoreError(CoreKind::InvalidInput, "that doesn't look like a Kestrune device ID or address code"),
        parsed.error()));
  }
  std::string_view trimmed_name = trim_white_space(name);
  if (trimmed_name.empty()) return unexpected(CoreError(CoreKind::InvalidInput, "needs a name"));
  auto db = open_contact_table(db_path);
  if (!db) return unexpected(db.error());
  // For a known device text the row keeps its id and added_at and takes the new name and kind, so
  // add_own_device on a contact turns it into a device.
  auto insert = db->prepare(
      "INSERT INTO contacts (name, device_id, kind, added_at) VALUES (?1, ?2, ?3, ?4)\n"
      "ON CONFLICT(device_id) DO UPDATE SET name = excluded.name, kind = excluded.kind");
  if (!insert) return unexpected(insert.error());
  insert->bind(1, trimmed_name).bind(2, device).bind(3, kind).bind(4, unix_now());
  if (auto r = insert->run(); !r) return unexpected(r.error());
  // Looked up by device text because last_insert_rowid does not give the row's id when the
  // conflict branch updated it.
  auto lookup = db->prepare("SELECT id FROM contacts WHERE device_id = ?1");
  if (!lookup) return unexpected(lookup.error());
  lookup->bind(1, device);
  auto row = lookup->step();
  if (!row) return unexpected(row.error());
  if (!*row) return unexpected(CoreError(CoreKind::Database, "Query returned no rows"));
  auto id = lookup->column_int64(0);
  if (!id) return unexpected(id.error());
  return ContactRecord{*id, std::string(trimmed_name), std::string(device), std::string(kind), unix_now()};
}

namespace {
// The return type is taken from `f`, so one helper serves each result type. When the path cannot
// be had, `f` is not called.
template <class F>
auto on_history_db(F&& f) -> decltype(f(std::filesystem::path())) {
  auto path = history_db_path();
  if (!path) return unexpected(path.error());
  return f(*path);
}
}  // namespace

CoreResult<ContactRecord> add_contact(std::string_view name, std::string_view device_text) {
  return on_history_db([&](const auto& p) { return upsert_contact(p, name, device_text, "contact"); });
}
CoreResult<ContactRecord> add_own_device(std::string_view name, std::string_view device_text) {
  return on_history_db([&](const auto& p) { return upsert_contact(p, name, device_text, "device"); });
}
// Lists rows of every kind, own devices included.
CoreResult<std::vector<ContactRecord>> list_contacts() {
  return on_history_db([&](const auto& p) { return query_contacts(p, std::nullopt); });
}
CoreResult<std::vector<ContactRecord>> list_devices() {
  return on_history_db([&](const auto& p) { return query_contacts(p, std::string("device")); });
}
CoreResult<bool> remove_contact(std::string_view text) {
  return on_history_db([&](const auto& p) { return delete_contact(p, text); });
}

}  // namespace core
