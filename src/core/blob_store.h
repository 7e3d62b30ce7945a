#pragma once
// The device's blob store: one per process, opened on first use and closed when the command that
// opened it ends.
//
// `open_blob_store` returns the process's `StoreClient`. The first call loads the store at
// data_dir()/"store" (`start_fs_store`: the store's own runtime, its start-up and actors); callers
// that come while a load runs wait for it and get its client; a failed load leaves the slot empty,
// and the next call loads again. Once set, the slot keeps its client until `close`.
//
// The load is bounded by 10 s on the slot's clock (the caller's timer, not the store's). A load still
// running then is given up with "another Kestrune is already using this device's file store — close
// the other Kestrune window (or CLI) and try again": a locked database fails at once, so a load that
// slow is the one case the message is for. The exception is a repair: once the loader reports that a
// repair of the database began (a store that was not closed cleanly), the bound no longer applies and
// the load runs to its end, however long that takes. A load given up keeps running where it stands,
// detached; `abandoned()` then stays true and the process must end with `_exit` after flushing its
// output, never by returning from main.
//
// `close` is the end of a command: it shuts the store down (the metadata committed, "blobs.db"
// closed and no longer marked in use) and joins its runtime, within a limit; the clients handed out
// must be released by then. A slot never opened, or already closed, counts as closed.
//
// Every operation is asynchronous, resumes on the caller's executor and may be called from any task
// of the main runtime (not from the store's own).

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "corvane_blobs/api/store_client.h"
#include "corvane_blobs/store/fs/fs_store.h"
#include "platform/async/clock.h"
#include "platform/error/error.h"
#include "platform/error/io_error.h"

namespace core {

namespace asio = platform::async::asio;

inline constexpr std::chrono::seconds kStoreLoadBound{10};
// The message of a load given up at the bound.
inline constexpr std::string_view kStoreBusyMessage =
    "another Kestrune is already using this device's file store \xE2\x80\x94 close the other Kestrune window (or "
    "CLI) and try again";

// What a loader calls, once, when a repair of the store's database has begun. Any thread.
using RepairBegan = std::function<void()>;
// Starts the store at its root. The process's loader is `start_fs_store` with the repair reported.
using StoreLoader = std::function<asio::awaitable<platform::error::Result<corvane_blobs::store::fs::FsStore,
                                                                          platform::error::IoError>>(
    std::filesystem::path root, RepairBegan repair_began)>;

class BlobStoreSlot {
 public:
  // `clock` must outlive the slot.
  BlobStoreSlot(StoreLoader loader, platform::async::Clock& clock);
  ~BlobStoreSlot();
  BlobStoreSlot(const BlobStoreSlot&) = delete;
  BlobStoreSlot& operator=(const BlobStoreSlot&) = delete;

  // The store's client. Errors: "cannot determine a data directory" (core::CoreError); the busy
  // message; the loader's error (shown as it is, kept as the cause).
  asio::awaitable<platform::error::Result<corvane_blobs::api::StoreClient, platform::error::Error>> open();

  // Closes an opened store within `limit` (see the top of this file): Stopped when it stopped, or
  // when nothing was open. StillRunning leaves the slot closed all the same (no later open).
  asio::awaitable<corvane_blobs::store::fs::CloseOutcome> close(std::chrono::milliseconds limit);

  // Whether a load was given up at the bound.
  bool abandoned() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The process's slot: `start_fs_store` on the real clock.
BlobStoreSlot& process_blob_store();
// Whether a store thread of this process may still run: the process slot's load was given up at its
// bound, or a store that did not stop in time still runs detached. While it may, no static destructor
// may run beside it: the process ends with `_exit`, output flushed.
bool blob_stores_may_be_running();
// `process_blob_store().open()`.
asio::awaitable<platform::error::Result<corvane_blobs::api::StoreClient, platform::error::Error>> open_blob_store();

}  // namespace core
