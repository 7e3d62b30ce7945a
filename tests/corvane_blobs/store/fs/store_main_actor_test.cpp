// The request dispatch and the main loop, on a real store: its own runtime, the real metadata actor on
// a real "blobs.db" in a fresh root.
#include "corvane_blobs/store/fs/store_main_actor.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <mutex>

#include <gtest/gtest.h>

#include "corvane_blobs/store/fs/entity_manager_loop.h"
#include "corvane_blobs/store/fs/fs_store.h"
#include "corvane_blobs/store/fs/store_actor_state.h"
#include "platform/async/join_handle.h"
#include "platform/error/panic.h"
#include "platform/log/span.h"
#include "fs_store_fixture.h"
#include "support/async/drain.h"

namespace corvane_blobs::store::fs {
namespace {

using namespace std::chrono_literals;
using namespace api::blobs;
using api::StoreClient;
using platform::log::Level;
using testing::StoreRoot;

// Log target the tests match events against. The CapturedLog filters below spell out the same
// text, so a change here must be made there too, or the captured lines no longer match.
constexpr const char* kTarget = "corvane_blobs::store::fs";
using Body = std::function<asio::awaitable<void>(StoreClient)>;

// Builds a value without hashing anything: value_of(7) is a Raw hash of 32 bytes that are all 7.
// Distinct arguments give distinct values, and the tests use them for blobs that the store does
// not hold.
HashAndFormat value_of(std::uint8_t b) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(b);
  return HashAndFormat{format::Hash(bytes), ContentFormat::Raw};
}

// Starts a store on a fresh root, runs `body` with its client, then closes the store.
void with_store(Body body, FsStoreHooks hooks = {}) {
  // Declared before the runtime, so it is destroyed after it: the root outlives whatever still
  // runs on the workers.
  StoreRoot dir;
  auto rt = testing::app_runtime();
  // The lambda captures by reference and is itself a temporary. That is sound because block_on
  // returns only when the coroutine has ended, within the same full expression.
  rt->block_on([&]() -> asio::awaitable<void> {
    auto started = co_await start_fs_store(dir.root(), std::move(hooks));
    EXPECT_TRUE(started.has_value());
    // EXPECT followed by co_return, here and in the other coroutines, because the ASSERT macros
    // expand to a plain return, which a coroutine cannot contain.
    if (!started) co_return;
    // The body gets its own copy of the client. The one in `started` is dropped separately below,
    // before the owner is asked to close.
    co_await body(started->client);
    { auto drop = std::move(started->client); }
    auto awaited_1 = co_await started->owner.close(10s);
    EXPECT_EQ(awaited_1, CloseOutcome::Stopped);
  }());
}

using test_support::async::drain;

// Stricter than `ended`: the failure must be the whole stream. A SizeKnown followed by Failed
// gives two items and so false.
bool single_failure(const std::vector<ImportProgressItem>& items) {
  return items.size() == 1 && std::holds_alternative<ImportProgressItem::Failed>(items[0].value);
}

// The import ran to its end: its last item is `Finished` or `Failed`.
bool ended(const std::vector<ImportProgressItem>& items) {
  // Looks at the last item only, so progress reports before it do not matter. An empty stream,
  // closed without any answer, does not count as ended.
  return !items.empty() && (std::holds_alternative<ImportProgressItem::Finished>(items.back().value) ||
                            std::holds_alternative<ImportProgressItem::Failed>(items.back().value));
}

// Orders by text so that two listings can be compared whatever order the store gives them in.
// Duplicates stay, so {b, a, b} becomes a, b, b in text order and the number of equal tags is
// compared too.
std::vector<HashAndFormat> sorted(std::vector<HashAndFormat> v) {
  std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.text() < b.text(); });
  return v;
}

// Lists the temp tags of all live scopes together. A call that gets no reply records a test
// failure and then yields an empty list, so the caller can go on without a check of its own.
asio::awaitable<std::vector<HashAndFormat>> temp_tags(const StoreClient& c) {
  auto list = co_await c.call_once(ListTempTagsRequest{});
  EXPECT_TRUE(list.has_value());
  co_return list ? sorted(std::move(*list)) : std::vector<HashAndFormat>{};
}

// One request of each kind, in the order they are sent; each row checks its reply (before it looks
// inside it) against what that kind's destination answers on a fresh store.
struct DispatchRow {
  // Used twice: as the name of the span the row is sent in, and as the text that must follow the
  // opening parenthesis of the logged request. It must therefore match how the request prints
  // itself.
  const char* name;
  // A plain function pointer, so the rows' lambdas cannot capture. Client and value come in by
  // value and live in the coroutine's frame across its suspensions.
  asio::awaitable<void> (*send)(StoreClient c, HashAndFormat v);
};

