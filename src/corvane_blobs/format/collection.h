#pragma once
// `Collection`: a folder as an ordered list of (name, hash) entries, stored as two blobs
// (docs/formats/collection.md): a metadata blob "CollectionV0." + varint name count + per name a
// varint byte length and the UTF-8 bytes, and a hash sequence whose entry 0 is the metadata blob's
// hash and entry k the hash of the collection's entry k - 1. Names are neither sorted nor checked
// here; the receive operation checks them before it writes files. A store holds one through
// api/collection_store.h.

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "corvane_blobs/format/hash.h"
#include "corvane_blobs/format/hash_seq.h"
#include "platform/error/error.h"

namespace corvane_blobs::format {

class Collection {
 public:
  static constexpr std::string_view kHeader = "CollectionV0.";

  static Collection from_entries(std::vector<std::pair<std::string, Hash>> entries);

  std::size_t size() const { return names_.size(); }
  const std::vector<std::string>& names() const { return names_; }
  const std::vector<Hash>& hashes() const { return hashes_; }

  // The metadata blob's bytes.
  std::vector<std::uint8_t> meta_bytes() const;
  // The root hash sequence's bytes, given the metadata blob's hash.
  std::vector<std::uint8_t> root_bytes(const Hash& meta_hash) const;

  // The collection read back from its root sequence and metadata bytes. The 13 header bytes are
  // taken as they are and bytes after the last name are ignored. Errors: "empty hash seq" (a root
  // without entries); "invalid collection metadata" with the decoder's error as cause (truncated,
  // varint too long, invalid UTF-8); "names and links length mismatch" (names + 1 != root entries).
  static platform::error::Result<Collection> from_blobs(const HashSeq& root, std::span<const std::uint8_t> meta);

  friend bool operator==(const Collection&, const Collection&) = default;

 private:
  std::vector<std::string> names_;
  std::vector<Hash> hashes_;
};

}  // namespace corvane_blobs::format
