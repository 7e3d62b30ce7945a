/*
 * Sends store commands to real entity actors and checks what the requester receives when a command
 * runs and when it is refused. Each test body is a coroutine given to `run`: `entity_operation`
 * wraps a request together with its reply end, `route` offers it to the entity of a hash, and the
 * result is read from the other end of the channel. `fill_inbox` and `kill_entity` bring an entity
 * into the state in which it refuses. Where several commands follow each other, the manager inbox
 * has to be served as well, by `recv_serving` or `apply_next`, because idle actors report there.
 * The last test reads captured log lines to check the spans around a command body.
 */
#include "corvane_blobs/store/fs/entity_commands.h"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "corvane_blobs/store/fs/import/import_bytes.h"
#include "corvane_blobs/store/fs/trellane_file/blob_fixture.h"
#include "entity_fixture.h"
#include "platform/error/panic.h"
#include "platform/log/log.h"
#include "platform/log/span.h"
#include "support/log/captured_log.h"

namespace corvane_blobs::store::fs {
namespace {

using namespace testing;
using platform::error::IoKind;
using trellane_file::testing::leaf_item;
using trellane_file::testing::make_blob;
using trellane_file::testing::TestBlob;
namespace blobs = api::blobs;

// Fills the inbox of `id` with 32 commands that nobody reads yet (the actor's run task is kept back),
// so the next route is `Busy`. The returned task starts the actor.
asio::awaitable<EntityRunTask> fill_inbox(EntityTestBase& t, const Hash& id) {
  // The first route creates the actor and returns its run task. While that task is not spawned
  // nothing receives, so command 0 and commands 1 to 31 stay queued and make up the 32.
  auto task = co_await t.manager().route_to_entity(id, t.quick(0));
  for (int i = 1; i < 32; ++i) (void)co_await t.manager().route_to_entity(id, t.quick(i));
  co_return task;
}

// Ends the actor of `id` by a command that panics.
asio::awaitable<void> kill_entity(EntityTestBase& t, const Hash& id) {
  (void)co_await t.route(id, EntityOperation([](EntityAccess) -> asio::awaitable<void> {
    // The `co_return` below is never reached, but it makes the lambda a coroutine. Without it the
    // panic would be raised when the operation is called, not when its awaitable is resumed.
    platform::error::panic("command failed hard");
    co_return;
  }));
  // Joining the run task ensures the actor is gone before the caller routes again. An outcome
  // without a value holds the error the task ended with, here the panic.
  auto ended = co_await t.next_run_outcome();
  EXPECT_TRUE(ended && !ended->has_value() && ended->error().is_panic());
}

// Counts how often a temp tag is released, so a test can tell which object still owns the tag.
class CountingDrops final : public ::corvane_blobs::util::TagDropHandler {
 public:
  std::string debug() const override { return "CountingDrops"; }
  void on_drop(const format::HashAndFormat&) override { drops.fetch_add(1); }
  // Atomic because a tag may be released on a runtime worker while the test reads the count on its
  // own thread.
  std::atomic<int> drops{0};
};

class EntityCommandsTest : public ::testing::Test, public EntityTestBase {
 protected:
  // The base class leaves `manager_` empty and `route` dereferences it, so the manager has to
  // exist before a test body runs.
  EntityCommandsTest() : EntityTestBase(2) { make_manager(); }

