#pragma once
// How leaves and parents of the tree are hashed (BLAKE3 byte for byte, so the root of a blob's tree
// is its plain BLAKE3 hash).

#include <cstdint>
#include <span>

#include "platform/blake3/blake3.h"

namespace trellane {

using Hash = platform::blake3::Digest;

// The value of a run of bytes that starts at chunk start_chunk: its chaining value, or the root hash
// when the leaf is the whole blob. Only the whole of an empty blob may be empty.
inline Hash hash_leaf(std::span<const std::uint8_t> data, std::uint64_t start_chunk, bool is_root) {
  return platform::blake3::subtree_chaining_value(data, start_chunk, is_root);
}

// The value of a parent over its children's values.
inline Hash parent_cv(const Hash& left, const Hash& right, bool is_root) {
  return platform::blake3::parent_cv(left, right, is_root);
}

// The names the blob store uses for the same operations.
inline Hash hash_chunk_group(std::uint64_t start_chunk, std::span<const std::uint8_t> data, bool is_root) {
  return hash_leaf(data, start_chunk, is_root);
}
inline Hash hash_parent(const Hash& left, const Hash& right, bool is_root) { return parent_cv(left, right, is_root); }
inline Hash hash_bytes(std::span<const std::uint8_t> data) { return platform::blake3::hash(data); }

}  // namespace trellane
