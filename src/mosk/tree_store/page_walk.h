#pragma once
// A walk over every page of one tree that reports each page number once: a page before the pages
// below it, children from left to right. It reads through the page store and holds one page per
// level, so the pages it still has to descend into stay readable while it lives. Repair and the
// checksum and page-list code use it to reach every page of a tree.
//
// A damaged file ends the walk with `Corrupted`: a page that is neither a leaf nor a branch, a leaf
// without pairs, a branch whose child slots lie outside the page, a page reached a second time (a
// child number pointing elsewhere into the tree, even back up it) or a path deeper than any tree this
// engine writes. It never reads outside a page and always ends.

#include <optional>
#include <unordered_set>
#include <vector>

#include "mosk/error.h"
#include "mosk/tree_store/btree_mut.h"
#include "mosk/tree_store/page_store/page_manager.h"

namespace mosk::tree_store {

class PageWalk {
 public:
  // Reads `root` with `hint`; a read failure or a damaged root page is returned.
  static Result<PageWalk, StorageError> make(page_store::PageManager& pages, const page_store::PageNumber& root,
                                             const TreeSpec& spec, page_store::PageHint hint);

  // The next page, none at the end (and on every later call). After an error the walk has ended.
  Result<std::optional<page_store::PageNumber>, StorageError> next();

 private:
  struct Frame {
    page_store::PageRef page;
    std::size_t next_child;
    std::size_t children;
  };
  PageWalk(page_store::PageManager& pages, TreeSpec spec, page_store::PageHint hint)
      : pages_(&pages), spec_(spec), hint_(hint) {}
  // Checks a page just read and, for a branch, pushes it to be descended into.
  Result<void, StorageError> enter(page_store::PageRef page);

  page_store::PageManager* pages_;
  TreeSpec spec_;
  page_store::PageHint hint_;
  std::optional<page_store::PageNumber> root_;  // reported by the first `next`
  std::vector<Frame> branches_;                 // root first; only branches with children left
  std::unordered_set<page_store::PageNumber, page_store::PageNumberHash> seen_;
};

}  // namespace mosk::tree_store