  // The entry of a real import of `data` from memory.
  asio::awaitable<blobs::IoResult<import::ImportEntry>> import_memory(
      std::vector<std::uint8_t> data) {
    // Nothing reads `rx` while the import is awaited, so the capacity has to leave room for the
    // progress items. `rx` stays in scope so that the channel is not closed under the import.
    auto [tx, rx] = async::channel<blobs::ImportProgressItem>(4096);
    auto options = std::make_shared<StoreOptions>(store()->options);
    blobs::ImportBytes request{blobs::Bytes(std::move(data)), format::ContentFormat::Raw, {}};
    auto op = import::import_bytes(std::move(request), import::ImportContext{options, &real_file_system()}, tx);
    co_return co_await std::move(op);
  }
};

// An observer has no error item to receive: a refused observation shows only as a channel that
// ends.
TEST_F(EntityCommandsTest, ObserveOnAFullInboxEndsWithoutAnItem) {
  run([&]() -> asio::awaitable<void> {
    const Hash a = hash_of(1);
    auto task = co_await fill_inbox(*this, a);
    auto [tx, rx] = async::channel<blobs::Bitfield>(4);
    auto op = entity_operation(api::Message<blobs::ObserveRequest>{blobs::ObserveRequest{a}, std::move(tx), {}, {}});
    // False means that no actor was started by this route. The refused operation took `tx` with
    // it, so the channel can end.
    EXPECT_FALSE(co_await route(a, std::move(op)));
    // Two layers are checked: the outer value says that the 5 s did not run out, the empty inner
    // one that the channel ended without an item.
    auto item = co_await async::timeout(async::Clock::real(), 5s, rx.recv());
    EXPECT_TRUE(item && !item->has_value());
    // From here `runs_` owns the kept-back task, and the fixture drops `runs_` before it shuts the
    // runtime down.
    if (task) runs_->spawn(rt(), std::move(*task));
  });
}

// Unlike an observer, an exporter is told of the refusal in an item, since a stream that merely
// ended would not explain itself.
TEST_F(EntityCommandsTest, ExportTrellaneOnADeadEntityGivesOneIoFailure) {
  run([&]() -> asio::awaitable<void> {
    const Hash a = hash_of(2);
    // No manager message is applied between the panic and the route below, so the command meets
    // the dead entity and not a restarted one.
    co_await kill_entity(*this, a);
    auto [tx, rx] = async::channel<blobs::EncodedItem>(4);
    auto op = entity_operation(api::Message<blobs::ExportTrellaneRequest>{blobs::ExportTrellaneRequest{a, {}}, std::move(tx), {}, {}});
    EXPECT_FALSE(co_await route(a, std::move(op)));
    auto item = co_await rx.recv();
    EXPECT_TRUE(item.has_value());
    if (item) {
      auto* failed = std::get_if<blobs::EncodedItem::Failed>(&item->value);
      EXPECT_NE(failed, nullptr);
      if (failed) {
        EXPECT_EQ(failed->error.kind(), trellane::TreeEncodeKind::Io);
        // The I/O error is nested as the cause of the encode error. `dynamic_cast` gives null for
        // a missing cause as well as for another type, so the check on `io` covers both.
        auto* io = dynamic_cast<const platform::error::IoError*>(failed->error.cause());
        EXPECT_TRUE(io && io->kind() == IoKind::Other && io->message() == "entity is dead");
      }
    }
    EXPECT_FALSE((co_await rx.recv()).has_value());  // exactly one
  });
}

TEST_F(EntityCommandsTest, ImportTrellaneOnAFullInboxIsBusyAndReadsNothing) {
  run([&]() -> asio::awaitable<void> {
    const Hash a = hash_of(3);
    auto task = co_await fill_inbox(*this, a);
    auto [reply_tx, reply_rx] = async::oneshot<blobs::IoResult<void>>();
    auto [items_tx, items_rx] = async::channel<blobs::ContentItem>(4);
    auto op = entity_operation(api::Message<blobs::ImportTrellaneRequest>{blobs::ImportTrellaneRequest{a, 1024}, std::move(reply_tx), std::move(items_rx), {}});
    EXPECT_FALSE(co_await route(a, std::move(op)));
    auto reply = co_await reply_rx.recv();
    // The outer value shows that the one-shot was answered and not just dropped; the inner result
    // holds the error.
    EXPECT_TRUE(reply && !reply->has_value() && reply->error().kind() == IoKind::ResourceBusy);
    EXPECT_TRUE(items_tx.is_closed());  // what the requester sends goes nowhere
    if (task) runs_->spawn(rt(), std::move(*task));
  });
}

TEST_F(EntityCommandsTest, FinishImportOnAFullInboxSendsOneFailureAndReleasesItsTag) {
  auto handler = std::make_shared<CountingDrops>();
  run([&]() -> asio::awaitable<void> {
    const Hash a = hash_of(4);
    auto task = co_await fill_inbox(*this, a);
    auto [tx, rx] = async::channel<blobs::ImportProgressItem>(4);
    ::corvane_blobs::util::TempTag tag(format::HashAndFormat{a, format::ContentFormat::Raw}, handler);
    // Apart from hash and format the entry is empty. That is enough here, because a refused
    // command does not reach the body that would use the data.
    auto op = entity_operation(
        FinishImport{import::ImportEntry{a, format::ContentFormat::Raw, {}, {}, {}}, std::move(tx), {}, std::move(tag)});
    EXPECT_FALSE(co_await route(a, std::move(op)));
    auto item = co_await rx.recv();
    EXPECT_TRUE(item && std::holds_alternative<blobs::ImportProgressItem::Failed>(item->value));
    EXPECT_FALSE((co_await rx.recv()).has_value());
    // `item` is still alive here and the count is already 1, so the failure does not carry the
    // tag. `Finished` does, as the next test shows.
    EXPECT_EQ(handler->drops.load(), 1);
    if (task) runs_->spawn(rt(), std::move(*task));
  });
}

// Each command runs its body on the entity's handle: an observer sees the import of verified data on
// the same handle, the verified export sends what was imported, a finished import is complete for the
// next command, the export to a path writes the blob's bytes and the read of byte ranges sends them. The
// test serves the manager inbox as the store's main loop does, so an actor that goes idle between two
// commands hands its later commands back and starts again.
TEST_F(EntityCommandsTest, CommandsRunTheirBodiesOnTheEntity) {
  auto handler = std::make_shared<CountingDrops>();
  const TestBlob b = make_blob(1000, 7);
  const TestBlob c = make_blob(3000, 8);
  run([&]() -> asio::awaitable<void> {
    const Hash a = b.hash;
    auto [otx, orx] = async::channel<blobs::Bitfield>(4);
    // This observation stays open during the import below, which is how the test sees that both
    // commands work on one handle.
    auto observe_op = entity_operation(api::Message<blobs::ObserveRequest>{blobs::ObserveRequest{a}, std::move(otx), {}, {}});
    EXPECT_TRUE(co_await route(a, std::move(observe_op)));
    auto first = co_await recv_serving(orx);
    EXPECT_TRUE(first && *first == blobs::Bitfield());  // not known yet: size 0, no chunks

    auto [reply_tx, reply_rx] = async::oneshot<blobs::IoResult<void>>();
    auto [items_tx, items_rx] = async::channel<blobs::ContentItem>(4);
    auto import_op = entity_operation(
        api::Message<blobs::ImportTrellaneRequest>{blobs::ImportTrellaneRequest{a, b.size()}, std::move(reply_tx), std::move(items_rx), {}});
    (void)co_await route(a, std::move(import_op));
    // Leaf 0 is the only item sent: it covers all 1000 bytes of the blob, so the import can
    // complete from it.
    blobs::ContentItem leaf = leaf_item(b, 0);
    auto sent = co_await items_tx.send(std::move(leaf));
    EXPECT_TRUE(sent.has_value());
    { auto done = std::move(items_tx); }
    // The block above destroyed the sender, so the import sees the end of its items instead of
    // waiting for more.
    auto reply = co_await recv_serving(reply_rx);
    EXPECT_TRUE(reply && reply->has_value()) << (reply && !reply->has_value() ? reply->error().message() : "");

    bool complete = false;
    // Progress may arrive in more than one update, so up to four are read and the loop stops at
    // the first that is complete with the right size.
    for (int i = 0; i < 4 && !complete; ++i) {
      auto update = co_await recv_serving(orx);
      if (!update) break;
      complete = update->is_complete() && update->size() == b.size();
    }
    EXPECT_TRUE(complete);
    { auto gone = std::move(orx); }  // the observation ends

    auto [etx, erx] = async::channel<blobs::EncodedItem>(8);
    auto export_op =
        entity_operation(api::Message<blobs::ExportTrellaneRequest>{blobs::ExportTrellaneRequest{a, trellane::ChunkRangeSet::all()}, std::move(etx), {}, {}});
    (void)co_await route(a, std::move(export_op));
    std::vector<std::uint8_t> exported;
    bool finished = false;
    for (;;) {
      auto item = co_await recv_serving(erx);
      if (!item) break;
      if (auto* l = std::get_if<blobs::EncodedItem::Leaf>(&item->value)) {
        exported.insert(exported.end(), l->data.span().begin(), l->data.span().end());
      }
      EXPECT_FALSE(std::holds_alternative<blobs::EncodedItem::Failed>(item->value));
      // Overwritten by each item, so it is true after the loop only if `Finished` was the last
      // one; an item after it would set it back to false.
      finished = std::holds_alternative<blobs::EncodedItem::Finished>(item->value);
    }
    EXPECT_TRUE(finished);
    EXPECT_EQ(exported, b.data);

    const auto target = store()->options.path.data_path.parent_path() / "out" / "a.bin";
    auto [ptx, prx] = async::channel<blobs::ExportPathItem>(4);
    auto path_op = entity_operation(api::Message<blobs::ExportPathRequest>{blobs::ExportPathRequest{a, blobs::ExportMode::Copy, target}, std::move(ptx), {}, {}});
    (void)co_await route(a, std::move(path_op));
    // Only the last item is kept. The loop ends when the sender is gone, so the file is read after
    // the export has ended.
    std::optional<blobs::ExportPathItem> last;
    while (auto path_item = co_await recv_serving(prx)) last = std::move(path_item);
    EXPECT_TRUE(last && std::holds_alternative<blobs::ExportPathItem::Finished>(last->value));
    std::ifstream written(target, std::ios::binary);
    EXPECT_EQ(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(written), {}), b.data);

    auto [rtx, rrx] = async::channel<blobs::ExportRangesItem>(4);
    // The boundaries are byte offsets here: {0, 1000} is the single range from 0 up to but not
    // including 1000, the whole blob.
    auto ranges_op = entity_operation(
        api::Message<blobs::ExportRangesRequest>{blobs::ExportRangesRequest{a, blobs::ByteRangeSet{*trellane::ChunkRangeSet::from_boundaries({0, 1000})}},
         std::move(rtx), {}, {}});
    (void)co_await route(a, std::move(ranges_op));
    auto range_item = co_await recv_serving(rrx);
    auto* data = range_item ? std::get_if<blobs::ExportRangesItem::Data>(&range_item->value) : nullptr;
    EXPECT_TRUE(data && data->offset == 0 && std::vector<std::uint8_t>(data->data.span().begin(), data->data.span().end()) == b.data);

    // The finishing of an import of a buffer: `Finished` carries the temp tag; the blob is complete.
    auto entry = co_await import_memory(c.data);
    EXPECT_TRUE(entry.has_value());
    // `ASSERT_TRUE` cannot be used in a coroutine, since it expands to a plain `return`. The
    // explicit exit keeps the code below from dereferencing a failed result.
    if (!entry) co_return;
    auto [itx, irx] = async::channel<blobs::ImportProgressItem>(4);
    ::corvane_blobs::util::TempTag tag(format::HashAndFormat{c.hash, format::ContentFormat::Raw}, handler);
    auto finish_op = entity_operation(FinishImport{std::move(*entry), std::move(itx), {}, std::move(tag)});
    (void)co_await route(c.hash, std::move(finish_op));
    auto import_item = co_await recv_serving(irx);
    EXPECT_TRUE(import_item && std::holds_alternative<blobs::ImportProgressItem::Finished>(import_item->value));
    EXPECT_EQ(handler->drops.load(), 0);  // the tag travels in `Finished`
    // Destroys the item and the tag inside it. The count going from 0 to 1 shows that the item was
    // the last owner.
    import_item.reset();
    EXPECT_EQ(handler->drops.load(), 1);

    auto [ctx_tx, ctx_rx] = async::channel<blobs::Bitfield>(4);
    auto observe_c = entity_operation(api::Message<blobs::ObserveRequest>{blobs::ObserveRequest{c.hash}, std::move(ctx_tx), {}, {}});
    (void)co_await route(c.hash, std::move(observe_c));
    // The first item of a new observation is the present state, so one receive is enough: 3000
    // bytes, complete.
    auto seen = co_await recv_serving(ctx_rx);
    EXPECT_TRUE(seen && seen->is_complete() && seen->size() == c.size());
  });
}

// A test command through the same wrapper: it logs before and after a wait.
struct LoggingMessage {
  // `make_entity_task` gets no span argument of its own; the caller's span reaches the body
  // through this field.
  platform::log::OwnedSpan span;
};
// The sleep suspends the coroutine between the two log lines. The second line therefore shows
// whether the spans are entered again on resumption and not only at the start.
asio::awaitable<void> logging_body(EntityContext, LoggingMessage) {
  KESTRUNE_WARN("entity_test", "before");
  co_await async::sleep_for(async::Clock::real(), 2ms);
  KESTRUNE_WARN("entity_test", "after");
}
// Takes the place of the reply to a refused command and sends nothing. A refusal would still be
// noticed, as the two log lines would be missing.
asio::awaitable<void> no_reply(LoggingMessage, EntityAccess::Kind) { co_return; }

std::vector<std::string> lines_of(const test_support::CapturedLog& log) {
  std::vector<std::string> out;
  for (const auto& e : log.events()) {
    // `line` is the formatted text with the span prefix, which the test searches. The target
    // filter drops what the store itself logs.
    if (e.target == "entity_test") out.push_back(e.line);
  }
  return out;
}

// The caller's span and the command span (field `hash` = the first 5 bytes in hex) are entered around
// every step of the body; with INFO off for the store there is no command span, the caller's still is.
TEST_F(EntityCommandsTest, TheBodyRunsInsideTheCallersSpanAndTheCommandSpan) {
  // The other 27 bytes are zero. The first five give `0123456789` in hex, the text expected in the
  // command span.
  std::array<std::uint8_t, 32> bytes{0x01, 0x23, 0x45, 0x67, 0x89};
  const Hash h(bytes);
  for (bool info_on : {true, false}) {
    SCOPED_TRACE(info_on ? "INFO on" : "INFO off");
    // `entity_test` stays at warn in both rounds, so its two lines are always captured; only the
    // level of the store changes.
    test_support::CapturedLog log(info_on ? "entity_test=warn,corvane_blobs=info" : "entity_test=warn,corvane_blobs=warn");
    run([&]() -> asio::awaitable<void> {
      LoggingMessage message;
      {
        // The span is current only within this block. It has ended when the operation is built, so
        // it can appear in the log only by way of `message.span`.
        platform::log::Span caller("caller", {{"who", "test"}});
        message.span = platform::log::OwnedSpan::current();
      }
      auto op = make_entity_task("observe", std::move(message), &logging_body, &no_reply);
      (void)co_await route(h, std::move(op));
      // Applying both messages empties the inbox again. Left there, they would satisfy this wait
      // in the second round before its body had run.
      co_await messages_queued(2);  // the actor went idle: the body is done
      (void)co_await apply_next();
      (void)co_await apply_next();
    });
    const auto lines = lines_of(log);
    // Guards the loop below, which would pass without checking anything if no line had been
    // captured.
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) {
      EXPECT_NE(line.find("caller{who=test}"), std::string::npos) << line;
      // Compares presence with `info_on`, so the command span must appear in the first round and
      // must be absent in the second.
      EXPECT_EQ(line.find("observe{hash=0123456789}") != std::string::npos, info_on) << line;
    }
  }
}

}  // namespace
}  // namespace corvane_blobs::store::fs
