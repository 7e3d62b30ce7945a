#pragma once
// The store's temp-tag scopes: scope id -> the shared counters of that scope. Owned by the store's
// main loop and touched only by its task; each scope's counters have their own lock because temp tags
// release their counts on other threads (util/temp_tag_scope.h).
//
// A scope lives from `create_scope` (or the first temp tag made for its id) until `end_scope`. Temp
// tags hold their scope weakly: after the scope ends they are no longer listed, and once the last
// strong reference to its counters is gone their release does nothing.

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "corvane_blobs/util/temp_tag.h"
#include "corvane_blobs/util/temp_tag_scope.h"

namespace corvane_blobs::store::fs {

class TempTagRegistry {
 public:
  struct NewScope {
    ::corvane_blobs::util::Scope id;
    std::shared_ptr<::corvane_blobs::util::TempTagScope> counters;
  };

  // The next scope id (1 for the first) with a shared reference to its counters, made empty unless a
  // temp tag already made them. Ids are never given out twice.
  NewScope create_scope();

  // Counts a temp tag of `value` in scope `scope` (creating the scope's counters when it has none, so
  // a temp tag may bring a scope into being) and returns the tag.
  ::corvane_blobs::util::TempTag create_temp_tag(::corvane_blobs::util::Scope scope, const format::HashAndFormat& value);

  // Forgets the scope; its counters go once nothing else holds them strongly. Unknown ids: nothing.
  void end_scope(::corvane_blobs::util::Scope scope);

  // Every scope's live roots, scope after scope in ascending id order; a value live in two scopes is
  // listed twice.
  std::vector<format::HashAndFormat> list() const;

  std::size_t scope_count() const noexcept { return scopes_.size(); }

 private:
  std::shared_ptr<::corvane_blobs::util::TempTagScope>& counters_of(::corvane_blobs::util::Scope scope);

  std::map<std::uint64_t, std::shared_ptr<::corvane_blobs::util::TempTagScope>> scopes_;
  std::uint64_t last_id_ = 0;
};

}  // namespace corvane_blobs::store::fs
