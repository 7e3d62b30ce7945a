// Request streams served end to end on a real QUIC connection over loopback: a raw requester writes
// chosen bytes and reads the raw answer (checked against the hash), the provider answers from a
// scripted store.
#include "corvane_blobs/provider/provider_stream.h"

#include <gtest/gtest.h>

#include "corvane/secret_key.h"
#include "corvane_blobs/api/local_hash_seq.h"
#include "corvane_blobs/provider/blobs_protocol.h"
#include "corvane_blobs/provider/error.h"
#include "corvane_blobs/provider/observe_delta.h"
#include "corvane_blobs/util/quic_pair.h"
#include "corvane_blobs/util/stream.h"
#include "platform/async/join_handle.h"
#include "scripted_store.h"
#include "support/log/captured_log.h"
#include "trellane/verified_decoder.h"

namespace corvane_blobs::provider {
namespace {

namespace asio = boost::asio;
using platform::error::IoError;
using platform::error::IoKind;
using platform::quic::driver::Connection;
using platform::quic::driver::StreamError;
using protocol::GetManyRequest;
using protocol::GetRequest;
using protocol::ObserveRequest;
using testing::Bytes;
using testing::ScriptedStore;
using trellane::ChildRangesEntry;
using trellane::ChildRangesSeq;
using trellane::ChunkRangeSet;

ChildRangesSeq seq(std::vector<ChildRangesEntry> e) { return *ChildRangesSeq::from_entries(std::move(e)); }

// What a requester read: the bytes, then a clean end or a reset with a code.
struct Answer {
  Bytes bytes;
  std::optional<std::uint64_t> reset;
};

asio::awaitable<Answer> read_answer(platform::quic::driver::RecvStream& recv) {
  util::RecvStreamSource source(recv);
  Answer a;
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto op = source.read_some(buf);
    auto got = co_await std::move(op);
    if (!got) {
      auto* se = dynamic_cast<const StreamError*>(got.error().cause());
      EXPECT_EQ(got.error().kind(), IoKind::ConnectionReset) << got.error().chain();
      if (se != nullptr) a.reset = se->code();
      co_return a;
    }
    if (*got == 0) co_return a;
    a.bytes.insert(a.bytes.end(), buf.begin(), buf.begin() + *got);
  }
}

// Opens a stream, writes `request`, finishes, and reads the whole answer. The write may fail: a
// provider that refuses a request stops reading it (STOP_SENDING), maybe before all of it went out.
asio::awaitable<Answer> ask(Connection client, Bytes request) {
  auto op = client.open_bi();
  auto opened = co_await std::move(op);
  auto send = std::move(opened->first);
  if (co_await util::send_stream_write_slice(send, request)) (void)send.finish();
  auto read = read_answer(opened->second);
  co_return co_await std::move(read);
}

asio::awaitable<StreamResult> serve_one(Connection server, api::StoreClient store,
                                        std::shared_ptr<const ServedRoots> served) {
  auto op = server.accept_bi();
  auto accepted = co_await std::move(op);
  ProviderStream stream{std::move(accepted->first), std::move(accepted->second), server.stable_id(),
                        std::chrono::steady_clock::now(), EventSender(), 0};
  auto run = handle_provider_stream(std::move(stream), std::move(store), std::move(served));
  co_return co_await std::move(run);
}

struct Served {
  Answer answer;
  StreamResult result;
};

// One request against `store` on a fresh connection.
Served serve(std::shared_ptr<ScriptedStore> store, Bytes request, std::shared_ptr<const ServedRoots> served = nullptr) {
  Served out{{}, StreamResult{}};
  testing::with_quic_pair([&](Connection client, Connection server) -> asio::awaitable<void> {
    auto [client_api, inbox] = api::StoreClient::local();
    auto store_task = platform::async::spawn(testing::serve_store(std::move(inbox), store));
    auto provider = platform::async::spawn(serve_one(server, client_api, served));
    auto asked = ask(client, std::move(request));
    out.answer = co_await std::move(asked);
    auto joined = co_await provider.join();
    out.result = std::move(joined.value());
    { api::StoreClient gone = std::move(client_api); }
    store->open_observations.clear();
    (void)co_await store_task.join();
  });
  return out;
}

std::string error_text(const StreamResult& r) { return r ? std::string("success") : r.error()->chain(); }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// What a request that cannot be read yields: no answer data, a clean end, the reading error.
TEST(ProviderStream, RequestsThatCannotBeReadEndCleanlyWithTheirError) {
  auto store = std::make_shared<ScriptedStore>();
  const format::Hash h = store->add(testing::random_bytes(100, 1));
  const GetRequest get{h, seq({{0, ChunkRangeSet::all()}, {1, {}}})};
  const Bytes get_bytes = get.to_request_bytes();
  Bytes body_1mib = get_bytes;
  body_1mib.resize(1 + protocol::kMaxMessageSize, 0xee);  // kind byte + a 1 MiB body with trailing bytes
  Bytes body_over = body_1mib;
  body_over.push_back(0xee);
  Bytes ten_high(10, 0x80);
  ten_high.insert(ten_high.begin(), 8);
  ten_high.push_back(0x01);  // an eleventh prefix byte
  const Bytes prefix_over = {8, 0x81, 0x80, 0x40};  // 1,048,577
  const Bytes many_overcount = {9, 0x05};           // five hashes announced, none present
  struct Case {
    const char* name;
    Bytes request;
    std::optional<std::string> error;  // nullopt: served
    std::optional<std::uint64_t> reset;
  } cases[] = {
      {"kind 2", {2, 0, 0}, "failed to deserialize request type", std::nullopt},
      {"kind 7", {7}, "failed to deserialize request type", std::nullopt},
      {"kind 10", {10}, "failed to deserialize request type", std::nullopt},
      {"kind 255", {255, 1}, "failed to deserialize request type", std::nullopt},
      {"get body of exactly 1 MiB (trailing bytes ignored)", body_1mib, std::nullopt, std::nullopt},
      {"get body one byte over", body_over, "unexpected data", std::nullopt},
      {"push prefix of ten high bytes", ten_high, "Varint is too large for u64", std::nullopt},
      {"push prefix 1,048,577", prefix_over, "length prefix too large", std::nullopt},
      {"get many count beyond its bytes", many_overcount, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Served s = serve(store, c.request);
    if (!c.error) {
      EXPECT_TRUE(s.result.has_value()) << error_text(s.result);
      EXPECT_EQ(s.answer.bytes, testing::verified_stream(store->blobs[h], ChunkRangeSet::all()));
      continue;
    }
    EXPECT_FALSE(s.result.has_value());
    EXPECT_TRUE(s.answer.bytes.empty());
    EXPECT_EQ(s.answer.reset, std::nullopt);
    if (!s.result) {
      auto* io = dynamic_cast<const IoError*>(s.result.error().get());
      ASSERT_NE(io, nullptr) << s.result.error()->chain();
      if (c.error->empty()) {
        EXPECT_EQ(io->kind(), IoKind::InvalidData);
      } else {
        EXPECT_NE(io->chain().find(*c.error), std::string::npos) << io->chain();
      }
    }
  }
}

// A push passes the reading (a prefix of exactly 1 MiB is read) and is refused with code 1 by the
// default settings; the pushed data behind it is never read.
TEST(ProviderStream, APushIsRefusedWithPermission) {
  auto store = std::make_shared<ScriptedStore>();
  const protocol::PushRequest push{format::Hash(), seq({{0, ChunkRangeSet::all()}})};
  Bytes small = push.to_request_bytes();
  small.resize(small.size() + 5000, 0x55);  // "pushed data"
  Bytes full = {8, 0x80, 0x80, 0x40};  // 1,048,576
  const Bytes whole = push.to_request_bytes();
  Bytes body(whole.begin() + 2, whole.end());  // without the kind byte and the one-byte prefix
  body.resize(protocol::kMaxMessageSize, 0);
  full.insert(full.end(), body.begin(), body.end());
  for (const Bytes* request : {&small, &full}) {
    Served s = serve(store, *request);
    EXPECT_TRUE(s.answer.bytes.empty());
    EXPECT_EQ(s.answer.reset, std::optional<std::uint64_t>(1));
    ASSERT_FALSE(s.result.has_value());
    auto* refusal = dynamic_cast<const ProgressError*>(s.result.error().get());
    ASSERT_NE(refusal, nullptr) << s.result.error()->chain();
    EXPECT_EQ(refusal->kind(), ProgressErrorKind::Permission);
  }
  EXPECT_EQ(store->exports, 0);
}

TEST(ProviderStream, GetAndGetManyServeTheSelectedChildren) {
  auto store = std::make_shared<ScriptedStore>();
  const Bytes a_data = testing::random_bytes(102400, 2);
  const Bytes b_data = testing::random_bytes(20000, 3);
  const Bytes c_data = testing::random_bytes(3000, 4);
  const format::Hash a = store->add(a_data), b = store->add(b_data), c = store->add(c_data);
  const format::Hash raw = store->add(testing::random_bytes(1001, 5));  // not a multiple of 32
  const format::Hash seq3 = store->add(testing::hash_seq_bytes({a, b, c}));
  const format::Hash missing(std::array<std::uint8_t, 32>{7});
  const Bytes& seq3_data = store->blobs[seq3];
  const Bytes& raw_data = store->blobs[raw];
  const auto all = ChunkRangeSet::all();
  struct Case {
    const char* name;
    Bytes request;
    Bytes answer;
    std::optional<std::uint64_t> reset;
    int range_reads;  // reads of the root as a hash sequence
  } cases[] = {
      {"root only, never read as a sequence", GetRequest{raw, seq({{0, all}, {1, {}}})}.to_request_bytes(),
       testing::verified_stream(raw_data, all), std::nullopt, 0},
      {"102,400 bytes whole", GetRequest{a, seq({{0, all}, {1, {}}})}.to_request_bytes(),
       testing::verified_stream(a_data, all), std::nullopt, 0},
      {"(0, all) on a raw root: root, then reset 3", GetRequest{raw, seq({{0, all}})}.to_request_bytes(),
       testing::verified_stream(raw_data, all), 3, 0},
      {"(0, all) on a sequence: root and every child", GetRequest{seq3, seq({{0, all}})}.to_request_bytes(),
       cat({testing::verified_stream(seq3_data, all), testing::verified_stream(a_data, all),
            testing::verified_stream(b_data, all), testing::verified_stream(c_data, all)}),
       std::nullopt, 1},
      {"children from 10 of 3", GetRequest{seq3, seq({{10, all}})}.to_request_bytes(), {}, std::nullopt, 0},
      {"child 2 only, first chunk", GetRequest{seq3, seq({{2, ChunkRangeSet::range(0, 1)}, {3, {}}})}.to_request_bytes(),
       testing::verified_stream(b_data, ChunkRangeSet::range(0, 1)), std::nullopt, 1},
      {"children of a root not held: reset 3", GetRequest{missing, seq({{1, all}})}.to_request_bytes(), {}, 3, 0},
      {"empty ranges", GetRequest{seq3, ChildRangesSeq()}.to_request_bytes(), {}, std::nullopt, 0},
      {"get many [A, B, C] from 1", GetManyRequest{{a, b, c}, seq({{1, all}})}.to_request_bytes(),
       cat({testing::verified_stream(b_data, all), testing::verified_stream(c_data, all)}), std::nullopt, 0},
      {"get many stops at a blob not held", GetManyRequest{{c, missing, b}, seq({{0, all}})}.to_request_bytes(),
       cat({testing::verified_stream(c_data, all), Bytes()}), 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store->range_reads = 0;
    Served s = serve(store, c.request);
    // A reset may overtake the bytes before it (the requester then loses them): what arrived is a
    // prefix of the answer; a clean end brings all of it.
    if (c.reset) {
      EXPECT_LE(s.answer.bytes.size(), c.answer.size());
      EXPECT_TRUE(std::equal(s.answer.bytes.begin(), s.answer.bytes.end(), c.answer.begin()));
    } else {
      EXPECT_EQ(s.answer.bytes.size(), c.answer.size());
      EXPECT_TRUE(s.answer.bytes == c.answer);
    }
    EXPECT_EQ(s.answer.reset, c.reset);
    EXPECT_EQ(s.result.has_value(), !c.reset) << error_text(s.result);
    EXPECT_EQ(store->range_reads, c.range_reads);
  }
  // The answer verifies against its hash: 102,400 bytes whole are 102,792 on the wire.
  const Bytes whole = testing::verified_stream(a_data, all);
  EXPECT_EQ(whole.size(), 102792u);
  EXPECT_EQ(trellane::decode_ranges(whole, trellane::Hash(a.as_bytes()), all, [](std::uint64_t, std::span<const std::uint8_t>) {})
                .value(),
            102400u);
  // A raw root asked for its children fails with InvalidHashSeq.
  Served s = serve(store, GetRequest{raw, seq({{1, all}})}.to_request_bytes());
  ASSERT_FALSE(s.result.has_value());
  auto* e = dynamic_cast<const HandleGetError*>(s.result.error().get());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kind(), HandleGetErrorKind::InvalidHashSeq);
  EXPECT_EQ(s.answer.reset, std::optional<std::uint64_t>(3));
}

// A sequence longer than one window is read a window at a time; a window that comes back short is an
// error, never a shorter sequence.
TEST(LocalHashSeq, ReadsWindowsAndRefusesShortOnes) {
  std::vector<format::Hash> hashes;
  for (std::uint32_t i = 0; i < 600; ++i) {
    std::array<std::uint8_t, 32> b{};
    std::memcpy(b.data(), &i, sizeof i);
    hashes.emplace_back(b);
  }
  for (bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "short window" : "whole windows");
    auto store = std::make_shared<ScriptedStore>();
    const format::Hash root = store->add(testing::hash_seq_bytes(hashes));
    if (cut) store->range_read_cut = 16384 - 1024;
    testing::with_quic_pair([&](Connection, Connection) -> asio::awaitable<void> {
      auto [client, inbox] = api::StoreClient::local();
      auto store_task = platform::async::spawn(testing::serve_store(std::move(inbox), store));
      {
        auto op = api::LocalHashSeq::open(client, root);
        auto opened = co_await std::move(op);
        EXPECT_TRUE(opened.has_value());
        if (opened) {
          EXPECT_EQ(opened->size(), 600u);
          for (std::uint64_t i : {0u, 511u, 512u, 1u, 599u, 600u}) {
            auto get = opened->get(i);
            auto got = co_await std::move(get);
            if (cut) {
              EXPECT_FALSE(got.has_value());
              if (!got) {
                EXPECT_EQ(got.error().kind(), api::LocalHashSeqErrorKind::ShortRead);
              }
              break;
            }
            EXPECT_TRUE(got.has_value());
            if (!got) break;
            EXPECT_EQ(*got, i < 600 ? std::optional<format::Hash>(hashes[i]) : std::nullopt);
          }
          // 0 and 511 share a window, 512 and 599 the next; one window is kept at a time.
          EXPECT_EQ(store->range_reads, cut ? 1 : 4);
        }
      }
      { api::StoreClient gone = std::move(client); }
      store->open_observations.clear();
      (void)co_await store_task.join();
    });
  }
}

// Updates: the first state whole, then differences; an identical empty repeat is held back, and one
// with a known size goes out with empty ranges. The requester stopping the stream then ends the
// request with success and DEBUG "observer closed".
TEST(ProviderStream, ObserveSendsTheStateThenItsChangesUntilTheObserverStops) {
  test_support::CapturedLog log("corvane_blobs=debug");
  auto store = std::make_shared<ScriptedStore>();
  const format::Hash h = store->add(testing::random_bytes(32768, 6));
  using api::blobs::Bitfield;
  store->observe_states = {Bitfield(), Bitfield(), Bitfield(ChunkRangeSet::range(0, 16), 32768),
                           Bitfield(ChunkRangeSet::range(0, 32), 32768), Bitfield(ChunkRangeSet::range(0, 32), 32768)};
  const Bytes expect = cat({observe_update_bytes({{}, 0}), observe_update_bytes({ChunkRangeSet::range(0, 16), 32768}),
                            observe_update_bytes({ChunkRangeSet::from(16), 32768}),
                            observe_update_bytes({ChunkRangeSet(), 32768})});
  testing::with_quic_pair([&](Connection client, Connection server) -> asio::awaitable<void> {
    auto [client_api, inbox] = api::StoreClient::local();
    auto store_task = platform::async::spawn(testing::serve_store(std::move(inbox), store));
    auto provider = platform::async::spawn(serve_one(server, client_api, nullptr));
    auto op = client.open_bi();
    auto opened = co_await std::move(op);
    // The request's ranges do not restrict the updates.
    const Bytes request = ObserveRequest{h, ChunkRangeSet::range(0, 1)}.to_request_bytes();
    EXPECT_TRUE(co_await util::send_stream_write_slice(opened->first, request));
    EXPECT_TRUE(opened->first.finish());
    util::RecvStreamSource source(opened->second);
    Bytes got(expect.size());
    EXPECT_TRUE(co_await util::recv_stream_read_exact(source, got));
    EXPECT_EQ(got, expect);
    EXPECT_TRUE(opened->second.stop(0));
    auto joined = co_await provider.join();
    EXPECT_TRUE(joined.value().has_value()) << error_text(joined.value());
    { api::StoreClient gone = std::move(client_api); }
    store->open_observations.clear();
    (void)co_await store_task.join();
  });
  EXPECT_TRUE(log.contains(platform::log::Level::Debug, "corvane_blobs::provider", "observer closed"));
}

// The store ending its observation, before or after the first state, resets with 3.
TEST(ProviderStream, ObserveEndsWithTheStoresObservation) {
  for (bool with_state : {false, true}) {
    SCOPED_TRACE(with_state ? "after the first state" : "before it");
    auto store = std::make_shared<ScriptedStore>();
    const format::Hash h = store->add(testing::random_bytes(100, 7));
    if (with_state) {
      store->observe_states = {api::blobs::Bitfield(ChunkRangeSet::all(), 100)};
    } else {
      store->observe_silent = true;
    }
    store->observe_ends = true;
    Served s = serve(store, ObserveRequest{h, ChunkRangeSet::all()}.to_request_bytes());
    EXPECT_EQ(s.answer.reset, std::optional<std::uint64_t>(3));
    ASSERT_FALSE(s.result.has_value());
    auto* e = dynamic_cast<const HandleObserveError*>(s.result.error().get());
    ASSERT_NE(e, nullptr) << s.result.error()->chain();
    EXPECT_EQ(e->kind(), HandleObserveErrorKind::ObserveStreamClosed);
  }
}

// With a set of served roots, only the roots and the children their sequences list are served; any
// other hash is refused with code 1 before the store is asked.
TEST(ProviderStream, ServedRootsLimitWhatIsServed) {
  auto store = std::make_shared<ScriptedStore>();
  const Bytes a_data = testing::random_bytes(2000, 8);
  const format::Hash a = store->add(a_data);
  const format::Hash other = store->add(testing::random_bytes(3000, 9));
  const format::Hash root = store->add(testing::hash_seq_bytes({a}));
  const format::Hash other_seq = store->add(testing::hash_seq_bytes({other}));
  auto served = std::make_shared<const ServedRoots>(std::set<format::Hash>{root}, std::set<format::Hash>{a});
  const auto all = ChunkRangeSet::all();
  struct Case {
    const char* name;
    Bytes request;
    std::optional<std::uint64_t> reset;
    Bytes answer;
  } cases[] = {
      {"a listed child", GetRequest{a, seq({{0, all}, {1, {}}})}.to_request_bytes(), std::nullopt,
       testing::verified_stream(a_data, all)},
      {"another blob", GetRequest{other, seq({{0, all}})}.to_request_bytes(), 1, {}},
      {"another blob among many", GetManyRequest{{a, other}, seq({{0, all}})}.to_request_bytes(), 1, {}},
      {"observe of another blob", ObserveRequest{other, all}.to_request_bytes(), 1, {}},
      {"children of an unserved sequence", GetRequest{other_seq, seq({{1, all}})}.to_request_bytes(), 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store->exports = 0;
    Served s = serve(store, c.request, served);
    EXPECT_EQ(s.answer.reset, c.reset);
    EXPECT_TRUE(s.answer.bytes == c.answer);
    if (c.reset) {
      EXPECT_EQ(store->exports, 0);
    }
  }
  // Loaded from the store: the roots' sequences give the children.
  testing::with_quic_pair([&](Connection, Connection) -> asio::awaitable<void> {
    auto [client, inbox] = api::StoreClient::local();
    auto store_task = platform::async::spawn(testing::serve_store(std::move(inbox), store));
    {
      auto op = ServedRoots::load(client, {{root, format::ContentFormat::HashSeq}, {other, format::ContentFormat::Raw}});
      auto loaded = co_await std::move(op);
      EXPECT_TRUE(loaded.has_value());
      if (loaded) {
        EXPECT_TRUE(loaded->allows(a));
        EXPECT_TRUE(loaded->allows(other));
        EXPECT_TRUE(loaded->is_root(root));
        EXPECT_FALSE(loaded->allows(other_seq));
      }
    }
    { api::StoreClient gone = std::move(client); }
    store->open_observations.clear();
    (void)co_await store_task.join();
  });
}

}  // namespace
}  // namespace corvane_blobs::provider
