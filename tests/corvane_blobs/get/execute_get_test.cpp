// The requester on a real QUIC connection over loopback, into a real store in a temporary directory,
// against a raw provider that answers with chosen bytes (size headers, items, resets, streams it opens
// itself) and against the real provider.
#include "corvane_blobs/get/execute_get.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>
#include <string>

#include "corvane_blobs/api/blobs/observe.h"
#include "corvane_blobs/api/blobs/read_blob_bytes.h"
#include "corvane_blobs/get/receive_blob_into_store.h"
#include "corvane_blobs/store/fs/fs_store.h"
#include "corvane_blobs/util/quic_pair.h"
#include "platform/async/join_handle.h"
#include "platform/async/oneshot.h"
#include "platform/async/timeout.h"
#include "../provider/scripted_store.h"
#include "real_provider.h"
#include "../store/fs/fs_store_fixture.h"
#include "support/log/captured_log.h"

namespace corvane_blobs::get {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::error::IoKind;
using platform::quic::driver::Connection;
using protocol::GetRequest;
using testing::Bytes;
using trellane::ChildRangesEntry;
using trellane::ChildRangesSeq;
using trellane::ChunkRangeSet;

// Dereferences the result of from_entries without a check, so callers must pass entries it
// accepts; the tables below rely on that.
ChildRangesSeq seq(std::vector<ChildRangesEntry> entries) { return *ChildRangesSeq::from_entries(std::move(entries)); }

using testing::handed_over;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Builds the expected wire form: one zero byte, the 32 hash bytes, then `tail` for the encoded
// ranges. A six-byte tail therefore gives 1 + 32 + 6 = 39 bytes, the request size most rows below
// count.
Bytes hex_request(const format::Hash& h, std::initializer_list<std::uint8_t> tail) {
  Bytes out{0};
  out.insert(out.end(), h.as_bytes().begin(), h.as_bytes().end());
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// What the raw provider does on the one stream the requester opens.
struct Script {
  Bytes answer;
  std::optional<std::uint64_t> reset{};  // reset with this code once the first Progress item was seen
  bool open_streams = false;           // open 2 + 2 streams of its own and fill them first
};

// Filled in through a pointer while the provider task runs, so it has to outlive that task and is
// to be read after the task has been joined.
struct ProviderSaw {
  Bytes request;
  std::vector<std::optional<std::uint64_t>> stop_codes;  // of the streams it opened
};

// `read` fires once the request stream has ended (or could not be accepted): a connection closed before
// then would discard the request's bytes however far they travelled.
asio::awaitable<void> raw_provider(Connection server, Script script, platform::async::OneshotReceiver<bool> go_reset,
                                   ProviderSaw* saw, platform::async::OneshotSender<bool> read) {
  auto accept = server.accept_bi();
  auto pair = co_await std::move(accept);
  if (!pair) {
    std::move(read).send(false);
    co_return;
  }
  // The limit of 2,097,152 bytes is twice the largest request the tests send, so the size-limit
  // case at 1,048,576 bytes still arrives whole.
  auto reading = pair->second.read_to_end(2 << 20);
  auto request = co_await std::move(reading);
  if (request) saw->request.assign(request->begin(), request->end());
  // The value sent is not looked at by run_raw; what matters there is that the signal fires, and
  // it does so even when reading failed and saw->request stayed empty.
  std::move(read).send(true);
  std::vector<platform::quic::driver::SendStream> own;
  if (script.open_streams) {
    // The answer waits until the requester has stopped all four, so they are dropped while it runs.
    const Bytes fill(60'000, 0x33);
    // Two rounds of one bidirectional and one unidirectional stream give four send halves. An open
    // that fails adds nothing to `own`, so the later comparison with four stop codes would fail.
    for (int i = 0; i < 2; ++i) {
      auto bi = server.open_bi();
      auto b = co_await std::move(bi);
      if (b) own.push_back(std::move(b->first));
      auto uni = server.open_uni();
      auto u = co_await std::move(uni);
      if (u) own.push_back(std::move(*u));
    }
    // Write results are dropped because the requester may stop a stream while it is still being
    // filled; the stop code collected below is what the case checks.
    for (auto& s : own) {
      auto w = s.write_all(fill);
      (void)co_await std::move(w);
    }
    for (auto& s : own) {
      auto stopped = s.stopped();
      auto code = co_await std::move(stopped);
      // 999 marks a stopped() call that itself failed, which keeps it apart from an empty code.
      // The case expects four codes of 0, so either of the two shows up as a mismatch.
      saw->stop_codes.push_back(code ? *code : std::optional<std::uint64_t>(999));
    }
  }
  auto write = util::send_stream_write_slice(pair->first, script.answer);
  (void)co_await std::move(write);
  // A QUIC reset may discard data the peer has not read yet. Waiting for go_reset lets the
  // requester get at least one item out of the answer first, so the failure falls inside the blob
  // and not before its size header.
  if (script.reset) {
    auto wait = go_reset.recv();
    (void)co_await std::move(wait);
    (void)pair->first.reset(*script.reset);
  } else {
    (void)pair->first.finish();
  }
  // Keeps the answer's stream until the requester closes the connection.
  auto closed = server.closed();
  (void)co_await std::move(closed);
}

// `result` stays empty if the store did not start or the get task could not be joined, so tests
// check it before looking at the get's own success or error.
struct Outcome {
  std::optional<platform::error::Result<Stats, GetError>> result;
  std::vector<std::uint64_t> progress;
  ProviderSaw saw;
};

// The inner block takes the client out of the store and destroys it, so this handle is gone before
// the owner is asked to close within 10 s.
asio::awaitable<void> close_store(store::fs::FsStore store) {
  { auto drop = std::move(store.client); }
  auto close = store.owner.close(10s);
  (void)co_await std::move(close);
}

// One get of `request` against the raw provider into a fresh store; `check` then looks at the store.
Outcome run_raw(GetRequest request, Script script,
                std::function<asio::awaitable<void>(api::StoreClient)> check = nullptr) {
  // Declared outside the connection's coroutine because the provider task writes into out.saw;
  // that task is joined before the coroutine ends.
  Outcome out;
  store::fs::testing::StoreRoot dir;
  testing::with_quic_pair([&](Connection client, Connection server) -> asio::awaitable<void> {
    auto start = store::fs::start_fs_store(dir.root());
    auto started = co_await std::move(start);
    EXPECT_TRUE(started.has_value());
    // gtest's ASSERT macros use a plain return, which a coroutine cannot contain, so this body
    // pairs EXPECT with an explicit co_return or an if.
    if (!started) co_return;
    auto [reset_tx, reset_rx] = platform::async::oneshot<bool>();
    // Must be read before `script` is moved into the provider task a few lines down.
    const bool resets = script.reset.has_value();
    auto [read_tx, read_rx] = platform::async::oneshot<bool>();
    auto provider = platform::async::spawn(
        raw_provider(server, std::move(script), std::move(reset_rx), &out.saw, std::move(read_tx)));
    auto [tx, rx] = platform::async::channel<GetProgressItem>(4096);
    auto get = platform::async::spawn(execute_get(started->client, handed_over(client), std::move(request), std::move(tx)));
    std::optional<platform::async::OneshotSender<bool>> reset_signal(std::move(reset_tx));
    // Drains progress until the channel closes, which happens once the get has let go of its
    // sender. Joining comes after this loop, so a get is not left waiting on a full channel.
    for (;;) {
      auto next = rx.recv();
      auto item = co_await std::move(next);
      if (!item) break;
      if (auto* p = std::get_if<GetProgressItem::Progress>(&item->value)) out.progress.push_back(p->payload_bytes_read);
      // The first item of whatever kind releases the provider's reset. Clearing the optional
      // afterwards keeps later items from sending again on a sender that has been moved from.
      if (resets && reset_signal) {
        std::move(*reset_signal).send(true);
        reset_signal.reset();
      }
    }
    // If the get ended without a single item the signal is still unsent. Dropping the sender here
    // ends the provider's wait on go_reset; otherwise the provider.join() below could hang.
    reset_signal.reset();
    auto joined = co_await get.join();
    EXPECT_TRUE(joined.has_value());
    if (joined) out.result.emplace(std::move(*joined));
    // Runs while the store is still open, and after the get has been joined, so a successful get
    // has finished its work by the time the check looks.
    if (check) {
      auto looking = check(started->client);
      co_await std::move(looking);
    }
    // A get can end (a local failure) before the provider has read the request it sent.
    auto read_wait = platform::async::timeout(platform::async::Clock::real(), 10s, read_rx.recv());
    (void)co_await std::move(read_wait);
    // Has to come before the join: the provider's last step waits for the connection to close, and
    // nothing else here closes it.
    client.close(0, "done");
    (void)co_await provider.join();
    // The store is closed inside the coroutine, while `dir`, declared outside it, still exists.
    auto closing = close_store(std::move(*started));
    co_await std::move(closing);
  });
  return out;
}

// The store's first state of `hash`.
asio::awaitable<api::blobs::Bitfield> state_of(api::StoreClient store, format::Hash hash) {
  auto op = api::blobs::await_first_bitfield(store.observe(hash));
  auto got = co_await std::move(op);
  EXPECT_TRUE(got.has_value());
  co_return got ? *got : api::blobs::Bitfield();
}

// The store's state of `hash` once it holds `chunks` (a failed get returns without waiting for the
// store to write what it had handed over), or its last state after 20 s.
asio::awaitable<api::blobs::Bitfield> state_once_holding(api::StoreClient store, format::Hash hash,
                                                         std::vector<std::uint64_t> chunks) {
  // Reports through `last` as well as its return value, so when the timeout cuts it short the
  // caller still has the newest state seen. It takes its arguments by value, which puts copies in
  // the coroutine's own frame.
  auto watch = [](api::StoreClient store, format::Hash hash, std::vector<std::uint64_t> chunks,
                  api::blobs::Bitfield* last) -> asio::awaitable<bool> {
    auto observing = store.observe(hash).open();
    auto opened = co_await std::move(observing);
    if (!opened) co_return false;
    api::blobs::ObserveUpdateStream updates = api::blobs::observe_update_stream(std::move(*opened));
    for (;;) {
      auto next = updates.next();
      auto st = co_await std::move(next);
      if (!st) co_return false;
      *last = *st;
      // An empty `chunks` leaves this true, so the very first state would be returned.
      bool all = true;
      for (auto c : chunks) all = all && st->ranges().contains(c);
      if (all) co_return true;
    }
  };
  api::blobs::Bitfield last;
  // The outcome of the wait is dropped on purpose: a timeout returns the last state, and the
  // caller's own expectations then fail and print it.
  auto bounded = platform::async::timeout(platform::async::Clock::real(), 20s, watch(store, hash, chunks, &last));
  (void)co_await std::move(bounded);
  co_return last;
}

// `data` is taken by value because the checks below return this awaitable before it has run; the
// coroutine then owns its copy whatever happens to the caller's.
asio::awaitable<void> expect_blob(api::StoreClient store, format::Hash hash, Bytes data) {
  auto op = api::blobs::read_blob_bytes(store, hash);
  auto got = co_await std::move(op);
  EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().chain());
  if (got) { EXPECT_TRUE(Bytes(got->span().begin(), got->span().end()) == data); }
}

// Content the cases share.
struct Blobs {
  // 3,000 bytes fit in one chunk group of 16,384, so the verified stream is the 8-byte size header
  // and one leaf, with no parent pair.
  Bytes small = testing::random_bytes(3000, 1);
  // 20,000 bytes make two chunk groups of 16,384 and 3,616 bytes, that is chunks 0 to 15 and 16 to
  // 19, under one 64-byte parent pair.
  Bytes mid = testing::random_bytes(20'000, 2);
  // Together these are 62,000 bytes of payload. `a` is one group, `b` two and `c` three, so their
  // streams hold 0 + 1 + 2 = 3 parent pairs.
  Bytes a = testing::random_bytes(2000, 3), b = testing::random_bytes(20'000, 4), c = testing::random_bytes(40'000, 5);
  Bytes odd = testing::random_bytes(100, 6);
  Bytes wide = testing::random_bytes(16 * 16'384, 7);  // sixteen chunk groups
  // Members are initialized in declaration order, so each hash has to stay below the bytes it is
  // taken from, and seq3 below the three hashes it lists.
  format::Hash hw = format::Hash::of(wide);
  format::Hash hs = format::Hash::of(small), hm = format::Hash::of(mid), ha = format::Hash::of(a),
               hb = format::Hash::of(b), hc = format::Hash::of(c), hodd = format::Hash::of(odd);
  // Three hashes of 32 bytes make a 96-byte root, the 96 in the expected payload counts.
  Bytes seq3 = testing::hash_seq_bytes({ha, hb, hc});
  format::Hash h3 = format::Hash::of(seq3);
};

// Works on its own copy and leaves the original intact. `at` must be below the size; the XOR with
// a nonzero mask guarantees that the byte changes.
Bytes flipped(Bytes b, std::size_t at) {
  b[at] ^= 0x40;
  return b;
}

// Table test: every row gets a new connection and a new store through run_raw, so no content
// carries over between rows. A row names what to ask, what the provider answers and what must come
// out.
TEST(ExecuteGet, RawProviderAnswers) {
  const Blobs d;
  const auto all = ChunkRangeSet::all();
  // The empty ranges at offset 1 end the request after the root. Without that entry the ranges of
  // offset 0 carry on to the children, which is how the rows with a lone (0, all) entry ask for a
  // whole hash sequence.
  const auto root_only = seq({{0, all}, {1, {}}});
  const Bytes mid_whole = testing::verified_stream(d.mid, all);
  const Bytes small_whole = testing::verified_stream(d.small, all);
  // An unset `error` means the get must succeed. Unset counters, progress and decode are not
  // compared, but decode_value is compared whenever `decode` is set, so its default of 0 counts as
  // an expectation.
  struct Expect {
    std::optional<GetErrorKind> error{};
    std::optional<DecodeErrorKind> decode{};
    std::uint64_t decode_value = 0;
    std::optional<RequestCounters> counters{};
    std::optional<std::size_t> progress{};
  };
  struct Case {
    const char* name;
    GetRequest request;
    Script script;
    Expect expect;
    std::optional<Bytes> request_bytes{};
    std::function<asio::awaitable<void>(api::StoreClient)> check{};
  };
  const format::Hash empty = format::Hash::of({});
  // In the counters, the second number is the request's size, the third the payload and the fourth
  // the other bytes read: 8 for each size header and 64 for each parent pair. For 20,000 bytes
  // that is 8 + 64 = 72. Progress counts verified items, parents included: sixteen groups give 16
  // leaves + 15 parents = 31.
  std::vector<Case> cases = {
      {"root only: the 39-byte Get, one single-group answer, then the end check",
       {d.hs, root_only},
       {testing::verified_stream(d.small, all)},
       {.counters = RequestCounters{0, 39, 3000, 8}, .progress = 1},
       hex_request(d.hs, {0x02, 0x00, 0x01, 0x00, 0x01, 0x00}),
       [&](api::StoreClient s) { return expect_blob(s, d.hs, d.small); }},
      // A group the ranges reach in part travels opened down to its chunks (docs/formats/verified-stream.md):
      // the root pair, five pairs inside the first group, chunks 2 and 3 as one item, chunk 4.
      {"chunks 2 to 4 only: the worked request bytes, and only those chunks' data",
       {d.hm, seq({{0, ChunkRangeSet::range(2, 5)}, {1, {}}})},
       {testing::verified_stream(d.mid, ChunkRangeSet::range(2, 5))},
       {.counters = RequestCounters{0, 40, 3072, 8 + 6 * 64}, .progress = 8},
       hex_request(d.hm, {0x02, 0x00, 0x02, 0x02, 0x03, 0x01, 0x00}),
       nullptr},
      {"20,000 bytes whole: +64 and +20,000 besides the header's 8",
       {d.hm, root_only},
       {mid_whole},
       {.counters = RequestCounters{0, 39, 20'000, 72}, .progress = 3},
       std::nullopt,
       [&](api::StoreClient s) { return expect_blob(s, d.hm, d.mid); }},
      {"the second group only: one leaf at offset 16,384",
       {d.hm, seq({{0, ChunkRangeSet::from(16)}, {1, {}}})},
       {testing::verified_stream(d.mid, ChunkRangeSet::from(16))},
       {.counters = RequestCounters{0, 39, 3616, 72}, .progress = 2},
       std::nullopt,
       [&](api::StoreClient s) -> asio::awaitable<void> {
         // The ranges start at chunk 16, so the leaf holds the last 20,000 - 16,384 = 3,616 bytes,
         // chunks 16 to 19. Both ends must be present, and chunk 0, which was not asked for, must
         // be absent.
         auto op = state_of(s, d.hm);
         auto st = co_await std::move(op);
         EXPECT_TRUE(st.ranges().contains(16) && st.ranges().contains(19)) << st.to_string();
         EXPECT_FALSE(st.ranges().contains(0)) << st.to_string();
       }},
      {"ranges asking for nothing: only the request's bytes count",
       {d.hs, ChildRangesSeq()},
       {{}},
       {.counters = RequestCounters{0, 34, 0, 0}, .progress = 0},
       hex_request(d.hs, {0x00}),
       nullptr},
      {"the stream closed before a size header", {d.hs, root_only}, {{}}, {.error = GetErrorKind::AtBlobHeaderNext}},
      {"the stream ends right after the size header",
       {d.hm, root_only},
       {Bytes(mid_whole.begin(), mid_whole.begin() + 8)},
       {.error = GetErrorKind::Decode, .decode = DecodeErrorKind::ParentNotFound, .decode_value = 15}},
      {"a cut inside a chunk group",
       {d.hs, root_only},
       {Bytes(small_whole.begin(), small_whole.begin() + 1008)},
       {.error = GetErrorKind::Decode, .decode = DecodeErrorKind::Read}},
      {"a flipped byte in the second group: the first group stays, the second never reaches the store",
       {d.hm, root_only},
       {flipped(mid_whole, mid_whole.size() - 1)},
       {.error = GetErrorKind::Decode, .decode = DecodeErrorKind::LeafHashMismatch, .decode_value = 16},
       std::nullopt,
       [&](api::StoreClient s) -> asio::awaitable<void> {
         // Waiting for chunk 0 first means the absence of chunk 16 is judged after the store has
         // written the good group, not before it wrote anything.
         auto op = state_once_holding(s, d.hm, {0});
         auto st = co_await std::move(op);
         EXPECT_TRUE(st.ranges().contains(0)) << st.to_string();
         EXPECT_FALSE(st.ranges().contains(16)) << st.to_string();
       }},
      {"sixteen groups whole: a count after each of the 31 items, the blob complete",
       {d.hw, root_only},
       {testing::verified_stream(d.wide, all)},
       {.counters = RequestCounters{0, 39, 16 * 16'384, 8 + 15 * 64}, .progress = 31},
       std::nullopt,
       [&](api::StoreClient s) { return expect_blob(s, d.hw, d.wide); }},
      {"a flipped byte in the last of sixteen groups: the fifteen before it stay",
       {d.hw, root_only},
       {flipped(testing::verified_stream(d.wide, all), 8 + 15 * 64 + d.wide.size() - 1)},
       {.error = GetErrorKind::Decode, .decode = DecodeErrorKind::LeafHashMismatch, .decode_value = 15 * 16},
       std::nullopt,
       [&](api::StoreClient s) -> asio::awaitable<void> {
         // The flipped byte is the last of the stream: 8 header bytes, 15 pairs of 64, then the
         // data. The wait list names the first chunk of each good group, 0, 16 and so on up to
         // 224.
         std::vector<std::uint64_t> held;
         for (std::uint64_t group = 0; group < 15; ++group) held.push_back(group * 16);
         auto op = state_once_holding(s, d.hw, held);
         auto st = co_await std::move(op);
         for (std::uint64_t group = 0; group < 15; ++group) {
           // Checks both ends of a group, for instance chunks 224 and 239 for group 14, so a group
           // written in part would not pass.
           EXPECT_TRUE(st.ranges().contains(group * 16) && st.ranges().contains(group * 16 + 15))
               << group << " " << st.to_string();
         }
         EXPECT_FALSE(st.ranges().contains(15 * 16)) << st.to_string();
       }},
      {"a flipped parent byte",
       {d.hm, root_only},
       {flipped(mid_whole, 8 + 3)},
       {.error = GetErrorKind::Decode, .decode = DecodeErrorKind::ParentHashMismatch, .decode_value = 15}},
      {"size 0 with the empty blob's hash: no import, no progress",
       {empty, root_only},
       {Bytes(8, 0)},
       {.counters = RequestCounters{0, 39, 0, 8}, .progress = 0}},
      {"size 0 with another hash",
       {d.hs, root_only},
       {Bytes(8, 0)},
       {.error = GetErrorKind::Decode, .decode = DecodeErrorKind::LeafHashMismatch, .decode_value = 0}},
      {"one surplus byte after the last blob: logged, and the get succeeds",
       {d.hs, root_only},
       {cat({testing::verified_stream(d.small, all), Bytes{0x5a}})},
       {.counters = RequestCounters{0, 39, 3000, 8}, .progress = 1}},
      {"a reset with code 3 in the middle of a blob",
       {d.hm, root_only},
       {Bytes(mid_whole.begin(), mid_whole.end() - 100), 3},
       {.error = GetErrorKind::Decode, .decode = DecodeErrorKind::Read}},
      {"streams the provider opens are taken and stopped at once",
       {d.hs, root_only},
       {testing::verified_stream(d.small, all), std::nullopt, true},
       {.counters = RequestCounters{0, 39, 3000, 8}, .progress = 1}},
      {"a hash-sequence root of 3 with (0, {0}): root and children 1 to 3, no end check",
       {d.h3, seq({{0, all}})},
       {cat({testing::verified_stream(d.seq3, all), testing::verified_stream(d.a, all),
             testing::verified_stream(d.b, all), testing::verified_stream(d.c, all), Bytes{0x5a}})},
       {.counters = RequestCounters{0, 37, 96 + 62'000, 8 * 4 + 64 * 3}},
       hex_request(d.h3, {0x01, 0x00, 0x01, 0x00}),
       [&](api::StoreClient s) -> asio::awaitable<void> {
         // The answer carries a stray 0x5a after the third child. As the request has no closing
         // entry, that byte must go unreported, which the log count at the end of the loop
         // confirms.
         for (const auto* blob : {&d.a, &d.b, &d.c}) {
           auto op = expect_blob(s, format::Hash::of(*blob), *blob);
           co_await std::move(op);
         }
       }},
      {"a root of 100 bytes asked with children: stored, then bad request",
       {d.hodd, seq({{0, all}})},
       {testing::verified_stream(d.odd, all)},
       {.error = GetErrorKind::BadRequest},
       std::nullopt,
       [&](api::StoreClient s) { return expect_blob(s, d.hodd, d.odd); }},
      {"children of a root the store does not hold: a local failure after the request went out",
       {d.h3, seq({{1, all}})},
       {{}},
       {.error = GetErrorKind::LocalFailure},
       hex_request(d.h3, {0x01, 0x01, 0x01, 0x00})},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created per row and before the get starts, so the events counted below belong to this row
    // alone.
    test_support::CapturedLog log("corvane_blobs=trace");
    // run_raw takes its arguments by value, so the row's script stays readable for the checks
    // further down.
    Outcome out = run_raw(c.request, c.script, c.check);
    // A failed ASSERT leaves the whole test function, so the rows after this one would not run.
    ASSERT_TRUE(out.result.has_value());
    const auto& r = *out.result;
    if (c.expect.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), *c.expect.error) << r.error().chain();
      if (*c.expect.error == GetErrorKind::AtBlobHeaderNext) { EXPECT_EQ(r.error().cause(), nullptr); }
      if (c.expect.decode) {
        // Guards the two lines below, which dereference the pointer.
        ASSERT_NE(r.error().decode_error(), nullptr);
        EXPECT_EQ(r.error().decode_error()->kind(), *c.expect.decode) << r.error().chain();
        EXPECT_EQ(r.error().decode_error()->value(), c.expect.decode_value);
      }
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().chain();
      if (c.expect.counters) { EXPECT_EQ(r->counters, *c.expect.counters) << r->counters.debug(); }
    }
    if (c.expect.progress) { EXPECT_EQ(out.progress.size(), *c.expect.progress); }
    // Progress counts grow with every verified item.
    for (std::size_t i = 1; i < out.progress.size(); ++i) { EXPECT_LE(out.progress[i - 1], out.progress[i]); }
    if (c.request_bytes) { EXPECT_TRUE(out.saw.request == *c.request_bytes) << out.saw.request.size(); }
    if (c.script.open_streams) {
      // Compares count and value at once: four streams, each stopped with code 0.
      EXPECT_EQ(out.saw.stop_codes, (std::vector<std::optional<std::uint64_t>>(4, std::uint64_t{0})));
    }
    int extra = 0;
    for (const auto& e : log.events()) {
      if (e.message == "Unexpected extra data at the end of the stream") {
        EXPECT_EQ(e.level, platform::log::Level::Error);
        EXPECT_EQ(e.target, "corvane_blobs::get::fsm");
        ++extra;
      }
    }
    // A starts-with test on the row's name decides whether the log line is expected, so renaming
    // that row changes what this check demands.
    const bool surplus = std::string(c.name).rfind("one surplus byte", 0) == 0;
    EXPECT_EQ(extra, surplus ? 1 : 0);
  }
}

// A request over 1,048,576 bytes is refused before anything is written; one of exactly that size goes
// out whole.
TEST(ExecuteGet, RequestSizeLimit) {
  const format::Hash h = format::Hash::of(Bytes{1, 2, 3});
  // The two sizes sit on either side of the limit: the largest that may go out and the first that
  // may not.
  for (std::size_t want : {std::size_t{1'048'576}, std::size_t{1'048'577}}) {
    SCOPED_TRACE(want);
    // Entries (i, {0}) take 3 bytes each, (i, {}) 2; the count takes 3.
    const std::size_t body = want - 1 - 32 - 3;
    // Finds how many two-byte entries make the rest divisible by three; at most two are needed.
    // For 1,048,576 the body is 1,048,540, which gives 2 twos and 349,512 threes; for 1,048,577 it
    // gives 1 two and 349,513 threes.
    std::size_t twos = 0;
    while ((body - 2 * twos) % 3 != 0) ++twos;
    const std::size_t threes = (body - 2 * twos) / 3;
    std::vector<ChildRangesEntry> entries;
    for (std::size_t i = 0; i < threes + twos; ++i) {
      // The two-byte entries come last, and the offsets run without gaps, so the entry sizes
      // assumed above hold.
      entries.push_back({i, i < threes ? ChunkRangeSet::all() : ChunkRangeSet()});
    }
    GetRequest request{h, seq(std::move(entries))};
    // Checks the arithmetic against the real encoder, so a change in the encoding fails here and
    // not as a puzzling error kind below.
    ASSERT_EQ(request.to_request_bytes().size(), want);
    // The provider answers with no bytes, so neither size can succeed. What tells them apart is
    // where the get fails: before the request is written, or while waiting for the first size
    // header.
    Outcome out = run_raw(request, {{}});
    ASSERT_TRUE(out.result.has_value());
    ASSERT_FALSE(out.result->has_value());
    if (want > 1'048'576) {
      EXPECT_EQ(out.result->error().kind(), GetErrorKind::ConnectedNext);
      // The cast yields null when there is no cause or one of another type, hence the assertion
      // before it is used.
      const auto* cause = dynamic_cast<const RequestWriteError*>(out.result->error().cause());
      ASSERT_NE(cause, nullptr);
      EXPECT_EQ(cause->kind(), RequestWriteErrorKind::RequestTooBig);
      EXPECT_EQ(cause->message(), "request too big");
      EXPECT_TRUE(out.saw.request.empty());
    } else {
      EXPECT_EQ(out.result->error().kind(), GetErrorKind::AtBlobHeaderNext);
      EXPECT_EQ(out.saw.request.size(), want);
    }
  }
}

// A store that ends the import while items still arrive: a failure reported on the result channel
// is a local failure with the store's error; an item channel closed with the result still pending
// fails the hand-over (RpcSend).
TEST(ExecuteGet, StoreEndingTheImportMidBlob) {
  // 200,000 bytes are 13 chunk groups, so plenty of items are still to come when the store ends
  // the import after the first.
  const Bytes data = testing::random_bytes(200'000, 9);
  const format::Hash h = format::Hash::of(data);
  // How the store ends the import after its first item.
  enum class Ending {
    Reports,           // answers with a failure, the item receiver still open
    DropsThenReports,  // closes the item receiver, then answers with a failure (a full disk)
    Drops,             // closes the item receiver and never answers while the get runs
  };
  for (Ending ending : {Ending::Reports, Ending::DropsThenReports, Ending::Drops}) {
    SCOPED_TRACE(static_cast<int>(ending));
    std::optional<platform::error::Result<Stats, GetError>> result;
    testing::with_quic_pair([&](Connection client, Connection server) -> asio::awaitable<void> {
      // No real store here: the test holds the receiving end of the client's messages and plays
      // the store itself.
      auto [store, inbox] = api::StoreClient::local();
      // The coroutine gets the inbox and the ending as parameters, not captures, because the
      // lambda object is a temporary that is gone once spawn returns, while parameters live in the
      // coroutine's frame.
      auto serving = platform::async::spawn(
          [](platform::async::Receiver<api::StoreMessage> inbox, Ending ending) -> asio::awaitable<void> {
            // What is kept lives until every client is gone.
            std::vector<api::StoreMessage> kept_messages;
            std::optional<platform::async::OneshotSender<api::blobs::IoResult<void>>> kept_reply;
            while (auto m = co_await inbox.recv()) {
              auto* imp = std::get_if<api::Message<api::blobs::ImportTrellaneRequest>>(&*m);
              // Messages other than an import are dropped unanswered.
              if (imp == nullptr) continue;
              auto first = imp->rx.recv();
              (void)co_await std::move(first);
              const auto failure = [] {
                return platform::error::unexpected(platform::error::IoError(IoKind::Other, "disk on fire"));
              };
              switch (ending) {
                case Ending::Reports:
                  std::move(imp->tx).send(failure());
                  // Keeping the message keeps its item receiver open, so the reported failure is
                  // the sole sign that the import has ended.
                  kept_messages.push_back(std::move(*m));
                  break;
                case Ending::DropsThenReports: {
                  // The reply sender is taken out first, so it survives the closing of the item
                  // receiver on the next line.
                  auto reply = std::move(imp->tx);
                  { auto gone = std::move(imp->rx); }
                  // The pause lets the get run into the closed item channel before the reply
                  // arrives. It must still end as a local failure with the store's error, not as
                  // RpcSend.
                  auto pause = platform::async::sleep_for(platform::async::Clock::real(), 100ms);
                  co_await std::move(pause);
                  std::move(reply).send(failure());
                  break;
                }
                case Ending::Drops:
                  // Holding the sender keeps the result pending, while the rest of the message,
                  // item receiver included, is destroyed at the end of this loop round.
                  kept_reply.emplace(std::move(imp->tx));
                  break;
              }
            }
          }(std::move(inbox), ending));
      auto [reset_tx, reset_rx] = platform::async::oneshot<bool>();
      ProviderSaw saw;
      auto provider = platform::async::spawn(
          raw_provider(server, {testing::verified_stream(data, ChunkRangeSet::all())}, std::move(reset_rx), &saw,
                       platform::async::oneshot<bool>().first));
      // `rx` is not read in this test; the capacity is far above the 25 items of this blob (13
      // leaves and 12 parents), so progress cannot block the get.
      auto [tx, rx] = platform::async::channel<GetProgressItem>(4096);
      auto get = execute_get(store, handed_over(client),
                             GetRequest{h, seq({{0, ChunkRangeSet::all()}, {1, {}}})}, std::move(tx));
      result.emplace(co_await std::move(get));
      // The provider waits for the connection to close, and the serving task for the last client
      // to go, so both the close here and the drop of `store` must precede their joins.
      client.close(0, "done");
      (void)co_await provider.join();
      { api::StoreClient gone = std::move(store); }
      (void)co_await serving.join();
    });
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    if (ending == Ending::Drops) {
      EXPECT_EQ(result->error().kind(), GetErrorKind::RpcSend) << result->error().chain();
    } else {
      EXPECT_EQ(result->error().kind(), GetErrorKind::LocalFailure);
      EXPECT_NE(result->error().chain().find("disk on fire"), std::string::npos) << result->error().chain();
    }
  }
}

// The table fits size / 16,384 + 2, rounded down and capped at 64: 16,383 gives 0 + 2 and 16,384
// gives 1 + 2. The cap is reached at 62 × 16,384 = 1,015,808.
TEST(ReceiveBlobIntoStore, ImportBufferSize) {
  const std::pair<std::uint64_t, std::size_t> table[] = {{1, 2},         {16'383, 2},    {16'384, 3},
                                                         {32'768, 4},    {1'015'807, 63}, {1'015'808, 64},
                                                         {1ull << 40, 64}};
  for (auto [size, want] : table) { EXPECT_EQ(import_buffer_size(size), want) << size; }
}

// Through the real provider (serving from memory): a hash sequence's root and its three children land
// in the store bit-exact.
TEST(ExecuteGet, RealProviderServesARootAndItsChildren) {
  const Blobs d;
  auto held = std::make_shared<testing::ScriptedStore>();
  held->add(d.a);
  held->add(d.b);
  held->add(d.c);
  held->add(d.seq3);
  store::fs::testing::StoreRoot dir;
  testing::with_quic_pair([&](Connection client, Connection server) -> asio::awaitable<void> {
    testing::RealProvider provider(held, std::move(server));
    auto start = store::fs::start_fs_store(dir.root());
    auto started = co_await std::move(start);
    EXPECT_TRUE(started.has_value());
    // An if and not an early co_return, so the connection is closed and the provider stopped even
    // when the store did not start.
    if (started) {
      auto [tx, rx] = platform::async::channel<GetProgressItem>(4096);
      auto get = execute_get(started->client, handed_over(client), GetRequest{d.h3, seq({{0, ChunkRangeSet::all()}})},
                             std::move(tx));
      auto got = co_await std::move(get);
      EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().chain());
      if (got) { EXPECT_EQ(got->counters.payload_bytes_read, 96u + 62'000u); }
      // The root is read back along with the children, since the request asked for it at offset 0.
      for (const auto* blob : {&d.seq3, &d.a, &d.b, &d.c}) {
        auto op = expect_blob(started->client, format::Hash::of(*blob), *blob);
        co_await std::move(op);
      }
      auto closing = close_store(std::move(*started));
      co_await std::move(closing);
    }
    client.close(0, "done");
    auto stopping = provider.stop();
    co_await std::move(stopping);
  });
}

}  // namespace
}  // namespace corvane_blobs::get
