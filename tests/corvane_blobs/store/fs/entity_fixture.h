#pragma once
// Entity actors under test: a real metadata actor on a real blobs.db, the store's shared context over
// real files, and a small loop of the test's own in place of the store's main loop: the manager, a
// task set of run tasks (placed by the runtime) and a channel on which test commands report.
//
// A gated command reports `Started` (with the hash, the handle and whether the handle was `Initial`),
// waits until the test releases it, then reports `Finished`; told `Busy` or `Dead` it reports that.
// Every wait of the test is bounded, so a hang fails the test instead of stalling it.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "corvane_blobs/store/fs/entity_manager.h"
#include "corvane_blobs/store/fs/meta/meta_actor.h"
#include "meta/meta_fixture.h"
#include "platform/async/channel.h"
#include "platform/async/clock.h"
#include "platform/async/join_handle.h"
#include "platform/async/oneshot.h"
#include "platform/async/runtime.h"
#include "platform/async/select.h"
#include "platform/async/task_set.h"
#include "platform/async/timeout.h"

namespace corvane_blobs::store::fs::testing {

namespace async = platform::async;
using namespace std::chrono_literals;

// A hash whose first bytes are `n` (little-endian).
inline Hash hash_of(std::uint32_t n) {
  std::array<std::uint8_t, 32> b{};
  b[0] = static_cast<std::uint8_t>(n);
  b[1] = static_cast<std::uint8_t>(n >> 8);
  b[2] = static_cast<std::uint8_t>(n >> 16);
  b[31] = 0x5a;
  return Hash(b);
}

enum class EventKind { Started, Finished, Busy, Dead };

struct Event {
  EventKind kind;
  int id = 0;
  Hash hash;
  const trellane_file::BlobFileHandle* handle = nullptr;
  bool initial = false;
};

inline bool is_initial(const trellane_file::BlobFileHandle& handle) {
  return handle.read([](const trellane_file::BlobStorage& s) {
    return std::holds_alternative<trellane_file::Initial>(s.value);
  });
}

inline asio::awaitable<void> gated_run(int id, async::Sender<Event> events, async::OneshotReceiver<int> release,
                                       EntityAccess access) {
  if (!access.is_ready()) {
    const EventKind kind = access.kind() == EntityAccess::Kind::Busy ? EventKind::Busy : EventKind::Dead;
    Event event{kind, id, Hash(), nullptr, false};  // built before the co_await (see entity_manager.cpp)
    (void)co_await events.send(std::move(event));
    co_return;
  }
  EntityContext& ctx = access.context();
  const bool initial = is_initial(*ctx.handle);
  Event started{EventKind::Started, id, ctx.hash, ctx.handle.get(), initial};
  (void)co_await events.send(std::move(started));
  (void)co_await release.recv();
  Event finished{EventKind::Finished, id, ctx.hash, ctx.handle.get(), false};
  (void)co_await events.send(std::move(finished));
}

inline EntityOperation gated(int id, async::Sender<Event> events, async::OneshotReceiver<int> release) {
  return EntityOperation([id, events = std::move(events), release = std::move(release)](EntityAccess access) mutable {
    return gated_run(id, std::move(events), std::move(release), std::move(access));
  });
}

class EntityTestBase {
 public:
  explicit EntityTestBase(std::size_t workers) {
    rt_ = std::move(*async::Runtime::create({.worker_threads = workers}));
    engine_ = meta::testing::Engine::create(dir_.db());
    open_files_ = std::make_shared<OpenFileRegistry>();
    delete_set_ = std::make_shared<DeleteSet>(dir_.paths(), real_file_system(), *open_files_);
    auto [db, rx] = meta::meta_channel();
    auto actor = meta::start_meta_actor(std::make_unique<meta::testing::TestMetaStore>(engine_), std::move(rx),
                                        delete_set_, {});
    EXPECT_TRUE(actor);
    meta_task_.emplace(async::spawn(*rt_, meta::meta_actor_handle(std::move(*actor)), async::Placement::spread()));
    StoreOptions options = StoreOptions::new_(dir_.root());
    options.path = dir_.paths();
    store_ = std::make_shared<StoreContext>(StoreContext{options, db, std::make_shared<DeleteSetProtect>(delete_set_),
                                                         &real_file_system(), open_files_});
    auto [tx, events] = async::channel<Event>(4096);
    events_tx_.emplace(std::move(tx));
    events_.emplace(std::move(events));
  }
  ~EntityTestBase() {
    manager_.reset();
    runs_.reset();
    store_.reset();
    rt_->shutdown();
  }

  EntityManager& manager() { return *manager_; }
  void make_manager(EntityManagerLimits limits = {}) { manager_.emplace(store_, limits); }

  // Runs `body` as the test's main loop on the calling thread.
  template <class F>
  void run(F body) {
    rt_->block_on(body());
  }

