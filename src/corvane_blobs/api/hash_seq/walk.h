#pragma once
// `walk_hash_sequence`: the hashes of a hash sequence held by the local store, read from a verified
// export of it while the export streams in.
//
// Each result is one (index, hash) pair or one error. Indexes are absolute entry numbers in the
// sequence (a leaf at byte offset o yields o / 32, o / 32 + 1, ...), so an export of only some chunk
// groups leaves gaps. The walk holds one leaf at a time and produces a result only when asked; the
// export never runs more than its item channel's capacity ahead of it.
//
// Errors are results like the pairs and the walk goes on after them, except where it ends:
//   InvalidHashSeq  "invalid hash sequence": a leaf whose length is not a multiple of 32 (the next
//                   leaf is still read);
//   Export          the store sent `Failed` (cause: its encode error; a blob the store does not hold
//                   is an `Io` error of kind not found, see `is_root_absent`); or the export request
//                   could not be delivered (cause: an encode `Io` error of kind other wrapping the
//                   request channel's error), after which the walk ends;
//   EndOfStream     "unexpected end of stream": the item stream ended (or a receive failed) before
//                   `Finished` with no `Failed` before it, so not every requested hash was seen and
//                   nothing said why; the walk ends after it. A
//                   partial blob whose size is still unknown is exported as no item at all, so its
//                   walk is exactly this one error.
// Only the sequence's own blob is read: whether a listed child is present is the consumer's affair.

#include <cstdint>

#include "corvane_blobs/api/blobs/pending_items.h"
#include "corvane_blobs/format/hash.h"
#include "platform/async/generator.h"
#include "platform/error/error.h"
#include "platform/error/location_capture.h"
#include "trellane/tree_error.h"

namespace corvane_blobs::api {

enum class HashSeqWalkErrorKind { InvalidHashSeq, Export, EndOfStream };

class HashSeqWalkError : public platform::error::KindedError<HashSeqWalkErrorKind> {
 public:
  using Location = platform::error::Location;
  static HashSeqWalkError invalid_hash_seq(Location where = Location::current());
  // Shows the encode error's text in its place.
  static HashSeqWalkError export_failed(trellane::TreeEncodeError cause, Location where = Location::current());
  static HashSeqWalkError end_of_stream(Location where = Location::current());

  // An export failure whose I/O error is of kind not found: the store holds no such blob.
  bool is_root_absent() const noexcept;

 private:
  HashSeqWalkError(HashSeqWalkErrorKind kind, std::string message, Location where)
      : KindedError(kind, std::move(message), platform::error::captured(where)) {}
};

struct HashSeqEntry {
  std::uint64_t index = 0;
  format::Hash hash;
  friend bool operator==(const HashSeqEntry&, const HashSeqEntry&) = default;
};

using HashSeqWalkItem = platform::error::Result<HashSeqEntry, HashSeqWalkError>;
using HashSeqWalk = platform::async::Generator<HashSeqWalkItem>;

// `export_handle`: a verified export of the sequence's blob not yet opened (StoreClient::export_trellane
// with the ranges of the caller's choice; capacity 32 is the usual one). Its request goes out at the
// walk's first next(); dropping the walk drops the export.
HashSeqWalk walk_hash_sequence(blobs::VerifiedExportHandle export_handle);

}  // namespace corvane_blobs::api
