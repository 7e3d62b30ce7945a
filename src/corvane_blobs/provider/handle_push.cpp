/*
 * Imports pushed blobs from one byte source into the store, strictly in child order, because each
 * import takes its bytes from where the previous one left off. The root goes first; its stored
 * copy then supplies the hashes against which the children are imported. The first failure ends
 * the push.
 */
#include "corvane_blobs/provider/handle_push.h"

#include <optional>

#include "corvane_blobs/get/import_verified_stream.h"
#include "corvane_blobs/api/local_hash_seq.h"
#include "platform/log/log.h"

namespace corvane_blobs::provider {

namespace {
constexpr const char* kHandlePushTarget = "corvane_blobs::provider";
}

using platform::error::unexpected;

asio::awaitable<platform::error::Result<void, HandlePushError>> handle_push(const protocol::PushRequest& request,
                                                                           util::ByteSource& source,
                                                                           const api::StoreClient& store) {
  using R = platform::error::Result<void, HandlePushError>;
  KESTRUNE_DEBUG(kHandlePushTarget, "push received request", {"hash", request.hash.to_hex()});
  const auto& entries = request.ranges.entries();
  // Entries need not begin at the root: if the first starts at child 2, this is skipped and the
  // source's first bytes belong to a child.
  if (!entries.empty() && entries.front().first_child == 0 && !entries.front().ranges.is_empty()) {
    auto op = get::import_verified_stream(store, request.hash, entries.front().ranges, source);
    auto imported = co_await std::move(op);
    if (!imported) co_return unexpected(HandlePushError::request(std::move(imported.error())));
  }
  if (request.ranges.is_root_only()) {
    KESTRUNE_DEBUG(kHandlePushTarget, "push request complete");
    co_return R{};
  }
  // Must follow the root's import, since it reads the root from the store and not from `source`.
  auto open = api::LocalHashSeq::open(store, request.hash);
  auto opened = co_await std::move(open);
  if (!opened) {
    if (opened.error().kind() == api::LocalHashSeqErrorKind::InvalidHashSeq) {
      co_return unexpected(HandlePushError::invalid_hash_seq());
    }
    co_return unexpected(HandlePushError::export_trellane(std::move(opened.error())));
  }
  api::LocalHashSeq seq = std::move(*opened);
  // Only the children the ranges select are looked up; the others would import nothing.
  trellane::ChildRangesSeqIter children(request.ranges);
  while (auto next = children.next()) {
    const std::uint64_t k = next->first;
    if (k == 0) continue;  // the root, imported above
    // Child k uses hash k - 1: with 3 hashes, k = 3 reads index 2 and k = 4 ends the walk, which
    // also bounds a last entry that applies to all later children.
    if (k - 1 >= seq.size()) break;
    const trellane::ChunkRangeSet ranges = *next->second;
    auto get = seq.get(k - 1);
    auto child = co_await std::move(get);
    if (!child) co_return unexpected(HandlePushError::export_trellane(std::move(child.error())));
    if (!*child) break;
    auto op = get::import_verified_stream(store, **child, ranges, source);
    auto imported = co_await std::move(op);
    if (!imported) co_return unexpected(HandlePushError::request(std::move(imported.error())));
  }
  co_return R{};
}

}  // namespace corvane_blobs::provider
