/*
 * Passes a store's runtime between the store, which runs on it, and the owner, which shuts it down
 * from outside. One mutex guards the state: Running turns into Done when the store finishes first,
 * or into Detached when the owner leaves first, and the side that comes second takes the runtime.
 * A process-wide counter follows the detached stores until their runtimes are gone.
 */
#include "corvane_blobs/store/fs/store_runtime.h"

#include <string>
#include <thread>

#include "platform/log/log.h"

namespace corvane_blobs::store::fs {

namespace {
constexpr const char* kStoreRuntimeTarget = "corvane_blobs::store::fs";
std::atomic<std::size_t> g_detached_running{0};
std::atomic<std::uint64_t> g_thread_counter{0};
}  // namespace

std::size_t running_detached_stores() noexcept { return g_detached_running.load(); }

platform::async::ThreadName next_store_thread_name() {
  const std::string n = std::to_string(g_thread_counter.fetch_add(1));
  return platform::async::ThreadName{"corvane-blob-store-" + n, "blobstore-" + n};
}

namespace detail {

// `runtime_` is declared before `raw_`, so `get()` reads a member that is already filled.
RuntimeHandoff::RuntimeHandoff(std::unique_ptr<platform::async::Runtime> runtime)
    : runtime_(std::move(runtime)), raw_(runtime_.get()) {
  auto [tx, rx] = platform::async::oneshot<std::monostate>();
  done_tx_.emplace(std::move(tx));
  done_rx_.emplace(std::move(rx));
}

void RuntimeHandoff::store_done() {
  KESTRUNE_TRACE(kStoreRuntimeTarget, "dropping store runtime");
  std::unique_ptr<platform::async::Runtime> orphan;
  std::optional<platform::async::OneshotSender<std::monostate>> tx;
  {
    std::lock_guard lock(mu_);
    if (state_ == State::Detached) {
      orphan = std::move(runtime_);
    } else {
      // Set before the signal goes out, so an owner woken by it finds Done in `take_if_done`.
      state_ = State::Done;
    }
    tx = std::move(done_tx_);
    done_tx_.reset();
  }
  if (tx) (void)std::move(*tx).send(std::monostate{});
  if (orphan) {
    // Nobody outside waits for this store any more; its runtime cannot be shut down from here (this is
    // one of its own threads), so a thread of its own does it and then uncounts the store.
    std::thread([rt = std::move(orphan)]() mutable {
      rt->shutdown();
      rt.reset();
      // Uncounted last, so the store still counts while its runtime is being torn down.
      g_detached_running.fetch_sub(1);
    }).detach();
  }
}

platform::async::OneshotReceiver<std::monostate> RuntimeHandoff::take_done_receiver() {
  std::lock_guard lock(mu_);
  auto rx = std::move(*done_rx_);
  done_rx_.reset();
  return rx;
}

std::unique_ptr<platform::async::Runtime> RuntimeHandoff::take_if_done() {
  std::lock_guard lock(mu_);
  if (state_ != State::Done) return nullptr;
  return std::move(runtime_);
}

std::unique_ptr<platform::async::Runtime> RuntimeHandoff::detach() {
  std::lock_guard lock(mu_);
  if (state_ == State::Done) return std::move(runtime_);
  // A second call finds Detached and returns null without counting the store twice.
  if (state_ == State::Running && runtime_) {
    state_ = State::Detached;
    g_detached_running.fetch_add(1);
  }
  return nullptr;
}

}  // namespace detail

}  // namespace corvane_blobs::store::fs