// The order is part of the test: it is the expected order of the log lines, and rows build on each
// other. ListTags needs a store without tags, DeleteTags counts what SetTag left, and only
// ClearProtected may follow Shutdown. The rows that expect an unknown blob need the shared value
// never to have been stored.
const DispatchRow kDispatchRows[] = {
    {"ListRequest",
     [](StoreClient c, HashAndFormat) -> asio::awaitable<void> {
       auto call = c.call_items(ListRequest{}, 4);
       auto items = co_await std::move(call);
       EXPECT_TRUE(items.has_value());
       if (!items) co_return;
       auto all = drain(std::move(*items));
       const auto got_all = co_await std::move(all);
       EXPECT_TRUE(got_all.empty());
     }},
    {"BatchRequest",
     [](StoreClient c, HashAndFormat) -> asio::awaitable<void> {
       auto call = c.call_updates(BatchRequest{}, 4);
       auto batch = co_await std::move(call);
       EXPECT_TRUE(batch.has_value());
       if (!batch) co_return;
       auto recv = batch->second.recv();
       auto scope = co_await std::move(recv);
       EXPECT_TRUE(scope.has_value());
       // The first batch on a fresh store gets scope 1, so no row before this one may open a
       // batch.
       EXPECT_EQ(scope.value_or(::corvane_blobs::util::Scope{}).id, 1u);
     }},  // the batch ends: its update sender is gone
    {"BlobDeleteRequest",
     [](StoreClient c, HashAndFormat v) -> asio::awaitable<void> {
       BlobDeleteRequest request;
       request.hashes.push_back(v.hash);
       auto call = c.call_once(std::move(request));
       auto deleted = co_await std::move(call);
       // Two layers: the outer value says that a reply arrived, the inner one that the operation
       // succeeded. Deleting a hash the store does not hold still counts as success.
       EXPECT_TRUE(deleted.has_value() && deleted->has_value());
     }},
    {"ImportTrellaneRequest",
     [](StoreClient c, HashAndFormat v) -> asio::awaitable<void> {
       auto call = c.call_updates(ImportTrellaneRequest{v.hash, 10}, 4);
       auto import = co_await std::move(call);
       EXPECT_TRUE(import.has_value());
       if (!import) co_return;
       // The entity's import runs until its item stream ends; an empty one writes nothing and succeeds.
       { auto no_items = std::move(import->first); }
       auto recv = import->second.recv();
       auto reply = co_await std::move(recv);
       EXPECT_TRUE(reply && reply->has_value());
     }},
    {"ExportTrellaneRequest",
     [](StoreClient c, HashAndFormat v) -> asio::awaitable<void> {
       auto call = c.call_items(ExportTrellaneRequest{v.hash, {}}, 4);
       auto items = co_await std::move(call);
       EXPECT_TRUE(items.has_value());
       if (!items) co_return;
       auto all = drain(std::move(*items));
       const auto got = co_await std::move(all);
       // A blob the store does not know: one failure.
       EXPECT_TRUE(got.size() == 1 && std::holds_alternative<EncodedItem::Failed>(got[0].value));
     }},
    {"ExportRangesRequest",
     [](StoreClient c, HashAndFormat v) -> asio::awaitable<void> {
       auto call = c.call_items(ExportRangesRequest{v.hash, {}}, 4);
       auto items = co_await std::move(call);
       EXPECT_TRUE(items.has_value());
       if (!items) co_return;
       auto all = drain(std::move(*items));
       const auto got = co_await std::move(all);
       // As with the export above, an unknown hash gives exactly one error item, after which the
       // stream closes.
       EXPECT_TRUE(got.size() == 1 && std::holds_alternative<ExportRangesItem::Error>(got[0].value));
     }},
    {"ObserveRequest",
     [](StoreClient c, HashAndFormat v) -> asio::awaitable<void> {
       auto call = c.call_items(ObserveRequest{v.hash}, 4);
       auto items = co_await std::move(call);
       EXPECT_TRUE(items.has_value());
       if (!items) co_return;
       // An observation goes on until its receiver goes; the first update of an unknown blob is empty.
       auto recv = items->recv();
       auto first = co_await std::move(recv);
       EXPECT_TRUE(first.has_value() && *first == Bitfield());
     }},
    {"BlobStatusRequest",
     [](StoreClient c, HashAndFormat v) -> asio::awaitable<void> {
       auto call = c.call_once(BlobStatusRequest{v.hash});
       auto status = co_await std::move(call);
       // The same hash went through the ImportTrellane row, but that import had no items and wrote
       // nothing, so the blob is still unknown.
       EXPECT_TRUE(status.has_value() && std::holds_alternative<BlobStatusReply::NotFound>(status->value));
     }},
    {"ImportBytes",
     [](StoreClient c, HashAndFormat) -> asio::awaitable<void> {
       ImportBytes request{Bytes(std::vector<std::uint8_t>(3, 1)), ContentFormat::Raw, {}};
       auto call = c.call_items(std::move(request), 4);
       auto items = co_await std::move(call);
       EXPECT_TRUE(items.has_value());
       if (!items) co_return;
       auto all = drain(std::move(*items));
       const auto got_all = co_await std::move(all);
       // Either ending is accepted, since this row only shows that the request reached a
       // destination that runs it to an end. What an import stores is tested elsewhere.
       EXPECT_TRUE(ended(got_all));
     }},
    {"ImportByteStreamRequest",
     [](StoreClient c, HashAndFormat) -> asio::awaitable<void> {
       auto call = c.call_updates_items(ImportByteStreamRequest{}, 4, 4);
       auto import = co_await std::move(call);
       EXPECT_TRUE(import.has_value());
       if (!import) co_return;
       { auto no_more = std::move(import->first); }  // a stream that ends without `End`
       auto all = drain(std::move(import->second));
       const auto got_all = co_await std::move(all);
       EXPECT_TRUE(single_failure(got_all));
     }},
    {"ImportPathRequest",
     [](StoreClient c, HashAndFormat) -> asio::awaitable<void> {
       // The path is absolute, so the import gets past the check that refuses relative paths and
       // fails because there is no such file.
       ImportPathRequest request{std::filesystem::path(std::string("/nonexistent/file")), ImportMode::Copy,
                                 ContentFormat::Raw, {}};
       auto call = c.call_items(std::move(request), 4);
       auto items = co_await std::move(call);
       EXPECT_TRUE(items.has_value());
       if (!items) co_return;
       auto all = drain(std::move(*items));
       const auto got_all = co_await std::move(all);
       EXPECT_TRUE(single_failure(got_all));
     }},
    {"ExportPathRequest",
     [](StoreClient c, HashAndFormat v) -> asio::awaitable<void> {
       // A relative target is refused before anything is written (nothing is created outside the test).
       ExportPathRequest request{v.hash, ExportMode::Copy, std::filesystem::path(std::string("relative/target"))};
       auto call = c.call_items(std::move(request), 4);
       auto items = co_await std::move(call);
       EXPECT_TRUE(items.has_value());
       if (!items) co_return;
       auto all = drain(std::move(*items));
       const auto got = co_await std::move(all);
       EXPECT_TRUE(got.size() == 1 && std::holds_alternative<ExportPathItem::Failed>(got[0].value));
     }},
    {"ListTagsRequest",
     [](StoreClient c, HashAndFormat) -> asio::awaitable<void> {
       auto call = c.call_once(ListTagsRequest{});
       auto tags = co_await std::move(call);
       EXPECT_TRUE(tags.has_value() && tags->empty());
     }},
    {"SetTagRequest",
     [](StoreClient c, HashAndFormat v) -> asio::awaitable<void> {
       // Leaves the tag "a" behind on purpose: the next row deletes it and expects a count of 1.
       SetTagRequest request{Tag::from("a"), v};
       auto call = c.call_once(std::move(request));
       auto set = co_await std::move(call);
       EXPECT_TRUE(set.has_value() && set->has_value());
     }},
    {"DeleteTagsRequest",
     [](StoreClient c, HashAndFormat) -> asio::awaitable<void> {
       // A request without any bounds set, so it covers every tag there is. It has to run before
       // the CreateTag row, whose tag would raise the count to 2.
       auto call = c.call_once(DeleteTagsRequest{});
       auto deleted = co_await std::move(call);
       // The one tag the row before set.
       EXPECT_TRUE(deleted.has_value() && deleted->has_value() && **deleted == 1u);
     }},
    {"RenameTagRequest",
     [](StoreClient c, HashAndFormat) -> asio::awaitable<void> {
       RenameTagRequest request{Tag::from("x"), Tag::from("y")};
       auto call = c.call_once(std::move(request));
       auto renamed = co_await std::move(call);
       EXPECT_TRUE(renamed.has_value());  // answered (with its refusal: there is no tag "x")
     }},
    {"CreateTagRequest",
     [](StoreClient c, HashAndFormat v) -> asio::awaitable<void> {
       auto call = c.call_once(CreateTagRequest{v});
       auto created = co_await std::move(call);
       EXPECT_TRUE(created.has_value() && created->has_value());
     }},
    {"ListTempTagsRequest",
     [](StoreClient c, HashAndFormat) -> asio::awaitable<void> {
       auto call = c.call_once(ListTempTagsRequest{});
       auto list = co_await std::move(call);
       // Empty although an import ran earlier: the tag in a Finished item goes with the drained
       // items, which are destroyed when that row's coroutine ends.
       EXPECT_TRUE(list.has_value() && list->empty());
     }},
    {"CreateTempTagRequest",
     [](StoreClient c, HashAndFormat v) -> asio::awaitable<void> {
       auto call = c.call_once(CreateTempTagRequest{::corvane_blobs::util::Scope::global(), v});
       auto tag = co_await std::move(call);
       EXPECT_TRUE(tag.has_value() && tag->value() == v);
     }},
    {"SyncDbRequest",
     [](StoreClient c, HashAndFormat) -> asio::awaitable<void> {
       auto call = c.call_once(SyncDbRequest{});
       auto synced = co_await std::move(call);
       EXPECT_TRUE(synced.has_value() && synced->has_value());
     }},
    {"WaitIdleRequest",
     [](StoreClient c, HashAndFormat) -> asio::awaitable<void> {
       // The reply waits until the store has no running task. Earlier rows must therefore have let
       // go of their channels: a batch whose update sender was still held would keep this row
       // waiting forever.
       auto call = c.call_once(WaitIdleRequest{});
       const auto got_call = co_await std::move(call);
       EXPECT_TRUE(got_call.has_value());
     }},
    {"ShutdownRequest",
     [](StoreClient c, HashAndFormat) -> asio::awaitable<void> {
       auto call = c.call_once(ShutdownRequest{});
       const auto got_call = co_await std::move(call);
       EXPECT_TRUE(got_call.has_value());
     }},
    {"ClearProtectedRequest",
     [](StoreClient c, HashAndFormat) -> asio::awaitable<void> {
       // After the shutdown the metadata actor has gone: the reply channel closes unanswered.
       auto call = c.call_once(ClearProtectedRequest{});
       const auto got_call = co_await std::move(call);
       // Here the outer value is missing, meaning no reply at all, as opposed to a reply that
       // carries an error.
       EXPECT_FALSE(got_call.has_value());
     }},
};

