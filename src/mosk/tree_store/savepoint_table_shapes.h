#pragma once
// The shapes of the savepoint tables: fixed widths and key orders, as every tree over them (reads,
// writes, iteration, walks) must use them.

#include <optional>

#include "mosk/tree_store/btree_mut.h"
#include "mosk/tree_store/key_order.h"

namespace mosk::tree_store {

// "persistent_savepoints": savepoint id (u64) → a serialized savepoint.
inline constexpr TreeSpec kPersistentSavepointsSpec{8, std::nullopt, savepoint_id_order};
// "next_savepoint_id": the single entry under the empty key → the next savepoint id (u64).
inline constexpr TreeSpec kNextSavepointIdSpec{0, 8, unit_order};

}  // namespace mosk::tree_store
