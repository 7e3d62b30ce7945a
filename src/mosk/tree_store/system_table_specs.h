#pragma once
// The shapes of the engine's own tables: fixed widths and key orders, as every tree over them (reads,
// writes, iteration, walks) must use them.

#include <optional>

#include "mosk/tree_store/btree_mut.h"
#include "mosk/tree_store/key_order.h"

namespace mosk::tree_store {

// "allocator_state": 5-byte `AllocatorStateKey` → raw bytes.
inline constexpr TreeSpec kAllocatorStateSpec{5, std::nullopt, allocator_state_key_order};
// The page-list tables: (transaction id, page of the list) → a page list.
inline constexpr TreeSpec kPageListSpec{16, std::nullopt, transaction_id_with_pagination_order};
// "persistent_savepoints": savepoint id (u64) → a serialized savepoint.
inline constexpr TreeSpec kPersistentSavepointsSpec{8, std::nullopt, savepoint_id_order};
// "next_savepoint_id": the single entry under the empty key → the next savepoint id (u64).
inline constexpr TreeSpec kNextSavepointIdSpec{0, 8, unit_order};

}  // namespace mosk::tree_store
