/*
 * Tests the two imports whose data the requester hands over itself, as a stream of chunks or as
 * one buffer. The stream tests fill a channel and destroy its sender before the import starts, so
 * the import finds its input complete and the order of items is fixed. They then compare the
 * progress items, the place where the data ended up (memory or a temporary file) and the bytes or
 * hash with what was sent. The buffer tests do the same around the inline limits, which have to be
 * set before the context for an import is taken.
 */
#include "corvane_blobs/store/fs/import/import_byte_stream.h"

#include <gtest/gtest.h>

#include "corvane_blobs/store/fs/import/import_bytes.h"
#include "corvane_blobs/store/fs/import/import_fixture.h"
#include "support/log/captured_log.h"
#include "trellane/outboard.h"

namespace corvane_blobs::store::fs::import {
namespace {

using namespace testing;
using api::blobs::ByteStreamItem;
using platform::error::IoKind;
using platform::log::Level;

class ImportByteStream : public ImportTest {
 protected:
  // Sends chunks of the given sizes, then `End` unless `drop`, and collects them.
  StepRun<ImportSource> collect(const std::vector<std::uint64_t>& chunks, bool end, std::vector<Bytes>* sent = nullptr) {
    // Results of the sends are ignored below, so the capacity has to cover each case: the longest
    // list here is three chunks and `End`, well within 64.
    auto [tx, rx] = platform::async::channel<ByteStreamItem>(64);
    // Each chunk gets its own seed, so chunks swapped or repeated by the import would show in a
    // comparison of the bytes.
    std::uint32_t seed = 1;
    for (auto n : chunks) {
      Bytes b(pattern(n, seed++));
      // Kept as a second handle to the chunk, not a rebuilt copy, because the caller also checks
      // that both show the same view of memory.
      if (sent) sent->push_back(b);
      (void)tx.try_send(ByteStreamItem{ByteStreamItem::Chunk{b}});
    }
    // Without `End` the stream closes only through the sender's destruction on the next line,
    // which the import has to report as an error.
    if (end) (void)tx.try_send(ByteStreamItem{ByteStreamItem::End{}});
    { auto dropped = std::move(tx); }
    auto c = ctx();
    // `run` takes a std::function, which needs a copyable callable; the shared pointer gives that.
    // The receiver is moved out when the step is called, so the step can be called only once.
    auto items = std::make_shared<platform::async::Receiver<ByteStreamItem>>(std::move(rx));
    return run<ImportSource>([items, c](ProgressSender p) {
      return receive_import_source(byte_stream_items(std::move(*items)), c, std::move(p));
    });
  }
};

// The limit is 16384 bytes, inclusive. With three chunks of 10000 the first fits and is reported,
// the second brings the total to 20000 and moves the data to a file, and the third is reported as
// 30000. A stream of one chunk or none sends no `Copied` at all.
TEST_F(ImportByteStream, CollectsInMemoryUpToTheLimitAndInATemporaryFileBeyond) {
  struct Case {
    std::vector<std::uint64_t> chunks;
    std::vector<std::string> items;
    std::uint64_t size;
    bool in_file;
  } cases[] = {
      {{}, {"SizeKnown(0)", "CopyFinished"}, 0, false},
      {{16384}, {"SizeKnown(16384)", "CopyFinished"}, 16384, false},
      {{16385}, {"SizeKnown(16385)", "CopyFinished"}, 16385, true},
      // The switch at the second chunk sends nothing; the file's chunks wait for room.
      {{10000, 10000, 10000}, {"Copied(10000)", "Copied(30000)", "SizeKnown(30000)", "CopyFinished"}, 30000, true},
      // An empty chunk reports an unchanged total.
      {{100, 0, 50}, {"Copied(100)", "Copied(100)", "Copied(150)", "SizeKnown(150)", "CopyFinished"}, 150, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.chunks));
    // The file of an earlier case would otherwise still be there and break the check that a case
    // held in memory leaves the directory empty.
    for (const auto& t : temp_files()) stdfs::remove(t);
    test_support::CapturedLog log("corvane_blobs::store::fs::import=trace");
    std::vector<Bytes> sent;
    auto r = collect(c.chunks, true, &sent);
    ASSERT_TRUE(r.result) << r.result.error().message();
    EXPECT_EQ(r.items, c.items);
    EXPECT_EQ(r.result->size(), c.size);
    std::vector<std::uint8_t> all;
    for (const auto& b : sent) all.insert(all.end(), b.span().begin(), b.span().end());
    // The alternative held by the source decides which checks apply, and each branch first
    // confirms that the case expected it.
    if (auto* t = std::get_if<ImportSource::TempFile>(&r.result->value)) {
      EXPECT_TRUE(c.in_file);
      EXPECT_EQ(read_file(t->path), all);
      EXPECT_TRUE(log.contains(Level::Trace, kLogTarget, "writing to temp file: " + t->path.string()));
    } else {
      EXPECT_FALSE(c.in_file);
      const auto& m = std::get<ImportSource::Memory>(r.result->value);
      // The form with four iterators also fails on different lengths, so data that is cut short
      // does not pass as a prefix.
      EXPECT_TRUE(std::equal(all.begin(), all.end(), m.data.span().begin(), m.data.span().end()));
      // A single chunk stays the requester's buffer.
      if (sent.size() == 1) {
        EXPECT_TRUE(m.data.same_view(sent[0]));
      }
      EXPECT_TRUE(temp_files().empty());
    }
  }
}

// An error after the switch to a file does not remove that file. Two chunks of 10000 pass the
// limit at 20000 bytes, so a file with all 20000 is left behind; 5000 bytes stay in memory and
// leave nothing.
TEST_F(ImportByteStream, AStreamThatEndsWithoutEndFailsAndKeepsWhatReachedTheFile) {
  struct Case {
    std::vector<std::uint64_t> chunks;
    std::size_t temp_files;
    std::uint64_t temp_size;
  } cases[] = {
      {{5000}, 0, 0},
      // The second read already meets the end: no file.
      {{20000}, 0, 0},
      {{10000, 10000}, 1, 20000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.chunks));
    for (const auto& t : temp_files()) stdfs::remove(t);
    auto r = collect(c.chunks, false);
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().kind(), IoKind::UnexpectedEof);
    EXPECT_EQ(r.result.error().message(), "");
    // Listed after the import has ended with its error, so this is what stays on disk for someone
    // else to clean up.
    const auto left = temp_files();
    ASSERT_EQ(left.size(), c.temp_files);
    if (!left.empty()) {
      EXPECT_EQ(stdfs::file_size(left[0]), c.temp_size);
    }
  }
}

