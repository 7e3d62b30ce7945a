#include "corvane_blobs/store/fs/export_path.h"

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "corvane_blobs/store/requests/store_message.h"
#include "corvane_blobs/store/fs/import/copy_with_progress.h"
#include "corvane_blobs/store/fs/merge_entry_state.h"
#include "platform/log/log.h"

namespace corvane_blobs::store::fs {

using api::blobs::ExportMode;
using api::blobs::ExportPathItem;
using platform::error::IoError;
using platform::error::IoKind;
using platform::error::unexpected;

namespace {

constexpr const char* kLogTarget = "corvane_blobs::store::fs";
// Outside paths kept for one blob; further ones are dropped from the list (their files stay).
constexpr std::size_t kMaxExternalPaths = 8;

IoError gone_error() { return IoError(IoKind::BrokenPipe, "the export's progress receiver is gone"); }
IoError refused(const char* why) { return IoError(IoKind::InvalidInput, why); }

// Waits for room. The sender must outlive the wait.
asio::awaitable<IoResult<void>> send_item(ExportPathSender& tx, ExportPathItem item) {
  auto op = tx.send(std::move(item));
  auto r = co_await std::move(op);
  if (!r) co_return unexpected(gone_error());
  co_return IoResult<void>{};
}

// The metadata of `path`, or none when nothing is there.
IoResult<std::optional<FileMetadata>> metadata_if_any(FileSystem& fs, const std::filesystem::path& path,
                                                      bool follow_links) {
  auto m = fs.metadata(path, follow_links);
  if (m) return std::optional<FileMetadata>(*m);
  if (m.error().is_not_found()) return std::optional<FileMetadata>();
  return unexpected(std::move(m.error()));
}

bool same_file(const FileMetadata& a, const FileMetadata& b) noexcept {
  return a.device == b.device && a.inode == b.inode;
}

// The target opened for writing, created or emptied. The open never waits (a FIFO has no reader to
// wait for), and what turns out not to be a regular file is refused before a byte is written.
// A target that is already empty (as a failed clone attempt leaves it) is not truncated again: on
// ext4 a truncation marks the file for write-back at its close, which would make the close of a
// large copy wait for the submission of all its bytes.
IoResult<std::shared_ptr<BlobFile>> create_target(FileSystem& fs, const std::filesystem::path& target) {
  OpenOptions options{.write = true, .create = true, .nonblock = true};
  auto file = fs.open(target, options);
  if (!file) return file;
  auto m = (*file)->metadata();
  if (!m) return unexpected(std::move(m.error()));
  if (!m->is_regular()) return unexpected(refused("target is not a regular file"));
  if (m->size > 0) {
    if (auto emptied = (*file)->set_len(0); !emptied) return unexpected(std::move(emptied.error()));
  }
  return file;
}

// A clone shares the source's blocks as they are now, whatever the recorded size: a longer source is
// cut to the blob, a shorter one fails like a short read of the block copy would.
IoResult<void> fit_clone(FileSystem& fs, const std::filesystem::path& target, std::uint64_t size) {
  auto file = fs.open(target, OpenOptions::read_write());
  if (!file) return unexpected(std::move(file.error()));
  auto len = (*file)->len();
  if (!len) return unexpected(std::move(len.error()));
  if (*len < size) return unexpected(IoError(IoKind::UnexpectedEof, "failed to fill whole buffer"));
  if (*len > size) return (*file)->set_len(size);
  return {};
}

// Where the blob's bytes come from: inline bytes, or a file (owned or outside) of `size` bytes.
struct Source {
  SharedBytes bytes;
  std::optional<std::filesystem::path> file;
  std::uint64_t size = 0;
  bool owned = false;
  const ExternalData* external = nullptr;  // points into the entry read for this export
};

IoResult<Source> source_of(const EntryState::Complete& entry, const StorageContext& ctx) {
  Source s;
  if (const auto* in = std::get_if<InlineData>(&entry.data_location)) {
    s.bytes = in->bytes ? in->bytes : std::make_shared<const std::vector<std::uint8_t>>();
    s.size = s.bytes->size();
  } else if (const auto* owned = std::get_if<OwnedData>(&entry.data_location)) {
    s.file = ctx.options.path.data_file(ctx.hash);
    s.size = owned->size;
    s.owned = true;
  } else {
    const auto& ext = std::get<ExternalData>(entry.data_location);
    if (ext.paths.empty()) return unexpected(IoError(IoKind::NotFound, "no external data path"));
    s.file = std::filesystem::path(ext.paths.front());
    s.size = ext.size;
    s.external = &ext;
  }
  return s;
}

// Checks the target before anything is written; true when it already is the source file itself.
IoResult<bool> check_target(const StorageContext& ctx, const std::filesystem::path& target, const Source& source) {
  FileSystem& fs = ctx.fs;
  auto followed = metadata_if_any(fs, target, true);
  if (!followed) return unexpected(std::move(followed.error()));
  if (*followed) {
    if (!(*followed)->is_regular()) return unexpected(refused("target is not a regular file"));
  } else {
    auto own = metadata_if_any(fs, target, false);
    if (!own) return unexpected(std::move(own.error()));
    if (*own) return unexpected(refused("target is a dangling symbolic link"));
  }
  if (*followed && source.file) {
    // A missing source is not the target; its copy then fails with the open's error.
    auto src = metadata_if_any(fs, *source.file, true);
    if (!src) return unexpected(std::move(src.error()));
    if (*src && same_file(**followed, **src)) {
      if (source.owned) return unexpected(refused("target is the blob's own data file"));
      return true;
    }
  }
  // The directory the target's file lands in, links resolved: never one the store keeps files in.
  std::error_code ec;
  const auto resolved = std::filesystem::weakly_canonical(target, ec);
  auto dir = metadata_if_any(fs, (ec ? target : resolved).parent_path(), true);
  if (!dir) return unexpected(std::move(dir.error()));
  if (*dir) {
    for (const auto* store_dir : {&ctx.options.path.data_path, &ctx.options.path.temp_path}) {
      auto m = metadata_if_any(fs, *store_dir, true);
      if (m && *m && same_file(**dir, **m)) return unexpected(refused("target is inside the store's directory"));
    }
  }
  return false;
}

// The target's bytes and its name on stable storage, before an entry names it.
IoResult<void> sync_target(FileSystem& fs, const std::filesystem::path& target) {
  auto file = fs.open(target, OpenOptions::read_only());
  if (!file) return unexpected(std::move(file.error()));
  if (auto r = (*file)->sync(); !r) return r;
  return fs.sync_dir(target.parent_path());
}

// The entry still names the owned data file: put the renamed file back there.
void restore_owned(const StorageContext& ctx, const std::filesystem::path& target, const std::filesystem::path& owned) {
  const BlobFilePart parts[] = {BlobFilePart::Data};
  ctx.deletions.protect(ctx.hash, parts);
  auto back = ctx.fs.rename(target, owned);
  if (!back) {
    KESTRUNE_ERROR(kLogTarget, "failed to move " + target.string() + " back to owned data location " + owned.string() +
                                   ": " + back.error().message());
    return;
  }
  if (auto synced = ctx.fs.sync_dir(ctx.options.path.data_path); !synced) {
    KESTRUNE_ERROR(kLogTarget, "failed to sync " + ctx.options.path.data_path.string() + ": " + synced.error().message());
  }
}

// Everything up to `Finished`: the items before it are sent here, the last one by the caller.
asio::awaitable<IoResult<void>> export_steps(StorageContext ctx, meta::MetaDb db, api::blobs::ExportPathRequest request,
                                             ExportPathSender tx) {
  const std::filesystem::path target = std::move(request.target);
  if (target.native().empty() || target.native().front() != '/') co_return unexpected(refused("path is not absolute"));
  if (const auto parent = target.parent_path(); !parent.empty()) {
    if (auto r = ctx.fs.create_dir_all(parent); !r) co_return unexpected(std::move(r.error()));
  }

  EntryState entry;
  if (ctx.hash == Hash::empty()) {
    entry = EntryState::complete(InlineData{std::make_shared<const std::vector<std::uint8_t>>()}, NotNeededOutboard{});
  } else {
    auto get = db.get(ctx.hash);
    auto got = co_await std::move(get);
    if (!got) co_return unexpected(std::move(got.error()));
    if (!*got) co_return unexpected(IoError(IoKind::NotFound, "no entry found"));
    if ((*got)->as_partial()) co_return unexpected(IoError(IoKind::InvalidInput, "cannot export partial entry"));
    entry = std::move(**got);
  }
  KESTRUNE_TRACE(kLogTarget, "exporting " + ctx.hash.to_hex() + " to " + target.string());
  auto& complete = std::get<EntryState::Complete>(entry.value);
  auto found = source_of(complete, ctx);
  if (!found) co_return unexpected(std::move(found.error()));
  const Source source = std::move(*found);

  const bool reference = request.mode == ExportMode::TryReference && source.file;
  if (reference) {
    // The target is going to be recorded: a path the entry cannot hold is refused before it is written.
    const EntryState probe = EntryState::complete(ExternalData{{target.string()}, source.size}, NotNeededOutboard{});
    if (auto ok = probe.check_storable(); !ok) co_return unexpected(std::move(ok.error()));
  }
  auto same = check_target(ctx, target, source);
  if (!same) co_return unexpected(std::move(same.error()));

  auto size_known = send_item(tx, ExportPathItem{ExportPathItem::SizeKnown{source.size}});
  if (auto r = co_await std::move(size_known); !r) co_return r;

  if (!source.file) {
    auto file = create_target(ctx.fs, target);
    if (!file) co_return unexpected(std::move(file.error()));
    co_return write_all_at(**file, 0, *source.bytes);
  }
  if (!reference) {
    if (*same) co_return IoResult<void>{};
    auto copy = copy_data_file(&ctx.fs, *source.file, target, source.size, tx);
    auto copied = co_await std::move(copy);
    if (!copied) co_return unexpected(std::move(copied.error()));
    KESTRUNE_TRACE(kLogTarget, "exported " + source.file->string() + " to " + target.string() + ", " +
                                   copy_outcome_name(*copied));
    co_return IoResult<void>{};
  }

  std::vector<std::string> paths{target.string()};
  bool renamed = false;
  bool copy_needed = !*same;
  if (source.owned) {
    auto moved = ctx.fs.rename(*source.file, target);
    if (moved) {
      renamed = true;
      copy_needed = false;
    } else if (moved.error().os_error() != EXDEV) {
      co_return unexpected(std::move(moved.error()));
    }
  }
  if (copy_needed) {
    auto copy = copy_data_file(&ctx.fs, *source.file, target, source.size, tx);
    auto copied = co_await std::move(copy);
    if (!copied) co_return unexpected(std::move(copied.error()));
    KESTRUNE_TRACE(kLogTarget, "exported " + source.file->string() + " also to " + target.string() + ", " +
                                   copy_outcome_name(*copied));
  }
  if (source.external) {
    paths = union_paths(source.external->paths, paths);
    if (paths.size() > kMaxExternalPaths) paths.resize(kMaxExternalPaths);
  }

  IoResult<void> recorded = sync_target(ctx.fs, target);
  if (recorded) {
    EntryState next =
        EntryState::complete(ExternalData{std::move(paths), source.size}, std::move(complete.outboard_location));
    auto update = db.update(ctx.hash, std::move(next));
    recorded = co_await std::move(update);
  }
  if (!recorded && renamed) restore_owned(ctx, target, *source.file);
  co_return recorded;
}

}  // namespace

const char* copy_outcome_name(CopyOutcome outcome) noexcept {
  return outcome == CopyOutcome::Reflinked ? "Reflinked" : "Copied";
}

asio::awaitable<IoResult<CopyOutcome>> copy_data_file(FileSystem* fs, std::filesystem::path source,
                                                      std::filesystem::path target, std::uint64_t size,
                                                      ExportPathSender progress) {
  if (auto cloned = fs->clone_file(source, target); cloned) {
    if (auto fitted = fit_clone(*fs, target, size); !fitted) co_return unexpected(std::move(fitted.error()));
    co_return CopyOutcome::Reflinked;
  }
  auto from = fs->open(source, OpenOptions::read_only());
  if (!from) co_return unexpected(std::move(from.error()));
  auto to = create_target(*fs, target);
  if (!to) co_return unexpected(std::move(to.error()));
  // Progress never waits: a full channel drops the item; only a receiver that is gone ends the copy.
  import::CopyReport report = [&progress](std::uint64_t offset) -> IoResult<void> {
    auto sent = progress.try_send(ExportPathItem{ExportPathItem::Copied{offset}});
    if (!sent && sent.error().kind == platform::async::TrySendErrorKind::Closed) return unexpected(gone_error());
    return {};
  };
  std::shared_ptr<const BlobFile> reader = std::move(*from);
  auto copy = import::copy_with_progress(std::move(reader), size, std::move(*to), std::move(report));
  auto copied = co_await std::move(copy);
  if (!copied) co_return unexpected(std::move(copied.error()));
  co_return CopyOutcome::Copied;
}

asio::awaitable<void> export_path(std::shared_ptr<BlobFileHandle> handle, StorageContext ctx, meta::MetaDb db,
                                  api::blobs::ExportPathRequest request, ExportPathSender tx) {
  KESTRUNE_TRACE(kLogTarget, "(" + api::blobs::request_debug(request) + ", " + api::channel_debug(tx) + ")");
  auto load = load_trellane_file_state(std::move(handle), ctx, db);
  co_await std::move(load);
  auto steps = export_steps(ctx, std::move(db), std::move(request), tx);
  auto done = co_await std::move(steps);
  // A receiver that is gone by now hears nothing either way.
  ExportPathItem last = done ? ExportPathItem{ExportPathItem::Finished{}}
                             : ExportPathItem{ExportPathItem::Failed{std::move(done.error())}};
  auto send = send_item(tx, std::move(last));
  (void)co_await std::move(send);
}

}  // namespace corvane_blobs::store::fs