  // A gated command with a fresh release switch.
  EntityOperation command(int id, std::optional<async::OneshotSender<int>>* release) {
    auto [tx, rx] = async::oneshot<int>();
    if (release != nullptr) release->emplace(std::move(tx));
    return gated(id, *events_tx_, std::move(rx));
  }
  // A command that finishes as soon as it has started.
  EntityOperation quick(int id) {
    auto [tx, rx] = async::oneshot<int>();
    (void)std::move(tx).send(0);
    return gated(id, *events_tx_, std::move(rx));
  }

  // Route and spawn what the route returns; true when it started an actor.
  asio::awaitable<bool> route(const Hash& id, EntityOperation op) {
    auto task = co_await manager_->route_to_entity(id, std::move(op));
    if (!task) co_return false;
    runs_->spawn(*rt_, std::move(*task), async::Placement::spread());
    co_return true;
  }
  // Applies the next manager message (bounded wait); true when it respawned an actor.
  asio::awaitable<bool> apply_next() {
    auto next = co_await async::timeout(async::Clock::real(), 5s, manager_->messages().recv());
    if (!next || !*next) {
      ADD_FAILURE() << "no manager message";
      co_return false;
    }
    auto task = manager_->apply(std::move(**next));
    if (!task) co_return false;
    runs_->spawn(*rt_, std::move(*task), async::Placement::spread());
    co_return true;
  }
  // Receives from `rx` (a channel or one-shot receiver) while serving the manager inbox as the store's
  // main loop does: an actor that goes idle meanwhile is pooled or, with commands waiting in the inbox
  // it handed back, started again. Bounded: nullopt (and a failure) after 5 s.
  template <class Rx>
  auto recv_serving(Rx& rx) -> asio::awaitable<decltype(rx.select_take())> {
    auto deadline = async::Deadline::after(async::Clock::real(), 5s);
    for (;;) {
      auto event = co_await async::select(async::SelectOrder::Biased, rx, manager_->messages(), deadline);
      if (event.index() == 0) co_return std::move(std::get<0>(event));
      if (event.index() == 2) {
        ADD_FAILURE() << "nothing received";
        co_return decltype(rx.select_take()){};
      }
      auto& message = std::get<1>(event);
      if (!message) continue;
      auto task = manager_->apply(std::move(*message));
      if (task) runs_->spawn(*rt_, std::move(*task), async::Placement::spread());
    }
  }
  // Waits until the manager inbox holds `n` messages (an actor going idle sends two).
  asio::awaitable<void> messages_queued(std::size_t n) {
    for (int i = 0; i < 5000 && manager_->messages().len() < n; ++i) {
      co_await async::sleep_for(async::Clock::real(), 1ms);
    }
    EXPECT_GE(manager_->messages().len(), n);
  }
  asio::awaitable<Event> next_event() {
    auto next = co_await async::timeout(async::Clock::real(), 5s, events_->recv());
    if (!next || !*next) {
      ADD_FAILURE() << "no event from a test command";
      Event none{EventKind::Dead, -1, Hash(), nullptr, false};
      co_return none;
    }
    co_return std::move(**next);
  }
  // No event arrives within a short while (for commands that must not run or send).
  asio::awaitable<bool> quiet() {
    auto next = co_await async::timeout(async::Clock::real(), 50ms, events_->recv());
    if (next && *next) ADD_FAILURE() << "unexpected event " << static_cast<int>((*next)->kind) << " of " << (*next)->id;
    co_return !next.has_value();
  }
  // The next outcome of a run task.
  asio::awaitable<std::optional<async::TaskSet<void>::Outcome>> next_run_outcome() {
    auto next = co_await async::timeout(async::Clock::real(), 5s, runs_->join_next());
    if (!next) {
      ADD_FAILURE() << "no run task ended";
      co_return std::nullopt;
    }
    co_return std::move(*next);
  }

  // Lets go of the test's own event sender, so the event stream ends once every command is gone.
  void drop_event_sender() { events_tx_.reset(); }
  // Ends the stand-in main loop's run tasks (aborted).
  void drop_runs() { runs_.reset(); }

  async::Runtime& rt() { return *rt_; }
  const std::shared_ptr<StoreContext>& store() const { return store_; }
  async::Receiver<Event>& events() { return *events_; }

 protected:
  meta::testing::StoreDir dir_;
  std::unique_ptr<async::Runtime> rt_;
  std::shared_ptr<meta::testing::Engine> engine_;
  std::shared_ptr<OpenFileRegistry> open_files_;
  std::shared_ptr<DeleteSet> delete_set_;
  std::optional<async::JoinHandle<platform::error::Result<void, meta::ActorError>>> meta_task_;
  std::shared_ptr<StoreContext> store_;
  std::optional<async::Sender<Event>> events_tx_;
  std::optional<async::Receiver<Event>> events_;
  std::optional<async::TaskSet<void>> runs_{std::in_place};
  std::optional<EntityManager> manager_;
};

}  // namespace corvane_blobs::store::fs::testing
