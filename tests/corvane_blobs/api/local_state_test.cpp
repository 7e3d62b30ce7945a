// What a store already holds of a request's content, and what is left to ask for.

#include "corvane_blobs/api/blobs/local_state.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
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
using blobs::LocalStatePass;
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

std::vector<std::uint8_t> local_seq_of(std::initializer_list<Hash> hashes) {
  std::vector<std::uint8_t> out;
  for (const auto& h : hashes) out.insert(out.end(), h.as_bytes().begin(), h.as_bytes().end());
  return out;
}

// A walked position of the root with the first Bitfield of its hash.
struct LocalWalked {
  std::uint64_t position;
  Bitfield bitfield;
};

// The pass fed as local_state feeds it: every walked position in order, observed when wanted.
LocalBlobState run_pass(GetRequest req, Bitfield root, const std::vector<LocalWalked>& walked) {
  LocalStatePass pass(std::make_shared<const GetRequest>(std::move(req)), std::move(root));
  if (pass.wants_children()) {
    for (const auto& w : walked) {
      if (pass.stopped()) break;
      if (pass.wants(w.position)) pass.known(w.position, w.bitfield);
    }
  }
  return std::move(pass).finish();
}

struct Reference {
  bool complete;
  GetRequest missing;
  std::uint64_t known;
};

// The computation as first specified: walked pairs in a map, children observed up to the first
// position past the last one, then completeness and the missing request each in a loop of its own.
Reference reference_state(const GetRequest& req, const Bitfield& root, const std::vector<LocalWalked>& walked) {
  using trellane::ChildRangesSeqIter;
  const auto& e = req.ranges.entries();
  const ChunkRangeSet r0 = !e.empty() && e.front().first_child == 0 ? e.front().ranges : ChunkRangeSet();
  const bool root_only = req.ranges.is_root_only();
  std::map<std::uint64_t, Bitfield> found, known;
  for (const auto& w : walked) found.emplace(w.position, w.bitfield);
  if (!root_only) {
    const std::uint64_t known_end = found.empty() ? 0 : found.rbegin()->first + 1;
    ChildRangesSeqIter it(req.ranges);
    while (auto next = it.next()) {
      if (next->first == 0) continue;
      const std::uint64_t p = next->first - 1;
      if (p > known_end) break;
      if (auto f = found.find(p); f != found.end()) known.emplace(p, f->second);
    }
  }
  const bool v = root.is_validated();
  const std::uint64_t n = root.size() / 32;

  bool complete = true;
  if (e.empty()) {
    complete = true;
  } else if (!r0.is_subset_of(root.ranges())) {
    complete = false;
  } else if (!root_only) {
    ChildRangesSeqIter it(req.ranges);
    while (auto next = it.next()) {
      if (next->first == 0) continue;
      const std::uint64_t p = next->first - 1;
      auto k = known.find(p);
      if (k == known.end()) {
        complete = v && p >= n;
        break;
      }
      if (!next->second->is_subset_of(k->second.ranges())) {
        complete = false;
        break;
      }
    }
  }

  std::map<std::uint64_t, ChunkRangeSet> m;
  m[0] = r0.difference(root.ranges());
  if (root_only) return {complete, GetRequest{req.hash, ChildRangesSeq::from_child_map(m)}, 0};
  const std::uint64_t big_k = known.empty() ? 0 : known.rbegin()->first + 1;
  ChildRangesSeqIter it(req.ranges);
  bool first_phase = true, tail_open = false;
  while (auto next = it.next()) {
    const auto [c, ranges] = *next;
    if (c == 0) continue;
    const std::uint64_t p = c - 1;
    if (first_phase) {
      auto k = known.find(p);
      m[c] = k == known.end() ? *ranges : ranges->difference(k->second.ranges());
      if (c >= big_k) first_phase = false;
      continue;
    }
    if (v) {
      if (p >= n) break;
      m[c] = *ranges;
      continue;
    }
    m[c] = *ranges;
    if (e.back().first_child <= c) {
      tail_open = true;
      break;
    }
  }
  ChildRangesSeq seq = ChildRangesSeq::from_child_map(m);
  if (tail_open) {
    auto open = seq.entries();
    if (!open.empty() && open.back().ranges.is_empty()) open.pop_back();
    seq = *ChildRangesSeq::from_entries(std::move(open));
  }
  return {complete, GetRequest{req.hash, std::move(seq)}, known.size()};
}

