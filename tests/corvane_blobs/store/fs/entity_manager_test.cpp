#include "corvane_blobs/store/fs/entity_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "entity_fixture.h"
#include "platform/error/panic.h"
#include "support/log/captured_log.h"

namespace corvane_blobs::store::fs {
namespace {

using namespace testing;
using platform::log::Level;
using Release = std::optional<async::OneshotSender<int>>;

constexpr const char* kStore = "corvane_blobs::store::fs";

void release(Release& r) {
  ASSERT_TRUE(r.has_value());
  (void)std::move(*r).send(1);
  r.reset();
}

std::vector<std::string> lines(const test_support::CapturedLog& log, Level level, std::string_view target) {
  std::vector<std::string> out;
  for (const auto& e : log.events()) {
    if (e.level == level && e.target == target) out.push_back(e.message);
  }
  return out;
}

// Manager and actors on a runtime with the parameter's number of workers.
class EntityManagerTest : public ::testing::TestWithParam<std::size_t>, public EntityTestBase {
 protected:
  EntityManagerTest() : EntityTestBase(GetParam()) { make_manager(); }
};

// One command on a new actor; the idle stop persists with `Idle`, hands the actor back in two messages
// and pools it with its handle reset. The next new hash reuses the most recently pooled actor.
TEST_P(EntityManagerTest, OneCommandThenIdleStopPoolsTheActorAndTheLastPooledIsReused) {
  test_support::CapturedLog log("corvane_blobs=trace");
  run([&]() -> asio::awaitable<void> {
    const Hash a = hash_of(1), c = hash_of(3), b = hash_of(2);
    Release go_a, go_c;
    EXPECT_TRUE(co_await route(a, command(1, &go_a)));
    EXPECT_TRUE(co_await route(c, command(3, &go_c)));  // a second actor: a's is busy
    const trellane_file::BlobFileHandle* handle_c = nullptr;
    for (int i = 0; i < 2; ++i) {
      Event started = co_await next_event();
      EXPECT_EQ(started.kind, EventKind::Started);
      EXPECT_TRUE(started.initial);
      EXPECT_EQ(started.hash, started.id == 1 ? a : c);
      if (started.id == 3) handle_c = started.handle;
    }
    // a goes idle and is pooled first, then c.
    for (const Hash& h : std::vector<Hash>{a, c}) {
      release(h == a ? go_a : go_c);
      EXPECT_EQ((co_await next_event()).kind, EventKind::Finished);
      EXPECT_FALSE(co_await apply_next());  // Shutdown
      EXPECT_EQ(manager().entry_state(h), EntityManager::EntryState::ShuttingDown);
      EXPECT_FALSE(co_await apply_next());  // ShutdownComplete: pooled
      EXPECT_EQ(manager().entry_state(h), std::nullopt);
    }
    EXPECT_EQ(manager().pool_size(), 2u);
    EXPECT_EQ(manager().live_count(), 0u);

    Release go;
    EXPECT_TRUE(co_await route(b, command(2, &go)));
    Event started = co_await next_event();
    EXPECT_EQ(started.hash, b);
    EXPECT_EQ(started.handle, handle_c);  // last in, first out
    EXPECT_TRUE(started.initial);         // persisted (poisoned) by the hook, reset for the new hash
    EXPECT_EQ(manager().pool_size(), 1u);
    release(go);
    EXPECT_EQ((co_await next_event()).kind, EventKind::Finished);
  });
  const auto traces = lines(log, Level::Trace, kStore);
  EXPECT_NE(std::find(traces.begin(), traces.end(), "persist " + hash_of(1).debug() + " due to Idle"), traces.end());
  EXPECT_NE(std::find(traces.begin(), traces.end(), "persist " + hash_of(3).debug() + " due to Idle"), traces.end());
}

// A command routed after the actor handed its inbox back, and before it handed the rest back, runs on a
// respawned actor over a reset handle: routed while `Shutdown` is still queued, and once applied.
TEST_P(EntityManagerTest, CommandsRoutedWhileShuttingDownRunOnARespawnedActor) {
  run([&]() -> asio::awaitable<void> {
    for (bool shutdown_applied : std::vector<bool>{false, true}) {
      SCOPED_TRACE(shutdown_applied ? "ShuttingDown" : "Shutdown queued");
      const Hash a = hash_of(shutdown_applied ? 11 : 10);
      EXPECT_TRUE(co_await route(a, quick(1)));
      const Event first = co_await next_event();
      EXPECT_EQ((co_await next_event()).kind, EventKind::Finished);
      co_await messages_queued(2);  // Shutdown, ShutdownComplete
      if (shutdown_applied) {
        EXPECT_FALSE(co_await apply_next());
        EXPECT_EQ(manager().entry_state(a), EntityManager::EntryState::ShuttingDown);
      }
      Release go;
      EXPECT_FALSE(co_await route(a, command(2, &go)));  // waits in the handed-back inbox
      EXPECT_TRUE(co_await quiet());
      if (!shutdown_applied) {
        EXPECT_FALSE(co_await apply_next());
      }
      EXPECT_TRUE(co_await apply_next());  // ShutdownComplete: respawned on the same inbox
      EXPECT_EQ(manager().entry_state(a), EntityManager::EntryState::Running);
      const Event second = co_await next_event();
      EXPECT_EQ(second.kind, EventKind::Started);
      EXPECT_EQ(second.id, 2);
      EXPECT_EQ(second.handle, first.handle);
      EXPECT_TRUE(second.initial);
      release(go);
      EXPECT_EQ((co_await next_event()).kind, EventKind::Finished);
      EXPECT_FALSE(co_await apply_next());
      EXPECT_FALSE(co_await apply_next());
      EXPECT_EQ(manager().pool_size(), 1u);
    }
  });
}

// 32 commands wait in an inbox nobody reads yet; the 33rd is told `Busy` at once, with the WARN line.
TEST_P(EntityManagerTest, TheThirtyThirdQueuedCommandIsBusy) {
  test_support::CapturedLog log("corvane_blobs=warn");
  run([&]() -> asio::awaitable<void> {
    const Hash a = hash_of(20);
    auto task = co_await manager().route_to_entity(a, quick(0));
    EXPECT_TRUE(task.has_value());
    for (int i = 1; i < 32; ++i) EXPECT_FALSE((co_await manager().route_to_entity(a, quick(i))).has_value());
    EXPECT_FALSE((co_await manager().route_to_entity(a, quick(32))).has_value());
    const Event busy = co_await next_event();  // answered before the route returned
    EXPECT_EQ(busy.kind, EventKind::Busy);
    EXPECT_EQ(busy.id, 32);
    if (task) runs_->spawn(rt(), std::move(*task), async::Placement::spread());
    int finished = 0;
    for (int i = 0; i < 64; ++i) finished += (co_await next_event()).kind == EventKind::Finished;
    EXPECT_EQ(finished, 32);
  });
  EXPECT_EQ(lines(log, Level::Warn, kEntityManagerTarget),
            std::vector<std::string>{"Entity actor inbox is full, cannot send command to entity actor " +
                                     hash_of(20).debug() + "."});
}

// A command that panics ends its whole actor; the closed inbox then gives `Dead` with the ERROR line.
TEST_P(EntityManagerTest, AnActorEndedByAPanickingCommandIsDead) {
  test_support::CapturedLog log("corvane_blobs=error");
  run([&]() -> asio::awaitable<void> {
    const Hash a = hash_of(30);
    Release go;
    EXPECT_TRUE(co_await route(a, command(1, &go)));  // a sibling that is still waiting
    EXPECT_EQ((co_await next_event()).kind, EventKind::Started);
    EXPECT_FALSE(co_await route(a, EntityOperation([](EntityAccess) -> asio::awaitable<void> {
      platform::error::panic("command failed hard");
      co_return;
    })));
    auto ended = co_await next_run_outcome();
    EXPECT_TRUE(ended && !ended->has_value() && ended->error().is_panic());
    EXPECT_FALSE(co_await route(a, quick(2)));
    const Event dead = co_await next_event();
    EXPECT_EQ(dead.kind, EventKind::Dead);
    EXPECT_EQ(dead.id, 2);
    release(go);  // the sibling went with its actor: it sends nothing more
    EXPECT_TRUE(co_await quiet());
  });
  EXPECT_EQ(lines(log, Level::Error, kEntityManagerTarget),
            std::vector<std::string>{"Entity actor inbox is closed, cannot send command to entity actor " +
                                     hash_of(30).debug() + "."});
}

// Dropping the manager without `stop_all` ends the inboxes: the hook runs with `Drop` first, then the
// running commands end at their wait without sending anything more.
TEST_P(EntityManagerTest, TheDropStopRunsTheHookThenDropsRunningCommands) {
  test_support::CapturedLog log("corvane_blobs=trace");
  run([&]() -> asio::awaitable<void> {
    const Hash a = hash_of(40);
    Release one, two;
    EXPECT_TRUE(co_await route(a, command(1, &one)));
    EXPECT_FALSE(co_await route(a, command(2, &two)));
    EXPECT_EQ((co_await next_event()).kind, EventKind::Started);
    EXPECT_EQ((co_await next_event()).kind, EventKind::Started);
    manager_.reset();
    auto ended = co_await next_run_outcome();
    EXPECT_TRUE(ended && ended->has_value());
    release(one);
    release(two);
    drop_event_sender();
    auto rest = co_await async::timeout(async::Clock::real(), 5s, events().recv());
    EXPECT_TRUE(rest && !rest->has_value());  // the stream ends: no command sent `Finished`
  });
  const auto traces = lines(log, Level::Trace, kStore);
  EXPECT_NE(std::find(traces.begin(), traces.end(), "persist " + hash_of(40).debug() + " due to Drop"), traces.end());
}

// 1025 actors go idle: the pool keeps 1024 and frees the last one.
TEST_P(EntityManagerTest, TheThousandAndTwentyFifthIdleActorIsFreed) {
  run([&]() -> asio::awaitable<void> {
    std::vector<Release> go(1025);
    for (std::uint32_t i = 0; i < 1025; ++i) {
      EXPECT_TRUE(co_await route(hash_of(1000 + i), command(static_cast<int>(i), &go[i])));
      (void)co_await next_event();
    }
    EXPECT_EQ(manager().live_count(), 1025u);
    for (auto& r : go) release(r);
    for (int i = 0; i < 2 * 1025; ++i) (void)co_await apply_next();
    EXPECT_EQ(manager().pool_size(), 1024u);
    EXPECT_EQ(manager().live_count(), 0u);
  });
}

// The four protocol errors: each logs its ERROR line, drops what came and leaves the id without entry.
TEST_P(EntityManagerTest, ProtocolErrorsLogAndLeaveNoEntry) {
  test_support::CapturedLog log("corvane_blobs=error");
  run([&]() -> asio::awaitable<void> {
    const Hash unknown = hash_of(50), running = hash_of(51), stopping = hash_of(52);
    auto stray_inbox = [] { return async::channel<EntityCommand>(1).second; };
    auto stray_record = [&](const Hash& h) {
      return EntityRecord{h, store(), std::make_shared<trellane_file::BlobFileHandle>(), {}};
    };
    EXPECT_FALSE(manager().apply(ManagerMessage{ManagerMessage::Shutdown{unknown, stray_inbox()}}));
    EXPECT_FALSE(manager().apply(ManagerMessage{ManagerMessage::ShutdownComplete{unknown, stray_record(unknown)}}));

    Release go;
    EXPECT_TRUE(co_await route(running, command(1, &go)));
    EXPECT_EQ((co_await next_event()).kind, EventKind::Started);
    EXPECT_FALSE(manager().apply(ManagerMessage{ManagerMessage::ShutdownComplete{running, stray_record(running)}}));
    EXPECT_EQ(manager().entry_state(running), std::nullopt);

    EXPECT_TRUE(co_await route(stopping, quick(2)));
    (void)co_await next_event();
    (void)co_await next_event();
    EXPECT_FALSE(co_await apply_next());  // the real Shutdown
    EXPECT_FALSE(manager().apply(ManagerMessage{ManagerMessage::Shutdown{stopping, stray_inbox()}}));
    EXPECT_EQ(manager().entry_state(stopping), std::nullopt);
    // (The running actor lost its inbox sender with its entry: it takes the Drop stop.)
  });
  const std::string pre = "Received ";
  EXPECT_EQ(lines(log, Level::Error, kEntityManagerTarget),
            (std::vector<std::string>{
                pre + "shutdown command for unknown entity actor " + hash_of(50).debug(),
                pre + "shutdown complete command for unknown entity actor " + hash_of(50).debug(),
                pre + "shutdown complete command for entity actor " + hash_of(51).debug() + " that is not shutting down",
                pre + "shutdown command for entity actor " + hash_of(52).debug() + " that is already shutting down",
            }));
}

// Commands of one entity run at once: a third command joins two running ones on a new actor.
TEST_P(EntityManagerTest, ThreeCommandsRunConcurrentlyOnANewActor) {
  run([&]() -> asio::awaitable<void> {
    const Hash a = hash_of(60);
    Release go[3];
    EXPECT_TRUE(co_await route(a, command(0, &go[0])));
    EXPECT_FALSE(co_await route(a, command(1, &go[1])));
    EXPECT_FALSE(co_await route(a, command(2, &go[2])));
    std::vector<int> started;
    for (int i = 0; i < 3; ++i) {
      const Event e = co_await next_event();
      EXPECT_EQ(e.kind, EventKind::Started);
      started.push_back(e.id);
    }
    EXPECT_EQ(started, (std::vector<int>{0, 1, 2}));  // taken from the inbox in order
    for (int i : std::vector<int>{2, 0, 1}) {
      release(go[i]);
      const Event e = co_await next_event();
      EXPECT_EQ(e.kind, EventKind::Finished);
      EXPECT_EQ(e.id, i);
    }
  });
}

// `stop_all` beside an entry that is still `Running` for the manager while its actor already queued
// `Shutdown` and ended, and whose inbox (now in that message) is full: it returns, the queued commands
// never run, and another running actor gets its `Stop` and finishes its command first.
TEST_P(EntityManagerTest, StopAllReturnsBesideAFullInboxThatWasHandedBack) {
  test_support::CapturedLog log("corvane_blobs=trace");
  run([&]() -> asio::awaitable<void> {
    const Hash idle = hash_of(70), busy = hash_of(71);
    EXPECT_TRUE(co_await route(idle, quick(0)));
    (void)co_await next_event();
    (void)co_await next_event();
    co_await messages_queued(2);
    for (int i = 1; i <= 32; ++i) EXPECT_FALSE(co_await route(idle, quick(100 + i)));
    EXPECT_FALSE(co_await route(idle, quick(200)));
    EXPECT_EQ((co_await next_event()).kind, EventKind::Busy);
    Release go;
    EXPECT_TRUE(co_await route(busy, command(1, &go)));
    EXPECT_EQ((co_await next_event()).kind, EventKind::Started);

    auto stopped = co_await async::timeout(async::Clock::real(), 5s,
                                           EntityManager::stop_all(std::move(*manager_)));
    EXPECT_TRUE(stopped.has_value());
    manager_.reset();
    release(go);
    const Event done = co_await next_event();
    EXPECT_EQ(done.kind, EventKind::Finished);
    EXPECT_EQ(done.id, 1);
    for (int i = 0; i < 2; ++i) {  // the idle actor's end, the busy actor's soft stop
      auto ended = co_await next_run_outcome();
      EXPECT_TRUE(ended && ended->has_value());
    }
    drop_event_sender();
    auto rest = co_await async::timeout(async::Clock::real(), 5s, events().recv());
    EXPECT_TRUE(rest && !rest->has_value());  // none of the 32 ran
  });
  const auto traces = lines(log, Level::Trace, kStore);
  EXPECT_NE(std::find(traces.begin(), traces.end(), "persist " + hash_of(71).debug() + " due to Soft"), traces.end());
}

INSTANTIATE_TEST_SUITE_P(Workers, EntityManagerTest, ::testing::Values(2, 8),
                         [](const auto& info) { return std::to_string(info.param) + "Workers"; });

// The actor on its own inbox: `Stop` while three commands run lets all three finish, then the hook
// runs with `Soft`; a command queued behind `Stop` never runs.
class EntityActorTest : public ::testing::TestWithParam<std::size_t>, public EntityTestBase {
 protected:
  EntityActorTest() : EntityTestBase(GetParam()) {}
};

TEST_P(EntityActorTest, StopLetsRunningCommandsFinishAndRunsNothingQueuedBehindIt) {
  test_support::CapturedLog log("corvane_blobs=trace");
  run([&]() -> asio::awaitable<void> {
    const Hash a = hash_of(80);
    auto [inbox_tx, inbox_rx] = async::channel<EntityCommand>(32);
    auto [main_tx, main_rx] = async::channel<ManagerMessage>(32);
    Release go[3];
    for (int i = 0; i < 3; ++i) (void)inbox_tx.try_send(EntityCommand{EntityCommand::Run{command(i, &go[i]), a}});
    auto handle = std::make_shared<trellane_file::BlobFileHandle>();
    EntityActor actor(std::move(inbox_rx), std::move(main_tx), EntityRecord{a, store(), handle, {}});
    auto task = async::spawn(rt(), EntityActor::run(std::move(actor)), async::Placement::spread());
    for (int i = 0; i < 3; ++i) EXPECT_EQ((co_await next_event()).kind, EventKind::Started);
    (void)inbox_tx.try_send(EntityCommand{EntityCommand::Stop{}});
    (void)inbox_tx.try_send(EntityCommand{EntityCommand::Run{quick(9), a}});
    EXPECT_TRUE(co_await quiet());
    for (int i : std::vector<int>{1, 2, 0}) {
      release(go[i]);
      EXPECT_EQ((co_await next_event()).id, i);
    }
    auto ended = co_await async::timeout(async::Clock::real(), 5s, task.join());
    EXPECT_TRUE(ended && ended->has_value());
    EXPECT_EQ(main_rx.len(), 0u);  // a stopped actor sends the manager nothing
    drop_event_sender();  // the command queued behind `Stop` went with the inbox, unrun
    auto rest = co_await async::timeout(async::Clock::real(), 5s, events().recv());
    EXPECT_TRUE(rest && !rest->has_value());
  });
  const auto traces = lines(log, Level::Trace, kStore);
  EXPECT_EQ(std::count(traces.begin(), traces.end(), "persist " + hash_of(80).debug() + " due to Soft"), 1);
}

INSTANTIATE_TEST_SUITE_P(Workers, EntityActorTest, ::testing::Values(2, 8),
                         [](const auto& info) { return std::to_string(info.param) + "Workers"; });

}  // namespace
}  // namespace corvane_blobs::store::fs
