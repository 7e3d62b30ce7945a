#include "corvane_blobs/store/fs/blob_state.h"

#include <optional>
#include <string>

#include "corvane_blobs/store/fs/internal_command.h"
#include "platform/async/oneshot.h"
#include "platform/log/log.h"
#include "trellane/outboard.h"
#include "trellane/tree_geometry.h"

namespace corvane_blobs::store::fs {

using platform::error::IoError;
using platform::error::IoKind;
using platform::error::unexpected;
using namespace trellane_file;  // NOLINT: the storage state types

namespace {

constexpr const char* kBlobStateTarget = "corvane_blobs::store::fs";
using trellane::kGroupSize;

SharedBytes shared(std::vector<std::uint8_t> bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

// Puts `Initial` back when the loader's frame goes away before it installed a state (cancelled, or
// ended by a panic), so its waiters do not wait for ever.
struct LoaderGuard {
  std::shared_ptr<BlobFileHandle> handle;
  bool armed = true;
  ~LoaderGuard() {
    if (armed) handle->abandon_load();
  }
};

IoResult<std::shared_ptr<BlobFile>> open_for_reading(const StorageContext& ctx, const std::filesystem::path& path) {
  return ctx.fs.open(path, OpenOptions{.read = true});
}

// The state of a `Complete` entry: its data and outboard in memory or opened for reading.
IoResult<CompleteState> open_complete(const StorageContext& ctx, const EntryState::Complete& entry) {
  CompleteState state;
  std::uint64_t size = 0;
  if (const auto* inline_data = std::get_if<InlineData>(&entry.data_location)) {
    auto bytes = inline_data->bytes ? inline_data->bytes : shared({});
    size = bytes->size();
    state.data = std::move(bytes);
  } else if (const auto* owned = std::get_if<OwnedData>(&entry.data_location)) {
    size = owned->size;
    auto file = open_for_reading(ctx, ctx.options.path.data_file(ctx.hash));
    if (!file) return unexpected(file.error());
    state.data = SizedFile{std::move(*file), size};
  } else {
    const auto& external = std::get<ExternalData>(entry.data_location);
    size = external.size;
    if (external.paths.empty()) return unexpected(IoError(IoKind::Other, "no external data path"));
    auto file = open_for_reading(ctx, external.paths.front());
    if (!file) return unexpected(file.error());
    state.data = SizedFile{std::move(*file), size};
  }
  if (const auto* inline_outboard = std::get_if<InlineOutboard>(&entry.outboard_location)) {
    state.outboard = inline_outboard->bytes ? inline_outboard->bytes : shared({});
  } else if (std::holds_alternative<OwnedOutboard>(entry.outboard_location)) {
    // The data file, if one was opened, closes with `state` on this way out.
    auto file = open_for_reading(ctx, ctx.options.path.outboard_file(ctx.hash));
    if (!file) return unexpected(file.error());
    state.outboard = SizedFile{std::move(*file), size <= kGroupSize ? 0 : trellane::outboard_size(size)};
  } else {
    state.outboard = shared({});
  }
  return state;
}

// The state of a blob other than the empty one as its entry and files describe it; any failure is
// `Poisoned`.
asio::awaitable<BlobStorage> read_state(StorageContext ctx, meta::MetaDb db) {
  auto lookup = db.get(ctx.hash);
  auto entry = co_await std::move(lookup);
  if (!entry) co_return BlobStorage(Poisoned{});
  if (!*entry) co_return BlobStorage(Absent{});
  if (const auto* complete = (*entry)->as_complete()) {
    auto state = open_complete(ctx, *complete);
    if (!state) co_return BlobStorage(Poisoned{});
    co_return BlobStorage(std::move(*state));
  }
  auto files = PartialFileState::load(ctx);
  if (!files) co_return BlobStorage(Poisoned{});
  const auto status = files->bitfield.status();
  if (!status.complete) co_return BlobStorage(std::move(*files));
  auto converted = std::move(*files).into_complete(ctx, status.validated_size.value_or(files->bitfield.size()));
  if (!converted) co_return BlobStorage(Poisoned{});
  KESTRUNE_DEBUG(trellane_file::kLogTarget, "File was reconstructed as complete");
  auto record = db.update(ctx.hash, std::move(converted->second));
  auto recorded = co_await std::move(record);
  // A failed record closes the converted state's files as it goes; the database keeps `Partial`.
  if (!recorded) co_return BlobStorage(Poisoned{});
  co_return BlobStorage(std::move(converted->first));
}

}  // namespace

bool HandleChanges::Source::poll_or_watch(const std::shared_ptr<platform::async::detail::Wakeup>& w) {
  if (handle->version() != seen) return true;
  handle->add_watcher([weak = std::weak_ptr(w)] {
    if (auto wakeup = weak.lock()) wakeup->fire();
  });
  // A change published before the watcher was added has already raised the version.
  return handle->version() != seen;
}

asio::awaitable<void> wait_for_change(std::shared_ptr<BlobFileHandle> handle, std::uint64_t seen) {
  while (handle->version() == seen) {
    auto [tx, rx] = platform::async::oneshot<bool>();
    // The watcher may outlive this wait (it fires at the next change); its send then finds no receiver.
    auto sender = std::make_shared<std::optional<platform::async::OneshotSender<bool>>>(std::move(tx));
    handle->add_watcher([sender] {
      if (*sender) (void)std::move(**sender).send(true);
    });
    // A change published before the watcher was added has already raised the version.
    if (handle->version() != seen) break;
    auto wait = rx.recv();
    (void)co_await std::move(wait);
  }
}

asio::awaitable<void> load_trellane_file_state(std::shared_ptr<BlobFileHandle> handle, StorageContext ctx,
                                               meta::MetaDb db) {
  for (;;) {
    switch (handle->begin_load()) {
      case BlobFileHandle::LoadRole::Loaded:
        co_return;
      case BlobFileHandle::LoadRole::Loader: {
        if (ctx.hash == format::Hash::empty()) {
          handle->install(CompleteState{shared({}), shared({})});
          co_return;
        }
        LoaderGuard guard{handle};
        auto read = read_state(ctx, db);
        auto state = co_await std::move(read);
        guard.armed = false;
        handle->install(std::move(state));
        co_return;
      }
      case BlobFileHandle::LoadRole::Wait:
        break;
    }
    // Someone else loads: wait until the state is no longer `Loading`. A loader that went away puts
    // `Initial` back, and the next round may make this caller the loader.
    for (;;) {
      const std::uint64_t seen = handle->version();
      if (!handle->is_loading()) break;
      auto change = wait_for_change(handle, seen);
      co_await std::move(change);
    }
  }
}

asio::awaitable<IoResult<void>> write_batch(std::shared_ptr<BlobFileHandle> handle, StorageContext ctx,
                                            meta::MetaDb db, std::vector<api::blobs::ContentItem> batch,
                                            api::blobs::Bitfield bitfield) {
  KESTRUNE_TRACE(kBlobStateTarget, "write_batch bitfield=" + bitfield.to_string() + " batch=" + std::to_string(batch.size()));
  auto written = handle->write_batch(batch, bitfield, ctx);
  // The storage's own error stays as the cause: a full disk must say so to whoever reports it.
  if (!written) co_return unexpected(platform::error::with_cause(IoError(IoKind::Other, "write batch failed"), std::move(written.error())));
  if (!*written) co_return IoResult<void>();
  auto queue = db.merge_nowait(ctx.hash, std::move(**written));
  co_return co_await std::move(queue);
}

void entity_stop_hook(const Hash& hash, BlobFileHandle& handle, const StorageContext& ctx, EntityStopCause cause) {
  KESTRUNE_TRACE(kBlobStateTarget, "persist " + hash.debug() + " due to " + entity_stop_cause_name(cause));
  std::optional<platform::log::Span> span;
  if (platform::log::enabled(platform::log::Level::Info, kBlobStateTarget)) {
    span.emplace("persist", std::initializer_list<platform::log::Field>{{"hash", hash.short_text()}});
  }
  handle.persist_on_shutdown(ctx);
}

}  // namespace corvane_blobs::store::fs
