/*
 * Opens a file, fixes its metadata as the reference state, and brings its bytes to where they can
 * be hashed. import_path checks the path and opens it, then hands over to import_opened, which
 * callers can also reach through open_if_regular. There the recorded size and the requested mode
 * choose between memory, an outside reference and a temporary file. The reference state is
 * compared again after the last read on each road, so an entry is not returned for a file seen to
 * change midway.
 */
#include "corvane_blobs/store/fs/import/import_path.h"

#include "corvane_blobs/store/fs/import/copy_with_progress.h"
#include "corvane_blobs/store/fs/import/import_with_outboard.h"
#include "platform/log/log.h"

namespace corvane_blobs::store::fs::import {

using api::blobs::ImportMode;
using platform::error::IoError;
using platform::error::IoKind;
using platform::error::unexpected;

namespace {

IoError changed_error(const std::filesystem::path& path) {
  return IoError(IoKind::Other, "file changed during import: " + path.string());
}

// Whether the opened file is still in the state it was in before its first read.
IoResult<void> check_unchanged(const BlobFile& file, const FileMetadata& before, const std::filesystem::path& path) {
  // Asks the open handle rather than the path, so this notices changes to the file being read, not
  // another file put in its place under the same name.
  auto now = file.metadata();
  if (!now) return unexpected(std::move(now.error()));
  if (!now->same_state(before)) return unexpected(changed_error(path));
  return {};
}

// The open does not wait for a FIFO's writer.
OpenOptions nonblocking_read() {
  OpenOptions o = OpenOptions::read_only();
  o.nonblock = true;
  return o;
}

IoResult<OpenedFile> open_for_import(const ImportContext& ctx, const std::filesystem::path& path,
                                     std::optional<IoResult<FileMetadata>> followed) {
  // A file (links followed, neither a directory nor a link) or a link itself. Failures count as no.
  if (!followed) followed = ctx.fs->metadata(path, true);
  // Devices, FIFOs and sockets count as files here; the check on the opened handle turns them
  // away.
  const bool is_file = *followed && (*followed)->type != FileType::Directory && (*followed)->type != FileType::Symlink;
  if (!is_file) {
    // Reached for a directory, a failed lookup or a link to a directory. A dangling link, for
    // example, fails the followed lookup but is a link itself, so it goes on to the open, which
    // reports the system's own error.
    auto own = ctx.fs->metadata(path, false);
    const bool is_link = own && own->type == FileType::Symlink;
    if (!is_link) return unexpected(IoError(IoKind::InvalidInput, "path is not a file or symlink"));
  }

  // The opened file decides: a device, FIFO or socket has no end to read to, also behind a link.
  auto opened = ctx.fs->open(path, nonblocking_read());
  if (!opened) return unexpected(std::move(opened.error()));
  auto before = (*opened)->metadata();
  if (!before) return unexpected(std::move(before.error()));
  // A directory can get this far through a link, since a plain one was refused above; it is let
  // through to fail when read.
  if (before->type != FileType::Regular && before->type != FileType::Directory) {
    return unexpected(IoError(IoKind::InvalidInput, "path is not a file or symlink"));
  }
  return OpenedFile{std::move(*opened), *before};
}

}  // namespace

// Gives no reason for an empty result: the caller falls back to import_path, which looks again and
// produces the proper error.
std::optional<OpenedFile> open_if_regular(const ImportContext& ctx, const std::filesystem::path& path) {
  if (path.native().empty() || path.native().front() != '/') return std::nullopt;
  auto opened = ctx.fs->open(path, nonblocking_read());
  if (!opened) return std::nullopt;
  auto metadata = (*opened)->metadata();
  if (!metadata || !metadata->is_regular()) return std::nullopt;
  return OpenedFile{std::move(*opened), *metadata};
}

asio::awaitable<IoResult<ImportEntry>> import_path(api::blobs::ImportPathRequest request, ImportContext ctx,
                                                  ProgressSender progress,
                                                  std::optional<IoResult<FileMetadata>> followed) {
  // A copy, because the request is moved into import_opened below.
  const std::filesystem::path path = request.path;
  if (path.native().empty() || path.native().front() != '/') {
    co_return unexpected(IoError(IoKind::InvalidInput, "path must be absolute"));
  }
  auto opened = open_for_import(ctx, path, std::move(followed));
  if (!opened) co_return unexpected(std::move(opened.error()));
  auto body = import_opened(std::move(request), std::move(*opened), std::move(ctx), std::move(progress));
  co_return co_await std::move(body);
}

asio::awaitable<IoResult<ImportEntry>> import_opened(api::blobs::ImportPathRequest request, OpenedFile opened,
                                                    ImportContext ctx, ProgressSender progress) {
  const std::filesystem::path path = std::move(request.path);
  std::shared_ptr<BlobFile> file = std::move(opened.file);
  const FileMetadata before = opened.metadata;
  // This size steers all that follows: the choice of road, the buffer length, the copy length and
  // the size reported to the requester.
  const std::uint64_t size = before.size;

  auto size_known = send_size_known(progress, size);
  if (auto r = co_await std::move(size_known); !r) co_return unexpected(std::move(r.error()));

  const auto& options = *ctx.options;
  ImportSource source;
  // Tested before the mode, so a small file is read into memory even under TryReference. An empty
  // file also comes here and yields an empty buffer.
  if (size <= options.inline_limits.inline_data_limit) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    // A file that has shrunk fails this read; one that has grown would still fill the buffer, and
    // the state check after it catches that.
    if (auto r = read_exact_at(*file, 0, bytes); !r) co_return unexpected(std::move(r.error()));
    if (auto r = check_unchanged(*file, before, path); !r) co_return unexpected(std::move(r.error()));
    // Let go before the wait below, so a slow requester does not keep this handle open.
    file.reset();
    auto finished = send_copy_finished(progress);
    if (auto r = co_await std::move(finished); !r) co_return unexpected(std::move(r.error()));
    source.value = ImportSource::Memory{Bytes(std::move(bytes))};
  } else if (request.mode == ImportMode::TryReference) {
    // The handle travels with the source, for the hashing and for the state check at the end.
    // Nothing is copied, so no CopyFinished is sent.
    source.value = ImportSource::External{path, std::move(file), size};
  } else {
    const std::filesystem::path temp = options.path.new_temp_file();
    const char* outcome = "Reflinked";
    // Any clone failure, whatever its cause, leads to the block copy, so a clone error never
    // reaches the requester.
    if (auto cloned = ctx.fs->clone_file(path, temp); cloned) {
      // The clone went by the path: it must still name the file opened above, unchanged.
      auto now = ctx.fs->metadata(path, true);
      if (!now) co_return unexpected(std::move(now.error()));
      if (!now->same_state(before)) co_return unexpected(changed_error(path));
    } else {
      outcome = "Copied";
      auto target = ctx.fs->open(temp, OpenOptions::create_truncate());
      if (!target) co_return unexpected(std::move(target.error()));
      // Holding progress by reference is sound because the copy is awaited within this block,
      // while the coroutine's own parameter is alive. The offsets are try-sent, so reporting does
      // not make the copy wait for the requester.
      CopyReport report = [&progress](std::uint64_t offset) {
        return try_send_progress(progress, ImportProgressItem{ImportProgressItem::Copied{offset}});
      };
      auto copy = copy_with_progress(file, size, *target, std::move(report));
      auto copied = co_await std::move(copy);
      if (!copied) co_return unexpected(std::move(copied.error()));
    }
    // Covers both roads: a write to the source during the copy or clone shows up here, before the
    // temporary file is used.
    if (auto r = check_unchanged(*file, before, path); !r) co_return unexpected(std::move(r.error()));
    file.reset();
    KESTRUNE_TRACE(kLogTarget, "imported " + path.string() + " to " + temp.string() + ", " + outcome);
    // Opened afresh because a clone leaves no handle and the copy's target was local to its
    // branch; from here both roads are the same.
    auto temp_file = ctx.fs->open(temp, OpenOptions::read_only());
    if (!temp_file) co_return unexpected(std::move(temp_file.error()));
    // The finishing step renames it into the data directory and records the blob complete: its bytes
    // must be on stable storage by then.
    if (auto r = (*temp_file)->sync(); !r) co_return unexpected(std::move(r.error()));
    // Sent after the sync, so the requester is not told the copy is finished when its bytes failed
    // to reach storage.
    auto finished = send_copy_finished(progress);
    if (auto r = co_await std::move(finished); !r) co_return unexpected(std::move(r.error()));
    source.value = ImportSource::TempFile{temp, std::move(*temp_file), size};
  }

  auto hashing = import_with_outboard(std::move(source), request.format, request.scope, ctx, progress);
  auto entry = co_await std::move(hashing);
  if (!entry) co_return unexpected(std::move(entry.error()));
  // Memory and temporary sources were compared before hashing and are hashed from the store's own
  // bytes. A referenced file is read during the hashing itself, so its check has to come after it,
  // using the handle carried in the entry.
  if (const auto* e = std::get_if<ImportSource::External>(&entry->source.value)) {
    // The hash holds only if no byte changed while it was computed.
    if (auto r = check_unchanged(*e->file, before, path); !r) co_return unexpected(std::move(r.error()));
  }
  co_return entry;
}

}  // namespace corvane_blobs::store::fs::import
