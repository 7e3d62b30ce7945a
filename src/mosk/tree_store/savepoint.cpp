/*
 * Converts savepoint records to and from their fixed layout and reads the two system tables that
 * hold them. The table readers run inside a write transaction's system-table callback and turn
 * malformed keys or values into corruption errors. On loading, the stored counter is restored
 * first, then the ids are listed, and each id is looked up, decoded and registered with the
 * tracker. That transaction is aborted whatever the outcome.
 */
#include "mosk/tree_store/savepoint.h"

#include <fmt/format.h>

#include "mosk/little_endian.h"
#include "mosk/tree_store/range_iter.h"
#include "mosk/tree_store/savepoint_table_shapes.h"
#include "mosk/tree_store/system_table.h"
#include "platform/error/assert.h"

namespace mosk::tree_store {

using detail::load_le;
using detail::store_le;
using page_store::PageHint;
using page_store::PageNumber;
using page_store::TreeRoot;

// Bytes 18 to 49 hold the root: page number at 18, checksum at 26, length at 42. Without a root
// they keep the zeros of the initial fill and byte 17 stays 0, so equal savepoints give equal
// records.
std::vector<std::uint8_t> Savepoint::encode() const {
  std::vector<std::uint8_t> out(kStoredLen, 0);
  out[0] = kVersion;
  store_le<std::uint64_t>(&out[1], savepoint_id.value);
  store_le<std::uint64_t>(&out[9], transaction_id.value);
  if (user_root) {
    out[17] = 1;
    store_le<std::uint64_t>(&out[18], user_root->page_number.to_le());
    page_store::store_checksum(user_root->checksum, &out[26]);
    store_le<std::uint64_t>(&out[42], user_root->length);
  }
  return out;
}

Result<Savepoint, StorageError> Savepoint::decode(Bytes b, std::shared_ptr<TransactionTracker> tracker) {
  auto bad = [](const std::string& what) { return unexpected(StorageError::corrupted("Savepoint record " + what)); };
  // The length check must come first, because every later read uses a fixed offset up to byte 49.
  if (b.size() != kStoredLen) return bad(fmt::format("is {} bytes long, not {}", b.size(), kStoredLen));
  if (b[0] != kVersion) return bad(fmt::format("has version {}, not {}", b[0], kVersion));
  if (b[17] > 1) return bad(fmt::format("has a root-present byte of {}", b[17]));
  Savepoint s;
  s.savepoint_id = SavepointId{load_le<std::uint64_t>(&b[1])};
  s.transaction_id = TransactionId{load_le<std::uint64_t>(&b[9])};
  // With a root-present byte of 0 the remaining bytes are not looked at and user_root stays empty.
  if (b[17] == 1) {
    s.user_root = TreeRoot{PageNumber::from_le(load_le<std::uint64_t>(&b[18])), page_store::load_checksum(&b[26]),
                           load_le<std::uint64_t>(&b[42])};
  }
  s.tracker = std::move(tracker);
  return s;
}

SavepointError SavepointError::missing(SavepointId id, Location where) {
  return SavepointError(SavepointErrorKind::Missing, fmt::format("Savepoint {} does not exist", id.value), where);
}

// The base class is initialised before storage_, so message and location are read before the error
// is moved from.
SavepointError::SavepointError(StorageError storage)
    : KindedError(SavepointErrorKind::Storage, storage.message(), storage.where()), storage_(std::move(storage)) {}

// The widths 0 and 8 must agree with kNextSavepointIdSpec; opening an existing table with another
// shape fails.
TableDefinition next_savepoint_id_table_definition() {
  TableDefinition d;
  d.fixed_key_width = 0;
  d.fixed_value_width = 8;
  d.key_type = StoredTypeName{"()", 0};
  d.value_type = StoredTypeName{"mosk::SavepointId", 0};
  return d;
}

TableDefinition persistent_savepoints_table_definition() {
  TableDefinition d;
  // Only the key has a fixed width. The 50-byte record length is enforced by Savepoint::decode,
  // not by the tree.
  d.fixed_key_width = 8;
  d.key_type = StoredTypeName{"mosk::SavepointId", 0};
  d.value_type = StoredTypeName{"mosk::SerializedSavepoint", 0};
  return d;
}

namespace {

// Listing and lookup both open the table here, so they cannot differ in shape or key order.
Result<SystemTable, StorageError> open_savepoints(TableTree& cat) {
  return open_system_table(cat, kPersistentSavepoints, persistent_savepoints_table_definition(),
                           kPersistentSavepointsSpec.order);
}

}  // namespace

Result<std::optional<SavepointId>, StorageError> read_next_savepoint_id(WriteTransaction& txn) {
  return txn.with_system_tables([&](TableTree& cat) -> Result<std::optional<SavepointId>, StorageError> {
    auto table = open_system_table(cat, kNextSavepointId, next_savepoint_id_table_definition(), kNextSavepointIdSpec.order);
    if (!table) return unexpected(std::move(table.error()));
    // The key type has width 0, so the single entry is found under an empty key.
    auto stored = table->tree().get(Bytes());
    if (!stored) return unexpected(std::move(stored.error()));
    if (!*stored) return std::optional<SavepointId>();
    const Bytes v = (*stored)->value();
    // The size is checked before load_le, which reads eight bytes.
    if (v.size() != 8) return unexpected(StorageError::corrupted(fmt::format("Next savepoint id is {} bytes long", v.size())));
    return std::optional<SavepointId>(SavepointId{load_le<std::uint64_t>(v.data())});
  });
}

Result<std::vector<SavepointId>, StorageError> list_persistent_savepoints(WriteTransaction& txn) {
  return txn.with_system_tables([&](TableTree& cat) -> Result<std::vector<SavepointId>, StorageError> {
    auto table = open_savepoints(cat);
    if (!table) return unexpected(std::move(table.error()));
    std::vector<SavepointId> ids;
    const auto& root = table->tree().root();
    // A table just created or emptied has no root page to iterate from, so the list is empty.
    if (!root) return ids;
    auto it = RangeIter::make(txn.page_manager(), root->page_number, table->tree().spec(), PageHint::None,
                              Bound::unbounded(), Bound::unbounded());
    if (!it) return unexpected(std::move(it.error()));
    for (;;) {
      auto entry = it->next_entry();
      if (!entry) return unexpected(std::move(entry.error()));
      if (!*entry) return ids;
      const Bytes k = (*entry)->key();
      if (k.size() != 8) return unexpected(StorageError::corrupted(fmt::format("Savepoint id is {} bytes long", k.size())));
      ids.push_back(SavepointId{load_le<std::uint64_t>(k.data())});
    }
  });
}

Result<Savepoint, SavepointError> get_persistent_savepoint(WriteTransaction& txn, SavepointId id) {
  return txn.with_system_tables([&](TableTree& cat) -> Result<Savepoint, SavepointError> {
    auto table = open_savepoints(cat);
    if (!table) return unexpected(SavepointError(std::move(table.error())));
    std::uint8_t key[8];
    // Keys are little-endian: id 258 is looked up as the bytes 02 01 followed by six zeros.
    store_le<std::uint64_t>(key, id.value);
    auto stored = table->tree().get(Bytes(key, sizeof key));
    if (!stored) return unexpected(SavepointError(std::move(stored.error())));
    if (!*stored) return unexpected(SavepointError::missing(id));
    auto savepoint = Savepoint::decode((*stored)->value(), txn.tracker());
    if (!savepoint) return unexpected(SavepointError(std::move(savepoint.error())));
    return std::move(*savepoint);
  });
}

Result<void, StorageError> load_persistent_savepoints(std::shared_ptr<page_store::PageManager> pages,
                                                      std::shared_ptr<TransactionTracker> tracker) {
  // The tracker is copied, not moved, because the loading below still uses it.
  auto txn = begin_write_transaction(std::move(pages), tracker);
  if (!txn) return unexpected(std::move(txn.error()));
  // The steps sit in a lambda so that each early return still reaches the abort below.
  auto run = [&]() -> Result<void, StorageError> {
    auto next = read_next_savepoint_id(**txn);
    if (!next) return unexpected(std::move(next.error()));
    if (*next) tracker->restore_savepoint_counter_state(**next);
    // Ids are collected before the lookups because each of these calls enters with_system_tables
    // on its own.
    auto ids = list_persistent_savepoints(**txn);
    if (!ids) return unexpected(std::move(ids.error()));
    for (const SavepointId id : *ids) {
      auto savepoint = get_persistent_savepoint(**txn, id);
      if (!savepoint) {
        // Listing and lookup share one transaction that deletes nothing in between, so Missing
        // would be a logic error. The assertion also guards the next line, since storage() is null
        // for that kind.
        KESTRUNE_ASSERT(savepoint.error().kind() != SavepointErrorKind::Missing, "a listed savepoint exists");
        return unexpected(*savepoint.error().storage());
      }
      tracker->register_persistent_savepoint(savepoint->savepoint_id, savepoint->transaction_id);
    }
    return {};
  };
  // The outcome is kept while the transaction is aborted; if the abort fails as well, its error is
  // returned instead.
  auto loaded = run();
  // The tables the opens created are not stored.
  if (auto r = (*txn)->abort(); !r) return r;
  return loaded;
}

}  // namespace mosk::tree_store
