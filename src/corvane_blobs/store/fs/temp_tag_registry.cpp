/*
 * Keeps one strong reference to each open scope's counters and gives tags weak ones, so erasing a
 * scope's entry is enough to end its listing.
 */
#include "corvane_blobs/store/fs/temp_tag_registry.h"

namespace corvane_blobs::store::fs {

using ::corvane_blobs::util::Scope;
using ::corvane_blobs::util::TempTagScope;

std::shared_ptr<TempTagScope>& TempTagRegistry::counters_of(Scope scope) {
  // An unknown id inserts a null pointer here, which the next line fills, so both create paths
  // share one way of making counters.
  auto& slot = scopes_[scope.id];
  if (!slot) slot = std::make_shared<TempTagScope>();
  return slot;
}

TempTagRegistry::NewScope TempTagRegistry::create_scope() {
  ++last_id_;
  const Scope id{last_id_};
  return NewScope{id, counters_of(id)};
}

::corvane_blobs::util::TempTag TempTagRegistry::create_temp_tag(Scope scope, const format::HashAndFormat& value) {
  // The count is taken before the tag exists, so the tag's release has something to give back.
  const auto& counters = counters_of(scope);
  ::corvane_blobs::util::temp_tag_create(*counters, value);
  return ::corvane_blobs::util::TempTag(value, std::weak_ptr<::corvane_blobs::util::TagDropHandler>(counters));
}

void TempTagRegistry::end_scope(Scope scope) { scopes_.erase(scope.id); }

std::vector<format::HashAndFormat> TempTagRegistry::list() const {
  std::vector<format::HashAndFormat> out;
  out.reserve(4);
  for (const auto& [id, counters] : scopes_) {
    auto roots = ::corvane_blobs::util::temp_tags_live_roots(*counters);
    out.insert(out.end(), roots.begin(), roots.end());
  }
  return out;
}

}  // namespace corvane_blobs::store::fs
