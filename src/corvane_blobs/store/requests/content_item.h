#pragma once
// The verified content of a blob as the requester's decoder hands it to the store (the update
// channel of `ImportTrellaneRequest`) and as the store writes it: a parent's pair of child hashes, or
// one chunk group's data.

#include <array>
#include <cstdint>
#include <variant>
#include <vector>

#include "corvane_blobs/util/bytes.h"

namespace corvane_blobs::api::blobs {

using util::Bytes;

struct ParentItem {
  std::uint64_t node = 0;  // the tree node in chunk units, in-order numbering
  std::array<std::uint8_t, 64> pair{};  // left hash, then right hash
  friend bool operator==(const ParentItem&, const ParentItem&) = default;
};
struct LeafItem {
  std::uint64_t offset = 0;  // byte offset of the chunk group
  Bytes data;                // shared with whoever decoded it: never copied on the way to the write
  friend bool operator==(const LeafItem&, const LeafItem&) = default;
};
using ContentItem = std::variant<ParentItem, LeafItem>;

}  // namespace corvane_blobs::api::blobs
