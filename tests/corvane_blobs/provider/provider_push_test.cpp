// Serving Push: a consumer lets pushes through, a raw pusher sends a request and verified streams
// over real endpoints in a namespace of its own, and the provider's real store ends up holding what
// verified. The handler's error kinds are pinned on a real store without the network.
#include "corvane_blobs/provider/handle_push.h"

#include <gtest/gtest.h>

#include "../api/real_store_fixture.h"
#include "../util/scripted_source.h"
#include "corvane_blobs/api/blobs/observe.h"
#include "corvane_blobs/api/blobs/read_blob_bytes.h"
#include "corvane_blobs/api/collection_store.h"
#include "corvane_blobs/provider/event_client.h"
#include "platform/async/clock.h"
#include "platform/async/join_handle.h"
#include "platform/async/timeout.h"
#include "provider_lab.h"
#include "scripted_store.h"
#include "support/log/captured_log.h"

namespace corvane_blobs::provider {
namespace {

namespace asio = boost::asio;
namespace async = platform::async;
using protocol::PushRequest;
using testing::Bytes;
using testing::Provider;
using trellane::ChildRangesSeq;
using trellane::ChunkRangeSet;
using namespace std::chrono_literals;

// The entries must form a valid sequence, since the result is dereferenced directly. An entry's
// ranges hold from its child on until the next entry: {0, all} alone takes the root and every
// child, while adding {1, {}} cuts that down to the root.
ChildRangesSeq push_seq(std::vector<trellane::ChildRangesEntry> e) { return *ChildRangesSeq::from_entries(std::move(e)); }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The whole blob as it goes on the wire, hashes mixed in with the data, so a pushed item can be
// checked as it arrives.
Bytes vs(const Bytes& data) { return testing::verified_stream(data, ChunkRangeSet::all()); }

// The blobs every case draws on: a collection of two files, and a raw blob whose size is no multiple
// of 32.
struct Blobs {
  // The two files are longer than one 16 KiB chunk group, so their streams carry parent hashes as
  // well as data.
  Bytes a = api::testing::content(20000, 1);
  Bytes b = api::testing::content(40000, 2);
  // Members are initialized in declaration order, and this one hashes a and b while meta and root
  // build on it in turn. Moving any of them up would read an unset member.
  format::Collection collection =
      format::Collection::from_entries({{"a.txt", format::Hash::of(a)}, {"b.bin", format::Hash::of(b)}});
  Bytes meta = collection.meta_bytes();
  // A sequence of three 32-byte hashes: child 0 is the root itself, 1 the meta blob, 2 is a and 3
  // is b. The ranges in the cases count by this order.
  Bytes root = collection.root_bytes(format::Hash::of(meta));
  // 1001 is 31 * 32 + 9, so these bytes cannot be split into hashes and fail as a root whose
  // children are asked for.
  Bytes raw = api::testing::content(1001, 3);
};

// Over the wire the three failures look alike, a stop with 3. Only the test that calls the handler
// directly tells them apart, by error kind.
enum class Outcome { Ok, InvalidHashSeq, ExportTrellane, Request };

struct Case {
  const char* name;
  bool root_held;        // the provider's store holds the collection's root before the push
  format::Hash hash;
  ChildRangesSeq ranges;
  Bytes data;            // what follows the request
  Outcome outcome;
  // These point into the Blobs given to cases(), which therefore has to outlive the cases. A blob
  // that may be held in part belongs in neither list.
  std::vector<const Bytes*> complete;  // held whole afterwards
  std::vector<const Bytes*> absent;    // not held at all afterwards
};

std::vector<Case> cases(const Blobs& x) {
  const format::Hash root = format::Hash::of(x.root), raw = format::Hash::of(x.raw);
  Bytes bad_a = vs(x.a);
  // a's last group has 20000 - 16384 = 3616 bytes, so ten bytes from the end is file data, not a
  // parent hash. The group before it still verifies and may be stored by then, so the case that
  // uses this lists a as neither complete nor absent.
  bad_a[bad_a.size() - 10] ^= 0x80;  // in a's second chunk group
  const auto all = ChunkRangeSet::all();
  // Children are found through the root in the provider's store, so a push that leaves the root
  // out works only if it is already held; even an empty range sequence fails without it. Items go
  // in one by one, and a failure leaves the earlier ones in place.
  return {
      {"a collection whole", false, root, push_seq({{0, all}}), cat({vs(x.root), vs(x.meta), vs(x.a), vs(x.b)}), Outcome::Ok,
       {&x.root, &x.meta, &x.a, &x.b}, {}},
      {"the root alone; bytes after it unread", false, raw, push_seq({{0, all}, {1, {}}}), cat({vs(x.raw), Bytes(100, 7)}),
       Outcome::Ok, {&x.raw}, {}},
      {"a raw root with its children", false, raw, push_seq({{0, all}}), vs(x.raw), Outcome::InvalidHashSeq, {&x.raw}, {}},
      {"children of a root not held", false, root, push_seq({{1, all}}), cat({vs(x.meta), vs(x.a)}), Outcome::ExportTrellane,
       {}, {&x.meta, &x.a}},
      {"one child of a root held", true, root, push_seq({{2, all}, {3, {}}}), vs(x.a), Outcome::Ok, {&x.a}, {&x.meta, &x.b}},
      {"no ranges, the root held: nothing read", true, root, ChildRangesSeq(), {}, Outcome::Ok, {&x.root},
       {&x.meta, &x.a}},
      {"no ranges, the root not held", false, root, ChildRangesSeq(), {}, Outcome::ExportTrellane, {}, {&x.root}},
      {"a child that does not verify", false, root, push_seq({{0, all}}), cat({vs(x.root), vs(x.meta), bad_a, vs(x.b)}),
       Outcome::Request, {&x.root, &x.meta}, {&x.b}},
  };
}

asio::awaitable<bool> holds_whole(const api::StoreClient& store, const Bytes& data) {
  auto op = api::blobs::read_blob_bytes(store, format::Hash::of(data));
  auto got = co_await std::move(op);
  // A failed read counts as not held whole, the same as differing bytes.
  co_return got && std::vector<std::uint8_t>(got->span().begin(), got->span().end()) == data;
}

asio::awaitable<bool> holds_nothing(const api::StoreClient& store, const Bytes& data) {
  auto op = api::blobs::await_first_bitfield(store.observe(format::Hash::of(data)));
  auto state = co_await std::move(op);
  // A partly held blob has ranges and gives false. So does a failed observation, so a store error
  // cannot pass for absence.
  co_return state && state->ranges().is_empty();
}

asio::awaitable<void> check_store(const api::StoreClient& store, const Case& c) {
  for (const Bytes* d : c.complete) {
    auto op = holds_whole(store, *d);
    EXPECT_TRUE(co_await std::move(op)) << "not held whole: " << d->size() << " bytes";
  }
  for (const Bytes* d : c.absent) {
    auto op = holds_nothing(store, *d);
    EXPECT_TRUE(co_await std::move(op)) << "held: " << d->size() << " bytes";
  }
}

// Over the wire, with a consumer that lets every push through and hears how it ended: success or a
// stop of the pushed stream with 3, nothing written back, and the push's statistics.
TEST(ProviderPush, PushesAreVerifiedAndImportedItemByItem) {
  const Blobs x;
  test_support::CapturedLog log("corvane_blobs::provider=debug");
  testing::in_namespace([&]() -> asio::awaitable<void> {
    for (const Case& c : cases(x)) {
      SCOPED_TRACE(c.name);
      // The completion messages are counted per case further down, so those of the case before
      // must go.
      log.clear();
      auto [client, inbox] = EventClient::local();
      EventMask mask;
      mask.push = RequestEventMode::InterceptLog;
      auto start = Provider::start(EventSender(mask, client));
      auto p = co_await std::move(start);
      // This leaves the whole coroutine, not just the current case, so the remaining cases do not
      // run either.
      if (!p) co_return;
      if (c.root_held) {
        auto imp = api::testing::import_whole(p->store(), x.root, format::ContentFormat::HashSeq);
        auto tag = co_await std::move(imp);
        // Otherwise the tag would be destroyed at the end of this block, before the push that
        // needs the root.
        if (tag) tag->leak();
      }
      auto connect = p->connect();
      auto conn = co_await std::move(connect);
      if (!conn) co_return;
      const PushRequest push{c.hash, c.ranges};
      const Bytes request = push.to_request_bytes();
      auto open = conn->open_bi();
      auto opened = co_await std::move(open);
      if (!opened) co_return;
      // The consumer answers while the pusher writes. The pusher keeps its side open, so the
      // provider's stop (0 when it leaves bytes unread or is done, 3 for a failure) is what ends it.
      auto writing = async::spawn([](platform::quic::driver::SendStream send, Bytes bytes) -> asio::awaitable<std::optional<std::uint64_t>> {
        // The stream and the bytes are parameters rather than captures: parameters live in the
        // coroutine's frame, while the lambda object is gone once the spawning statement ends.
        auto write = util::send_stream_write_slice(send, bytes);
        (void)co_await std::move(write);
        // Awaited even if the write failed, because a provider that stops early can make the write
        // fail, and the stop code is what the test wants.
        auto stop = send.stopped();
        auto stopped = co_await std::move(stop);
        // An error while waiting becomes nullopt, which equals neither 0 nor 3, so a lost
        // connection fails the check on the code.
        co_return stopped ? *stopped : std::nullopt;
      }(std::move(opened->first), cat({request, c.data})));
      auto next = async::timeout(async::Clock::real(), 10s, inbox.recv());
      auto got = co_await std::move(next);
      // The layers are, in turn, the timeout, an inbox that gave nothing, and the two channels an
      // intercepted push needs: one to answer it and one for its updates.
      if (!got || !*got || !(*got)->answer || !(*got)->updates) {
        ADD_FAILURE() << "no push event";
        co_return;
      }
      ProviderEvent ev = std::move(**got);
      EXPECT_EQ(ev.message.tag(), ProviderProtoTag::PushIntercept);
      EXPECT_EQ(std::get<PushRequestReceived>(ev.message.payload()).request, push);
      EXPECT_EQ(std::get<PushRequestReceived>(ev.message.payload()).request_id, 0u);
      // Sent before the provider's side is read: the push waits for this answer, and reading first
      // would leave both ends waiting.
      EXPECT_TRUE(std::move(*ev.answer).send(EventAnswer::proceed()));
      auto read = testing::read_answer(opened->second);
      const testing::Answer answer = co_await std::move(read);
      EXPECT_TRUE(answer.bytes.empty());
      // A failed push does not reset the provider's own sending side either; the failure shows
      // only in the stop code on the pusher's stream.
      EXPECT_EQ(answer.reset, std::nullopt);
      auto wrote = co_await writing.join();
      const std::optional<std::uint64_t> stopped = wrote.value();
      if (c.outcome == Outcome::Ok) {
        EXPECT_EQ(stopped, std::optional<std::uint64_t>(0));
      } else {
        EXPECT_EQ(stopped, std::optional<std::uint64_t>(3));
      }
      // A push reports only its end, with nothing written and the request's bytes read.
      std::vector<RequestUpdate> updates;
      for (;;) {
        auto recv = async::timeout(async::Clock::real(), 10s, ev.updates->recv());
        auto u = co_await std::move(recv);
        // Either the channel's end or the timeout leaves the loop, and the count below then
        // decides.
        if (!u || !*u) break;
        updates.push_back(std::move(**u));
      }
      EXPECT_EQ(updates.size(), 1u);
      if (updates.size() == 1) {
        platform::codec::Writer body;
        push.encode(body);
        // Only the encoded body counts as read. The kind byte and length prefix that
        // to_request_bytes() puts before it are left out, and so is the pushed data.
        const TransferStats expected{0, 0, body.buffer().size(), 0, 0};
        // std::get throws if the update is of the other type, so this also checks that success
        // reports completion and failure an abort.
        const TransferStats* stats = c.outcome == Outcome::Ok ? &std::get<TransferCompleted>(updates[0]).stats
                                                              : &std::get<TransferAborted>(updates[0]).stats;
        EXPECT_EQ(stats->payload_bytes_written, expected.payload_bytes_written);
        EXPECT_EQ(stats->other_bytes_written, expected.other_bytes_written);
        EXPECT_EQ(stats->other_bytes_read, expected.other_bytes_read);
      }
      auto check = check_store(p->store(), c);
      co_await std::move(check);
      // Only the first case lists four complete blobs.
      if (c.outcome == Outcome::Ok && c.complete.size() == 4) {  // the whole collection
        auto load = api::load_collection(p->store(), c.hash);
        auto loaded = co_await std::move(load);
        EXPECT_TRUE(loaded.has_value() && *loaded == x.collection);
      }
      const bool root_only = c.ranges.is_root_only();
      int completes = 0;
      for (const auto& e : log.events()) {
        if (e.level == platform::log::Level::Debug && e.message == "push request complete") ++completes;
      }
      // The message belongs to root-only pushes; the whole collection succeeds without it.
      EXPECT_EQ(completes, root_only ? 1 : 0);
      conn->close(0, "done");
      auto stop = p->stop();
      co_await std::move(stop);
    }
  });
}

// The handler's own outcome for the same cases, on a real store fed from memory.
TEST(ProviderPush, HandlerErrorsNameWhatFailed) {
  const Blobs x;
  for (const Case& c : cases(x)) {
    SCOPED_TRACE(c.name);
    // Declared before the runtime, so it is destroyed after it. Each case gets a fresh store, and
    // nothing held from one can satisfy the next.
    store::fs::testing::StoreRoot dir;
    auto rt = store::fs::testing::app_runtime();
    rt->block_on([&]() -> asio::awaitable<void> {
      auto started = co_await store::fs::start_fs_store(dir.root());
      CO_ASSERT_TRUE(started.has_value());
      if (c.root_held) {
        auto imp = api::testing::import_whole(started->client, x.root, format::ContentFormat::HashSeq);
        auto tag = co_await std::move(imp);
        if (tag) tag->leak();
      }
      // Holds only what follows the request, because the handler is given the request already
      // decoded.
      corvane_blobs::testing::ScriptedSource source(c.data, 3000);
      const PushRequest push{c.hash, c.ranges};
      auto op = handle_push(push, source, started->client);
      auto done = co_await std::move(op);
      EXPECT_EQ(done.has_value(), c.outcome == Outcome::Ok) << (done ? "" : done.error().chain());
      if (!done) {
        // An unexpected failure of an Ok case also lands on Request here, but the check above has
        // reported it by then.
        const HandlePushErrorKind kind = c.outcome == Outcome::InvalidHashSeq   ? HandlePushErrorKind::InvalidHashSeq
                                         : c.outcome == Outcome::ExportTrellane ? HandlePushErrorKind::ExportTrellane
                                                                                : HandlePushErrorKind::Request;
        EXPECT_EQ(done.error().kind(), kind) << done.error().chain();
        // The same code the pusher sees as the stop in the test over the wire.
        EXPECT_EQ(stream_error_code(done.error()), 3u);
      }
      // Also runs after a failure, to check what the push left behind. It must come before the
      // store is moved into close_store.
      auto check = check_store(started->client, c);
      co_await std::move(check);
      auto close = api::testing::close_store(std::move(*started));
      co_await std::move(close);
    }());
  }
}

}  // namespace
}  // namespace corvane_blobs::provider
