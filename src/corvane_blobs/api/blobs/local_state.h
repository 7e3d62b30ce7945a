#pragma once
// What the local store already holds of a get request's content, and the smaller request for what
// it lacks (`StoreClient::local_state`, `LocalBlobState::is_complete`, `LocalBlobState::missing`).
//
// Child numbering is the request's: child 0 is the root blob, child c >= 1 the hash at position
// c - 1 of the root read as a hash sequence.
//
// Both answers are worked out in one pass (`LocalStatePass`) while the root's hashes stream in from
// the store: no table of positions or hashes is kept, only the missing request as it grows, its
// entries collapsed as they are laid out. Memory is bounded by one chunk group of hashes in flight
// and one request: once the missing request's encoding would pass 1,048,576 bytes (the largest
// request a requester sends) the pass stops asking the store, and `missing()` has no request.
//
// A state is a snapshot of the store when it was taken; nothing refreshes it. Each known child is
// subtracted with the Bitfield observed for its own position, so a hash listed at two positions is
// observed twice and each position uses its own answer.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "corvane_blobs/store/requests/bitfield.h"
#include "corvane_blobs/format/hash.h"
#include "corvane_blobs/protocol/request.h"

namespace corvane_blobs::api::blobs {

// The largest whole missing request (kind byte included) a state holds.
inline constexpr std::uint64_t kMaxMissingRequestLen = protocol::kMaxMessageSize;

class LocalBlobState {
 public:
  const protocol::GetRequest& request() const { return *request_; }
  const std::shared_ptr<const protocol::GetRequest>& shared_request() const { return request_; }
  // The root's Bitfield as the store first reported it.
  const Bitfield& bitfield() const { return bitfield_; }
  // How many requested children the store could name, so their Bitfield was fetched.
  std::uint64_t known_children() const { return known_children_; }

  // True when the store holds every requested chunk: of the root, of each child whose hash it knows,
  // and (for children it cannot name) only when the root's size is proven and they lie past the end
  // of the sequence.
  bool is_complete() const { return complete_; }

  // The request, for the same root, for what the store lacks: a known root or child loses the chunks
  // it holds, a child whose hash is not known is asked for whole. When the root's size is proven,
  // nothing past the end of the sequence is asked; when it is not, the last requested ranges stay in
  // force for every later child (the provider stops at the sequence's end). Nullopt when that
  // request's encoding passes kMaxMissingRequestLen (the state is then never complete).
  const std::optional<protocol::GetRequest>& missing() const { return missing_; }

 private:
  friend class LocalStatePass;
  LocalBlobState(std::shared_ptr<const protocol::GetRequest> request, Bitfield bitfield, bool complete,
                 std::optional<protocol::GetRequest> missing, std::uint64_t known_children)
      : request_(std::move(request)),
        bitfield_(std::move(bitfield)),
        complete_(complete),
        missing_(std::move(missing)),
        known_children_(known_children) {}

  std::shared_ptr<const protocol::GetRequest> request_;
  Bitfield bitfield_;
  bool complete_ = false;
  std::optional<protocol::GetRequest> missing_;
  std::uint64_t known_children_ = 0;
};

// The pass behind `StoreClient::local_state`, without I/O. The caller gives it the root's Bitfield,
// then (unless `wants_children()` is false) walks the root's hashes the store can read in increasing
// position: for each position p, `wants(p)` says whether child p + 1 is one to observe; if so the
// caller observes that hash and hands its first Bitfield to `known(p, ...)`. When the walk ends, or
// as soon as `stopped()` is true, `finish()` gives the state.
class LocalStatePass {
 public:
  LocalStatePass(std::shared_ptr<const protocol::GetRequest> request, Bitfield root);

  // False when the request asks for the root alone: no hash of it needs reading.
  bool wants_children() const { return children_; }
  // Whether the request selects child `position` + 1 and the pass still wants to know it. Positions
  // must increase from call to call; one that does not is never wanted.
  bool wants(std::uint64_t position);
  // The first Bitfield of the hash at `position`, right after `wants(position)` said yes.
  void known(std::uint64_t position, const Bitfield& child);
  // The missing request has grown past its limit (or, with a proven root, past the sequence's end
  // the walk can reach): nothing the walk could still bring changes the result.
  bool stopped() const { return too_big_ || cut_; }

  LocalBlobState finish() &&;

 private:
  struct Span {
    const trellane::ChunkRangeSet* ranges;  // null or empty: children not selected
    std::uint64_t end;                      // UINT64_MAX: to the end
  };
  Span span_at(std::uint64_t child);
  void unknown_until(std::uint64_t limit);
  void lay_out(std::uint64_t first, std::uint64_t end, const trellane::ChunkRangeSet& ranges);
  void collapse(std::uint64_t child, const trellane::ChunkRangeSet& ranges);
  std::uint64_t encoded_len() const;
  void decide(bool complete) {
    if (!complete_) complete_ = complete;
  }

  std::shared_ptr<const protocol::GetRequest> request_;
  Bitfield root_;
  bool children_ = false;
  bool validated_ = false;
  std::uint64_t hashes_ = 0;  // root size div 32
  bool root_complete_ = true;

  // The request's children not yet handled start at `child_`; `entry_` is the first request entry
  // past the one in force there.
  std::uint64_t child_ = 1;
  std::size_t entry_ = 0;
  bool first_handled_ = false;
  std::optional<bool> complete_;  // decided by the first child that settles it

  // The missing request as laid out so far: children before `laid_` have their sets; `open_` once
  // the last set holds for every later child.
  std::vector<trellane::ChildRangesEntry> entries_;
  std::uint64_t entries_len_ = 0;  // encoded bytes of the entries (not their count)
  std::uint64_t laid_ = 0;
  bool open_ = false;
  bool too_big_ = false;
  bool cut_ = false;
  std::uint64_t known_ = 0;
};

}  // namespace corvane_blobs::api::blobs
