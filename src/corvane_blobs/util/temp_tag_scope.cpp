/*
 * Counts live temp tags per hash and format in one mutex-guarded map. Creating a tag's count goes
 * through temp_tag_create; a released tag arrives at on_drop, which hands over to temp_tag_drop.
 * Whatever entries remain are what temp_tags_live_roots reports.
 */
#include "corvane_blobs/util/temp_tag_scope.h"

#include <cstring>

#include "platform/error/assert.h"
#include "platform/log/log.h"

namespace corvane_blobs::util {

using format::ContentFormat;
using format::HashAndFormat;

std::size_t HashHasher::operator()(const format::Hash& h) const noexcept {
  // The bytes are a cryptographic hash already: any eight of them are evenly spread.
  std::size_t out = 0;
  // Copying avoids any alignment demand on the hash bytes.
  std::memcpy(&out, h.as_bytes().data(), sizeof(out));
  return out;
}

std::string TempCounters::debug() const {
  return "TempCounters { raw: " + std::to_string(raw) + ", hash_seq: " + std::to_string(hash_seq) + " }";
}

std::string TempTagScope::debug() const {
  std::string out = "TempTagScope(Mutex { data: {";
  std::lock_guard lock(mu_);
  bool first = true;
  for (const auto& [hash, counters] : map_) {
    if (!first) out += ", ";
    first = false;
    out += hash.to_hex() + ": " + counters.debug();
  }
  return out + "} })";
}

void TempTagScope::on_drop(const HashAndFormat& value) { temp_tag_drop(*this, value); }

TempCounterMap TempTagScope::counters() const {
  std::lock_guard lock(mu_);
  // The copy is built before the lock is released, so it is one consistent snapshot.
  return map_;
}

void temp_tag_create(TempTagScope& scope, const HashAndFormat& value) {
  KESTRUNE_TRACE(kTempTagLogTarget, "Creating temp tag " + value.debug());
  std::lock_guard lock(scope.mu_);
  // A new hash gets an entry with both counts at 0.
  TempCounters& c = scope.map_[value.hash];
  std::uint64_t& n = value.format == ContentFormat::HashSeq ? c.hash_seq : c.raw;
  // Checked before the increment: a wrap to 0 would hide live tags from the roots.
  KESTRUNE_ASSERT(n != UINT64_MAX, "a temp tag count never overflows");
  ++n;
}

void temp_tag_drop(TempTagScope& scope, const HashAndFormat& value) {
  KESTRUNE_TRACE(kTempTagLogTarget, "Dropping temp tag " + value.debug());
  std::lock_guard lock(scope.mu_);
  auto it = scope.map_.find(value.hash);
  if (it == scope.map_.end()) {
    KESTRUNE_WARN(kTempTagLogTarget, "Decrementing non-existent temp tag");
    return;
  }
  std::uint64_t& n = value.format == ContentFormat::HashSeq ? it->second.hash_seq : it->second.raw;
  // With raw 1 and hash_seq 0, dropping a HashSeq changes nothing, while dropping a Raw empties
  // the entry and erases it.
  if (n > 0) --n;
  if (it->second.raw == 0 && it->second.hash_seq == 0) scope.map_.erase(it);
}

std::vector<HashAndFormat> temp_tags_live_roots(const TempTagScope& scope) {
  std::vector<HashAndFormat> out;
  std::lock_guard lock(scope.mu_);
  // Counts collapse here: raw 2 and hash_seq 1 give two values, not three.
  for (const auto& [hash, counters] : scope.map_) {
    if (counters.raw > 0) out.push_back({hash, ContentFormat::Raw});
    if (counters.hash_seq > 0) out.push_back({hash, ContentFormat::HashSeq});
  }
  return out;
}

}  // namespace corvane_blobs::util
