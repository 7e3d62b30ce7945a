#pragma once
// `StoreOwner`: what `start_fs_store` hands its caller beside the store client, holding the store's
// runtime. The store itself runs until every store client is gone (its main loop then runs its exit
// sequence); the owner decides what happens to the runtime afterwards.
//
//   auto [client, owner] = std::move(*co_await start_fs_store(root));
//   ...use client (and copies of it); drop them...
//   CloseOutcome done = co_await owner.close(5s);
//
// `close` is for a caller that wants the metadata committed and the database closed before the store
// goes away. Within `limit` it: sends `ShutdownRequest` through the owner's client and awaits its reply
// (the metadata actor commits its open batch and closes "blobs.db"); releases the owner's client; waits
// for the main loop's exit sequence (running entities stop and persist their state); then shuts the
// runtime down on the caller's blocking pool, which joins the store's threads. `Stopped` when all of
// that happened within the limit; `StillRunning` when the store has not stopped by then (a client held
// elsewhere keeps it running; the database is closed by then if the shutdown request was answered).
// Call it from a task or main routine of another runtime, never from the store's own; resumes on the
// caller's executor. After `StillRunning` it may be called again.
//
// Dropping an owner never waits for the store: a store whose main loop has ended has its runtime shut
// down at once (its threads are idle); a store still running is detached, its threads go on, and it
// counts in `running_detached_stores()` until it ends. A process that ends while that count is not 0
// must end with `_exit` after flushing its output, never by returning from `main`.

#include <chrono>
#include <memory>
#include <optional>

#include "corvane_blobs/api/store_client.h"
#include "corvane_blobs/store/fs/store_runtime.h"
#include "platform/async/clock.h"

namespace corvane_blobs::store::fs {

namespace asio = platform::async::asio;

enum class CloseOutcome { Stopped, StillRunning };
// "stopped" or "still running".
const char* close_outcome_name(CloseOutcome outcome) noexcept;

class StoreOwner {
 public:
  StoreOwner(api::StoreClient client, std::shared_ptr<detail::RuntimeHandoff> handoff);
  StoreOwner(StoreOwner&&) noexcept = default;
  StoreOwner& operator=(StoreOwner&&) = delete;
  ~StoreOwner();

// `clock` and this owner must stay valid until the returned awaitable completes.
  asio::awaitable<CloseOutcome> close(std::chrono::milliseconds limit,
                                      platform::async::Clock& clock = platform::async::Clock::real());

  // The owner's client for a task of the store's own that must not keep the store running (the
  // garbage collector): gone once `close` has released it or the owner is dropped.
  std::weak_ptr<const api::StoreClient> weak_client() const { return client_; }

 private:
  std::shared_ptr<const api::StoreClient> client_;
  std::shared_ptr<detail::RuntimeHandoff> handoff_;
  std::optional<platform::async::OneshotReceiver<std::monostate>> done_;
  bool stopped_ = false;
};

}  // namespace corvane_blobs::store::fs
