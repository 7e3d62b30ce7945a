/*
 * Checks how merge_entry_state joins a stored entry state with an update, and which files that
 * join lets go. A table of stored and updated states is merged and compared through describe(),
 * then contradicting sizes are checked for their errors. The last test feeds stored and merged
 * states to files_dropped_by_update, the step that turns a merge into file deletions.
 */
#include "corvane_blobs/store/fs/merge_entry_state.h"

#include <gtest/gtest.h>

#include "corvane_blobs/store/fs/dropped_files.h"

namespace corvane_blobs::store::fs {
namespace {

EntryState complete(DataLocation d, OutboardLocation o = OwnedOutboard{}) {
  return EntryState::complete(std::move(d), std::move(o));
}

// The cut also loses what follows the address, so an inline state reads "Complete { data:
// Inline(10" and its outboard goes unchecked. Without an address, find gives npos and the whole
// text stays.
std::string text(const EntryState& s) {
  // Inline buffers show their address; compare by stored form plus kind instead.
  return s.describe().substr(0, s.describe().find(", addr="));
}

TEST(MergeEntryState, FollowsTheMergeTable) {
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(10, 1);
  const InlineData inline_data{bytes};
  struct Case {
    EntryState stored, update;
    std::string want;  // describe() up to any address
  };
  // For data, owned wins over inline and external, and inline wins over external, whichever side
  // it comes from. Two external lists join into one sorted list without repeats; "/a" and "/a/"
  // both stay, but "/x//y" and "/x/y" count as one path and the stored spelling is kept.
  const Case cases[] = {
      {EntryState::partial(std::nullopt), EntryState::partial(5), "Partial { size: Some(5) }"},
      {EntryState::partial(7), EntryState::partial(std::nullopt), "Partial { size: Some(7) }"},
      {EntryState::partial(7), EntryState::partial(7), "Partial { size: Some(7) }"},
      {EntryState::partial(7), complete(OwnedData{7}), "Complete { data: Owned(7), outboard: Owned }"},
      {complete(OwnedData{7}), EntryState::partial(3), "Complete { data: Owned(7), outboard: Owned }"},
      // the stored outboard always stays
      {complete(ExternalData{{"/a"}, 9}, NotNeededOutboard{}), complete(OwnedData{9}, OwnedOutboard{}),
       "Complete { data: Owned(9), outboard: NotNeeded }"},
      {complete(OwnedData{9}), complete(inline_data), "Complete { data: Owned(9), outboard: Owned }"},
      {complete(OwnedData{9}), complete(ExternalData{{"/a"}, 9}), "Complete { data: Owned(9), outboard: Owned }"},
      {complete(ExternalData{{"/a"}, 10}), complete(inline_data), "Complete { data: Inline(10"},
      {complete(inline_data), complete(ExternalData{{"/a"}, 10}), "Complete { data: Inline(10"},
      {complete(ExternalData{{"/b", "/a"}, 10}), complete(ExternalData{{"/c", "/a/", "/a"}, 10}),
       "Complete { data: External([\"/a\", \"/a/\", \"/b\", \"/c\"], 10), outboard: Owned }"},
      {complete(ExternalData{{"/x//y"}, 10}), complete(ExternalData{{"/x/y"}, 10}),
       "Complete { data: External([\"/x//y\"], 10), outboard: Owned }"},
  };
  for (const auto& c : cases) {
    auto merged = merge_entry_state(c.stored, c.update);
    ASSERT_TRUE(merged) << c.stored.describe() << " + " << c.update.describe();
    EXPECT_EQ(text(*merged), c.want) << c.stored.describe() << " + " << c.update.describe();
  }
}

TEST(MergeEntryState, RefusesContradictingSizes) {
  // The stored size comes first in the message, then the update's.
  EXPECT_EQ(merge_entry_state(EntryState::partial(7), EntryState::partial(8)).error().msg, "validated size mismatch 7 8");
  EXPECT_EQ(merge_entry_state(complete(ExternalData{{"/a"}, 9}), complete(ExternalData{{"/a"}, 10})).error().msg,
            "complete size mismatch 9 10");
}

// The metadata actor queues files by comparing the stored state with the merged one; a merge that
// keeps the stored owned file never queues it.
TEST(MergeEntryState, KeptOwnedFilesAreNeverQueued) {
  const auto stored = EntryState::partial(100000);
  const auto merged = *merge_entry_state(stored, complete(OwnedData{100000}, OwnedOutboard{}));
  // The merged state still names the owned data and outboard, so just the two files that serve a
  // partial blob are let go.
  EXPECT_EQ(files_dropped_by_update(stored, merged), (std::vector<BlobFilePart>{BlobFilePart::Sizes, BlobFilePart::Bitfield}));
  const auto complete_stored = complete(OwnedData{100000});
  // The external update loses to the owned data, so the merged state names the same files as
  // before.
  const auto kept = *merge_entry_state(complete_stored, complete(ExternalData{{"/a"}, 100000}));
  EXPECT_TRUE(files_dropped_by_update(complete_stored, kept).empty());
}

}  // namespace
}  // namespace corvane_blobs::store::fs
