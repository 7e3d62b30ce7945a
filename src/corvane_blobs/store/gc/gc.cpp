/*
 * Deletes the blobs that no tag, temp tag or protect callback keeps, in cycles run by gc_loop. A
 * cycle works on one live set, which gc_mark extends and sweep_body only reads, so the mark has to
 * finish before the sweep starts. Both run as generators made by phase: they yield log events and
 * turn a failure into a last Error item, which drive logs and turns back into a result for
 * gc_run_once. The passing flag travels with the error along that path and decides in gc_loop
 * whether another cycle follows.
 */
#include "corvane_blobs/store/gc/gc.h"

#include <random>
#include <set>

#include "corvane_blobs/api/hash_seq/walk.h"
#include "platform/log/log.h"
#include "platform/text/debug_text.h"

namespace corvane_blobs::store::gc {

namespace {

using api::BlobApiError;
using platform::error::unexpected;
constexpr const char* kGcTarget = "corvane_blobs::store::gc";
constexpr std::size_t kDeleteBatch = 100;

using RunResult = platform::error::Result<void, GcRunError>;

// A failure ends the loop unless the call site says otherwise: only the unreadable hash sequence
// in gc_mark passes true, and drive forwards the flag it was given.
GcRunError ended(BlobApiError e, bool passing = false) { return GcRunError{std::move(e), passing}; }

// A walk failure as the blob API's error: kind other, the walk error's text, the walk error as cause.
BlobApiError walk_failure(api::HashSeqWalkError e) {
  // The text is taken before e is moved into the cause, since a moved-from error may no longer
  // have it.
  platform::error::IoError io(platform::error::IoKind::Other, e.display());
  io.set_cause(std::move(e));
  return BlobApiError::inner(std::move(io));
}

// The live set's order is not defined; roots are taken in (hash, format) order.
struct RootOrder {
  bool operator()(const format::HashAndFormat& a, const format::HashAndFormat& b) const {
    return std::pair(a.hash, a.format) < std::pair(b.hash, b.format);
  }
};

asio::awaitable<bool> hand(GcPhase::Yielder& events, GcEvent event) {
  auto y = events.yield(std::move(event));
  co_return co_await std::move(y);
}

asio::awaitable<bool> debug(GcPhase::Yielder& events, std::string text) {
  auto y = hand(events, GcEvent{GcEvent::Debug{std::move(text)}});
  co_return co_await std::move(y);
}

// Wraps a phase body whose result ends it: a failure becomes the phase's final Error item.
template <class Body>
GcPhase phase(Body body) {
  // y lives in this coroutine's frame, so the reference given to the body stays valid until its
  // result is in. A success yields nothing more: the generator just ends.
  return GcPhase([body = std::move(body)](GcPhase::Yielder y) mutable -> asio::awaitable<void> {
    auto run = body(y);
    auto result = co_await std::move(run);
    if (!result) {
      auto last = hand(y, GcEvent{GcEvent::Error{std::move(result.error().error), result.error().passing}});
      co_await std::move(last);
    }
  });
}

asio::awaitable<RunResult> sweep_body(api::StoreClient store, const LiveSet& live, GcPhase::Yielder& events) {
  auto open = store.list_blobs().open();
  auto listed = co_await std::move(open);
  if (!listed) co_return unexpected(ended(BlobApiError::rpc(std::move(listed.error()))));
  std::vector<format::Hash> batch;
  batch.reserve(kDeleteBatch);
  // Counts hashes put in a batch, not blobs confirmed gone.
  std::int32_t deleted = 0;
  for (;;) {
    auto recv = listed->recv();
    auto item = co_await std::move(recv);
    if (!item) break;
    // An error in the listing ends the sweep: batches already sent stay deleted, while the hashes
    // gathered since then are dropped and their blobs stay.
    if (!*item) co_return unexpected(ended(BlobApiError::inner(std::move(item->error()))));
    if (live.contains(**item)) continue;
    batch.push_back(**item);
    ++deleted;
    if (batch.size() == kDeleteBatch) {
      auto del = store.delete_blobs(batch);
      // The batch is cleared only once the request is done, so it does not change under a running
      // call.
      auto done = co_await std::move(del);
      if (!done) co_return unexpected(ended(std::move(done.error())));
      batch.clear();
    }
  }
  // What is left is 1 to 99 hashes: 250 dead blobs give two requests of 100 in the loop and one of
  // 50 here. With none left, no empty request is sent.
  if (!batch.empty()) {
    auto del = store.delete_blobs(batch);
    auto done = co_await std::move(del);
    if (!done) co_return unexpected(ended(std::move(done.error())));
  }
  // Reached also when nothing was deleted; a failed sync fails the run even though the delete
  // requests succeeded.
  auto sync = store.sync_db();
  auto synced = co_await std::move(sync);
  if (!synced) co_return unexpected(ended(std::move(synced.error())));
  auto d = debug(events, "deleted " + std::to_string(deleted) + " blobs");
  co_await std::move(d);
  co_return RunResult{};
}

// Logs one event; true when it ends the run.
bool log_event(const GcEvent& event, const char* error_line) {
  if (const auto* d = std::get_if<GcEvent::Debug>(&event.value)) {
    KESTRUNE_DEBUG(kGcTarget, d->text);
  } else if (const auto* w = std::get_if<GcEvent::Warning>(&event.value)) {
    // The mark's warnings carry their cause in the text and no error, so their log lines end in ":
    // None".
    std::string err = "None";
    if (w->error) err = "Some(" + w->error->debug() + ")";
    KESTRUNE_WARN(kGcTarget, w->text + ": " + err);
  } else {
    const auto& e = std::get<GcEvent::Error>(event.value);
    KESTRUNE_ERROR(kGcTarget, std::string(error_line) + e.error.display());
    return true;
  }
  return false;
}

// Pulls a phase to its end, logging each item; the phase's Error, if any.
asio::awaitable<RunResult> drive(GcPhase phase, const char* error_line) {
  for (;;) {
    auto step = phase.next();
    auto event = co_await std::move(step);
    // A generator that ends without an Error item is a phase that succeeded.
    if (!event) co_return RunResult{};
    if (log_event(*event, error_line)) {
      // The error is moved out only after log_event has read it.
      auto& e = std::get<GcEvent::Error>(event->value);
      co_return unexpected(ended(std::move(e.error), e.passing));
    }
  }
}

}  // namespace

// One draw gives 32 bits, so two fill the key; the second is widened first, as shifting a 32-bit
// value by 32 is undefined. Clearing a set keeps its hasher, so gc_loop uses one key for all its
// cycles.
LiveSetHasher::LiveSetHasher() : key_(std::random_device{}() | (std::uint64_t{std::random_device{}()} << 32)) {}

asio::awaitable<RunResult> gc_mark(api::StoreClient store, LiveSet& live, GcPhase::Yielder& events) {
  // A set, so a hash and format named by several tags is walked once; the same hash in two formats
  // stays as two roots.
  std::set<format::HashAndFormat, RootOrder> roots;
  auto t = debug(events, "traversing tags");
  co_await std::move(t);
  auto tags_call = store.list_tags(std::nullopt, std::nullopt, true, true);
  auto tags = co_await std::move(tags_call);
  if (!tags) co_return unexpected(ended(std::move(tags.error())));
  for (auto& entry : *tags) {
    // One unreadable tag fails the mark: skipping it could leave its blob out of the live set for
    // the sweep to delete.
    if (!entry) co_return unexpected(ended(BlobApiError::inner(std::move(entry.error()))));
    const format::HashAndFormat value{entry->hash, entry->format};
    auto d = debug(events, "adding root " + api::blobs::tag_debug(entry->name) + " " + value.debug());
    co_await std::move(d);
    roots.insert(value);
  }
  auto tt = debug(events, "traversing temp roots");
  co_await std::move(tt);
  auto temp_call = store.list_temp_tags();
  auto temps = co_await std::move(temp_call);
  if (!temps) co_return unexpected(ended(std::move(temps.error())));
  for (const auto& value : *temps) {
    auto d = debug(events, "adding temp root " + value.debug());
    co_await std::move(d);
    roots.insert(value);
  }
  for (const auto& root : roots) {
    // Inserted before the walk, so the root itself stays live even when its walk gives a warning.
    live.insert(root.hash);
    if (root.format != format::ContentFormat::HashSeq) continue;
    api::HashSeqWalk walk = api::walk_hash_sequence(
        store.export_trellane(api::blobs::ExportTrellaneRequest{root.hash, trellane::ChunkRangeSet::all()}, 32));
    for (;;) {
      auto step = walk.next();
      auto item = co_await std::move(step);
      if (!item) break;
      if (*item) {
        live.insert((*item)->hash);
        continue;
      }
      api::HashSeqWalkError& e = item->error();
      if (!e.is_root_absent() && e.kind() != api::HashSeqWalkErrorKind::InvalidHashSeq) {
        // Children not read may be alive: sweeping now could delete them.
        co_return unexpected(ended(walk_failure(std::move(e)), true));
      }
      // The warning does not leave the loop: hashes the walk gave earlier stay live, and it is
      // pulled again until it ends.
      auto w = hand(events, GcEvent{GcEvent::Warning{"error while traversing hashseq: " + e.display(), std::nullopt}});
      co_await std::move(w);
    }
  }
  auto done = debug(events, "gc mark done. found " + std::to_string(live.size()) + " live blobs");
  co_await std::move(done);
  co_return RunResult{};
}

GcPhase gc_sweep(api::StoreClient store, const LiveSet& live) {
  // The closure owns its copy of the client but only refers to the live set.
  return phase([store = std::move(store), &live](GcPhase::Yielder& y) { return sweep_body(store, live, y); });
}

asio::awaitable<RunResult> gc_run_once(api::StoreClient store, LiveSet& live) {
  KESTRUNE_DEBUG(kGcTarget, "gc: start", {"externally_protected", static_cast<std::uint64_t>(live.size())});
  // Cleared before the mark starts, so what the store protects while mark and sweep run stays
  // protected. Clearing later would drop that protection for blobs the mark may not have seen.
  auto clear = store.clear_protected();
  auto cleared = co_await std::move(clear);
  if (!cleared) co_return unexpected(ended(std::move(cleared.error())));
  GcPhase mark = phase([store, &live](GcPhase::Yielder& y) { return gc_mark(store, live, y); });
  auto marking = drive(std::move(mark), "error during gc mark: ");
  auto marked = co_await std::move(marking);
  // An incomplete live set must not reach the sweep, so a failed mark returns here with nothing
  // deleted.
  if (!marked) co_return marked;
  KESTRUNE_DEBUG(kGcTarget, "gc: sweep", {"total_protected", static_cast<std::uint64_t>(live.size())});
  auto sweeping = drive(gc_sweep(store, live), "error during gc sweep: ");
  auto swept = co_await std::move(sweeping);
  if (!swept) co_return swept;
  KESTRUNE_DEBUG(kGcTarget, "gc: done");
  co_return RunResult{};
}

asio::awaitable<void> gc_loop(std::weak_ptr<const api::StoreClient> weak_store, GcConfig config) {
  KESTRUNE_DEBUG(kGcTarget, "gc enabled with interval " + platform::text::debug_duration(config.interval));
  LiveSet live;
  for (;;) {
    // Emptied before the wait, so the last cycle's hashes are not held through it. An aborted
    // cycle comes back here too, which drops whatever its callback had added.
    live.clear();
    auto sleep = platform::async::sleep_for(*config.clock, config.interval);
    co_await std::move(sleep);
    // Declared inside the loop body, so this copy is gone before the next wait; the locked pointer
    // lasts only for the if statement below.
    std::optional<api::StoreClient> store;
    if (auto held = weak_store.lock()) store.emplace(*held);
    if (!store) co_return;
    // The pointer may be null, but the function behind it must have a target, since calling an
    // empty std::function throws.
    if (config.protect_callback) {
      auto ask = (*config.protect_callback)(live);
      auto decision = co_await std::move(ask);
      if (decision == ProtectDecision::Abort) {
        KESTRUNE_INFO(kGcTarget, "abort gc run: protect callback indicated abort");
        continue;
      }
    }
    auto run = gc_run_once(*store, live);
    auto result = co_await std::move(run);
    if (result) continue;
    KESTRUNE_ERROR(kGcTarget, "error during gc run: " + result.error().error.display());
    // A mark that could not read a hash sequence waits a full interval and tries again; a failed
    // listing, deletion or sync returns.
    if (!result.error().passing) co_return;
  }
}

}  // namespace corvane_blobs::store::gc
