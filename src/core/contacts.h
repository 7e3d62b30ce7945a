#pragma once
// The `contacts` table of history.db: people ("contact") and the user's own devices ("device"),
// each under a display name and the device ID or address code it is reached by. WAL journal.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_error.h"
#include "core/database.h"

namespace core {

struct ContactRecord {
  std::int64_t id = 0;
  std::string name;
  std::string device_id;  // as entered (trimmed), a device ID or an address code
  std::string kind;       // "contact" or "device"
  std::int64_t added_at = 0;
};

// Opens the table, creating it, and adds the `kind` column to a table made before it existed.
CoreResult<Database> open_contact_table(const std::filesystem::path& db_path);

// Ordered by name under NOCASE; only rows of `kind` when one is given.
CoreResult<std::vector<ContactRecord>> query_contacts(const std::filesystem::path& db_path,
                                                      const std::optional<std::string>& kind);

// Deletes by id when `text` reads as a signed 64-bit integer, else every row with that name (NOCASE).
// Returns whether a row went.
CoreResult<bool> delete_contact(const std::filesystem::path& db_path, std::string_view text);

// Inserts the contact, or renames and re-kinds the row with the same device text. Errors
// (InvalidInput): "that doesn't look like a Kestrune device ID or address code" (the parser's error
// as cause) when the trimmed device text is neither form, then "needs a name" for a blank name.
CoreResult<ContactRecord> upsert_contact(const std::filesystem::path& db_path, std::string_view name,
                                         std::string_view device_text, std::string_view kind);

CoreResult<ContactRecord> add_contact(std::string_view name, std::string_view device_text);
CoreResult<ContactRecord> add_own_device(std::string_view name, std::string_view device_text);
CoreResult<std::vector<ContactRecord>> list_contacts();
CoreResult<std::vector<ContactRecord>> list_devices();
CoreResult<bool> remove_contact(std::string_view text);

}  // namespace core
