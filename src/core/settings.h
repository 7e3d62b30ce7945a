#pragma once
// The `settings` table of history.db (key TEXT PRIMARY KEY, value TEXT NOT NULL), user preference
// names and the device's friendly name.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/core_error.h"

namespace core {

// The stored value, or nothing when absent. Failing to find the data directory, open the database
// or create the table is an error; any failure of the query itself reads as an absent value.
CoreResult<std::optional<std::string>> get_setting(std::string_view key);

// Stores the pair, replacing an earlier value. Every failure is an error.
CoreResult<void> put_setting(std::string_view key, std::string_view value);

// The value read as a signed decimal 64-bit integer (optional sign, digits only, in range); nothing
// when absent, not such a number, or unreadable.
std::optional<std::int64_t> get_setting_time(std::string_view key);

// Adds `delta` to the counter stored under `key` as unsigned decimal text (an optional '+', then
// digits, within u64; anything else counts as 0) and stores the sum, saturating at the u64 maximum.
// One immediate transaction on one connection, so concurrent additions (threads or processes) wait
// for each other and none is lost. Every failure is dropped.
void add_to_setting_counter(std::string_view key, std::uint64_t delta);

// Reads an unsigned decimal 64-bit integer: an optional single '+', then one or more ASCII digits
// and nothing else, within range.
std::optional<std::uint64_t> parse_u64(std::string_view text) noexcept;

// Whether `name` is a user preference: 3 to 100 bytes beginning "ui." ("'{name}' is not a user
// preference"), then only ASCII letters, digits, '-', '.' and '_' ("that preference name is not
// allowed"). InvalidInput errors.
CoreResult<void> check_preference_name(std::string_view name);

// The stored `device_name` when not blank (as stored), else the first present source of
// KESTRUNE_DEVICE_NAME, HOSTNAME, COMPUTERNAME, /etc/hostname, trimmed; "My device" when that is
// blank or none is present. Fails only when the settings cannot be read.
CoreResult<std::string> device_friendly_name();

// Stores the trimmed name as `device_name`; "needs a name" (InvalidInput) when it is blank.
CoreResult<void> set_device_name(std::string_view name);

// Reads a signed decimal 64-bit integer: an optional single '+' or '-', then one or more ASCII
// digits and nothing else, within range.
std::optional<std::int64_t> parse_i64(std::string_view text) noexcept;

}  // namespace core
