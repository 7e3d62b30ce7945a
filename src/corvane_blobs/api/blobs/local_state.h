#pragma once
// What the local store already holds of a get request's content, and the smaller request for what
// it lacks (`StoreClient::local_state`, `LocalBlobState::is_complete`, `LocalBlobState::missing`).
//
// Child numbering is the request's: child 0 is the root blob, child c >= 1 the hash at position
// c - 1 of the root read as a hash sequence. `LocalChildren` is keyed by position.
//
// A state is a snapshot of the store when it was taken; nothing refreshes it.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "corvane_blobs/api/blobs/bitfield.h"
#include "corvane_blobs/format/hash.h"
#include "corvane_blobs/protocol/request.h"

namespace corvane_blobs::api::blobs {

// The children whose Bitfield was fetched: position -> hash, and hash -> its Bitfield (several
// positions holding one hash share an entry). Every hash in `child_hashes` has its Bitfield.
struct LocalChildren {
  std::map<std::uint64_t, format::Hash> child_hashes;
  std::map<format::Hash, Bitfield> child_bitfields;
};

class LocalBlobState {
 public:
  LocalBlobState(std::shared_ptr<const protocol::GetRequest> request, Bitfield bitfield,
                 std::optional<LocalChildren> children)
      : request_(std::move(request)), bitfield_(std::move(bitfield)), children_(std::move(children)) {}

  const protocol::GetRequest& request() const { return *request_; }
  const std::shared_ptr<const protocol::GetRequest>& shared_request() const { return request_; }
  // The root's Bitfield as the store first reported it.
  const Bitfield& bitfield() const { return bitfield_; }
  // Absent when the request asks for nothing beyond the root.
  const std::optional<LocalChildren>& children() const { return children_; }

  // True when the store holds every requested chunk: of the root, of each child whose hash it knows,
  // and (for children it cannot name) only when the root's size is proven and they lie past the end
  // of the sequence.
  bool is_complete() const;

  // The request, for the same root, for what the store lacks: a known root or child loses the chunks
  // it holds, a child whose hash is not known is asked for whole. When the root's size is proven,
  // nothing past the end of the sequence is asked; when it is not, the last requested ranges stay in
  // force for every later child (the provider stops at the sequence's end).
  protocol::GetRequest missing() const;

 private:
  std::shared_ptr<const protocol::GetRequest> request_;
  Bitfield bitfield_;
  std::optional<LocalChildren> children_;
};

}  // namespace corvane_blobs::api::blobs
