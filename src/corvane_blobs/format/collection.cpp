/*
 * Turns a folder's entries into the two blobs that store them and back again. Writing has a fixed
 * order: the metadata bytes come first, because their hash is an argument of the root sequence.
 * Reading runs the piecewise decoder over the metadata as a single piece, then pairs names with
 * root hashes by position.
 */
#include "corvane_blobs/format/collection.h"

#include "corvane_blobs/format/collection_meta_reader.h"
#include "platform/codec/writer.h"

namespace corvane_blobs::format {

using platform::error::Error;
using platform::error::unexpected;

Collection Collection::from_entries(std::vector<std::pair<std::string, Hash>> entries) {
  Collection c;
  c.names_.reserve(entries.size());
  c.hashes_.reserve(entries.size());
  for (auto& [name, hash] : entries) {
    c.names_.push_back(std::move(name));
    c.hashes_.push_back(hash);
  }
  return c;
}

std::vector<std::uint8_t> Collection::meta_bytes() const {
  platform::codec::Writer w;
  w.bytes({reinterpret_cast<const std::uint8_t*>(kHeader.data()), kHeader.size()});
  w.varint(names_.size());
  for (const auto& n : names_) w.string(n);
  return std::move(w).take();
}

std::vector<std::uint8_t> Collection::root_bytes(const Hash& meta_hash) const {
  std::vector<std::uint8_t> out;
  // One hash more than there are entries: 2 entries give 3 * 32 = 96 bytes.
  out.reserve(Hash::kLength * (hashes_.size() + 1));
  out.insert(out.end(), meta_hash.as_bytes().begin(), meta_hash.as_bytes().end());
  for (const auto& h : hashes_) out.insert(out.end(), h.as_bytes().begin(), h.as_bytes().end());
  return out;
}

platform::error::Result<Collection> Collection::from_blobs(const HashSeq& root, std::span<const std::uint8_t> meta) {
  if (root.empty()) return unexpected(Error("empty hash seq"));
  CollectionMetaReader reader(meta.size());
  reader.push(meta);
  Collection c;
  for (;;) {
    auto step = reader.next();
    if (!step) return unexpected(std::move(step.error()));
    if (*step != CollectionMetaReader::Step::Name) break;  // End: the whole blob was fed, never NeedMore
    if (c.names_.empty()) c.names_.reserve(static_cast<std::size_t>(*reader.count()));  // bounded by the size
    c.names_.push_back(reader.name());
  }
  if (c.names_.size() + 1 != root.size()) return unexpected(Error("names and links length mismatch"));
  auto it = root.iter();
  c.hashes_.reserve(c.names_.size());
  // Entry 0 is the metadata blob's hash, so the first step skips it: with 2 names and 3 root
  // entries, i = 0 reads entry 1 and i = 1 reads entry 2. The length check above keeps each
  // dereference valid.
  for (std::size_t i = 0; i < c.names_.size(); ++i) c.hashes_.push_back(*(i == 0 ? it.nth(1) : it.next()));
  return c;
}

}  // namespace corvane_blobs::format