TEST(LocalState, CompletenessAndMissingRangesOfBlobsAndSequencesInARealStore) {
  StoreRoot src_dir, dst_dir;
  const auto all = ChunkRangeSet::all();
  const auto a = content(2000, 3), b = content(20 * 1024, 4), c = content(500, 5);
  const auto raw20 = content(20 * 1024, 1), absent_raw = content(3000, 2);
  const Hash ha = Hash::of(a), hb = Hash::of(b), hc = Hash::of(c);
  const auto seq3 = local_seq_of({ha, hb, hc}), dup = local_seq_of({hb, ha, hb});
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
      CO_ASSERT_TRUE(state->missing().has_value());
      const auto& missing = *state->missing();
      EXPECT_EQ(missing, k.missing) << text(missing) << "instead of " << text(k.missing);
      EXPECT_EQ(state->known_children(), k.known_children);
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
  auto [client_, inbox_] = StoreClient::local();  // references: clang 14 cannot capture a structured binding
  auto& client = client_;
  auto& inbox = inbox_;
  { auto drop = std::move(inbox); }
  auto rt = store::fs::testing::app_runtime();
  rt->block_on([&]() -> asio::awaitable<void> {
    auto reading = client.local_state(GetRequest::from_content({Hash::of(content(10, 1)), ContentFormat::HashSeq}));
    auto state = co_await std::move(reading);
    CO_ASSERT_TRUE(!state.has_value());
    EXPECT_TRUE(state.error().is_rpc());
  }());
}

// States no store reports as such (Bitfields normalise), taken as given by the pass.
TEST(LocalState, MissingRangesOfStatesTakenAsGiven) {
  const Hash root = Hash::of(content(10, 1));
  const auto all = ChunkRangeSet::all();

  // A 5-chunk blob reported as {0, 5}: its last chunk reads as absent, so {5} is still asked (the
  // provider takes that past-the-end range as its last chunk group).
  {
    auto s = run_pass(GetRequest::from_content({root, ContentFormat::Raw}),
                      Bitfield(*ChunkRangeSet::from_boundaries({0, 5}), 0), {});
    EXPECT_FALSE(s.is_complete());
    EXPECT_EQ(s.missing(), request(root, {{0, ChunkRangeSet::from(5)}, {1, {}}}));
  }
  // A root whose last chunk is absent (size not proven), positions 0 to 9 known and complete: the
  // tail's ranges are asked of every child from position 10 on, and the request stays open.
  {
    std::vector<LocalWalked> kids;
    for (std::uint64_t p = 0; p < 10; ++p) kids.push_back({p, Bitfield(all, 5000)});
    auto s = run_pass(GetRequest::from_content({root, ContentFormat::HashSeq}), Bitfield(ChunkRangeSet::range(0, 1), 64 * 1024),
                      kids);
    EXPECT_FALSE(s.is_complete());
    EXPECT_EQ(text(*s.missing()), text(request(root, {{0, ChunkRangeSet::from(1)}, {1, {}}, {11, all}})));
    // The same with the root proven and ten entries long: nothing past the end is asked.
    auto proven = run_pass(GetRequest::from_content({root, ContentFormat::HashSeq}), Bitfield(all, 320), kids);
    EXPECT_TRUE(proven.is_complete());
    EXPECT_EQ(proven.missing(), request(root, {}));
  }
  // No entries at all: complete, and nothing is asked.
  {
    auto s = run_pass(request(root, {}), Bitfield(), {});
    EXPECT_TRUE(s.is_complete());
    EXPECT_EQ(s.missing(), request(root, {}));
  }
}