// Five chunks of 70000 to 70004 bytes make 350010 bytes. None of the chunk sizes is a multiple of
// 16384, so the blocks that are hashed straddle chunk borders.
TEST_F(ImportByteStream, AWholeStreamImportHashesWhatWasSent) {
  auto [tx, rx] = platform::async::channel<ByteStreamItem>(64);
  std::vector<std::uint8_t> all;
  for (std::uint32_t i = 0; i < 5; ++i) {
    auto chunk = pattern(70000 + i, i);
    all.insert(all.end(), chunk.begin(), chunk.end());
    (void)tx.try_send(ByteStreamItem{ByteStreamItem::Chunk{Bytes(std::move(chunk))}});
  }
  (void)tx.try_send(ByteStreamItem{ByteStreamItem::End{}});
  auto c = ctx();
  auto items = std::make_shared<platform::async::Receiver<ByteStreamItem>>(std::move(rx));
  auto r = run<ImportEntry>([items, c](ProgressSender p) {
    return import_byte_stream(api::blobs::ImportByteStreamRequest{}, std::move(*items), c, std::move(p));
  });
  ASSERT_TRUE(r.result) << r.result.error().message();
  // Written from the test's own copy of the bytes, outside the store, so that the expected hash
  // does not depend on anything the import stored.
  write_file(dir_ / "oracle", all);
  EXPECT_EQ(r.result->hash.to_hex(), b3sum(dir_ / "oracle"));
  EXPECT_EQ(std::get<ImportOutboard::Mem>(r.result->outboard.value).data.span().size(),
            trellane::outboard_size(all.size()));
  // The item carries the start of the last block: 350010 bytes hold 21 full blocks of 16384, and
  // 21 * 16384 = 344064.
  EXPECT_EQ(r.items.back(), "OutboardHashed(344064)");
}

class ImportBytes : public ImportTest {
 protected:
  // With `gone` the progress receiver is destroyed before the import starts. The capacity is
  // spelled out only because `gone` comes after it.
  StepRun<ImportEntry> import(Bytes data, bool gone = false) {
    auto c = ctx();
    return run<ImportEntry>(
        [data, c](ProgressSender p) {
          return import_bytes(api::blobs::ImportBytes{data, format::ContentFormat::Raw, util::Scope{}}, c,
                              std::move(p));
        },
        4096, gone);
  }
};

// One byte decides the road: 16384 bytes at a limit of 16384 stay in memory and send no
// `OutboardHashed`, while 16385 go to a file and are hashed as two blocks, the second holding a
// single byte.
TEST_F(ImportBytes, SmallDataIsHashedInMemoryAndLargerDataGoesThroughATemporaryFile) {
  struct Case {
    std::uint64_t size;
    std::uint64_t data_limit;
    std::vector<std::string> items;
    bool in_file;
  } cases[] = {
      {0, 16384, {"SizeKnown(0)", "CopyFinished"}, false},
      {16384, 16384, {"SizeKnown(16384)", "CopyFinished"}, false},
      {16385, 16384, {"SizeKnown(16385)", "CopyFinished", "OutboardHashed(0)", "OutboardHashed(16384)"}, true},
      // Within a raised data limit the outboard too is computed in memory.
      {65536, 65536, {"SizeKnown(65536)", "CopyFinished"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // Has to come before `import`, whose context takes the options as they are at that moment.
    set_limits(c.data_limit, 16384);
    const Bytes data(pattern(c.size, 5));
    auto r = import(data);
    ASSERT_TRUE(r.result) << r.result.error().message();
    EXPECT_EQ(r.items, c.items);
    EXPECT_EQ(r.result->hash, format::Hash::of(data.span()));
    const auto expected = trellane::compute_outboard(data.span()).outboard;
    const auto& ob = std::get<ImportOutboard::Mem>(r.result->outboard.value).data;
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), ob.span().begin(), ob.span().end()));
    EXPECT_EQ(std::holds_alternative<ImportSource::TempFile>(r.result->source.value), c.in_file);
    if (!c.in_file) {
      EXPECT_TRUE(std::get<ImportSource::Memory>(r.result->source.value).data.same_view(data));
    }
  }
  // A default-constructed buffer, as opposed to the first case's buffer made from an empty vector,
  // has to give the same hash.
  EXPECT_EQ(import(Bytes()).result->hash.to_hex(), kEmptyHash);
}

// The two sizes lie on either side of the data limit, so both the road through memory and the one
// through a file have to notice the missing receiver.
TEST_F(ImportBytes, ARequesterGoneBeforeTheFirstItemFails) {
  for (std::uint64_t size : {10ull, 100000ull}) {
    auto r = import(Bytes(pattern(size)), true);
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().kind(), IoKind::BrokenPipe);
  }
}

}  // namespace
}  // namespace corvane_blobs::store::fs::import
