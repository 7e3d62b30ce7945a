/*
 * Turns a verified export's item stream into a generator of indexed hashes, with failures
 * delivered as results in the same sequence. The generator owns the unopened export handle and
 * passes it to one coroutine, which opens it, receives items and cuts each leaf into 32-byte
 * hashes. Every yield reports whether the reader still wants more, and a false answer ends the
 * walk, dropping the receiver.
 */
#include "corvane_blobs/api/hash_seq/walk.h"

#include <cstring>
#include <variant>

#include "corvane_blobs/api/blob_api_error.h"
#include "platform/error/location_capture.h"

namespace corvane_blobs::api {

namespace asio = platform::async::asio;
using platform::error::IoError;
using platform::error::IoKind;
using platform::error::unexpected;

HashSeqWalkError HashSeqWalkError::invalid_hash_seq(Location where) {
  return HashSeqWalkError(HashSeqWalkErrorKind::InvalidHashSeq, "invalid hash sequence", where);
}

HashSeqWalkError HashSeqWalkError::export_failed(trellane::TreeEncodeError cause, Location where) {
  HashSeqWalkError e(HashSeqWalkErrorKind::Export, "hash sequence export failed", where);
  e.set_cause(std::move(cause));
  e.set_transparent();
  return e;
}

HashSeqWalkError HashSeqWalkError::end_of_stream(Location where) {
  HashSeqWalkError e(HashSeqWalkErrorKind::EndOfStream, "unexpected end of stream", where);
  e.set_cause(unexpected_end_of_stream(where));
  e.set_transparent();
  return e;
}

// Follows the cause chain from walk error to encode error to I/O error, and answers false as soon
// as a link is missing or of another type or kind. An undeliverable request has the same chain but
// ends in kind Other, so it is not taken for an absent root.
bool HashSeqWalkError::is_root_absent() const noexcept {
  if (kind() != HashSeqWalkErrorKind::Export) return false;
  const auto* encode = dynamic_cast<const trellane::TreeEncodeError*>(cause());
  if (encode == nullptr || encode->kind() != trellane::TreeEncodeKind::Io) return false;
  const auto* io = dynamic_cast<const IoError*>(encode->cause());
  return io != nullptr && io->is_not_found();
}

namespace {

asio::awaitable<void> walk_body(blobs::VerifiedExportHandle handle, HashSeqWalk::Yielder y) {
  auto open = std::move(handle).open();
  auto opened = co_await std::move(open);
  if (!opened) {
    // The message is read before the next line moves the error away as the cause.
    IoError io(IoKind::Other, opened.error().message());
    io.set_cause(std::move(opened.error()));
    HashSeqWalkItem item = unexpected(HashSeqWalkError::export_failed(trellane::TreeEncodeError::io(std::move(io))));
    auto yield = y.yield(std::move(item));
    co_await std::move(yield);
    co_return;
  }
  platform::async::Receiver<blobs::EncodedItem> rx = std::move(*opened);
  // Remembers a reported failure so that the stream's close after it is not reported as a second
  // error.
  bool failed_seen = false;
  for (;;) {
    auto recv = rx.recv();
    auto next = co_await std::move(recv);
    if (!next) {
      // The store ends an export after its `Failed` item, which already told the walk's reader.
      if (failed_seen) co_return;
      HashSeqWalkItem item = unexpected(HashSeqWalkError::end_of_stream());
      auto yield = y.yield(std::move(item));
      co_await std::move(yield);
      co_return;
    }
    if (std::holds_alternative<blobs::EncodedItem::Finished>(next->value)) co_return;
    if (auto* failed = std::get_if<blobs::EncodedItem::Failed>(&next->value)) {
      failed_seen = true;
      HashSeqWalkItem item = unexpected(HashSeqWalkError::export_failed(std::move(failed->error)));
      auto yield = y.yield(std::move(item));
      if (!co_await std::move(yield)) co_return;
      // The walk reads on after a failure; it ends at the stream's close or at Finished.
      continue;
    }
    auto* leaf = std::get_if<blobs::EncodedItem::Leaf>(&next->value);
    if (leaf == nullptr) continue;  // size and parent pairs tell the walk nothing
    const auto data = leaf->data.span();
    // The check is per leaf, so a hash may not straddle two leaves. A leaf of 100 bytes yields one
    // error and none of its three whole hashes.
    if (data.size() % format::Hash::kLength != 0) {
      HashSeqWalkItem item = unexpected(HashSeqWalkError::invalid_hash_seq());
      auto yield = y.yield(std::move(item));
      if (!co_await std::move(yield)) co_return;
      continue;
    }
    // Indexes come from the leaf's offset and not from a running count: a leaf at offset 16384
    // starts at index 512 even if earlier groups were never exported.
    const std::uint64_t base = leaf->offset / format::Hash::kLength;
    for (std::size_t i = 0; i * format::Hash::kLength < data.size(); ++i) {
      std::array<std::uint8_t, format::Hash::kLength> bytes;
      std::memcpy(bytes.data(), data.data() + i * format::Hash::kLength, bytes.size());
      HashSeqWalkItem item = HashSeqEntry{base + i, format::Hash(bytes)};
      auto yield = y.yield(std::move(item));
      if (!co_await std::move(yield)) co_return;
    }
  }
}

}  // namespace

HashSeqWalk walk_hash_sequence(blobs::VerifiedExportHandle export_handle) {
  // The lambda is mutable because it gives its handle away, so it can start only one walk. The
  // coroutine takes its arguments by value and so does not depend on the lambda's captures.
  return HashSeqWalk([handle = std::move(export_handle)](HashSeqWalk::Yielder y) mutable {
    return walk_body(std::move(handle), std::move(y));
  });
}

}  // namespace corvane_blobs::api
