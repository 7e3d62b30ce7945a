/*
 * Collects a stream of byte chunks into an import source and hands it on to be hashed. Channel
 * items are first adapted to a `ByteStream`, so the collecting code does not depend on where the
 * chunks come from. Content up to the inline limit stays in memory, and larger content moves to a
 * temporary file partway through. Progress follows the same path: copied totals while collecting,
 * then the size, then the end of the copy, and only then does hashing begin.
 */
#include "corvane_blobs/store/fs/import/import_byte_stream.h"

#include "corvane_blobs/store/fs/import/import_with_outboard.h"
#include "platform/log/log.h"

namespace corvane_blobs::store::fs::import {

using api::blobs::ByteStreamItem;
using platform::error::IoError;
using platform::error::IoKind;
using platform::error::unexpected;

// Tells a finished stream from a broken one. An explicit end item closes the stream normally,
// while a channel that closes without one yields an unexpected end of file, so content cut short
// is not imported as if it were whole.
ByteStream byte_stream_items(platform::async::Receiver<ByteStreamItem> items) {
  return ByteStream([items = std::move(items)](ByteStream::Yielder out) mutable -> asio::awaitable<void> {
    for (;;) {
      auto recv = items.recv();
      auto item = co_await std::move(recv);
      if (!item) {
        IoResult<Bytes> ended = unexpected(IoError(IoKind::UnexpectedEof, ""));
        auto last = out.yield(std::move(ended));
        co_await std::move(last);
        co_return;
      }
      auto* chunk = std::get_if<ByteStreamItem::Chunk>(&item->value);
      if (chunk == nullptr) co_return;  // End
      IoResult<Bytes> bytes = std::move(chunk->data);
      auto yield = out.yield(std::move(bytes));
      // A false result from the yield ends the loop, and the remaining items are not received.
      if (!co_await std::move(yield)) co_return;
    }
  });
}

// Yields the buffer once and then ends. `collect` recognises this shape and, within the inline
// limit, keeps the very same buffer. Empty data still counts as one chunk, of size 0.
ByteStream single_chunk_stream(Bytes data) {
  return ByteStream([data = std::move(data)](ByteStream::Yielder out) mutable -> asio::awaitable<void> {
    IoResult<Bytes> only = std::move(data);
    auto yield = out.yield(std::move(only));
    co_await std::move(yield);
  });
}

namespace {

// The content once it has moved to a temporary file: written at its end, position `total`.
struct Disk {
  std::filesystem::path path;
  std::shared_ptr<BlobFile> file;
};

// The collecting part: the stream is dropped when it returns.
[[gnu::noinline]] asio::awaitable<IoResult<ImportSource>> collect(ByteStream stream, ImportContext ctx,
                                                                  ProgressSender progress) {
  // The limit is inclusive. With a limit of 10 and chunks of 4, 4, 4 and 5 bytes, the totals 4 and
  // 8 stay in memory and are reported. The third chunk makes 12, so the 8 gathered bytes go to a
  // file at offset 0 and the chunk at offset 8. The fourth is written at offset 12 and reported as
  // 17.
  const std::uint64_t limit = ctx.options->inline_limits.inline_data_limit;
  ImportSource source;
  {
    auto next_first = stream.next();
    auto first = co_await std::move(next_first);
    if (!first) {
      // A stream that ends without a chunk is valid and gives empty content in memory.
      source.value = ImportSource::Memory{};
    } else if (!*first) {
      co_return unexpected(std::move(first->error()));
    } else {
      std::vector<Bytes> pending{std::move(**first)};
      // Reads one item ahead, because only the second answer shows whether the first chunk is the
      // whole content and can be kept without copying.
      auto next_second = stream.next();
      auto second = co_await std::move(next_second);
      bool more = true;
      if (!second) {
        // Remembers that the stream has ended, so the loop below does not ask it for another item.
        more = false;
      } else if (!*second) {
        co_return unexpected(std::move(second->error()));
      } else {
        pending.push_back(std::move(**second));
      }
      if (!more && pending[0].size() <= limit) {
        // A single chunk within the limit: the same shared buffer, no report.
        source.value = ImportSource::Memory{std::move(pending[0])};
      } else {
        std::vector<std::uint8_t> memory;
        // Counts the bytes taken so far, which is also the file offset of the next chunk.
        std::uint64_t total = 0;
        std::optional<Disk> disk;
        std::size_t next_pending = 0;
        for (;;) {
          Bytes chunk;
          // The chunks read ahead go first, in their order of arrival, before the stream is asked
          // again. A single chunk above the limit also comes through here and goes straight to a
          // file.
          if (next_pending < pending.size()) {
            chunk = std::move(pending[next_pending++]);
          } else if (!more) {
            break;
          } else {
            auto next = stream.next();
            auto item = co_await std::move(next);
            if (!item) break;
            if (!*item) co_return unexpected(std::move(item->error()));
            chunk = std::move(**item);
          }
          const std::uint64_t at = total;
          total += chunk.size();
          // Once the file exists, chunks go directly to it and memory is no longer used. A report
          // that cannot be sent ends the import, here as in the memory branch.
          if (disk) {
            if (auto w = write_all_at(*disk->file, at, chunk.span()); !w) co_return unexpected(std::move(w.error()));
            auto send = send_copied(progress, total);
            auto sent = co_await std::move(send);
            if (!sent) co_return unexpected(std::move(sent.error()));
            continue;
          }
          if (total <= limit) {
            memory.insert(memory.end(), chunk.span().begin(), chunk.span().end());
            if (auto r = try_send_progress(progress, ImportProgressItem{ImportProgressItem::Copied{total}}); !r) {
              co_return unexpected(std::move(r.error()));
            }
            continue;
          }
          // Past the limit: everything so far and this chunk go to a new temporary file.
          Disk d{ctx.options->path.new_temp_file(), nullptr};
          KESTRUNE_TRACE(kLogTarget, "writing to temp file: " + d.path.string());
          auto f = ctx.fs->open(d.path, OpenOptions::read_write_create_truncate());
          if (!f) co_return unexpected(std::move(f.error()));
          d.file = std::move(*f);
          if (auto w = write_all_at(*d.file, 0, memory); !w) co_return unexpected(std::move(w.error()));
          // `memory` holds exactly the bytes before this chunk, so its size equals `at`.
          if (auto w = write_all_at(*d.file, memory.size(), chunk.span()); !w) {
            co_return unexpected(std::move(w.error()));
          }
          memory = {};
          // Set only after both writes have succeeded; from the next chunk on, this selects the
          // file branch above.
          disk = std::move(d);
        }
        if (disk) {
          // Synced before the finishing step renames it into the data directory.
          if (auto r = disk->file->sync(); !r) co_return unexpected(std::move(r.error()));
          // The open file travels with its path and the byte count, so later steps need not open
          // it or ask for its length.
          source.value = ImportSource::TempFile{std::move(disk->path), std::move(disk->file), total};
        } else {
          source.value = ImportSource::Memory{Bytes(std::move(memory))};
        }
      }
    }
  }
  co_return source;
}

}  // namespace

// The size is announced only after the whole stream has been collected, since a stream does not
// state its length beforehand. Either report failing ends the import with that error, and the
// collected source is dropped.
asio::awaitable<IoResult<ImportSource>> receive_import_source(ByteStream stream, ImportContext ctx,
                                                             ProgressSender progress) {
  auto collecting = collect(std::move(stream), ctx, progress);
  auto collected = co_await std::move(collecting);
  if (!collected) co_return unexpected(std::move(collected.error()));
  ImportSource source = std::move(*collected);
  const std::uint64_t size = source.size();
  auto size_known = send_size_known(progress, size);
  if (auto r = co_await std::move(size_known); !r) co_return unexpected(std::move(r.error()));
  auto finished = send_copy_finished(progress);
  if (auto r = co_await std::move(finished); !r) co_return unexpected(std::move(r.error()));
  co_return source;
}

// The request contributes the format and the scope here, while the content comes solely from
// `items`. An error while receiving returns before hashing starts.
asio::awaitable<IoResult<ImportEntry>> import_byte_stream(api::blobs::ImportByteStreamRequest request,
                                                         platform::async::Receiver<ByteStreamItem> items,
                                                         ImportContext ctx, ProgressSender progress) {
  auto stream = byte_stream_items(std::move(items));
  auto receive = receive_import_source(std::move(stream), ctx, progress);
  auto source = co_await std::move(receive);
  if (!source) co_return unexpected(std::move(source.error()));
  auto hashing = import_with_outboard(std::move(*source), request.format, request.scope, ctx, progress);
  co_return co_await std::move(hashing);
}

}  // namespace corvane_blobs::store::fs::import
