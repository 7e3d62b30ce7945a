#pragma once
// The store's own runtime and how it ends.
//
// `start_fs_store` builds the runtime; the store's start-up task, metadata actor, main loop, entity
// actors and tasks all run on it. The runtime may only be shut down from a thread outside it, so the
// main loop does not drop it itself: the `StoreRuntime` holder, the last thing the main loop's state
// releases, hands it over. Dropping the holder marks the runtime as no longer needed by the store
// (TRACE "dropping store runtime"); from then on whoever owns the store (`StoreOwner`, store_owner.h)
// shuts it down from outside (TRACE "store runtime dropped"). An owner that went away before
// (detached the store) leaves the shutdown to a thread of its own that the holder's drop starts.
//
// While a detached store's runtime still runs, it is counted in `running_detached_stores()`, so that
// the process can end with `_exit` (after flushing its output) instead of destroying static objects
// under a running store thread.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "platform/async/oneshot.h"
#include "platform/async/runtime.h"

namespace corvane_blobs::store::fs {

// Stores whose owner was dropped while they still ran, and whose runtime has not been shut down yet.
std::size_t running_detached_stores() noexcept;

// The thread names of store runtimes: "corvane-blob-store-" + a process-wide counter from 0 (the kernel
// gets "blobstore-" + the same number).
platform::async::ThreadName next_store_thread_name();

namespace detail {

// The runtime between the store (main loop) and its owner. Thread-safe.
class RuntimeHandoff {
 public:
  explicit RuntimeHandoff(std::unique_ptr<platform::async::Runtime> runtime);

  // The store no longer needs the runtime (main loop ended or start-up failed). Once.
  void store_done();
  // The owner's wait for store_done().
  platform::async::OneshotReceiver<std::monostate> take_done_receiver();
  // The runtime once the store is done; null before (or when already taken). Shut it down from outside.
  std::unique_ptr<platform::async::Runtime> take_if_done();
  // The owner goes away without a shutdown: a store still running is detached and counted (its
  // runtime is shut down by a thread of its own when the store is done); a done store's runtime comes
  // back for the caller to shut down.
  std::unique_ptr<platform::async::Runtime> detach();

  platform::async::Runtime& runtime() { return *raw_; }

 private:
  enum class State { Running, Done, Detached };
  std::mutex mu_;
  State state_ = State::Running;
  std::unique_ptr<platform::async::Runtime> runtime_;
  platform::async::Runtime* raw_;
  std::optional<platform::async::OneshotSender<std::monostate>> done_tx_;
  std::optional<platform::async::OneshotReceiver<std::monostate>> done_rx_;
};

}  // namespace detail

// The main loop's hold on the runtime; dropping it is `RuntimeHandoff::store_done`. Movable; an empty
// (moved-from) holder does nothing.
class StoreRuntime {
 public:
  explicit StoreRuntime(std::shared_ptr<detail::RuntimeHandoff> handoff) : handoff_(std::move(handoff)) {}
  StoreRuntime(StoreRuntime&&) noexcept = default;
  StoreRuntime& operator=(StoreRuntime&&) = delete;
  ~StoreRuntime() {
    if (handoff_) handoff_->store_done();
  }

 private:
  std::shared_ptr<detail::RuntimeHandoff> handoff_;
};

}  // namespace corvane_blobs::store::fs