// The pass against the algorithm as first written (temporary maps of every walked position, then one
// loop per answer), over random requests, root states and walked children: the same completeness,
// the same missing request, the same children observed.
TEST(LocalState, OnePassAgreesWithTheMapBasedComputationOnRandomStates) {
  std::mt19937_64 rng(7);
  auto pick = [&](std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng); };
  auto random_set = [&]() {
    switch (pick(6)) {
      case 0: return ChunkRangeSet();
      case 1: return ChunkRangeSet::all();
      case 2: return ChunkRangeSet::from(pick(4));
      case 3: return ChunkRangeSet::range(pick(3), 3 + pick(3));
      case 4: return *ChunkRangeSet::from_boundaries({pick(2), 2 + pick(2), 5 + pick(2)});
      default: return ChunkRangeSet::range(0, 1);
    }
  };
  const Hash root = Hash::of(content(10, 1));
  for (int round = 0; round < 3000; ++round) {
    std::vector<ChildRangesEntry> entries;
    std::uint64_t child = pick(3);
    for (std::uint64_t i = 0, n = pick(5); i < n; ++i) {
      entries.push_back({child, random_set()});
      child += 1 + pick(6);
    }
    const GetRequest req = request(root, entries);
    const std::uint64_t size = pick(3) == 0 ? 0 : 32 * pick(40) + (pick(4) == 0 ? 5 : 0);
    const Bitfield root_bf(random_set(), size);
    std::vector<LocalWalked> walked;
    // The store's export of the root lies within its recorded size.
    for (std::uint64_t p = 0; p < size / 32; ++p) {
      if (pick(3) != 0) walked.push_back({p, Bitfield(random_set(), 1024 * (1 + pick(8)))});
    }
    SCOPED_TRACE("round " + std::to_string(round) + ": " + text(req) + "root " + root_bf.to_string());
    const Reference want = reference_state(req, root_bf, walked);
    const LocalBlobState got = run_pass(req, root_bf, walked);
    EXPECT_EQ(got.is_complete(), want.complete);
    ASSERT_TRUE(got.missing().has_value());
    EXPECT_EQ(text(*got.missing()), text(want.missing));
    EXPECT_EQ(got.known_children(), want.known);
  }
}

// A missing request of exactly 1,048,576 bytes is kept; one that passes it, by an entry or by its
// closing entry, is not, and the pass stops asking once it knows.
TEST(LocalState, TheMissingRequestIsBoundedByTheLargestRequest) {
  const Hash root = Hash::of(content(10, 1));
  const auto all = ChunkRangeSet::all();
  // A proven root of n hashes, every child known, even positions absent and odd ones complete: the
  // entries (c, {0}) and (c + 1, {}) take 3 and 2 bytes, so n = 419,416 children make 33 + 3 + 2.5 n
  // = 1,048,576 bytes.
  auto alternating = [&](std::uint64_t n, std::uint64_t* fed) {
    LocalStatePass pass(std::make_shared<const GetRequest>(GetRequest::from_content({root, ContentFormat::HashSeq})),
                        Bitfield(all, 32 * n));
    *fed = 0;
    for (std::uint64_t p = 0; p < n && !pass.stopped(); ++p) {
      if (!pass.wants(p)) continue;
      pass.known(p, p % 2 == 0 ? Bitfield() : Bitfield(all, 100));
      ++*fed;
    }
    return std::move(pass).finish();
  };
  std::uint64_t fed = 0;
  const auto exact = alternating(419'416, &fed);
  ASSERT_TRUE(exact.missing().has_value());
  EXPECT_EQ(exact.missing()->to_request_bytes().size(), 1'048'576u);
  EXPECT_FALSE(exact.is_complete());

  // Odd: the last child is absent, and the closing entry after it passes the limit.
  const auto closing = alternating(419'417, &fed);
  EXPECT_FALSE(closing.missing().has_value());
  EXPECT_FALSE(closing.is_complete());

  // Far more children: the pass stops one entry past the limit and observes nothing more.
  const auto large = alternating(600'000, &fed);
  EXPECT_FALSE(large.missing().has_value());
  EXPECT_FALSE(large.is_complete());
  EXPECT_EQ(fed, 419'417u);
  EXPECT_EQ(large.known_children(), 419'417u);
}

TEST(GetRequest, FromContentAsksForTheWholeContent) {
  const Hash h = Hash::of(content(10, 1));
  EXPECT_EQ(GetRequest::from_content({h, ContentFormat::Raw}),
            request(h, {{0, ChunkRangeSet::all()}, {1, {}}}));
  EXPECT_EQ(GetRequest::from_content({h, ContentFormat::HashSeq}), request(h, {{0, ChunkRangeSet::all()}}));
}

}  // namespace
}  // namespace corvane_blobs::api