TEST(StoreDispatch, EveryKindLogsOneTraceLineInArrivalOrderInsideItsSpanAndReachesItsDestination) {
  test_support::CapturedLog log("corvane_blobs::store::fs=trace");
  with_store([](StoreClient c) -> asio::awaitable<void> {
    for (const DispatchRow& row : kDispatchRows) {
      SCOPED_TRACE(row.name);
      // Stays open until the row's coroutine has finished, so the request is sent under it. Each
      // row is awaited before the next starts, which makes the arrival order equal to the table's
      // order.
      platform::log::Span s(row.name);
      auto send = row.send(c, value_of(7));
      co_await std::move(send);
    }
  });
  // Gathered after the store has closed, when no more lines can be added. The search from position
  // 0 is a starts-with test, and the span count sorts the candidates: 0 for the owner's shutdown,
  // 1 for a dispatch line, 2 or more for an entity's command.
  std::vector<test_support::CapturedEvent> lines;
  for (auto& e : log.events()) {
    // The owner's own ShutdownRequest at close comes last, outside any span. An entity's command logs
    // its request once more inside its own command span, below the request span: not a dispatch line.
    if (e.target == kTarget && e.level == Level::Trace && e.message.rfind("(", 0) == 0 && e.spans.size() == 1) {
      lines.push_back(e);
    }
  }
  std::string all;
  for (const auto& e : lines) all += e.message + "\n";
  // Must stop the test on a mismatch: the loop below indexes the table by line number and would
  // run past its end if there were more lines than rows. The joined messages show which line is
  // extra or absent.
  ASSERT_EQ(lines.size(), std::size(kDispatchRows)) << all;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string name = kDispatchRows[i].name;
    // Skips the opening parenthesis: from "(ListRequest..." the 11 characters after it are
    // compared with "ListRequest".
    EXPECT_EQ(lines[i].message.substr(1, name.size()), name) << lines[i].message;
    ASSERT_FALSE(lines[i].spans.empty()) << name;
    EXPECT_EQ(lines[i].spans.back(), name);
  }
}

