/*
 * Runs import_with_outboard over memory and temp-file sources and checks the entry it returns
 * against trellane::compute_outboard and b3sum. hash() takes a fresh context, runs the import with
 * a progress sender and hands back the result together with the reports. temp_source() and
 * outboard_of() hide where input and outboard live, so the same checks serve files and memory.
 * Limits and a replaced fs_ must be in place before these helpers are called.
 */
#include "corvane_blobs/store/fs/import/import_with_outboard.h"

#include <random>

#include <gtest/gtest.h>

#include "corvane_blobs/store/fs/import/import_fixture.h"
#include "trellane/outboard.h"

namespace corvane_blobs::store::fs::import {
namespace {

using namespace testing;
using platform::error::IoKind;

class ImportWithOutboard : public ImportTest {
 protected:
  // The lambda moves the source out of the shared holder, so it is good for one run.
  StepRun<ImportEntry> hash(ImportSource source, std::size_t capacity = 4096, bool gone = false) {
    auto c = ctx();
    auto shared = std::make_shared<ImportSource>(std::move(source));
    return run<ImportEntry>(
        [shared, c](ProgressSender p) {
          return import_with_outboard(std::move(*shared), format::ContentFormat::HashSeq, util::Scope{3}, c,
                                      std::move(p));
        },
        capacity, gone);
  }
  // size is what the source claims, not what the file holds; a larger one gives a file that ends
  // too early.
  ImportSource temp_source(const std::vector<std::uint8_t>& data, std::uint64_t size) {
    const auto p = dir_ / "data";
    write_file(p, data);
    return ImportSource{ImportSource::TempFile{p, *fs_->open(p, OpenOptions::read_only()), size}};
  }
  std::vector<std::uint8_t> outboard_of(const ImportEntry& e) {
    if (auto* f = std::get_if<ImportOutboard::File>(&e.outboard.value)) return read_file(f->path);
    auto s = std::get<ImportOutboard::Mem>(e.outboard.value).data.span();
    return {s.begin(), s.end()};
  }
};

TEST_F(ImportWithOutboard, FileAndMemoryTargetsGiveTheBytesOfTheTreePassForSizesAroundGroupBoundaries) {
  std::mt19937_64 rng(11);
  std::vector<std::uint64_t> sizes{1, 16383, 16384, 16385, 32768, 32769, 49152, 49153, 1048576, 1048577,
                                   2 * 1048576 + 16384 * 3 + 5,
                                   // From 4 MiB a file source is read and hashed on several threads.
                                   4 * 1048576, 5 * 1048576 + 16384 * 3 + 5};
  // The fixed seed repeats the same sizes on each run, and 3 << 20 keeps them under the 4 MiB
  // where several threads start.
  for (int i = 0; i < 4; ++i) sizes.push_back(rng() % (3 << 20));
  for (std::uint64_t size : sizes) {
    const auto data = pattern(size, static_cast<std::uint32_t>(size));
    const auto expected = trellane::compute_outboard(data);
    auto [root, in_memory] = compute_outboard_in_memory(data);
    EXPECT_EQ(in_memory, expected.outboard);
    write_file(dir_ / "oracle", data);
    EXPECT_EQ(root.to_hex(), b3sum(dir_ / "oracle"));
    for (std::uint64_t outboard_limit : {std::uint64_t{0}, std::uint64_t{1} << 20}) {
      for (bool from_memory : {false, true}) {
        SCOPED_TRACE("size " + std::to_string(size) + " limit " + std::to_string(outboard_limit) +
                     (from_memory ? " memory source" : " file source"));
        set_limits(16384, outboard_limit);
        auto r = hash(from_memory ? ImportSource{ImportSource::Memory{Bytes(data)}} : temp_source(data, size), 16);
        ASSERT_TRUE(r.result) << r.result.error().message();
        EXPECT_EQ(r.result->hash, root);
        EXPECT_EQ(outboard_of(*r.result), expected.outboard);
        // The comparison is strict: size 1 has an empty outboard and stays in memory even at limit
        // 0, while 16385 has 64 bytes and goes to a file there. The largest size has 324 groups,
        // so 323 * 64 = 20672 bytes, still below 1 << 20.
        EXPECT_EQ(std::holds_alternative<ImportOutboard::File>(r.result->outboard.value),
                  expected.outboard.size() > outboard_limit);
        EXPECT_EQ(r.result->format, format::ContentFormat::HashSeq);
        EXPECT_EQ(r.result->source.size(), size);
      }
    }
  }
}

TEST_F(ImportWithOutboard, OneReportPerChunkGroupBeforeItIsRead) {
  struct Case {
    std::uint64_t size;
    std::vector<std::string> items;
  } cases[] = {
      {0, {"OutboardHashed(0)"}},
      {16384, {"OutboardHashed(0)"}},
      {16385, {"OutboardHashed(0)", "OutboardHashed(16384)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto r = hash(ImportSource{ImportSource::Memory{Bytes(pattern(c.size))}});
    ASSERT_TRUE(r.result);
    EXPECT_EQ(r.items, c.items);
    // Two groups need one parent, a pair of 32-byte hashes; a single group is itself the root and
    // needs none.
    EXPECT_EQ(outboard_of(*r.result).size(), c.size > 16384 ? 64u : 0u);
    if (c.size == 0) {
      EXPECT_EQ(r.result->hash.to_hex(), kEmptyHash);
    }
    if (c.size == 16384) {
      EXPECT_EQ(r.result->hash, format::Hash::of(pattern(c.size)));
    }
  }
}

TEST_F(ImportWithOutboard, ASourceShorterThanItsSizeFails) {
  // One thread, and several (the file ends inside a refill that is not the first).
  for (auto [bytes, size] : {std::pair<std::uint64_t, std::uint64_t>{40000, 50000}, {(5 << 20) - 7, 6 << 20}}) {
    SCOPED_TRACE(size);
    // The first file ends inside its third group (32768 to 49152); the second claims 6 MiB, so it
    // takes the threaded path.
    auto r = hash(temp_source(pattern(bytes), size));
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().kind(), IoKind::UnexpectedEof);
    EXPECT_EQ(r.result.error().message(), "failed to fill whole buffer");
  }
}

TEST_F(ImportWithOutboard, ARequesterGoneBeforeTheFirstGroupFailsBeforeAnyRead) {
  HookedFileSystem hooked;
  // Set before temp_source() opens the file, so that its reads reach the hook's counter. The
  // report for a group goes out before the read, so a failed first report leaves the counter at 0.
  fs_ = &hooked;
  auto r = hash(temp_source(pattern(40000), 40000), 16, true);
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().kind(), IoKind::BrokenPipe);
  EXPECT_EQ(hooked.reads, 0);
}

}  // namespace
}  // namespace corvane_blobs::store::fs::import
