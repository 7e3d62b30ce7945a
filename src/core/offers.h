#pragma once
// The `offers` log of history.db (one row per decided push, whatever the decision; WAL journal) and
// the cleaning of texts that peers supply.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/core_error.h"

namespace core {

// Inserts one decision row created now; returns its id. A size of 2^63 or more is stored as the
// largest INTEGER.
CoreResult<std::int64_t> record_offer(const std::filesystem::path& db_path, std::string_view peer_id,
                                      std::string_view name, std::uint64_t size, bool is_folder,
                                      std::string_view status);

// Keeps line feeds and non-control characters, at most 500 of them, then trims white space;
// nothing when nothing remains. Invalid UTF-8 is read lossily.
std::optional<std::string> clean_note(std::string_view note);

// A single, non-empty path component: the part after the last '/', '\' and ':', control characters
// dropped, at most 120 characters, white space and then dots trimmed at both ends; "download" when
// nothing is left.
std::string sanitize_file_name(std::string_view name);

}  // namespace core
