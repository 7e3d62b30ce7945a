/*
 * Opens the blob store on demand, shares its client between callers, and bounds the wait for the
 * load. `open` runs the loader in a spawned task that answers through a oneshot channel, so the
 * waiting side can give up while the load goes on. The permit in `State` keeps loads and closes
 * from overlapping across suspensions, while `mu` covers brief accesses to the client and owner.
 * `close` takes the owner out of the state and shuts the store down through it.
 */
#include "core/blob_store.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include "core/data_dir.h"
#include "corvane_blobs/store/fs/store_runtime.h"
#include "platform/async/async_mutex.h"
#include "platform/async/join_handle.h"
#include "platform/async/oneshot.h"
#include "platform/async/timeout.h"

namespace core {

namespace {

namespace async = platform::async;
using corvane_blobs::api::StoreClient;
using corvane_blobs::store::fs::CloseOutcome;
using corvane_blobs::store::fs::FsStore;
using platform::error::Error;
using platform::error::IoError;
using platform::error::Result;
using LoadResult = Result<FsStore, IoError>;

// The store's pieces cannot be reassigned, so the result travels boxed.
using Boxed = std::unique_ptr<LoadResult>;

// Both parameters are taken by value, so they live in this coroutine's frame and outlast the
// `open` that spawned it.
asio::awaitable<void> run_load(asio::awaitable<LoadResult> load, async::OneshotSender<Boxed> out) {
  auto r = std::make_unique<LoadResult>(co_await std::move(load));
  // A load given up at the bound has no receiver any more: its store goes with the value (detached).
  (void)std::move(out).send(std::move(r));
}

// Shows `cause` as it is and keeps its type.
template <class E>
Error transparent(E cause) {
  Error e("opening the blob store");
  e.set_transparent();
  e.set_cause(std::move(cause));
  return e;
}

}  // namespace

// `open` and `close` each keep a shared pointer to this in their frame, so the permit and the
// mutex survive a slot destroyed while one of them is suspended.
struct BlobStoreSlot::State {
  StoreLoader loader;
  async::Clock* clock;
  // The one initialisation permit; whoever holds it may load or close.
  async::AsyncMutex<std::monostate> permit{std::monostate{}};
  // Guards `client` and `owner`; it is not held across a `co_await`.
  std::mutex mu;
  std::optional<StoreClient> client;
  std::optional<corvane_blobs::store::fs::StoreOwner> owner;
  std::atomic<bool> abandoned{false};

  std::optional<StoreClient> current() {
    std::lock_guard lock(mu);
    return client;
  }
};

BlobStoreSlot::BlobStoreSlot(StoreLoader loader, async::Clock& clock) : state_(std::make_shared<State>()) {
  state_->loader = std::move(loader);
  state_->clock = &clock;
}

BlobStoreSlot::~BlobStoreSlot() = default;

bool BlobStoreSlot::abandoned() const { return state_->abandoned.load(); }

asio::awaitable<Result<StoreClient, Error>> BlobStoreSlot::open() {
  std::shared_ptr<State> state = state_;
  if (auto set = state->current()) co_return std::move(*set);
  auto lock = state->permit.lock();
  auto guard = co_await std::move(lock);
  // Second look: the previous holder of the permit may have loaded the store while this call
  // waited. Without it, each waiter would load again.
  if (auto set = state->current()) co_return std::move(*set);

  auto dir = data_dir();
  if (!dir) co_return tl::unexpected(transparent(std::move(dir.error())));
  // Shared with the loader's callback, which may still fire after this call has given up and
  // returned.
  auto repairing = std::make_shared<std::atomic<bool>>(false);
  auto [tx, rx] = async::oneshot<Boxed>();
  auto load = state->loader(*dir / "store", [repairing] { repairing->store(true); });
  (void)async::spawn(run_load(std::move(load), std::move(tx)));

  const auto deadline = async::deadline_after(state->clock->now(), kStoreLoadBound);
  // True once the channel has yielded, even without a value. Answered with `loaded` still empty
  // means that the load task ended without sending a result.
  bool answered = false;
  Boxed loaded;
  {
    // The bound ends this wait, not the load, and `rx` is kept for the second wait below.
    auto bounded = async::timeout_at(*state->clock, deadline, rx.recv());
    auto r = co_await std::move(bounded);
    if (r) {
      answered = true;
      if (*r) loaded = std::move(**r);
    }
  }
  if (!answered && repairing->load()) {
    // A repair runs to its end: giving it up would leave a store that never opens again.
    auto unbounded = rx.recv();
    auto r = co_await std::move(unbounded);
    answered = true;
    if (r) loaded = std::move(*r);
  }
  if (!answered) {
    state->abandoned.store(true);
    co_return tl::unexpected(Error(std::string(kStoreBusyMessage)));
  }
  if (!loaded) co_return tl::unexpected(Error("the blob store's start-up ended without a result"));
  if (!*loaded) co_return tl::unexpected(transparent(std::move(loaded->error())));
  // Filled while the permit is still held, so callers queued in `open` find the client on their
  // second look.
  std::lock_guard lk(state->mu);
  state->client.emplace(std::move((*loaded)->client));
  state->owner.emplace(std::move((*loaded)->owner));
  co_return *state->client;
}

asio::awaitable<CloseOutcome> BlobStoreSlot::close(std::chrono::milliseconds limit) {
  std::shared_ptr<State> state = state_;
  // Waits out a load in progress instead of racing it; `limit` does not cover this wait, only the
  // shutdown.
  auto lock = state->permit.lock();
  auto guard = co_await std::move(lock);
  std::optional<corvane_blobs::store::fs::StoreOwner> owner;
  {
    std::lock_guard lk(state->mu);
    // Cleared before the shutdown is awaited, so the state no longer holds a client of a closing
    // store. The owner needs its own reset, because an optional that was moved from still has a
    // value.
    state->client.reset();
    if (state->owner) owner.emplace(std::move(*state->owner));
    state->owner.reset();
  }
  if (!owner) co_return CloseOutcome::Stopped;
  auto closing = owner->close(limit, *state->clock);
  co_return co_await std::move(closing);
}

BlobStoreSlot& process_blob_store() {
  // Allocated and not deleted, so no destructor of the slot runs at process exit.
  static BlobStoreSlot* slot = new BlobStoreSlot(
      [](std::filesystem::path root, RepairBegan repair_began) -> asio::awaitable<LoadResult> {
        corvane_blobs::store::fs::FsStoreHooks hooks;
        hooks.repair_began = std::move(repair_began);
        auto start = corvane_blobs::store::fs::start_fs_store(std::move(root), std::move(hooks));
        co_return co_await std::move(start);
      },
      async::Clock::real());
  return *slot;
}

bool blob_stores_may_be_running() {
  return process_blob_store().abandoned() || corvane_blobs::store::fs::running_detached_stores() != 0;
}

asio::awaitable<Result<StoreClient, Error>> open_blob_store() {
  auto op = process_blob_store().open();
  co_return co_await std::move(op);
}

}  // namespace core