TEST(StoreDispatch, WaitIdleIsAnsweredAtOnceWhenIdleOtherwiseInArrivalOrderWhenTheLastTaskEnds) {
  test_support::CapturedLog log("corvane_blobs::store::fs=trace");
  with_store([&](StoreClient c) -> asio::awaitable<void> {
    // No task runs yet, so this must be answered without waiting for one to end. It also logs the
    // first WaitIdleRequest line, which is why the waits below look for the second and the third.
    auto awaited_10 = co_await c.call_once(WaitIdleRequest{});
    EXPECT_TRUE((awaited_10).has_value());
    auto batch = co_await c.call_updates(BatchRequest{}, 4);
    EXPECT_TRUE(batch.has_value());
    if (!batch) co_return;
    (void)co_await batch->second.recv();  // the batch task runs
    auto order = std::make_shared<std::vector<int>>();
    // Captures nothing and takes its state as parameters, so each spawned coroutine owns its
    // copies. The shared pointer keeps the vector alive for as long as either waiter runs.
    auto waiter = [](StoreClient c, int n, std::shared_ptr<std::vector<int>> order) -> asio::awaitable<void> {
      auto awaited_11 = co_await c.call_once(WaitIdleRequest{});
      EXPECT_TRUE((awaited_11).has_value());
      order->push_back(n);  // both waiters run on one worker: no lock needed
    };
    // One after the other into the store, both on one worker so their resumptions keep the reply order.
    auto first = platform::async::spawn(waiter(c, 1, order), platform::async::Placement::worker(0));
    // The second waiter is spawned only after the store has logged the first one's request.
    // Without this the two could arrive in either order and the expected {1, 2} would be chance.
    EXPECT_TRUE(testing::wait_for_line(log, kTarget, "(WaitIdleRequest", 2));
    auto second = platform::async::spawn(waiter(c, 2, order), platform::async::Placement::worker(0));
    EXPECT_TRUE(testing::wait_for_line(log, kTarget, "(WaitIdleRequest", 3));
    (void)co_await c.call_once(ListTempTagsRequest{});  // handled after both waits were queued
    // The open batch is a running task, so neither waiter may have its answer yet. Ending the
    // batch below is what releases both.
    EXPECT_FALSE(first.is_finished());
    EXPECT_FALSE(second.is_finished());
    { auto end_batch = std::move(batch->first); }
    (void)co_await first.join();
    (void)co_await second.join();
    // Read after both joins, so no waiter can still be appending.
    EXPECT_EQ(*order, (std::vector<int>{1, 2}));
  });
}

