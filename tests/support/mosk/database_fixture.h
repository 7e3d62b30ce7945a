#pragma once
// Writing and reading whole tables of an open database, the way a client of the engine does: one
// write transaction per batch, committed durably in one phase, and a read transaction to see the
// latest commit.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mosk/database.h"

namespace support::mosk {

using Bytes = std::vector<std::uint8_t>;
// Key to value; a missing value removes the key.
using Batch = std::vector<std::pair<Bytes, std::optional<Bytes>>>;
using Contents = std::map<Bytes, Bytes>;

// Commits `txn` durably in one phase (one flush, one sync), as the blob store's writes do.
::mosk::Result<void, ::mosk::StorageError> commit_durably(::mosk::tree_store::WriteTransaction& txn);
// One committed write transaction applying `batch` to table `name` (created when missing).
::mosk::Result<void, ::mosk::StorageError> commit_batch(const ::mosk::Database& db, const std::string& name,
                                                        const Batch& batch);
// Every entry of table `name` as the latest commit has it (empty when the table does not exist).
::mosk::Result<Contents, ::mosk::StorageError> read_table(const ::mosk::Database& db, const std::string& name);
// Whether the allocators of `db` hold exactly the pages that the latest commit's trees reach and the
// pages listed as unreachable: none leaked, none free that is in use. The allocators are rebuilt in
// place to compare (and stay rebuilt), so no write transaction may be live.
bool allocators_match_reachable(const ::mosk::Database& db);

}  // namespace support::mosk
