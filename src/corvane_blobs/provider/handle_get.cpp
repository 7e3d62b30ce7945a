/*
 * Walks the children a request selects and writes each one's ranges to the response through
 * send_blob_ranges, one at a time, stopping at the first failure. handle_get turns a child number
 * into a hash by reading the root as a hash sequence, while handle_get_many indexes the request's
 * own list and asks ranges_of_child what to send. Bytes already written stay written when an error
 * is returned, so the caller has to end the stream accordingly.
 */
#include "corvane_blobs/provider/handle_get.h"

#include <optional>

#include "corvane_blobs/api/local_hash_seq.h"
#include "platform/log/log.h"

namespace corvane_blobs::provider {

namespace {
constexpr const char* kHandleGetTarget = "corvane_blobs::provider";
}

using platform::error::unexpected;

// Relies on entries sorted by first child, which is why the scan can stop at the first one past
// `index`. An entry holds until the next begins: with entries starting at 0 and 3, index 2 gets
// the first entry's ranges and index 5 the second's.
trellane::ChunkRangeSet ranges_of_child(const trellane::ChildRangesSeq& ranges, std::uint64_t index) {
  const trellane::ChunkRangeSet* found = nullptr;
  for (const auto& e : ranges.entries()) {
    if (e.first_child > index) break;
    found = &e.ranges;
  }
  return found ? *found : trellane::ChunkRangeSet();
}

asio::awaitable<platform::error::Result<void, HandleGetError>> handle_get(const protocol::GetRequest& request,
                                                                         SendSide& side, const api::StoreClient& store,
                                                                         const ServedRoots* served) {
  using R = platform::error::Result<void, HandleGetError>;
  KESTRUNE_DEBUG(kHandleGetTarget, "get received request", {"hash", request.hash.to_hex()});
  trellane::ChildRangesSeqIter children(request.ranges);
  std::optional<api::LocalHashSeq> seq;
  while (auto next = children.next()) {
    const std::uint64_t k = next->first;
    const trellane::ChunkRangeSet ranges = *next->second;
    format::Hash hash = request.hash;
    if (k >= 1) {
      // Opened once, at the first selected child past the root, so a request for the root alone
      // never needs it to be a valid hash sequence.
      if (!seq) {
        auto op = api::LocalHashSeq::open(store, request.hash);
        auto opened = co_await std::move(op);
        if (!opened) {
          if (opened.error().kind() == api::LocalHashSeqErrorKind::InvalidHashSeq) {
            co_return unexpected(HandleGetError::invalid_hash_seq());
          }
          co_return unexpected(HandleGetError::export_trellane(std::move(opened.error())));
        }
        seq.emplace(std::move(*opened));
      }
      auto get = seq->get(k - 1);
      auto child = co_await std::move(get);
      if (!child) co_return unexpected(HandleGetError::export_trellane(std::move(child.error())));
      // A last entry with non-empty ranges applies to every later child, so the sequence's end is
      // what stops such a walk.
      if (!*child) co_return R{};  // beyond the end of the sequence
      hash = **child;
      if (served != nullptr && !served->allows(hash)) {
        KESTRUNE_DEBUG(kHandleGetTarget, "request for a hash that is not served", {"hash", hash.to_hex()});
        co_return unexpected(HandleGetError::export_trellane(ProgressError::permission()));
      }
    }
    auto send = send_blob_ranges(side, store, hash, ranges, k);
    auto sent = co_await std::move(send);
    if (!sent) co_return unexpected(HandleGetError::export_trellane(std::move(sent.error())));
  }
  co_return R{};
}

asio::awaitable<platform::error::Result<void, HandleGetManyError>> handle_get_many(
    const protocol::GetManyRequest& request, SendSide& side, const api::StoreClient& store) {
  using R = platform::error::Result<void, HandleGetManyError>;
  KESTRUNE_DEBUG(kHandleGetTarget, "get_many received request");
  for (std::size_t i = 0; i < request.hashes.size(); ++i) {
    trellane::ChunkRangeSet ranges = ranges_of_child(request.ranges, i);
    if (ranges.is_empty()) continue;
    auto send = send_blob_ranges(side, store, request.hashes[i], std::move(ranges), i);
    auto sent = co_await std::move(send);
    if (!sent) co_return unexpected(HandleGetManyError::export_trellane(std::move(sent.error())));
  }
  co_return R{};
}

}  // namespace corvane_blobs::provider
