// The blob API against a real file-system store on a fresh root directory.

#include "corvane_blobs/api/store_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "corvane_blobs/api/blobs/export_path.h"
#include "corvane_blobs/api/blobs/import_progress.h"
#include "corvane_blobs/api/blobs/observe.h"
#include "corvane_blobs/api/blobs/read_blob_bytes.h"
#include "corvane_blobs/api/tags/tags.h"
#include "real_store_fixture.h"
#include "support/cli/kestrune_process.h"

namespace corvane_blobs::api {
namespace {

using namespace std::chrono_literals;
using namespace blobs;
using namespace testing;
using store::fs::start_fs_store;
using store::fs::testing::StoreRoot;

// Every tag of the store, in name order.
asio::awaitable<std::vector<TagInfo>> list_tags(StoreClient client) {
  // asio::awaitable is move-only, so an awaitable kept in a named variable has to be moved into
  // co_await, here and in the tests below.
  auto call = client.call_once(ListTagsRequest{});
  auto listed = co_await std::move(call);
  std::vector<TagInfo> out;
  // A failed call gives an empty list, which the callers notice through their check for two tags.
  if (!listed) co_return out;
  for (auto& item : *listed) {
    // Entries that hold an error are left out, so they show up as a count that is too low.
    if (item) out.push_back(std::move(*item));
  }
  co_return out;
}

// The first run makes two tags for the same value and closes the store; the second run starts a
// store on the same directory and must find both, so they have to come from disk. No blob is
// imported: a tag can name a hash the store has no content for.
TEST(StoreApi, CreatedTagsHaveStoreChosenNamesAndOutliveTheStore) {
  StoreRoot dir;
  auto rt = store::fs::testing::app_runtime();
  const HashAndFormat value{Hash::of(std::vector<std::uint8_t>{1, 2, 3}), ContentFormat::HashSeq};
  std::vector<Tag> made;
  // The lambda's captures live in the lambda object, not in the coroutine. That object is a
  // temporary which lasts until block_on returns, so the references stay valid while the coroutine
  // is suspended.
  rt->block_on([&]() -> asio::awaitable<void> {
    auto started = co_await start_fs_store(dir.root());
    CO_ASSERT_TRUE(started.has_value());
    {
      StoreClient client = started->client;
      for (int i = 0; i < 2; ++i) {
        auto create = client.create_tag(value);
        auto tag = co_await std::move(create);
        CO_ASSERT_TRUE(tag.has_value());
        // rfind with start 0 can match at the very beginning alone, so this tests for a prefix:
        // "auto-x" gives 0, "my-auto-x" gives npos.
        EXPECT_EQ(tag->text().rfind("auto-", 0), 0u) << tag->text();
        made.push_back(*tag);
      }
      EXPECT_NE(made[0], made[1]);
    }
    auto close = close_store(std::move(*started));
    co_await std::move(close);
  }());
  rt->block_on([&]() -> asio::awaitable<void> {
    auto again = co_await start_fs_store(dir.root());
    CO_ASSERT_TRUE(again.has_value());
    auto listing = list_tags(again->client);
    auto tags = co_await std::move(listing);
    CO_ASSERT_TRUE(tags.size() == 2);
    for (const auto& t : tags) EXPECT_EQ(t, (TagInfo{t.name, value.hash, value.format}));
    // The names are the store's choice, so the listing may give them in another order than they
    // were made.
    EXPECT_TRUE((tags[0].name == made[0] && tags[1].name == made[1]) ||
                (tags[0].name == made[1] && tags[1].name == made[0]));
    auto close = close_store(std::move(*again));
    co_await std::move(close);
  }());
}


std::filesystem::path write_file(const std::filesystem::path& dir, const std::string& name,
                                 const std::vector<std::uint8_t>& data) {
  std::filesystem::create_directories(dir);
  const auto path = dir / name;
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before its path is returned. An existing file is truncated, and empty data still creates
  // an empty file.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return path;
}

asio::awaitable<std::vector<HashAndFormat>> temp_tags(StoreClient client) {
  auto call = client.call_once(ListTempTagsRequest{});
  auto listed = co_await std::move(call);
  co_return listed ? std::move(*listed) : std::vector<HashAndFormat>{};
}

bool listed(const std::vector<HashAndFormat>& values, const HashAndFormat& v) {
  return std::find(values.begin(), values.end(), v) != values.end();
}

// For each size the same bytes enter the store three times: from memory, from a file with Copy and
// from a file with TryReference. All three must give the hash computed here without the store.
// Afterwards come a hash sequence and a path the store refuses.
TEST(StoreApi, ImportsOfBytesAndPathsGiveGlobalTempTagsOfTheirContent) {
  StoreRoot dir;
  const auto files = dir.root().parent_path() / "files";
  auto rt = store::fs::testing::app_runtime();
  rt->block_on([&]() -> asio::awaitable<void> {
    auto started = co_await start_fs_store(dir.root());
    CO_ASSERT_TRUE(started.has_value());
    StoreClient client = started->client;
    // 16385 is one byte past 16384, so the sizes cover an empty, a tiny and a just-over-16-KiB
    // blob. As a seed it is cut to one byte: 16385 mod 256 is 1.
    for (std::size_t size : {0, 10, 16385}) {
      SCOPED_TRACE(size);
      const auto data = content(size, static_cast<std::uint8_t>(size));
      const HashAndFormat want{Hash::of(data), ContentFormat::Raw};
      auto bytes = client.import_bytes(ImportBytes{Bytes(data), ContentFormat::Raw, Scope::global()});
      auto bytes_done = await_import_done(std::move(bytes));
      // from_bytes lives until the end of this round, so its tag still counts when the temp tags
      // are listed below; the tags of the mode loop are gone by then.
      auto from_bytes = co_await std::move(bytes_done);
      CO_ASSERT_TRUE(from_bytes.has_value());
      EXPECT_EQ(from_bytes->value(), want);
      const auto path = write_file(files, "f" + std::to_string(size), data);
      for (ImportMode mode : {ImportMode::Copy, ImportMode::TryReference}) {
        auto imp = client.import_path(ImportPathRequest{path, mode, ContentFormat::Raw, Scope::global()});
        auto imp_done = await_import_done(std::move(imp));
        auto from_path = co_await std::move(imp_done);
        CO_ASSERT_TRUE(from_path.has_value());
        EXPECT_EQ(from_path->value(), want);
      }
      // The tag is counted in the global scope while it lives (the empty blob needs no protection:
      // the store never holds or deletes it).
      auto listing = temp_tags(client);
      auto values = co_await std::move(listing);
      if (size > 0) {
        EXPECT_TRUE(listed(values, want));
      }
    }
    // A hash sequence keeps its format; a relative path is refused by the store.
    const auto seq = content(64, 3);
    // A hash has 32 bytes, so 64 bytes have the length of two. They are pseudo-random rather than
    // hashes of blobs imported here, and the import takes them all the same.
    auto hs = client.import_bytes(ImportBytes{Bytes(seq), ContentFormat::HashSeq, Scope::global()});
    auto hs_done = await_import_done(std::move(hs));
    auto hs_tag = co_await std::move(hs_done);
    CO_ASSERT_TRUE(hs_tag.has_value());
    EXPECT_EQ(hs_tag->value(), (HashAndFormat{Hash::of(seq), ContentFormat::HashSeq}));
    auto rel = client.import_path(ImportPathRequest{"relative/file", ImportMode::Copy, ContentFormat::Raw, Scope::global()});
    auto rel_done = await_import_done(std::move(rel));
    auto refused = co_await std::move(rel_done);
    CO_ASSERT_TRUE(!refused.has_value());
    EXPECT_EQ(refused.error().kind(), BlobApiErrorKind::Inner);
    { auto drop = std::move(client); }
    auto close = close_store(std::move(*started));
    co_await std::move(close);
  }());
}

// The parent test sets these two variables and the child reads them: the store's root directory,
// and both tag names joined by a newline.
constexpr const char* kReopenDirVar = "KESTRUNE_STORE_API_REOPEN_DIR";
constexpr const char* kReopenTagsVar = "KESTRUNE_STORE_API_REOPEN_TAGS";
const std::vector<std::uint8_t>& shared_file_data() {
  // Built once per process. The child rebuilds the same 40000 bytes from the same size and seed,
  // so it can work out the hash and compare the content without being sent either.
  static const auto data = content(40000, 9);
  return data;
}

// The child of the test below, in a process of its own: the store it reopens holds the two tags
// named in the environment and the file's blob. Skipped unless started by that test.
TEST(StoreApiReopenChild, FindsBothTagsAndTheBlob) {
  const char* root = std::getenv(kReopenDirVar);
  const char* tag_names = std::getenv(kReopenTagsVar);
  if (root == nullptr || tag_names == nullptr) GTEST_SKIP() << "runs only as the reopen test's child";
  const std::string joined(tag_names);
  // Splits at the first newline: "auto-a\nauto-b" has it at index 6, giving "auto-a" from
  // substr(0, 6) and "auto-b" from substr(7).
  const auto cut = joined.find('\n');
  ASSERT_NE(cut, std::string::npos);
  const std::vector<Tag> names{Tag::from(joined.substr(0, cut)), Tag::from(joined.substr(cut + 1))};
  const auto& data = shared_file_data();
  const HashAndFormat want{Hash::of(data), ContentFormat::Raw};
  auto rt = store::fs::testing::app_runtime();
  rt->block_on([&]() -> asio::awaitable<void> {
    auto again = co_await start_fs_store(root);
    CO_ASSERT_TRUE(again.has_value());
    auto listing = list_tags(again->client);
    auto all = co_await std::move(listing);
    CO_ASSERT_TRUE(all.size() == 2);
    for (const auto& t : all) {
      EXPECT_EQ(t.hash, want.hash);
      EXPECT_TRUE(t.name == names[0] || t.name == names[1]);
    }
    auto bytes_op = read_blob_bytes(again->client, want.hash);
    auto bytes = co_await std::move(bytes_op);
    CO_ASSERT_TRUE(bytes.has_value());
    // The four-iterator form of std::equal compares lengths too, so a shorter or longer read fails
    // instead of running past an end.
    EXPECT_TRUE(std::equal(data.begin(), data.end(), bytes->span().begin(), bytes->span().end()));
    auto close = close_store(std::move(*again));
    co_await std::move(close);
  }());
}

// Two imports of one file must end as one hash under two different stored tags. This is checked
// twice: here through the results and the list of temp tags, then in a child process that opens
// the same directory.
TEST(StoreApi, ImportingOneFileTwiceWithTagsLeavesTwoTagsAndNoTempTag) {
  StoreRoot dir;
  const auto& data = shared_file_data();
  const auto path = write_file(dir.root().parent_path() / "files", "shared", data);
  const HashAndFormat want{Hash::of(data), ContentFormat::Raw};
  auto rt = store::fs::testing::app_runtime();
  std::vector<Tag> names;
  rt->block_on([&]() -> asio::awaitable<void> {
    auto started = co_await start_fs_store(dir.root());
    CO_ASSERT_TRUE(started.has_value());
    StoreClient client = started->client;
    for (int i = 0; i < 2; ++i) {
      auto imp = client.import_path(ImportPathRequest{path, ImportMode::TryReference, ContentFormat::Raw, Scope::global()});
      auto tagging = tags::await_import_with_tag(std::move(imp));
      auto info = co_await std::move(tagging);
      CO_ASSERT_TRUE(info.has_value());
      EXPECT_EQ(info->hash, want.hash);
      EXPECT_EQ(info->format, want.format);
      EXPECT_EQ(info->name.text().rfind("auto-", 0), 0u);
      names.push_back(info->name);
    }
    EXPECT_NE(names[0], names[1]);
    auto listing = temp_tags(client);
    auto values = co_await std::move(listing);
    // Both imports are finished here, so a temp tag still listed for this value would mean that
    // one outlived its import.
    EXPECT_FALSE(listed(values, want));
    { auto drop = std::move(client); }
    auto close = close_store(std::move(*started));
    co_await std::move(close);
  }());
  // CO_ASSERT_TRUE leaves just the coroutine, so the test body runs on after a failure in there.
  // This check stops it before names[0] and names[1] are read.
  ASSERT_EQ(names.size(), 2u);
  // Reopened by another process: nothing of this one's state is left to help.
  test_support::ProcessOptions options;
  options.env[kReopenDirVar] = dir.root().string();
  options.env[kReopenTagsVar] = names[0].text() + "\n" + names[1].text();
  // On Linux /proc/self/exe leads to the running program, so the child is this same test binary,
  // narrowed by the filter to one test.
  const auto child = test_support::run_process("/proc/self/exe",
                                               {"--gtest_filter=StoreApiReopenChild.FindsBothTagsAndTheBlob"}, options);
  EXPECT_EQ(child.status, 0) << child.out << child.err;
  // Exit status 0 is not enough: gtest also exits with 0 when the test was skipped or the filter
  // matched nothing. The summary counts one passed test if the child really made its checks.
  EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out;
}

// Two stores are used: the first holds both blobs whole, and verified pieces exported from it
// build a partial copy in the second. Reads of the whole blobs must match byte for byte, while
// reads of the partial one must fail.
TEST(StoreApi, ReadsAndObservationsOfCompleteAndPartialBlobs) {
  StoreRoot full_dir;
  StoreRoot part_dir;
  const auto small = content(16384, 1);
  const auto big = content(100000, 2);
  const Hash big_hash = Hash::of(big);
  auto rt = store::fs::testing::app_runtime();
  rt->block_on([&]() -> asio::awaitable<void> {
    auto full = co_await start_fs_store(full_dir.root());
    auto part = co_await start_fs_store(part_dir.root());
    CO_ASSERT_TRUE(full.has_value() && part.has_value());
    StoreClient client = full->client;
    std::vector<TempTag> keep;
    for (const auto* data : {&small, &big}) {
      auto imp = client.import_bytes(ImportBytes{Bytes(*data), ContentFormat::Raw, Scope::global()});
      auto imp_done = await_import_done(std::move(imp));
      auto tag = co_await std::move(imp_done);
      CO_ASSERT_TRUE(tag.has_value());
      keep.push_back(std::move(*tag));
    }
    // Whole reads.
    for (const auto* data : {&small, &big}) {
      auto read_op = read_blob_bytes(client, Hash::of(*data));
      auto read = co_await std::move(read_op);
      CO_ASSERT_TRUE(read.has_value());
      EXPECT_TRUE(std::equal(data->begin(), data->end(), read->span().begin(), read->span().end()));
    }
    auto obs = client.observe(big_hash);
    auto obs_first = await_first_bitfield(std::move(obs));
    auto first = co_await std::move(obs_first);
    CO_ASSERT_TRUE(first.has_value());
    // For a complete blob the first state already has all chunks and the exact size of 100000
    // bytes; no further update has to be awaited.
    EXPECT_EQ(*first, Bitfield(ChunkRangeSet::all(), big.size()));

    // A partial blob whose last group is missing: the store fails the export where data is
    // missing, and the read refuses it rather than hand back a cut-off blob.
    StoreClient other = part->client;
    auto head_op = export_items(client, big_hash, ChunkRangeSet::range(0, 16));
    auto head = co_await std::move(head_op);
    auto head_import = import_items(other, big_hash, big.size(), std::move(head));
    CO_ASSERT_TRUE(co_await std::move(head_import));
    auto cut_op = read_blob_bytes(other, big_hash);
    auto cut = co_await std::move(cut_op);
    CO_ASSERT_TRUE(!cut.has_value());
    EXPECT_EQ(cut.error().kind(), VerifiedExportErrorKind::ExportTrellaneInner) << cut.error().report();
    // With its last group too the size is known, and the gap makes the store's export fail.
    auto tail_op = export_items(client, big_hash, ChunkRangeSet::from(96));
    auto tail = co_await std::move(tail_op);
    auto tail_import = import_items(other, big_hash, big.size(), std::move(tail));
    CO_ASSERT_TRUE(co_await std::move(tail_import));
    auto gap_op = read_blob_bytes(other, big_hash);
    auto gap = co_await std::move(gap_op);
    CO_ASSERT_TRUE(!gap.has_value());
    EXPECT_EQ(gap.error().kind(), VerifiedExportErrorKind::ExportTrellaneInner);

    keep.clear();
    { auto drop = std::move(client); }
    { auto drop = std::move(other); }
    auto close_full = close_store(std::move(*full));
    co_await std::move(close_full);
    auto close_part = close_store(std::move(*part));
    co_await std::move(close_part);
  }());
}

// Runs one export to a path to its end: the blob's size, or the error.
asio::awaitable<platform::error::Result<std::uint64_t, BlobApiError>> export_to(StoreClient client, Hash hash,
                                                                               ExportMode mode,
                                                                               std::filesystem::path target) {
  auto progress = client.export_path(ExportPathRequest{hash, mode, std::move(target)});
  auto done = await_export_path(std::move(progress));
  co_return co_await std::move(done);
}

std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The big blob (1500000 bytes) has a data file of its own in the store and the small one (10
// bytes) is kept inline, so the two take different ways out. Copy has to come before TryReference
// on the big blob, because the latter takes the store's own file away.
TEST(StoreApi, ExportsToAPathCopyOrMoveTheBlobAndItStaysReadable) {
  StoreRoot dir;
  const auto out = dir.root().parent_path() / "out";
  const auto big = content(1500000, 4);
  const auto small = content(10, 5);
  const Hash big_hash = Hash::of(big);
  const auto data_file = store::fs::StoreOptions::new_(dir.root()).path.data_file(big_hash);
  auto rt = store::fs::testing::app_runtime();
  rt->block_on([&]() -> asio::awaitable<void> {
    auto started = co_await start_fs_store(dir.root());
    CO_ASSERT_TRUE(started.has_value());
    StoreClient client = started->client;
    std::vector<TempTag> keep;
    for (const auto* data : {&big, &small}) {
      auto imported = import_whole(client, *data);
      auto tag = co_await std::move(imported);
      CO_ASSERT_TRUE(tag.has_value());
      keep.push_back(std::move(*tag));
    }
    // Without this, the later check that the file is gone could pass for a blob that had no file
    // to begin with.
    CO_ASSERT_TRUE(std::filesystem::exists(data_file));

    // Copy: the target holds the bytes (missing folders are made, an existing longer file is
    // replaced) and the store keeps its own file.
    std::filesystem::create_directories(out);
    // 2000000 bytes are 500000 more than the blob, so an export that overwrote without truncating
    // would leave a tail of x and fail the comparison below.
    std::ofstream(out / "copy.bin", std::ios::binary) << std::string(2000000, 'x');
    auto copy_op = export_to(client, big_hash, ExportMode::Copy, out / "copy.bin");
    auto copied = co_await std::move(copy_op);
    CO_ASSERT_TRUE(copied.has_value());
    EXPECT_EQ(*copied, big.size());
    EXPECT_EQ(file_bytes(out / "copy.bin"), big);
    EXPECT_TRUE(std::filesystem::exists(data_file));

    // TryReference on the same file system: the owned file moves to the target, and the blob is read
    // from there from now on.
    auto ref_op = export_to(client, big_hash, ExportMode::TryReference, out / "deep/ref.bin");
    auto referenced = co_await std::move(ref_op);
    CO_ASSERT_TRUE(referenced.has_value());
    EXPECT_EQ(*referenced, big.size());
    EXPECT_EQ(file_bytes(out / "deep/ref.bin"), big);
    EXPECT_FALSE(std::filesystem::exists(data_file));
    auto read_op = read_blob_bytes(client, big_hash);
    auto read = co_await std::move(read_op);
    CO_ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(std::equal(big.begin(), big.end(), read->span().begin(), read->span().end()));

    // Inline bytes are written out in either mode; the empty blob needs no entry.
    for (ExportMode mode : {ExportMode::Copy, ExportMode::TryReference}) {
      // Separate names keep the second mode from passing on the file the first one wrote.
      const auto target = out / (mode == ExportMode::Copy ? "small.copy" : "small.ref");
      auto small_op = export_to(client, Hash::of(small), mode, target);
      auto written = co_await std::move(small_op);
      CO_ASSERT_TRUE(written.has_value());
      EXPECT_EQ(file_bytes(target), small);
    }
    auto empty_op = export_to(client, Hash::of({}), ExportMode::Copy, out / "empty");
    auto empty = co_await std::move(empty_op);
    CO_ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, 0u);
    // A size of 0 could be reported without writing anything, so the file itself is checked as
    // well.
    EXPECT_TRUE(std::filesystem::exists(out / "empty"));

    // Failures come back as the store's error and write nothing.
    struct Refusal {
      const char* name;
      Hash hash;
      std::filesystem::path target;
      std::string message;
    } refusals[] = {
        {"unknown blob", Hash::of(content(20, 6)), out / "unknown.bin", "no entry found"},
        {"relative target", big_hash, "relative.bin", "path is not absolute"},
    };
    for (const auto& r : refusals) {
      SCOPED_TRACE(r.name);
      auto op = export_to(client, r.hash, ExportMode::Copy, r.target);
      auto failed = co_await std::move(op);
      CO_ASSERT_TRUE(!failed.has_value());
      EXPECT_EQ(failed.error().kind(), BlobApiErrorKind::Inner);
      CO_ASSERT_TRUE(failed.error().inner_source() != nullptr);
      EXPECT_EQ(failed.error().inner_source()->message(), r.message);
      // The relative target is looked up in the working directory of the test process, where it
      // would have landed had it been accepted.
      EXPECT_FALSE(std::filesystem::exists(r.target));
    }
    keep.clear();
    { auto drop = std::move(client); }
    auto close = close_store(std::move(*started));
    co_await std::move(close);
  }());
  // Reopened, the store still reads the blob from the file it was moved to.
  rt->block_on([&]() -> asio::awaitable<void> {
    // ref.bin lies outside the store's root and the store's own data file is gone since the move,
    // so the read below depends on the new location having been saved with the store.
    auto again = co_await start_fs_store(dir.root());
    CO_ASSERT_TRUE(again.has_value());
    auto read_op = read_blob_bytes(again->client, big_hash);
    auto read = co_await std::move(read_op);
    CO_ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(std::equal(big.begin(), big.end(), read->span().begin(), read->span().end()));
    auto close = close_store(std::move(*again));
    co_await std::move(close);
  }());
}

}  // namespace
}  // namespace corvane_blobs::api
