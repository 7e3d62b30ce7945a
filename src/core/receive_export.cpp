/*
 * Copies content out of the store into files at or below the output path. A single blob goes
 * straight to one staged file; a collection has its metadata found through the first hash of its
 * sequence, then read twice by `metadata_pass`, once to check it and once to export.
 * `metadata_pass` drives the reader, gets the bytes it asks for from `read_range` and hands each
 * name to a callback. Both roads end in `export_into`, which commits a staged file only after its
 * export succeeded.
 */
#include "core/receive_export.h"

#include <cstring>

#include "core/received_names.h"
#include "core/received_output.h"
#include "corvane_blobs/api/blobs/export_path.h"
#include "corvane_blobs/api/local_hash_seq.h"
#include "corvane_blobs/format/collection_meta_reader.h"
#include "platform/text/terminal_safe.h"

namespace core {

namespace asio = platform::async::asio;
namespace blobs = corvane_blobs::api::blobs;
using corvane_blobs::api::StoreClient;
using corvane_blobs::format::CollectionMetaReader;
using corvane_blobs::format::Hash;
using platform::error::Error;
using platform::error::Result;
using platform::error::unexpected;

namespace {

// The size of a blob the store holds whole, from the first state of an observation.
asio::awaitable<Result<std::uint64_t>> complete_size(StoreClient store, Hash hash) {
  auto op = store.call_items(blobs::ObserveRequest{hash}, 1);
  auto states = co_await std::move(op);
  if (!states) co_return unexpected(platform::error::context("store request failed", std::move(states.error())));
  std::optional<blobs::Bitfield> first = co_await states->recv();
  if (!first || !first->is_complete()) co_return unexpected(Error("blob not complete"));
  co_return first->size();
}

// Bytes [start, end) of a complete blob, `start` a multiple of one chunk group (16 KiB) and `end` at
// most one group further: the verified export of that group, appended to `out` as it arrives.
asio::awaitable<Result<void>> read_range(StoreClient store, Hash hash, std::uint64_t start, std::uint64_t end,
                                         std::vector<std::uint8_t>& out) {
  constexpr std::uint64_t kChunk = 1024;
  // The request is in whole chunks, so the end is rounded up: bytes 16384 to 20000 become chunks
  // 16 up to but not including 20, the last of which starts at byte 19456.
  auto op = store.call_items(
      blobs::ExportTrellaneRequest{hash, trellane::ChunkRangeSet::range(start / kChunk, (end + kChunk - 1) / kChunk)}, 4);
  auto items = co_await std::move(op);
  if (!items) co_return unexpected(platform::error::context("store request failed", std::move(items.error())));
  std::uint64_t next = start;
  bool finished = false;
  for (;;) {
    std::optional<blobs::EncodedItem> item = co_await items->recv();
    if (!item) break;
    if (auto* failed = std::get_if<blobs::EncodedItem::Failed>(&item->value)) {
      co_return unexpected(platform::error::context("reading collection metadata", std::move(failed->error)));
    }
    if (std::holds_alternative<blobs::EncodedItem::Finished>(item->value)) {
      finished = true;
      break;
    }
    auto* leaf = std::get_if<blobs::EncodedItem::Leaf>(&item->value);
    if (leaf == nullptr) continue;
    auto piece = leaf->data.span();
    // Leaves have to arrive in order, without gap or overlap, and stay inside the range. Leaving
    // the loop here keeps `finished` false, so the check below turns it into an error.
    if (leaf->offset != next || piece.size() > end - next) break;
    out.insert(out.end(), piece.begin(), piece.end());
    next += piece.size();
  }
  // Both are needed: the end marker could follow too few bytes, and enough bytes without the
  // marker mean the export did not run to its end.
  if (!finished || next != end) co_return unexpected(Error("collection metadata read ended early"));
  co_return Result<void>{};
}

// One pass over the metadata: `on_name(index, name)` for each name; it returns false to stop (its own
// error is then in `stopped`).
template <class OnName>
asio::awaitable<Result<std::uint64_t>> metadata_pass(StoreClient store, Hash meta, std::uint64_t meta_size,
                                                     OnName on_name) {
  // `on_name` is held by value, so a coroutine lambda's captures live in this frame while its
  // awaitable is suspended. An error it returns ends the pass and becomes the result; otherwise
  // the result is the number of names.
  CollectionMetaReader reader(meta_size, CollectionMetaReader::kMaxPathName);
  std::vector<std::uint8_t> window;
  std::uint64_t index = 0;
  for (;;) {
    auto step = reader.next();
    if (!step) co_return unexpected(std::move(step.error()));
    if (*step == CollectionMetaReader::Step::End) co_return index;
    if (*step == CollectionMetaReader::Step::Name) {
      auto call = on_name(index, reader.name());
      auto handled = co_await std::move(call);
      if (!handled) co_return unexpected(std::move(handled.error()));
      ++index;
      continue;
    }
    window.clear();
    // Reached when the reader wants more input. `fed()` serves as the offset of the next piece,
    // and the window is cleared first, so it holds one piece at a time.
    std::uint64_t start = reader.fed();
    auto op = read_range(store, meta, start, start + reader.next_piece_size(), window);
    auto read = co_await std::move(op);
    if (!read) co_return unexpected(std::move(read.error()));
    reader.push(window);
  }
}

// Exports `hash` into the staged file and puts it in place.
asio::awaitable<Result<void>> export_into(StoreClient store, Hash hash, StagedFile staged) {
  auto progress = store.export_path(blobs::ExportPathRequest{hash, blobs::ExportMode::Copy, staged.write_path()});
  auto op = blobs::await_export_path(std::move(progress));
  auto exported = co_await std::move(op);
  if (!exported) co_return unexpected(std::move(exported.error()));  // the staged file goes with it
  auto committed = staged.commit();
  if (!committed) co_return unexpected(std::move(committed.error()));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> export_collection(StoreClient store, Hash root, std::filesystem::path output) {
  auto open = corvane_blobs::api::LocalHashSeq::open(store, root);
  auto seq = co_await std::move(open);
  if (!seq) co_return unexpected(std::move(seq.error()));
  if (seq->size() == 0) co_return unexpected(Error("empty hash seq"));
  auto first = seq->get(0);
  auto meta_hash = co_await std::move(first);
  if (!meta_hash) co_return unexpected(std::move(meta_hash.error()));
  const Hash meta = **meta_hash;
  auto sized = complete_size(store, meta);
  auto meta_size = co_await std::move(sized);
  if (!meta_size) co_return unexpected(std::move(meta_size.error()));

  // First pass: the whole metadata checked, nothing kept.
  auto check = metadata_pass(store, meta, *meta_size, [](std::uint64_t, const std::string&) -> asio::awaitable<Result<void>> {
    co_return Result<void>{};
  });
  auto names = co_await std::move(check);
  if (!names) co_return unexpected(std::move(names.error()));
  // Hash 0 is the metadata and each name has one hash after it, so 3 names need 4 hashes.
  if (*names + 1 != seq->size()) co_return unexpected(Error("names and links length mismatch"));

  // Opened only now, so a collection with broken metadata or a wrong count fails before the output
  // folder is touched.
  auto folder = OutputFolder::open(output);
  if (!folder) co_return unexpected(std::move(folder.error()));

  // Second pass: one entry at a time, in collection order.
  auto* hashes = &*seq;
  // Plain pointers do here: `seq` and `folder` are locals of this coroutine, which awaits the pass
  // to its end before they go.
  auto* out = &*folder;
  auto write = metadata_pass(store, meta, *meta_size,
                             [store, hashes, out](std::uint64_t index, std::string name) -> asio::awaitable<Result<void>> {
                               // Checked entry by entry, before anything is staged for it: with a
                               // bad third name the first two files are already in place and stay,
                               // and the third is never created.
                               if (!is_safe_received_name(name) || names_a_temporary(name)) {
                                 co_return unexpected(Error("unsafe path in received folder: " +
                                                            platform::text::terminal_safe(name)));
                               }
                               // Name 0 belongs to hash 1. The count check above keeps `index + 1`
                               // inside the sequence, which reading `**hash` relies on.
                               auto get = hashes->get(index + 1);
                               auto hash = co_await std::move(get);
                               if (!hash) co_return unexpected(std::move(hash.error()));
                               auto staged = out->stage(name);
                               if (!staged) co_return unexpected(std::move(staged.error()));
                               auto op = export_into(store, **hash, std::move(*staged));
                               co_return co_await std::move(op);
                             });
  auto written = co_await std::move(write);
  if (!written) co_return unexpected(std::move(written.error()));
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<void>> export_received(StoreClient store, corvane_blobs::format::HashAndFormat content,
                                              std::filesystem::path output) {
  // The format decides what `output` means: a folder for a hash sequence, the file itself for
  // anything else.
  if (content.format == corvane_blobs::format::ContentFormat::HashSeq) {
    auto op = export_collection(std::move(store), content.hash, std::move(output));
    co_return co_await std::move(op);
  }
  auto staged = OutputFolder::stage_file(output);
  if (!staged) co_return unexpected(std::move(staged.error()));
  auto op = export_into(std::move(store), content.hash, std::move(*staged));
  co_return co_await std::move(op);
}

}  // namespace core
