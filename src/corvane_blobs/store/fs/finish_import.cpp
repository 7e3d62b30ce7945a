/*
 * Turns the result of an import into the stored content of one hash. The work runs in a fixed
 * order: temporary files are renamed to their owned names, the directory is synced, the files are
 * opened again for reading, the handle is switched to them, and the entry state goes to the
 * database last. An error stops the sequence where it occurs, and the outcome is then sent as one
 * closing progress item.
 */
#include "corvane_blobs/store/fs/finish_import.h"

#include "platform/log/log.h"
#include "trellane/outboard.h"

namespace corvane_blobs::store::fs {

using import::ImportOutboard;
using import::ImportProgressItem;
using import::ImportSource;
using platform::error::unexpected;
using trellane_file::BytesOrFile;
using trellane_file::SizedFile;

namespace {

constexpr const char* kFinishImportTarget = "corvane_blobs::store::fs";

// Inline locations hold a whole shared vector with no offset, so a slice cannot be passed on as it
// is. Ten bytes cut from a 1 MiB buffer become a ten-byte vector of their own. Bytes without a
// buffer also take the copying path and give an empty vector, not a null pointer.
SharedBytes shared_of(const ::corvane_blobs::util::Bytes& bytes) {
  // The whole of a buffer is shared as it is; a slice of one is copied out.
  if (bytes.buffer() && bytes.buffer()->size() == bytes.size()) return bytes.buffer();
  auto s = bytes.span();
  return std::make_shared<const std::vector<std::uint8_t>>(s.begin(), s.end());
}

// `what` only fills the log texts. The rename error is logged here and returned unchanged, so
// callers pass it on without logging it again.
IoResult<void> move_into_place(FileSystem& fs, const std::filesystem::path& from, const std::filesystem::path& to,
                               const char* what) {
  KESTRUNE_TRACE(kFinishImportTarget, std::string("moving temp file to owned ") + what + " location: " + from.string() +
                                 " -> " + to.string());
  auto r = fs.rename(from, to);
  if (!r) {
    KESTRUNE_ERROR(kFinishImportTarget, "failed to move temp file " + from.string() + " to owned " + what + " location " +
                                   to.string() + ": " + r.error().message());
  }
  return r;
}

struct Finished {
  DataLocation data;
  OutboardLocation outboard;
};

asio::awaitable<IoResult<void>> finish(std::shared_ptr<BlobFileHandle> handle, StorageContext ctx, meta::MetaDb db,
                                       import::ImportEntry entry) {
  auto load = load_trellane_file_state(handle, ctx, db);
  co_await std::move(load);
  const Hash& hash = ctx.hash;
  const BlobFilePart parts[] = {BlobFilePart::Data, BlobFilePart::Outboard};
  // Comes before the renames, so both names are already protected when the new files appear under
  // them.
  ctx.deletions.protect(hash, parts);

  const auto& paths = ctx.options.path;
  bool moved = false;
  DataLocation data_location;
  // Taken while the source is still intact; it later gives the length of the data file and,
  // through it, that of the outboard.
  std::uint64_t size = entry.source.size();
  if (auto* t = std::get_if<ImportSource::TempFile>(&entry.source.value)) {
    // From here on the path stands for the content: this reference to the open file is given up,
    // and the file is opened read-only under its new name further down.
    t->file.reset();
    if (auto r = move_into_place(ctx.fs, t->path, paths.data_file(hash), "data"); !r) {
      co_return unexpected(std::move(r.error()));
    }
    moved = true;
    data_location = OwnedData{t->size};
  } else if (auto* e = std::get_if<ImportSource::External>(&entry.source.value)) {
    // Outside data stays where it is. Only its path and size are kept, and `moved` stays false for
    // it.
    e->file.reset();
    data_location = ExternalData{{e->path.string()}, e->size};
  } else {
    data_location = InlineData{shared_of(std::get<ImportSource::Memory>(entry.source.value).data)};
  }
  OutboardLocation outboard_location;
  // Three cases: a file is renamed, a non-empty buffer is kept inline, and an empty buffer is
  // recorded as an outboard that is not needed.
  if (auto* f = std::get_if<ImportOutboard::File>(&entry.outboard.value)) {
    if (auto r = move_into_place(ctx.fs, f->path, paths.outboard_file(hash), "outboard"); !r) {
      co_return unexpected(std::move(r.error()));
    }
    moved = true;
    outboard_location = OwnedOutboard{};
  } else if (const auto& mem = std::get<ImportOutboard::Mem>(entry.outboard.value).data; !mem.empty()) {
    outboard_location = InlineOutboard{shared_of(mem)};
  } else {
    outboard_location = NotNeededOutboard{};
  }
  // One sync serves both renames. Inline data with an inline outboard has renamed nothing and
  // skips it.
  if (moved) {
    if (auto r = ctx.fs.sync_dir(paths.data_path); !r) co_return unexpected(std::move(r.error()));
  }

  // What the handle reads from now on.
  BytesOrFile data;
  if (std::holds_alternative<OwnedData>(data_location) || std::holds_alternative<ExternalData>(data_location)) {
    const auto path = std::holds_alternative<OwnedData>(data_location)
                          ? paths.data_file(hash)
                          : std::filesystem::path(std::get<ExternalData>(data_location).paths.front());
    auto f = ctx.fs.open(path, OpenOptions::read_only());
    if (!f) co_return unexpected(std::move(f.error()));
    data = SizedFile{std::move(*f), size};
  } else {
    // Copied, not moved out, because `data_location` still has to go into the entry state below.
    data = std::get<InlineData>(data_location).bytes;
  }
  BytesOrFile outboard;
  if (std::holds_alternative<OwnedOutboard>(outboard_location)) {
    auto f = ctx.fs.open(paths.outboard_file(hash), OpenOptions::read_only());
    if (!f) co_return unexpected(std::move(f.error()));
    // The location carries no length for the outboard, so it is computed from the data size.
    outboard = SizedFile{std::move(*f), trellane::outboard_size(size)};
  } else if (const auto* in = std::get_if<InlineOutboard>(&outboard_location)) {
    outboard = in->bytes;
  } else {
    outboard = std::make_shared<const std::vector<std::uint8_t>>();
  }
  // The steps that open or move files are over by now, so a failure among them leaves the handle
  // as it was. Only the recording can still fail after this.
  handle->complete_with(std::move(data), std::move(outboard));
  EntryState state = EntryState::complete(std::move(data_location), std::move(outboard_location));
  auto record = db.merge(hash, std::move(state));
  co_return co_await std::move(record);
}

}  // namespace

asio::awaitable<void> finish_import(std::shared_ptr<BlobFileHandle> handle, StorageContext ctx, meta::MetaDb db,
                                    import::ImportEntry entry, ::corvane_blobs::util::TempTag tag, import::ProgressSender progress) {
  KESTRUNE_TRACE(kFinishImportTarget, entry.debug());
  // Starts as success, which is what the empty blob's hash reports without running `finish`.
  IoResult<void> outcome;
  if (entry.hash == Hash::empty()) {
    entry = {};  // closes its files; nothing moves
  } else {
    auto finishing = finish(std::move(handle), ctx, std::move(db), std::move(entry));
    outcome = co_await std::move(finishing);
  }
  // Channels of this process never lead to a client elsewhere, so the tag is never leaked here.
  ImportProgressItem item = outcome ? ImportProgressItem{ImportProgressItem::Finished{std::move(tag)}}
                                    : ImportProgressItem{ImportProgressItem::Failed{std::move(outcome.error())}};
  auto send = progress.send(std::move(item));
  (void)co_await std::move(send);
}

}  // namespace corvane_blobs::store::fs
