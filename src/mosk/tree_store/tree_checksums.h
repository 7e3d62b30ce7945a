#pragma once
// Checksums of tree pages. A page's checksum is the XXH3-128 of its bytes in use: from offset 0 to the
// end of the last value of a leaf, or of the last separator key of a branch; the free tail is not
// covered. Every reference to a page (a branch's child slot, a tree's root) records its checksum;
// pages written in the open write transaction record the pending checksum until the commit
// finalizes them (`BtreeMut::finalize_dirty_checksums`).

#include <cstddef>

#include "mosk/error.h"
#include "mosk/tree_store/btree_mut.h"
#include "mosk/tree_store/page_store/page_number.h"
#include "mosk/tree_store/page_store/xxh3.h"

namespace mosk::tree_store {

// The checksum of a leaf page (`page` is numbered `number`, for the messages). `Corrupted` when the
// page holds no pairs ("Leaf page r0.3/0 corrupted. Number of pairs is zero"), when the end offset
// of the last pair lies outside the page, or when the end lies beyond the page.
Result<page_store::Checksum, StorageError> leaf_page_checksum(Bytes page, const page_store::PageNumber& number,
                                                              const TreeSpec& spec);
// The same for a branch page: no keys, no readable end offset of the last key, or an end beyond the
// page are `Corrupted`.
Result<page_store::Checksum, StorageError> branch_page_checksum(Bytes page, const page_store::PageNumber& number,
                                                                const TreeSpec& spec);
// The checksum of a leaf or branch page; another page type is `Corrupted`.
Result<page_store::Checksum, StorageError> tree_page_checksum(Bytes page, const page_store::PageNumber& number,
                                                              const TreeSpec& spec);

}  // namespace mosk::tree_store
