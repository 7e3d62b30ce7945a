#pragma once
// The hashes a handler answers for, when it is given a set of served roots: each served root, and
// each child a served hash-sequence root lists. A Get, GetMany or Observe of any other hash is
// refused as a disabled request is (stream reset with code 1), so a peer that knows or guesses the
// hash of some other blob the store keeps cannot fetch it. A handler without a set serves every
// hash the store holds.
//
// Immutable once made; shared by every connection and stream of a handler.

#include <set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvane_blobs/api/local_hash_seq.h"
#include "corvane_blobs/api/store_client.h"
#include "corvane_blobs/format/hash.h"
#include "corvane_blobs/format/hash_and_format.h"
#include "platform/error/error.h"

namespace corvane_blobs::provider {

class ServedRoots {
 public:
  ServedRoots(std::set<format::Hash> roots, std::set<format::Hash> children)
      : roots_(std::move(roots)), children_(std::move(children)) {}

  // The roots with the children of those that are hash sequences, read from `store` (which must
  // hold each hash-sequence root complete).
  static boost::asio::awaitable<platform::error::Result<ServedRoots, api::LocalHashSeqError>> load(
      api::StoreClient store, std::vector<format::HashAndFormat> roots);

  bool is_root(const format::Hash& h) const { return roots_.count(h) != 0; }
  // A served root, or a child a served hash-sequence root lists.
  bool allows(const format::Hash& h) const { return is_root(h) || children_.count(h) != 0; }

 private:
  std::set<format::Hash> roots_;
  std::set<format::Hash> children_;
};

}  // namespace corvane_blobs::provider
