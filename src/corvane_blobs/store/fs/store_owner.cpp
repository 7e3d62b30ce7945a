/*
 * Ends a store from outside its runtime, either awaited through `close` or without waiting in the
 * destructor. Both release the owner's client first, because a held client keeps the main loop
 * going, and then ask the shared handoff for the runtime, which it gives up only once the store is
 * done.
 */
#include "corvane_blobs/store/fs/store_owner.h"

#include "platform/async/spawn_blocking.h"
#include "platform/async/timeout.h"
#include "platform/log/log.h"

namespace corvane_blobs::store::fs {

namespace {
constexpr const char* kStoreOwnerTarget = "corvane_blobs::store::fs";
}

const char* close_outcome_name(CloseOutcome outcome) noexcept {
  return outcome == CloseOutcome::Stopped ? "stopped" : "still running";
}

StoreOwner::StoreOwner(api::StoreClient client, std::shared_ptr<detail::RuntimeHandoff> handoff)
    : client_(std::make_shared<const api::StoreClient>(std::move(client))), handoff_(std::move(handoff)), done_(handoff_->take_done_receiver()) {}

StoreOwner::~StoreOwner() {
  if (!handoff_) return;  // moved from
  client_.reset();
  if (auto rt = handoff_->detach()) {
    rt->shutdown();
    KESTRUNE_TRACE(kStoreOwnerTarget, "store runtime dropped");
  }
}

asio::awaitable<CloseOutcome> StoreOwner::close(std::chrono::milliseconds limit, platform::async::Clock& clock) {
  if (stopped_) co_return CloseOutcome::Stopped;
  // One deadline covers both waits: with a limit of 5 s, a shutdown reply after 2 s leaves 3 s for
  // the done signal.
  const auto deadline = platform::async::deadline_after(clock.now(), limit);
  if (client_) {
    auto op = platform::async::timeout_at(clock, deadline, client_->shutdown());
    (void)co_await std::move(op);  // a store whose metadata actor has ended already answers nothing
    client_.reset();
  }
  if (done_) {
    auto op = platform::async::timeout_at(clock, deadline, done_->recv());
    auto done = co_await std::move(op);
    // `done_` stays set on this path, so a repeated call skips the released client and waits on
    // the same receiver again.
    if (!done) co_return CloseOutcome::StillRunning;
    done_.reset();
  }
  if (auto rt = handoff_->take_if_done()) {
    auto op = platform::async::spawn_blocking([rt = std::move(rt)]() mutable {
      rt->shutdown();
      rt.reset();
    });
    co_await std::move(op);
    KESTRUNE_TRACE(kStoreOwnerTarget, "store runtime dropped");
  }
  stopped_ = true;
  co_return CloseOutcome::Stopped;
}

}  // namespace corvane_blobs::store::fs
