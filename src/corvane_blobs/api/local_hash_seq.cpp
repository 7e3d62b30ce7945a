/*
 * Gives random access to a stored hash sequence through a single cached window. Opening checks
 * completeness and size once and fixes the size that later bounds checks and window ends rely on.
 * A lookup computes the window of its index, loads it if another or none is cached, and copies the
 * hash out of the buffer. Loading replaces the buffer in place, so the window number is set only
 * after every expected byte has arrived.
 */
#include "corvane_blobs/api/local_hash_seq.h"

#include <algorithm>
#include <cstring>

namespace corvane_blobs::api {

namespace {
const char* message_of(LocalHashSeqErrorKind kind) {
  switch (kind) {
    case LocalHashSeqErrorKind::Store: return "store request failed";
    case LocalHashSeqErrorKind::NotComplete: return "blob not complete";
    case LocalHashSeqErrorKind::InvalidHashSeq: return "invalid hash sequence";
    case LocalHashSeqErrorKind::Read: return "reading hash sequence failed";
    case LocalHashSeqErrorKind::ShortRead: return "hash sequence read ended early";
  }
  return "hash sequence error";
}
}  // namespace

LocalHashSeqError::LocalHashSeqError(LocalHashSeqErrorKind kind, Location where)
    : KindedError(kind, message_of(kind), platform::error::captured(where)) {}

using platform::error::unexpected;

asio::awaitable<platform::error::Result<LocalHashSeq, LocalHashSeqError>> LocalHashSeq::open(StoreClient store,
                                                                                             format::Hash hash) {
  auto op = store.call_items(blobs::ObserveRequest{hash}, 1);
  auto states = co_await std::move(op);
  // The channel needs room for one item only, as just the first state is read; the receiver is
  // dropped when this coroutine ends.
  if (!states) co_return unexpected(LocalHashSeqError(LocalHashSeqErrorKind::Store, std::move(states.error())));
  auto recv = states->recv();
  std::optional<blobs::Bitfield> first = co_await std::move(recv);
  // An observation that ends at once says nothing is held.
  if (!first || !first->is_complete()) co_return unexpected(LocalHashSeqError(LocalHashSeqErrorKind::NotComplete));
  if (first->size() % format::Hash::kLength != 0) {
    co_return unexpected(LocalHashSeqError(LocalHashSeqErrorKind::InvalidHashSeq));
  }
  co_return LocalHashSeq(std::move(store), hash, first->size());
}

asio::awaitable<platform::error::Result<std::optional<format::Hash>, LocalHashSeqError>> LocalHashSeq::get(
    std::uint64_t index) {
  using R = platform::error::Result<std::optional<format::Hash>, LocalHashSeqError>;
  if (index >= size()) co_return R(std::nullopt);
  const std::uint64_t window = index / kWindowHashes;
  // An empty window number compares unequal to every window, so the first lookup, or one after a
  // failed load, always loads.
  if (window_ != window) {
    auto op = load(window);
    auto loaded = co_await std::move(op);
    if (!loaded) co_return unexpected(std::move(loaded.error()));
  }
  // Index 1000 lies in window 1 at position 488, so its hash starts at byte 15616 of the buffer.
  const std::size_t at = static_cast<std::size_t>(index % kWindowHashes) * format::Hash::kLength;
  std::array<std::uint8_t, 32> h{};
  std::memcpy(h.data(), bytes_.data() + at, h.size());
  co_return R(format::Hash(h));
}

asio::awaitable<platform::error::Result<void, LocalHashSeqError>> LocalHashSeq::load(std::uint64_t window) {
  using R = platform::error::Result<void, LocalHashSeqError>;
  // Cleared before the buffer is overwritten: if the load fails, the next lookup loads again and
  // does not read half-filled bytes under the old number.
  window_.reset();
  const std::uint64_t start = window * kWindowHashes * format::Hash::kLength;
  // The last window may be short. With 640 hashes (20480 bytes), window 1 runs from 16384 to 20480
  // and the buffer holds 4096 bytes.
  const std::uint64_t end = std::min(size_, start + kWindowHashes * format::Hash::kLength);
  bytes_.assign(static_cast<std::size_t>(end - start), 0);
  // A window is one chunk group: its verified export, the store checking it against the tree.
  constexpr std::uint64_t kGroupChunks = 16;
  // 512 hashes of 32 bytes fill 16 chunks of 1024 bytes, so window 1 asks for range(16, 32). The
  // window size and the group size must change together.
  auto op = store_.call_items(
      blobs::ExportTrellaneRequest{hash_, trellane::ChunkRangeSet::range(window * kGroupChunks, (window + 1) * kGroupChunks)},
      4);
  auto items = co_await std::move(op);
  if (!items) co_return unexpected(LocalHashSeqError(LocalHashSeqErrorKind::Store, std::move(items.error())));
  std::uint64_t next = start;
  bool finished = false;
  for (;;) {
    auto recv = items->recv();
    std::optional<blobs::EncodedItem> item = co_await std::move(recv);
    if (!item) break;
    if (auto* failed = std::get_if<blobs::EncodedItem::Failed>(&item->value)) {
      co_return unexpected(LocalHashSeqError(LocalHashSeqErrorKind::Read, std::move(failed->error)));
    }
    if (std::holds_alternative<blobs::EncodedItem::Finished>(item->value)) {
      finished = true;
      break;
    }
    auto* leaf = std::get_if<blobs::EncodedItem::Leaf>(&item->value);
    if (leaf == nullptr) continue;
    const auto piece = leaf->data.span();
    // Leaves must follow each other without gap or overlap and stay inside the window. Since next
    // never passes end, the subtraction cannot wrap, and the check keeps the copy below within the
    // buffer.
    if (leaf->offset != next || piece.size() > end - next) {
      co_return unexpected(LocalHashSeqError(LocalHashSeqErrorKind::ShortRead));
    }
    std::memcpy(bytes_.data() + (next - start), piece.data(), piece.size());
    next += piece.size();
  }
  // Both conditions are needed: the end item alone does not prove that all bytes came, and a full
  // buffer without it means the export was cut off.
  if (!finished || next != end) co_return unexpected(LocalHashSeqError(LocalHashSeqErrorKind::ShortRead));
  window_ = window;
  co_return R{};
}

}  // namespace corvane_blobs::api
