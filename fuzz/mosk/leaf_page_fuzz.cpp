// Tree pages as read from a file: the accessors and the page checksum never read outside the page.
#include <cstdint>
#include <vector>

#include "mosk/tree_store/branch_accessor.h"
#include "mosk/tree_store/btree_mut.h"
#include "mosk/tree_store/leaf_accessor.h"
#include "mosk/tree_store/tree_checksums.h"

using namespace mosk::tree_store;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte chooses the widths; the rest is the page.
  const std::uint8_t shape = data[0];
  const std::vector<std::uint8_t> page(data + 1, data + size);
  const std::optional<std::uint32_t> key = (shape & 1) ? std::optional<std::uint32_t>(shape >> 4) : std::nullopt;
  const std::optional<std::uint32_t> value = (shape & 2) ? std::optional<std::uint32_t>(shape >> 5) : std::nullopt;
  const TreeSpec spec{key, value, bytewise_order};
  (void)tree_page_checksum(page, mosk::tree_store::page_store::PageNumber{}, spec);
  const std::uint8_t query[3] = {1, 2, 3};
  if (auto leaf = LeafAccessor::make(page, key, value)) {
    for (std::size_t i = 0; i < leaf->num_pairs() && i < 512; ++i) (void)leaf->entry(i);
    (void)leaf->position(query, bytewise_order);
    (void)leaf->pairs_length(0, leaf->num_pairs());
  }
  if (auto branch = BranchAccessor::make(page, key)) {
    for (std::size_t i = 0; i < branch->num_keys() && i < 512; ++i) (void)branch->key(i);
    (void)branch->child_for_key(query, bytewise_order);
    (void)branch->total_length();
  }
  return 0;
}