TEST(StoreDispatch, BatchScopesAndTempTagsAreCountedPerScopeAndListedWhileTheirScopeLives) {
  // The second target is needed for the "Dropping temp tag" line, which the test waits for to know
  // that a release has been carried out.
  test_support::CapturedLog log("corvane_blobs::store::fs=trace,corvane_blobs::util::temp_tag=trace");
  const HashAndFormat a = value_of(1), b = value_of(2), c7 = value_of(3);
  with_store([&](StoreClient c) -> asio::awaitable<void> {
    auto b1 = co_await c.call_updates(BatchRequest{}, 4);
    auto b2 = co_await c.call_updates(BatchRequest{}, 4);
    EXPECT_TRUE(b1.has_value() && b2.has_value());
    if (!b1 || !b2) co_return;
    auto awaited_12 = co_await b1->second.recv();
    EXPECT_EQ((awaited_12).value_or(::corvane_blobs::util::Scope{}).id, 1u);
    auto awaited_13 = co_await b2->second.recv();
    EXPECT_EQ((awaited_13).value_or(::corvane_blobs::util::Scope{}).id, 2u);
    // Scope 1 now holds a and b, scope 2 holds b, and scope 7 will hold c7. The returned tags stay
    // in this frame because a tag that is destroyed releases its count.
    auto ta = co_await c.call_once(CreateTempTagRequest{::corvane_blobs::util::Scope{1}, a});
    auto tb1 = co_await c.call_once(CreateTempTagRequest{::corvane_blobs::util::Scope{1}, b});
    auto tb2 = co_await c.call_once(CreateTempTagRequest{::corvane_blobs::util::Scope{2}, b});
    // A scope no batch opened gets its counters on first use.
    auto tc = co_await c.call_once(CreateTempTagRequest{::corvane_blobs::util::Scope{7}, c7});
    EXPECT_TRUE(ta && tb1 && tb2 && tc);
    if (!ta || !tb1 || !tb2 || !tc) co_return;
    auto awaited_14 = co_await temp_tags(c);
    // b is listed twice, once for each scope that holds it.
    EXPECT_EQ(awaited_14, sorted({a, b, b, c7}));
    // Released through the batch (the requester gives up its own release so it is not released twice).
    ta->leak();
    // Does not wait: the update channel has room for 4 and nothing was sent on it before.
    EXPECT_TRUE(b1->first.try_send(BatchUpdate{BatchUpdate::ReleaseTag{a}}));
    // The batch task handles the update in its own time, so listing straight away could still show
    // a. No tag was dropped earlier in this test, so the first such line belongs to this release.
    EXPECT_TRUE(testing::wait_for_line(log, ::corvane_blobs::util::kTempTagLogTarget, "Dropping temp tag"));
    auto awaited_15 = co_await temp_tags(c);
    EXPECT_EQ(awaited_15, sorted({b, b, c7}));
    // Ending batch 1 ends scope 1: its unreleased tag is no longer listed, the other scopes' still are.
    { auto end = std::move(b1->first); }
    EXPECT_TRUE(testing::wait_for_line(log, kTarget, "ClearScope { scope: Scope(1) }"));
    auto awaited_16 = co_await temp_tags(c);
    // One b is left, that of scope 2. The test still holds tb1, but a held tag does not keep its
    // scope listed.
    EXPECT_EQ(awaited_16, sorted({b, c7}));
  });
  EXPECT_TRUE(log.contains(Level::Trace, kTarget, "created scope 1"));
  EXPECT_TRUE(log.contains(Level::Trace, kTarget, "created scope 2"));
}

