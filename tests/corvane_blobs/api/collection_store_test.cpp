// Collections stored into and loaded from a real store.

#include "corvane_blobs/api/collection_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane_blobs/api/blobs/read_blob_bytes.h"
#include "real_store_fixture.h"

namespace corvane_blobs::api {
namespace {

using namespace testing;
using blobs::ContentFormat;
using blobs::Hash;
using format::Collection;
using store::fs::start_fs_store;
using store::fs::testing::StoreRoot;

// Copies every byte of the view, NULs included; what gets lost is decided earlier, since a plain
// literal turned into a string_view ends at its first NUL.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Gathers a whole blob into a vector of its own, because the span belongs to the read result,
// which dies with this coroutine. A failed read gives two marker bytes instead of an error;
// neither the root size checked below (at least 32 bytes) nor the expected metadata (at least 14)
// can match them.
asio::awaitable<std::vector<std::uint8_t>> read_all(StoreClient client, Hash hash) {
  auto reading = blobs::read_blob_bytes(client, hash);
  auto read = co_await std::move(reading);
  if (!read) co_return std::vector<std::uint8_t>{0xde, 0xad};
  co_return std::vector<std::uint8_t>(read->span().begin(), read->span().end());
}

TEST(CollectionStore, StoresAndLoadsCollectionsOfAnySizeAsTwoBlobs) {
  StoreRoot dir;
  auto rt = store::fs::testing::app_runtime();
  // The closure is a temporary that lives to the end of this statement, and the coroutine reaches
  // `dir` through it, so block_on must run the coroutine to its end before returning.
  rt->block_on([&]() -> asio::awaitable<void> {
    auto started = co_await start_fs_store(dir.root());
    CO_ASSERT_TRUE(started.has_value());
    StoreClient client = started->client;
    // No entries, one entry whose metadata can be written out by hand, and 1000, where the count
    // no longer fits one 7-bit length byte and the root grows to 32,032 bytes.
    for (std::size_t n : {0, 1, 1000}) {
      SCOPED_TRACE(n);
      std::vector<std::pair<std::string, Hash>> entries;
      for (std::size_t i = 0; i < n; ++i) {
        // The cast wraps at 256, so entries 0, 256, 512 and 768 get the same hash arguments while
        // their names stay distinct. The content itself is never imported: a collection can be
        // stored without its entries' blobs.
        entries.emplace_back(n == 1 ? "a" : "dir/file-" + std::to_string(i), Hash::of(content(8, static_cast<std::uint8_t>(i))));
      }
      const Collection c = Collection::from_entries(entries);
      auto storing = store_collection(client, c);
      auto root = co_await std::move(storing);
      CO_ASSERT_TRUE(root.has_value());
      EXPECT_EQ(root->value().format, ContentFormat::HashSeq);

      // The root lists the metadata blob, then the entries.
      auto root_read = read_all(client, root->hash());
      const auto root_bytes = co_await std::move(root_read);
      // Must come before the copy below, which takes 32 bytes unchecked. One entry gives 64 bytes:
      // the metadata hash and one link.
      CO_ASSERT_TRUE(root_bytes.size() == 32 * (n + 1));
      std::array<std::uint8_t, 32> meta_hash;
      std::copy_n(root_bytes.begin(), 32, meta_hash.begin());
      auto meta_read = read_all(client, Hash(meta_hash));
      const auto meta = co_await std::move(meta_read);
      if (n == 0) {
        // Thirteen header bytes and a zero count. The length 14 is passed explicitly because the
        // literal's own conversion would stop before the zero byte.
        EXPECT_EQ(meta, bytes_of(std::string_view("CollectionV0.\x00", 14)));
      }
      if (n == 1) {
        // Count 1, name length 1, then the name. The literal is split because `\x01a` would be
        // read as a single hex escape.
        EXPECT_EQ(meta, bytes_of("CollectionV0.\x01\x01" "a"));
      }

      auto loading = load_collection(client, root->hash());
      auto loaded = co_await std::move(loading);
      CO_ASSERT_TRUE(loaded.has_value());
      EXPECT_EQ(*loaded, c);
    }
    { auto drop = std::move(client); }
    auto close = close_store(std::move(*started));
    co_await std::move(close);
  }());
}

TEST(CollectionStore, LoadTakesAnyHeaderAndTrailingBytesAndRefusesBadBlobs) {
  StoreRoot dir;
  const Hash x = Hash::of(content(8, 1)), y = Hash::of(content(8, 2));
  auto root_of = [](std::vector<Hash> hashes) {
    std::vector<std::uint8_t> out;
    for (const auto& h : hashes) out.insert(out.end(), h.as_bytes().begin(), h.as_bytes().end());
    return out;
  };
  auto rt = store::fs::testing::app_runtime();
  rt->block_on([&]() -> asio::awaitable<void> {
    auto started = co_await start_fs_store(dir.root());
    CO_ASSERT_TRUE(started.has_value());
    StoreClient client = started->client;
    // Holds the temporary tags of everything `put` imports, so that they outlive the call that
    // made them and last until the loads are done.
    std::vector<blobs::TempTag> keep;
    // Imports `data` and gives its hash.
    auto put = [&](std::vector<std::uint8_t> data) -> asio::awaitable<Hash> {
      auto imp = import_whole(client, std::move(data));
      auto tag = co_await std::move(imp);
      if (!tag) co_return Hash();
      // Read before the tag is moved into `keep` on the next line.
      const Hash h = tag->hash();
      keep.push_back(std::move(*tag));
      co_return h;
    };
    struct Case {
      const char* what;
      std::vector<std::uint8_t> meta;
      std::size_t root_entries;  // the metadata hash first, then x, y, ... as many as asked
      const char* error;         // nullptr: loads, with the names below
      std::vector<std::string> names;
    };
    // The first header differs from the usual one but is also 13 bytes long, so only its length
    // matters; two names then match the two links. The 12-byte case is one byte short of a header.
    const std::vector<Case> cases{
        {"another header, bytes after the last name", bytes_of("SomethingElse\x02\x01" "a\x02" "bc" "trailing"), 3,
         nullptr, {"a", "bc"}},
        {"3 entries, 1 name", bytes_of("CollectionV0.\x01\x01" "a"), 3, "names and links length mismatch", {}},
        {"12-byte metadata", bytes_of("CollectionV0"), 1,
         "invalid collection metadata: Hit the end of buffer, expected more data", {}},
        // 2^40 names announced with four bytes behind them: refused before anything is sized by it.
        {"a count far beyond the bytes", bytes_of("CollectionV0.\x80\x80\x80\x80\x80\x20\x01\x01\x01\x01"), 1,
         "invalid collection metadata: Hit the end of buffer, expected more data", {}},
    };
    for (const auto& k : cases) {
      SCOPED_TRACE(k.what);
      auto pm = put(k.meta);
      const Hash meta = co_await std::move(pm);
      std::vector<Hash> hashes{meta};
      for (std::size_t i = 1; i < k.root_entries; ++i) hashes.push_back(i % 2 == 1 ? x : y);
      auto pr = put(root_of(hashes));
      const Hash root = co_await std::move(pr);
      auto loading = load_collection(client, root);
      auto loaded = co_await std::move(loading);
      if (k.error == nullptr) {
        CO_ASSERT_TRUE(loaded.has_value());
        EXPECT_EQ(loaded->names(), k.names);
        // Neither x nor y was imported here, so loading needs the root and the metadata but not
        // the entries' blobs.
        EXPECT_EQ(loaded->hashes(), (std::vector<Hash>{x, y}));
      } else {
        CO_ASSERT_TRUE(!loaded.has_value());
        EXPECT_EQ(loaded.error().chain(), k.error);
      }
    }
    // Roots that are not collections: empty, not a hash sequence, not in the store.
    auto p0 = put({});
    // Zero bytes divide evenly into hashes, so this root fails for lacking a metadata hash, while
    // the 33-byte one fails on its length.
    const Hash empty_root = co_await std::move(p0);
    auto p33 = put(content(33, 3));
    const Hash odd_root = co_await std::move(p33);
    struct Bad {
      Hash root;
      const char* error;
    };
    for (const auto& b : {Bad{empty_root, "empty hash seq"}, Bad{odd_root, "invalid hash sequence"}}) {
      auto loading = load_collection(client, b.root);
      auto loaded = co_await std::move(loading);
      CO_ASSERT_TRUE(!loaded.has_value());
      EXPECT_EQ(loaded.error().chain(), b.error);
    }
    // 64 bytes would be a well-formed length for two hashes, but this content was never imported,
    // so the load has to fail on the lookup.
    auto absent_load = load_collection(client, Hash::of(content(64, 9)));
    auto absent = co_await std::move(absent_load);
    EXPECT_FALSE(absent.has_value());
    keep.clear();
    { auto drop = std::move(client); }
    auto close = close_store(std::move(*started));
    co_await std::move(close);
  }());
}

}  // namespace
}  // namespace corvane_blobs::api
