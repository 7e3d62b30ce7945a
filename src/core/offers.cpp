/*
 * Appends decision rows to a SQLite table and cuts texts down to a bounded, printable form. The
 * insert opens its own database handle and creates the table first, so it needs no setup call. The
 * two cleaners don't touch the database: both pass their text through one code point filter and
 * then trim it. The insert binds strings as given, so a caller that wants clean text stored must
 * clean it first.
 */
#include "core/offers.h"

#include "core/database.h"
#include "core/text_util.h"
#include "platform/text/utf8.h"

namespace core {
namespace {

using platform::error::unexpected;

constexpr const char* kOffersSchema =
    "CREATE TABLE IF NOT EXISTS offers (\n"
    "  id         INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  peer_id    TEXT NOT NULL,\n"
    "  name       TEXT NOT NULL,\n"
    "  size       INTEGER NOT NULL,\n"
    "  is_folder  INTEGER NOT NULL,\n"
    "  status     TEXT NOT NULL,\n"
    "  created_at INTEGER NOT NULL\n"
    ");";

// Covers 0x00 to 0x1F, DEL and 0x80 to 0x9F. Tab and line feed count as control characters here,
// so a caller that wants line feeds must exempt them itself.
bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// Keeps up to `limit` code points of `text` for which `keep` holds.
template <class Keep>
std::string filter_chars(std::string_view text, std::size_t limit, Keep keep) {
  std::string out;
  std::size_t kept = 0;
  // The limit counts kept code points, not bytes or dropped characters: with a limit of 2, a
  // control character followed by "abc" gives "ab".
  for (std::size_t pos = 0; pos < text.size() && kept < limit;) {
    auto d = platform::text::decode_utf8_at(text, pos);
    // Advance before the filter test, or a dropped character would be decoded again forever.
    pos += d.length;
    if (!keep(d.code_point)) continue;
    platform::text::append_utf8(out, d.code_point);
    ++kept;
  }
  return out;
}

}  // namespace

CoreResult<std::int64_t> record_offer(const std::filesystem::path& db_path, std::string_view peer_id,
                                      std::string_view name, std::uint64_t size, bool is_folder,
                                      std::string_view status) {
  auto db = Database::open(db_path);
  if (!db) return unexpected(db.error());
  // IF NOT EXISTS makes it harmless to run this on every call; a failure here returns before
  // anything is inserted.
  for (const char* sql : {"PRAGMA journal_mode = WAL;", kOffersSchema}) {
    if (auto r = db->exec(sql); !r) return unexpected(r.error());
  }
  auto stmt = db->prepare(
      "INSERT INTO offers (peer_id, name, size, is_folder, status, created_at)\n"
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  if (!stmt) return unexpected(stmt.error());
  stmt->bind(1, peer_id).bind(2, name).bind(3, saturate_to_i64(size)).bind(4, std::int64_t{is_folder ? 1 : 0})
      .bind(5, status).bind(6, unix_now());
  if (auto r = stmt->run(); !r) return unexpected(r.error());
  // SQLite keeps this id per connection, so it is read from the handle that ran the insert.
  return db->last_insert_rowid();
}

std::optional<std::string> clean_note(std::string_view note) {
  // The cap applies before trimming, so 500 leading spaces use it up and the note counts as empty
  // whatever follows.
  std::string kept = filter_chars(note, 500, [](char32_t cp) { return cp == U'\n' || !is_control(cp); });
  std::string_view trimmed = trim_white_space(kept);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string sanitize_file_name(std::string_view name) {
  if (auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) name = name.substr(slash + 1);
  // Searches only what the slash cut left: "C:\docs\a.txt" is already "a.txt" here, while
  // "C:a.txt" loses its "C:" now.
  if (auto colon = name.rfind(':'); colon != std::string_view::npos) name = name.substr(colon + 1);
  std::string kept = filter_chars(name, 120, [](char32_t cp) { return !is_control(cp); });
  std::string_view trimmed = trim_white_space(kept);
  while (!trimmed.empty() && trimmed.front() == '.') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '.') trimmed.remove_suffix(1);
  // Names such as ".." or "dir/" end up here.
  if (trimmed.empty()) return "download";
  return std::string(trimmed);
}

}  // namespace core