// On a main-loop state of the test's own (the store's client cannot drop a reply receiver before the
// store answers): a temp tag whose requester has gone is counted, handed back by the failed reply and
// released at once; a tag of the same value held by another requester stays listed.
TEST(StoreDispatch, ATempTagWhoseRequesterHasGoneIsCountedAndReleasedAtOnce) {
  test_support::CapturedLog log("corvane_blobs::util::temp_tag=trace");
  const HashAndFormat v = value_of(4);
  StoreRoot dir;
  auto rt = testing::app_runtime();
  // No actor serves this channel or the internal one. The state can therefore be driven only with
  // requests that the main loop answers by itself, as it does for temp tags.
  auto [db, meta_rx] = meta::meta_channel();
  auto [internal_tx, internal_rx] = platform::async::channel<StoreInternalCommand>(4);
  auto [client, requests] = StoreClient::local();
  auto context = std::make_shared<StoreContext>(
      StoreContext{StoreOptions::new_(dir.root()), db, nullptr, nullptr, nullptr, std::move(internal_tx)});
  StoreActorState state{context,           std::move(requests), std::move(internal_rx), platform::async::TaskSet<void>(),
                        EntityManager(context), TempTagRegistry(), {}, std::nullopt};
  // Sends one CreateTempTagRequest straight into the main loop's handler and returns the tag, or
  // nothing when the requester is meant to be gone.
  auto create = [&](bool requester_stays) {
    auto [tx, rx] = platform::async::oneshot<TempTag>();
    std::optional<platform::async::OneshotReceiver<TempTag>> reply(std::move(rx));
    // The receiver is destroyed before the request is handled, so the reply is certain to fail and
    // no timing is involved.
    if (!requester_stays) reply.reset();
    api::Message<CreateTempTagRequest> m{CreateTempTagRequest{::corvane_blobs::util::Scope::global(), v}, std::move(tx), {},
                                         platform::log::OwnedSpan::current()};
    // Handles this one message to its end. A reply is therefore already in the channel afterwards,
    // and try_recv is enough to fetch it.
    rt->block_on(store_main_actor(state, api::StoreMessage(std::move(m))));
    std::optional<TempTag> tag;
    if (reply) {
      auto got = reply->try_recv();
      if (got) tag.emplace(std::move(*got));
    }
    return tag;
  };
  auto held = create(true);
  ASSERT_TRUE(held.has_value());
  (void)create(false);
  // Two tags of v were counted and one was released, which leaves the held one. Had the failed
  // reply released too much, the list would be empty.
  EXPECT_EQ(state.temp_tags.list(), std::vector<HashAndFormat>{v});
  std::vector<std::string> lines;
  for (const auto& e : log.events()) lines.push_back(e.message);
  // An exact comparison works because the filter lets only the temp tag target through. The order
  // shows that the second tag was counted before it was dropped.
  EXPECT_EQ(lines, (std::vector<std::string>{"Creating temp tag " + v.debug(), "Creating temp tag " + v.debug(),
                                             "Dropping temp tag " + v.debug()}));
  // The main loop does not run between these two lines: destroying the last tag updates the
  // registry directly.
  held.reset();
  EXPECT_TRUE(state.temp_tags.list().empty());
}

