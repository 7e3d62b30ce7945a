#pragma once
// The verified reader of one blob answer (docs/formats/blob-protocol.md): after the caller has read the
// 8-byte size header, each `decode_blob_response` step reads the next parent pair or chunk group the
// requested ranges need, checks it against the hash the tree says it must have, and returns it; nothing
// reaches the caller unverified. The decoder borrows its source; it reads nothing past the blob's last
// item, so the next blob's header (or the end of the stream) is the caller's to read.
//
// Memory: one chunk group (at most 16 KiB, its exact length) per leaf step and a fixed stack of
// expected hashes, one per tree level at most; nothing is sized by the claimed blob size. A leaf's
// data is shared bytes: a slice of the source's read-ahead buffer where the source has one
// (util::ReadAheadSource), else a buffer of its own.
//
// A step whose bytes the source holds already can be taken without suspending
// (`try_decode_blob_response`); `decode_blob_response` waits for them.

#include <array>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvane_blobs/util/bytes.h"
#include "corvane_blobs/get/error.h"
#include "corvane_blobs/get/request_counters.h"
#include "corvane_blobs/util/stream.h"
#include "trellane/chunk_range_set.h"
#include "trellane/hashing.h"
#include "trellane/pre_order_chunk_iter.h"
#include "trellane/tree_node.h"

namespace corvane_blobs::get {

struct DecodedParent {
  trellane::TreeNode node;
  trellane::Hash left;
  trellane::Hash right;
};

struct DecodedLeaf {
  std::uint64_t offset = 0;  // start chunk × 1024
  util::Bytes data;
};

// The blob's requested content is complete.
struct DecodedEnd {};

using DecodeItem = std::variant<DecodedParent, DecodedLeaf, DecodedEnd>;

class ResponseDecoder {
 public:
  // `ranges` as requested; they are cut to `size` here, as the provider cut them.
  ResponseDecoder(const trellane::Hash& root, const trellane::ChunkRangeSet& ranges, std::uint64_t size,
                  util::ByteSource& source);
  ResponseDecoder(ResponseDecoder&&) = default;

  std::uint64_t size() const noexcept { return size_; }
  util::ByteSource& source() noexcept { return *source_; }

 private:
// `decoder` and `counters` must stay valid until the returned awaitable completes.
  friend boost::asio::awaitable<platform::error::Result<DecodeItem, DecodeError>> decode_blob_response(
      ResponseDecoder& decoder, RequestCounters& counters);
  friend std::optional<platform::error::Result<DecodeItem, DecodeError>> try_decode_blob_response(
      ResponseDecoder& decoder, RequestCounters& counters);

  using Step = platform::error::Result<DecodeItem, DecodeError>;
  // Checks a parent pair or a leaf's data against the expected hash the walk says is next.
  Step verify_parent(const trellane::TreeChunk& item, const std::array<std::uint8_t, 64>& pair,
                     RequestCounters& counters);
  Step verify_leaf(const trellane::TreeChunk& item, util::Bytes data, RequestCounters& counters);

  // The deepest tree has one pending hash per level; 64 is more than a u64 size allows.
  static constexpr std::size_t kMaxStack = 64;

  std::uint64_t size_;
  util::ByteSource* source_;
  trellane::PreOrderChunkIter walk_;
  std::array<trellane::Hash, kMaxStack> stack_{};
  std::size_t depth_ = 0;
  bool nothing_ = false;
  std::optional<trellane::TreeChunk> next_;  // taken from the walk by a step that had to wait for its bytes
};

// One step. Results: a verified Parent (other_bytes_read += 64), a verified Leaf (payload_bytes_read
// += its length), or End. Errors: ParentNotFound / LeafNotFound when the source ends exactly before
// the item; Read when it ends inside an item (InvalidData) or a read fails (a reset stream:
// ConnectionReset); ParentHashMismatch / LeafHashMismatch when the item does not verify (a leaf's data
// is dropped). After End or an error the caller stops.
// `decoder` and `counters` must stay valid until the returned awaitable completes.
boost::asio::awaitable<platform::error::Result<DecodeItem, DecodeError>> decode_blob_response(
    ResponseDecoder& decoder, RequestCounters& counters);

// The same step when the source holds every byte it needs (ByteSource::try_read_exact /
// try_read_shared) or none are needed (End): the result decode_blob_response would give. nullopt when
// the step would wait: nothing is read or counted, and the next step (of either kind) takes it up.
std::optional<platform::error::Result<DecodeItem, DecodeError>> try_decode_blob_response(ResponseDecoder& decoder,
                                                                                         RequestCounters& counters);

}  // namespace corvane_blobs::get
