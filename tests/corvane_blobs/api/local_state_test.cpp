// What a store already holds of a request's content, and what is left to ask for.

#include "corvane_blobs/api/blobs/local_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "real_store_fixture.h"

namespace corvane_blobs::api {
namespace {

using namespace testing;
using blobs::Bitfield;
using blobs::ChunkRangeSet;
using blobs::ContentFormat;
using blobs::Hash;
using blobs::LocalBlobState;
using blobs::LocalChildren;
using protocol::GetRequest;
using store::fs::start_fs_store;
using store::fs::testing::StoreRoot;
using trellane::ChildRangesEntry;
using trellane::ChildRangesSeq;

std::string text(const GetRequest& r) {
  std::string s;
  for (const auto& e : r.ranges.entries()) s += "(" + std::to_string(e.first_child) + ", " + e.ranges.debug() + ") ";
  return s;
}

GetRequest request(Hash hash, std::vector<ChildRangesEntry> entries) {
  return GetRequest{hash, *ChildRangesSeq::from_entries(std::move(entries))};
}

std::vector<std::uint8_t> concat(std::initializer_list<const std::vector<std::uint8_t>*> parts) {
  std::vector<std::uint8_t> out;
  for (const auto* p : parts) out.insert(out.end(), p->begin(), p->end());
  return out;
}

std::vector<std::uint8_t> seq_of(std::initializer_list<Hash> hashes) {
  std::vector<std::uint8_t> out;
  for (const auto& h : hashes) out.insert(out.end(), h.as_bytes().begin(), h.as_bytes().end());
  return out;
}

TEST(LocalState, CompletenessAndMissingRangesOfBlobsAndSequencesInARealStore) {
  StoreRoot src_dir, dst_dir;
  const auto all = ChunkRangeSet::all();
  const auto a = content(2000, 3), b = content(20 * 1024, 4), c = content(500, 5);
  const auto raw20 = content(20 * 1024, 1), absent_raw = content(3000, 2);
  const Hash ha = Hash::of(a), hb = Hash::of(b), hc = Hash::of(c);
  const auto seq3 = seq_of({ha, hb, hc}), dup = seq_of({hb, ha, hb});
  const Hash h3 = Hash::of(seq3), hdup = Hash::of(dup), h20 = Hash::of(raw20);
  const Hash nowhere = Hash::of(content(64, 7)), empty = Hash::of({});

  struct Case {
    const char* what;
    GetRequest req;
    bool complete;
    GetRequest missing;
    std::size_t known_children;  // positions whose Bitfield was fetched
  };
  const std::vector<Case> cases{
      {"raw content complete", GetRequest::from_content({hc, ContentFormat::Raw}), true, request(hc, {}), 0},
      {"raw content absent", GetRequest::from_content({Hash::of(absent_raw), ContentFormat::Raw}), false,
       GetRequest::from_content({Hash::of(absent_raw), ContentFormat::Raw}), 0},
      {"chunks [0, 5) of 20", GetRequest::from_content({h20, ContentFormat::Raw}), false,
       request(h20, {{0, ChunkRangeSet::from(5)}, {1, {}}}), 0},
      {"hash sequence absent", GetRequest::from_content({nowhere, ContentFormat::HashSeq}), false,
       request(nowhere, {{0, all}}), 0},
      // Complete, so a fetch never sends its missing request (which names child 1 past the end).
      {"the empty sequence", GetRequest::from_content({empty, ContentFormat::HashSeq}), true,
       request(empty, {{1, all}, {2, {}}}), 0},
      {"three children, position 1 holding [0, 3)", GetRequest::from_content({h3, ContentFormat::HashSeq}), false,
       request(h3, {{2, ChunkRangeSet::from(3)}, {3, {}}}), 3},
      {"one hash at two positions", GetRequest::from_content({hdup, ContentFormat::HashSeq}), false,
       request(hdup, {{1, ChunkRangeSet::from(3)}, {2, {}}, {3, ChunkRangeSet::from(3)}, {4, {}}}), 3},
      {"children from child 1 on: the root is not asked", request(h3, {{1, all}}), false,
       request(h3, {{2, ChunkRangeSet::from(3)}, {3, {}}}), 3},
      {"root alone, complete", request(h3, {{0, all}, {1, {}}}), true, request(h3, {}), 0},
  };

  auto rt = store::fs::testing::app_runtime();
  rt->block_on([&]() -> asio::awaitable<void> {
    auto src = co_await start_fs_store(src_dir.root());
    auto dst = co_await start_fs_store(dst_dir.root());
    CO_ASSERT_TRUE(src.has_value() && dst.has_value());
    StoreClient from = src->client, local = dst->client;
    std::vector<blobs::TempTag> keep;
    for (const auto& [data, format] : std::vector<std::pair<std::vector<std::uint8_t>, ContentFormat>>{
             {a, ContentFormat::Raw}, {b, ContentFormat::Raw}, {c, ContentFormat::Raw}, {raw20, ContentFormat::Raw},
             {seq3, ContentFormat::HashSeq}, {dup, ContentFormat::HashSeq}}) {
      auto imp = import_whole(from, data, format);
      auto tag = co_await std::move(imp);
      CO_ASSERT_TRUE(tag.has_value());
      keep.push_back(std::move(*tag));
    }
    // The local store: a and c and both sequences whole, b's chunks [0, 3), raw20's [0, 5).
    struct Part {
      Hash hash;
      std::uint64_t size;
      ChunkRangeSet ranges;
    };
    for (const auto& p : {Part{ha, a.size(), all}, Part{hc, c.size(), all}, Part{h3, seq3.size(), all},
                          Part{hdup, dup.size(), all}, Part{hb, b.size(), ChunkRangeSet::range(0, 3)},
                          Part{h20, raw20.size(), ChunkRangeSet::range(0, 5)}}) {
      auto copy = copy_ranges(from, local, p.hash, p.size, p.ranges);
      CO_ASSERT_TRUE(co_await std::move(copy));
    }

    for (const auto& k : cases) {
      SCOPED_TRACE(k.what);
      auto reading = local.local_state(k.req);
      auto state = co_await std::move(reading);
      CO_ASSERT_TRUE(state.has_value());
      EXPECT_EQ(state->is_complete(), k.complete);
      const auto missing = state->missing();
      EXPECT_EQ(missing, k.missing) << text(missing) << "instead of " << text(k.missing);
      const std::size_t known = state->children() ? state->children()->child_hashes.size() : 0;
      EXPECT_EQ(known, k.known_children);
      if (state->children()) {
        // Every known position has its hash's Bitfield; one hash at two positions shares one.
        for (const auto& [pos, hash] : state->children()->child_hashes) {
          EXPECT_EQ(state->children()->child_bitfields.count(hash), 1u) << pos;
        }
      }
    }

    keep.clear();
    { auto drop = std::move(from); }
    { auto drop = std::move(local); }
    auto c1 = close_store(std::move(*src));
    co_await std::move(c1);
    auto c2 = close_store(std::move(*dst));
    co_await std::move(c2);
  }());
}

TEST(LocalState, AStoppedStoreFailsTheRootObservation) {
  auto [client, inbox] = StoreClient::local();
  { auto drop = std::move(inbox); }
  auto rt = store::fs::testing::app_runtime();
  rt->block_on([&]() -> asio::awaitable<void> {
    auto reading = client.local_state(GetRequest::from_content({Hash::of(content(10, 1)), ContentFormat::HashSeq}));
    auto state = co_await std::move(reading);
    CO_ASSERT_TRUE(!state.has_value());
    EXPECT_TRUE(state.error().is_rpc());
  }());
}

// States no store reports as such (Bitfields normalise), taken as given.
TEST(LocalState, MissingRangesOfStatesTakenAsGiven) {
  const Hash root = Hash::of(content(10, 1)), child = Hash::of(content(10, 2));
  const auto all = ChunkRangeSet::all();
  auto shared = [](GetRequest r) { return std::make_shared<const GetRequest>(std::move(r)); };

  // A 5-chunk blob reported as {0, 5}: its last chunk reads as absent, so {5} is still asked (the
  // provider takes that past-the-end range as its last chunk group).
  {
    LocalBlobState s(shared(GetRequest::from_content({root, ContentFormat::Raw})),
                     Bitfield(*ChunkRangeSet::from_boundaries({0, 5}), 0), std::nullopt);
    EXPECT_FALSE(s.is_complete());
    EXPECT_EQ(s.missing(), request(root, {{0, ChunkRangeSet::from(5)}, {1, {}}}));
  }
  // A root whose last chunk is absent (size not proven), positions 0 to 9 known and complete: the
  // tail's ranges are asked of every child from position 10 on, and the request stays open.
  {
    LocalChildren kids;
    kids.child_bitfields.emplace(child, Bitfield(all, 5000));
    for (std::uint64_t p = 0; p < 10; ++p) kids.child_hashes.emplace(p, child);
    LocalBlobState s(shared(GetRequest::from_content({root, ContentFormat::HashSeq})),
                     Bitfield(ChunkRangeSet::range(0, 1), 64 * 1024), kids);
    EXPECT_FALSE(s.is_complete());
    EXPECT_EQ(text(s.missing()), text(request(root, {{0, ChunkRangeSet::from(1)}, {1, {}}, {11, all}})));
    // The same with the root proven and ten entries long: nothing past the end is asked.
    LocalBlobState proven(shared(GetRequest::from_content({root, ContentFormat::HashSeq})), Bitfield(all, 320), kids);
    EXPECT_TRUE(proven.is_complete());
    EXPECT_EQ(proven.missing(), request(root, {}));
  }
  // No entries at all: complete, and nothing is asked.
  {
    LocalBlobState s(shared(request(root, {})), Bitfield(), std::nullopt);
    EXPECT_TRUE(s.is_complete());
    EXPECT_EQ(s.missing(), request(root, {}));
  }
}

TEST(GetRequest, FromContentAsksForTheWholeContent) {
  const Hash h = Hash::of(content(10, 1));
  EXPECT_EQ(GetRequest::from_content({h, ContentFormat::Raw}),
            request(h, {{0, ChunkRangeSet::all()}, {1, {}}}));
  EXPECT_EQ(GetRequest::from_content({h, ContentFormat::HashSeq}), request(h, {{0, ChunkRangeSet::all()}}));
}

}  // namespace
}  // namespace corvane_blobs::api
