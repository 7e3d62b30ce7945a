/*
 * Turns a buffer already in memory into an import entry, choosing between two roads by size. Small
 * data is reported, hashed here and kept as the same buffer. The rest becomes a one-chunk stream
 * that receive_import_source collects and import_with_outboard hashes, with both progress reports
 * left to the collection.
 */
#include "corvane_blobs/store/fs/import/import_bytes.h"

#include "corvane_blobs/store/fs/import/import_byte_stream.h"
#include "corvane_blobs/store/fs/import/import_with_outboard.h"
#include "trellane/outboard.h"
#include "trellane/tree_geometry.h"

namespace corvane_blobs::store::fs::import {

using platform::error::unexpected;

asio::awaitable<IoResult<ImportEntry>> import_bytes(api::blobs::ImportBytes request, ImportContext ctx,
                                                   ProgressSender progress) {
  const std::uint64_t size = request.data.size();
  const auto& limits = ctx.options->inline_limits;
  // Both limits must hold: data within its own limit still takes the stream road when its outboard
  // is too large.
  if (size > limits.inline_data_limit || trellane::outboard_size(size) > limits.inline_outboard_limit) {
    auto stream = single_chunk_stream(std::move(request.data));
    auto receive = receive_import_source(std::move(stream), ctx, progress);
    auto source = co_await std::move(receive);
    if (!source) co_return unexpected(std::move(source.error()));
    auto hashing = import_with_outboard(std::move(*source), request.format, request.scope, ctx, progress);
    co_return co_await std::move(hashing);
  }
  auto size_known = send_size_known(progress, size);
  if (auto r = co_await std::move(size_known); !r) co_return unexpected(std::move(r.error()));
  auto finished = send_copy_finished(progress);
  if (auto r = co_await std::move(finished); !r) co_return unexpected(std::move(r.error()));
  ImportEntry entry{format::Hash{}, request.format, request.scope, {}, {}};
  // Data of exactly kGroupSize bytes is hashed directly with an empty outboard; one byte more
  // needs a computed one.
  if (size > trellane::kGroupSize) {
    auto [hash, outboard] = compute_outboard_in_memory(request.data.span());
    entry.hash = hash;
    entry.outboard.value = ImportOutboard::Mem{Bytes(std::move(outboard))};
  } else {
    entry.hash = format::Hash::of(request.data.span());
    entry.outboard.value = ImportOutboard::Mem{};
  }
  // The buffer moves last because the hashing above reads it.
  entry.source.value = ImportSource::Memory{std::move(request.data)};
  co_return entry;
}

}  // namespace corvane_blobs::store::fs::import