// The loop outlives the metadata actor's shutdown: a request answered by that actor loses its
// reply, while requests that run as tasks still get their streams. Afterwards with_store closes
// the store as usual and still expects Stopped, so a second shutdown must be harmless.
TEST(StoreDispatch, AfterShutdownMetadataRequestsCloseUnansweredWhileTasksAreStillServed) {
  with_store([&](StoreClient c) -> asio::awaitable<void> {
    // The reply is awaited first, so the requests below are sent after the shutdown has been
    // carried out.
    auto awaited_17 = co_await c.call_once(ShutdownRequest{});
    EXPECT_TRUE((awaited_17).has_value());
    SetTagRequest set_tag{Tag::from("t"), value_of(1)};
    auto awaited_18 = co_await c.call_once(std::move(set_tag));
    EXPECT_FALSE((awaited_18).has_value());
    auto list = co_await c.call_items(ListRequest{}, 4);
    auto awaited_19 = co_await drain(std::move(*list));
    EXPECT_TRUE(list.has_value() && (awaited_19).empty());
    ImportBytes import{Bytes(std::vector<std::uint8_t>(1, 1)), ContentFormat::Raw, {}};
    auto items = co_await c.call_items(std::move(import), 4);
    auto awaited_20 = co_await drain(std::move(*items));
    // Failed is as good as Finished here: the import needs only to be run to an end, not to
    // succeed without metadata.
    EXPECT_TRUE(items.has_value() && ended(awaited_20));
    auto batch = co_await c.call_updates(BatchRequest{}, 4);
    auto awaited_21 = co_await batch->second.recv();
    EXPECT_TRUE(batch.has_value() && (awaited_21).has_value());
  });
}

// A task of the test's own in the store's task set, driven step by step: 0 finishes an import of the
// empty blob, 1 clears a scope nobody opened, 2 panics.
struct ScriptedTask {
  // Shared pointers because the script is copied into the hooks: every copy refers to the same two
  // channel ends.
  std::shared_ptr<platform::async::Receiver<int>> steps;
  std::shared_ptr<platform::async::Sender<std::string>> results;

  // Hands the pointers to a static coroutine as arguments, so its frame owns them and does not
  // depend on this object still existing when it resumes.
  asio::awaitable<void> operator()(std::shared_ptr<StoreContext> ctx) const { return run(steps, results, std::move(ctx)); }

  static asio::awaitable<void> run(std::shared_ptr<platform::async::Receiver<int>> steps_rx,
                                   std::shared_ptr<platform::async::Sender<std::string>> results_tx,
                                   std::shared_ptr<StoreContext> ctx) {
    // Keeps just the internal sender and lets the context go, so that a task waiting for its next
    // step does not hold the whole context.
    auto internal = ctx->internal;
    ctx.reset();
    for (;;) {
      auto step = co_await steps_rx->recv();
      // A closed step channel ends the task normally, without a panic.
      if (!step) co_return;
      if (*step == 0) {
        auto progress = platform::async::channel<ImportProgressItem>(4);
        // The entry names scope 3, which nobody opened, so a tag counted there would show up in
        // the test's next listing.
        StoreInternalCommand finish(FinishImport{
            ImportEntry{format::Hash::empty(), ContentFormat::Raw, ::corvane_blobs::util::Scope{3}, {}, {}}, std::move(progress.first)});
        auto send = internal.send(std::move(finish));
        (void)co_await std::move(send);
        auto recv = progress.second.recv();
        auto item = co_await std::move(recv);
        const auto* finished = item ? std::get_if<ImportProgressItem::Finished>(&item->value) : nullptr;
        // If the channel closes or brings another item, a text is still sent, so the test fails on
        // a comparison instead of waiting for a result that never comes.
        std::string result = finished != nullptr ? finished->tag.value().debug() : std::string("no Finished");
        (void)co_await results_tx->send(std::move(result));
      } else if (*step == 1) {
        auto send = internal.send(StoreInternalCommand(ClearScope{::corvane_blobs::util::Scope{99}}));
        (void)co_await std::move(send);
        // ClearScope has no reply. This says only that the command was queued, so the test also
        // waits for the loop's log line before it looks at the tags.
        std::string sent("sent");
        (void)co_await results_tx->send(std::move(sent));
      } else {
        // Sends no result, as the panic ends the task. The test learns of it through its pending
        // WaitIdleRequest and the error line in the log.
        platform::error::panic("scripted task panic");
      }
    }
  }
};

