/*
 * Keeps settings as text in a key/value table of the history database and turns that text into
 * numbers where asked. Each access opens its own connection through `open_settings_table`, and no
 * value is cached between calls. `put_setting` takes any key, so a caller handling user
 * preferences must run `check_preference_name` first. The device name is an ordinary setting with
 * fallbacks from the environment and the system.
 */
#include "core/settings.h"

#include <cstdint>
#include <fstream>
#include <sstream>

#include "core/data_dir.h"
#include "core/database.h"
#include "core/text_util.h"
#include "platform/text/utf8.h"

namespace core {
namespace {

using platform::error::unexpected;

constexpr const char* kSettingsSchema = "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);";

// The schema runs on each open, so a fresh database needs no separate setup step; IF NOT EXISTS
// leaves an existing table as it is.
CoreResult<Database> open_settings_table() {
  auto path = history_db_path();
  if (!path) return unexpected(path.error());
  auto db = Database::open(*path);
  if (!db) return db;
  if (auto r = db->exec(kSettingsSchema); !r) return unexpected(r.error());
  return db;
}

}  // namespace

// Best effort: a failure drops the addition without telling the caller. A missing row or text that
// `parse_u64` refuses counts as 0.
void add_to_setting_counter(std::string_view key, std::uint64_t delta) {
  auto db = open_settings_table();
  if (!db) return;
  // The read and the write in one write transaction: a second adder waits on the busy timeout at
  // BEGIN IMMEDIATE instead of reading the value this one is about to replace.
  if (!db->exec("BEGIN IMMEDIATE")) return;
  std::uint64_t value = 0;
  if (auto read = db->prepare("SELECT value FROM settings WHERE key = ?1")) {
    read->bind(1, key);
    if (auto row = read->step(); row && *row) {
      if (auto text = read->column_text(0)) value = parse_u64(*text).value_or(0);
    }
  }
  // Saturates instead of wrapping: with a stored maximum minus 3 and a delta of 5, the comparison
  // holds and the maximum is stored.
  const std::uint64_t sum = value > UINT64_MAX - delta ? UINT64_MAX : value + delta;
  auto write = db->prepare("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)");
  if (!write) {
    (void)db->exec("ROLLBACK");
    return;
  }
  const std::string digits = std::to_string(sum);
  write->bind(1, key).bind(2, std::string_view(digits));
  if (!write->run()) {
    (void)db->exec("ROLLBACK");
    return;
  }
  if (!db->exec("COMMIT")) (void)db->exec("ROLLBACK");
}

// Takes decimal digits with an optional "+", and the whole text must match: "+5" gives 5, while
// "", "+", "-5" and " 5" give nothing.
std::optional<std::uint64_t> parse_u64(std::string_view text) noexcept {
  std::size_t i = 0;
  if (i < text.size() && text[i] == '+') ++i;
  if (i == text.size()) return std::nullopt;
  std::uint64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so nothing wraps. For a last digit 5 the limit is
    // 1844674407370955161, which lets 18446744073709551615 through; for 6 it is one lower, so
    // ...616 is refused.
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

std::optional<std::int64_t> parse_i64(std::string_view text) noexcept {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return std::nullopt;
  // Accumulate negatively so the most negative value fits.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = INT64_MIN;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    // The same test mirrored below zero: for digit 8 the limit is -922337203685477580, so
    // -9223372036854775808 is still reached exactly.
    if (value < (kMin + d) / 10) return std::nullopt;
    value = value * 10 - d;
  }
  if (!negative) {
    // Without a minus sign this magnitude is one above INT64_MAX, and negating it would overflow.
    if (value == kMin) return std::nullopt;
    value = -value;
  }
  return value;
}

// An error means the table could not be opened; an empty optional means no value was read.
CoreResult<std::optional<std::string>> get_setting(std::string_view key) {
  auto db = open_settings_table();
  if (!db) return unexpected(db.error());
  auto stmt = db->prepare("SELECT value FROM settings WHERE key = ?1");
  if (!stmt) return std::optional<std::string>();
  stmt->bind(1, key);
  auto row = stmt->step();
  if (!row || !*row) return std::optional<std::string>();
  auto value = stmt->column_text(0);
  if (!value) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*value));
}

CoreResult<void> put_setting(std::string_view key, std::string_view value) {
  auto db = open_settings_table();
  if (!db) return unexpected(db.error());
  auto stmt = db->prepare("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)");
  if (!stmt) return unexpected(stmt.error());
  stmt->bind(1, key).bind(2, value);
  return stmt->run();
}

// A missing setting, a failed read and text that is not a whole number all give the same empty
// result.
std::optional<std::int64_t> get_setting_time(std::string_view key) {
  auto v = get_setting(key);
  if (!v || !*v) return std::nullopt;
  return parse_i64(**v);
}

// Accepts at most 100 bytes, starting with "ui." and made of ASCII letters, digits, "-", "." and
// "_": "ui.theme" passes, "device_name" does not.
CoreResult<void> check_preference_name(std::string_view name) {
  if (name.size() < 3 || name.size() > 100 || name.substr(0, 3) != "ui.")
    return unexpected(CoreError(CoreKind::InvalidInput, "'" + std::string(name) + "' is not a user preference"));
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_';
    if (!ok) return unexpected(CoreError(CoreKind::InvalidInput, "that preference name is not allowed"));
  }
  return {};
}

CoreResult<std::string> device_friendly_name() {
  auto stored = get_setting("device_name");
  if (!stored) return unexpected(stored.error());
  // A blank stored name counts as unset and falls through to the sources below.
  if (*stored && !trim_white_space(**stored).empty()) return **stored;

  std::optional<std::string> source;
  for (const char* var : {"KESTRUNE_DEVICE_NAME", "HOSTNAME", "COMPUTERNAME"}) {
    const char* v = std::getenv(var);
    // The first variable that is set and valid UTF-8 ends the search, even when blank;
    // /etc/hostname is then not read and the result is "My device".
    if (v != nullptr && platform::text::is_valid_utf8(v)) {
      source = v;
      break;
    }
  }
  if (!source) {
    std::ifstream in("/etc/hostname", std::ios::binary);
    if (in) {
      std::ostringstream ss;
      ss << in.rdbuf();
      if (!in.bad() && platform::text::is_valid_utf8(ss.str())) source = ss.str();
    }
  }
  if (source) {
    auto trimmed = trim_white_space(*source);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::string("My device");
}

CoreResult<void> set_device_name(std::string_view name) {
  auto trimmed = trim_white_space(name);
  if (trimmed.empty()) return unexpected(CoreError(CoreKind::InvalidInput, "needs a name"));
  return put_setting("device_name", trimmed);
}

}  // namespace core
