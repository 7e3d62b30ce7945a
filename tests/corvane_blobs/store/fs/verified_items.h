#pragma once
// Verified streams of test blobs: the content items a requester's decoder hands the store (built from
// a blob's data and outboard in pre-order), the wire bytes of an export's items, and the content items
// of another store's export.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "corvane_blobs/store/requests/content_item.h"
#include "corvane_blobs/store/requests/encoded_item.h"
#include "corvane_blobs/store/fs/trellane_file/blob_fixture.h"
#include "trellane/chunk_range_set.h"
#include "trellane/outboard.h"
#include "trellane/pre_order_chunk_iter.h"

namespace corvane_blobs::store::fs::testing {

// The items of the Trellane encoder for `ranges` of `blob`, in pre-order.
inline std::vector<api::blobs::ContentItem> encoder_items(const trellane_file::testing::TestBlob& blob,
                                                          const trellane::ChunkRangeSet& ranges) {
  std::vector<api::blobs::ContentItem> out;
  const auto truncated = trellane::ChunkRangeSet::from_view(trellane::truncate_ranges(ranges.view(), blob.size()));
  trellane::PreOrderChunkIter walk(blob.size(), trellane::kGroupLog, 0, truncated);
  while (auto item = walk.next()) {
    if (item->is_parent()) {
      const auto at = *trellane::outboard_offset(trellane::TreeNode{item->node.value >> 4}, blob.size());
      api::blobs::ParentItem p{item->node.value, {}};
      std::copy_n(blob.outboard.begin() + static_cast<std::ptrdiff_t>(at), 64, p.pair.begin());
      out.emplace_back(p);
    } else {
      const auto first = blob.data.begin() + static_cast<std::ptrdiff_t>(item->start_chunk * 1024);
      out.emplace_back(api::blobs::LeafItem{
          item->start_chunk * 1024,
          ::corvane_blobs::util::Bytes(std::vector<std::uint8_t>(first, first + static_cast<std::ptrdiff_t>(item->size)))});
    }
  }
  return out;
}

// The bytes a provider puts on the wire for these items: the size, then pairs and leaf data.
inline std::vector<std::uint8_t> wire(const std::vector<api::blobs::EncodedItem>& items) {
  using api::blobs::EncodedItem;
  std::vector<std::uint8_t> out;
  for (const auto& item : items) {
    if (const auto* s = std::get_if<EncodedItem::Size>(&item.value)) {
      for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(s->size >> (8 * i)));
    } else if (const auto* p = std::get_if<EncodedItem::Parent>(&item.value)) {
      out.insert(out.end(), p->pair.begin(), p->pair.end());
    } else if (const auto* l = std::get_if<EncodedItem::Leaf>(&item.value)) {
      out.insert(out.end(), l->data.span().begin(), l->data.span().end());
    }
  }
  return out;
}

// The content items of a verified stream, as a requester's decoder hands them over.
inline std::vector<api::blobs::ContentItem> content_of(const std::vector<api::blobs::EncodedItem>& items) {
  using api::blobs::EncodedItem;
  std::vector<api::blobs::ContentItem> out;
  for (const auto& item : items) {
    if (const auto* p = std::get_if<EncodedItem::Parent>(&item.value)) {
      out.emplace_back(api::blobs::ParentItem{p->node.value, p->pair});
    } else if (const auto* l = std::get_if<EncodedItem::Leaf>(&item.value)) {
      out.emplace_back(api::blobs::LeafItem{l->offset, l->data});
    }
  }
  return out;
}

}  // namespace corvane_blobs::store::fs::testing
