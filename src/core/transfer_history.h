#pragma once
// The `transfers` table of history.db: one row per share or receive, "active" while it runs and
// then "done", "failed" or "stopped". WAL journal, synchronous NORMAL.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/core_error.h"
#include "core/database.h"

namespace core {

struct TransferRecord {
  std::int64_t id = 0;
  std::string direction;  // "send" or "receive"
  std::string file_name;
  std::string path;
  std::string hash;  // empty when the caller had none
  std::int64_t size = 0;
  std::string status;
  std::optional<std::string> error;
  std::int64_t started_at = 0;
  std::optional<std::int64_t> finished_at;
};

CoreResult<Database> open_transfer_table(const std::filesystem::path& db_path);

// Inserts an "active" row started now; returns its id. A direction other than "send" or "receive"
// fails with SQLite's constraint error. A size of 2^63 or more is stored as the largest INTEGER.
CoreResult<std::int64_t> insert_transfer(const std::filesystem::path& db_path, std::string_view direction,
                                         std::string_view file_name, std::string_view path, std::string_view hash,
                                         std::uint64_t size);

// Sets the status, finished_at = now and the error (NULL when none); the size only when given.
// An id without a row is no error.
CoreResult<void> finish_transfer(const std::filesystem::path& db_path, std::int64_t id, std::string_view status,
                                 std::optional<std::uint64_t> size, const std::optional<std::string>& error);

// Newest start first, equal starts by descending id; at most `limit` rows.
CoreResult<std::vector<TransferRecord>> query_transfers(const std::filesystem::path& db_path, std::uint32_t limit);
CoreResult<std::vector<TransferRecord>> list_transfers(std::uint32_t limit);

// Marks a share's row "stopped" when the share ends; every failure is dropped.
void mark_transfer_stopped(std::optional<std::int64_t> history_id) noexcept;

}  // namespace core