TEST(StoreMainLoop, InternalCommandsAndAPanickingTask) {
  test_support::CapturedLog log("corvane_blobs::store::fs=trace");
  auto [steps_tx_, steps_rx_] = platform::async::channel<int>(4);  // references: clang 14 cannot capture a structured binding
  auto& steps_tx = steps_tx_;
  auto& steps_rx = steps_rx_;
  auto [results_tx_, results_rx_] = platform::async::channel<std::string>(4);  // references: clang 14 cannot capture a structured binding
  auto& results_tx = results_tx_;
  auto& results_rx = results_rx_;
  ScriptedTask script{std::make_shared<platform::async::Receiver<int>>(std::move(steps_rx)),
                      std::make_shared<platform::async::Sender<std::string>>(std::move(results_tx))};
  FsStoreHooks hooks;
  hooks.tasks.push_back(script);
  // Drops the test's own references to the task's channel ends. The test keeps the opposite ends,
  // steps_tx and results_rx.
  script = {};
  const HashAndFormat v = value_of(5);
  with_store(
      [&](StoreClient c) -> asio::awaitable<void> {
        // Held to the end of the body as a control: each later listing must show exactly this one
        // tag, whatever the script did in between.
        auto tag = co_await c.call_once(CreateTempTagRequest{::corvane_blobs::util::Scope{5}, v});
        EXPECT_TRUE(tag.has_value());
        // The empty blob is finished at once, with a tag of no scope.
        EXPECT_TRUE(steps_tx.try_send(0));
        auto awaited_22 = co_await results_rx.recv();
        const HashAndFormat empty{format::Hash::empty(), ContentFormat::Raw};
        EXPECT_EQ(awaited_22, empty.debug());
        auto awaited_23 = co_await temp_tags(c);
        EXPECT_EQ(awaited_23, std::vector<HashAndFormat>{v});
        // An unknown scope: nothing changes.
        EXPECT_TRUE(steps_tx.try_send(1));
        (void)co_await results_rx.recv();
        EXPECT_TRUE(testing::wait_for_line(log, kTarget, "ClearScope { scope: Scope(99) }"));
        auto awaited_24 = co_await temp_tags(c);
        EXPECT_EQ(awaited_24, std::vector<HashAndFormat>{v});
        // The scripted task is the last task: a wait for idleness is answered once it has panicked.
        auto idle = platform::async::spawn(
            [](StoreClient c) -> asio::awaitable<bool> { co_return (co_await c.call_once(WaitIdleRequest{})).has_value(); }(c));
        // The wait has to reach the store before the panic is triggered. Sent later, it would find
        // the store idle and be answered at once, which would say nothing about the panicking
        // task.
        EXPECT_TRUE(testing::wait_for_line(log, kTarget, "(WaitIdleRequest"));
        EXPECT_TRUE(steps_tx.try_send(2));
        auto answered = co_await idle.join();
        // The outer value says that the spawned waiter itself ended normally, the inner one that
        // the store replied to it.
        EXPECT_TRUE(answered.has_value() && *answered);
        auto awaited_25 = co_await temp_tags(c);
        EXPECT_EQ(awaited_25, std::vector<HashAndFormat>{v});  // the loop goes on
      },
      std::move(hooks));
  std::size_t failures = 0;
  for (const auto& e : log.events()) {
    if (e.level == Level::Error && e.message.rfind("task failed: ", 0) == 0) {
      ++failures;
      EXPECT_NE(e.message.find("scripted task panic"), std::string::npos) << e.message;
    }
  }
  // Counted after the store has closed, so this also shows that the panic was reported once and
  // that no other task failed on the way down.
  EXPECT_EQ(failures, 1u);
}

}  // namespace
}  // namespace corvane_blobs::store::fs
