// Verified streams imported into a real file-system store from a source whose bytes the test chooses:
// what reaches the store, what the operation reports, and where it leaves the source.
#include "corvane_blobs/get/import_verified_stream.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "../api/real_store_fixture.h"
#include "../provider/scripted_store.h"
#include "../util/scripted_source.h"
#include "corvane_blobs/api/blobs/observe.h"
#include "platform/async/join_handle.h"

namespace corvane_blobs::api::blobs {
namespace {

using corvane_blobs::testing::ScriptedSource;
using get::import_verified_stream;
using platform::error::IoError;
using platform::error::IoKind;
using store::fs::start_fs_store;
using store::fs::testing::StoreRoot;
using trellane::ChunkRangeSet;
using Data = std::vector<std::uint8_t>;

Data cat(Data a, const Data& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Adds up file lengths as the file system reports them, so a file that was merely extended counts
// in full even if nothing was written into it. Directories themselves add nothing.
std::uint64_t dir_bytes(const std::filesystem::path& dir) {
  std::uint64_t n = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) n += e.file_size();
  }
  return n;
}

// Each case imports one stream into a store of its own, then checks the reported error, the bytes
// taken from the source and the chunks the store says it holds. A failed import keeps the groups
// that verified before the failure.
TEST(ImportVerifiedStream, ImportsWhatVerifiesAndReportsWhereTheStreamWentWrong) {
  // 49,152 bytes are 48 chunks of 1024, 16 to a group: chunks 0 to 15, 16 to 31 and 32 to 47. The
  // expected sets below are cut at these borders.
  const Data data = testing::content(3 * 16384, 1);  // three chunk groups
  const Hash h = Hash::of(data);
  const Data whole = corvane_blobs::testing::verified_stream(data, ChunkRangeSet::all());
  Data flipped = whole;
  flipped[whole.size() - 2 * 16384 + 100] ^= 0x01;  // in group 2 (the groups end the stream)
  // The blob's last chunk is number 47, so a request from 1000 on lies wholly behind it.
  const Data past_end = corvane_blobs::testing::verified_stream(data, ChunkRangeSet::from(1000));
  const Data next_blob = {0xde, 0xad};
  const Data other(10, 0x33);
  const Hash other_hash = Hash::of(other);
  struct Case {
    const char* name;
    Hash hash;
    ChunkRangeSet ranges;
    Data stream;
    std::optional<std::pair<IoKind, std::string>> error;  // nullopt: success
    ChunkRangeSet stored;                                  // chunks the store then holds
    // Includes the size header. A group is read whole before its hash is checked, so the flipped
    // bit in group 2 leaves exactly the 16,384 bytes of group 3 unread.
    std::size_t consumed;
  } cases[] = {
      {"whole, the next blob's bytes behind it", h, ChunkRangeSet::all(), cat(whole, next_blob), std::nullopt,
       ChunkRangeSet::all(), whole.size()},
      {"size 0 with another hash", other_hash, ChunkRangeSet::all(), Data(8, 0),
       {{IoKind::InvalidData, "invalid size for hash"}}, ChunkRangeSet(), 8},
      {"ends inside the size header", h, ChunkRangeSet::all(), Data(whole.begin(), whole.begin() + 5),
       {{IoKind::UnexpectedEof, "unexpected end of stream"}}, ChunkRangeSet(), 5},
      {"a flipped bit in group 2", h, ChunkRangeSet::all(), flipped,
       {{IoKind::InvalidData, "leaf hash mismatch (offset 16384)"}}, ChunkRangeSet::range(0, 16), whole.size() - 16384},
      {"ends inside group 3", h, ChunkRangeSet::all(), Data(whole.begin(), whole.end() - 100),
       {{IoKind::UnexpectedEof, "unexpected end of stream"}}, ChunkRangeSet::range(0, 32), whole.size() - 100},
      {"ranges past the end: cut to the last chunk", h, ChunkRangeSet::from(1000), past_end, std::nullopt,
       ChunkRangeSet::from(47), past_end.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Five of the cases share the hash `h`, so in a common store the chunks of one would show up
    // in the next. Declared before the runtime, the directory also outlives it.
    StoreRoot dir;
    auto rt = store::fs::testing::app_runtime();
    rt->block_on([&]() -> asio::awaitable<void> {
      auto started = co_await start_fs_store(dir.root());
      // gtest's own ASSERT macros leave with a plain `return`, which a coroutine may not contain.
      CO_ASSERT_TRUE(started.has_value());
      // With at most 4000 bytes per read, a group of 16,384 takes at least five reads, so the
      // import has to join pieces.
      ScriptedSource source(c.stream, 4000);
      auto op = import_verified_stream(started->client, c.hash, c.ranges, source);
      auto done = co_await std::move(op);
      EXPECT_EQ(done.has_value(), !c.error) << (done ? "" : done.error().chain());
      if (!done && c.error) {
        EXPECT_EQ(done.error().kind(), BlobApiErrorKind::Inner);
        // The cast gives null both for a missing cause and for one of another type, so the null
        // test has to come first.
        auto* io = dynamic_cast<const IoError*>(done.error().cause());
        EXPECT_TRUE(io != nullptr && io->kind() == c.error->first && io->message() == c.error->second)
            << done.error().chain();
      }
      // In the first case the two bytes of the next blob must still be in the source for whoever
      // reads on.
      EXPECT_EQ(source.consumed(), c.consumed);
      // Asked after failed imports too, since partial results count. It goes through the store's
      // client, so it has to come before the store is closed.
      auto observe = await_first_bitfield(started->client.observe(c.hash));
      auto state = co_await std::move(observe);
      EXPECT_TRUE(state.has_value());
      if (state) {
        EXPECT_EQ(state->ranges(), c.stored) << state->to_string();
      }
      auto close = testing::close_store(std::move(*started));
      co_await std::move(close);
    }());
  }
}

// The size header is a claim until the last chunk verifies: 1 TiB claimed for a 48 KiB blob fails at
// the first parent pair and leaves the store's files as small as before.
TEST(ImportVerifiedStream, AClaimedSizeSizesNothing) {
  const Data data = testing::content(3 * 16384, 2);
  Data stream = corvane_blobs::testing::verified_stream(data, ChunkRangeSet::all());
  // The header is little-endian: 49,152 is 0xC000 and fills bytes 0 and 1, so setting byte 5 to 1
  // adds 2^40 to the size.
  stream[5] = 0x01;
  StoreRoot dir;
  auto rt = store::fs::testing::app_runtime();
  rt->block_on([&]() -> asio::awaitable<void> {
    auto started = co_await start_fs_store(dir.root());
    CO_ASSERT_TRUE(started.has_value());
    // Taken once the store is running, so that files it creates at its start do not count as
    // growth.
    const std::uint64_t before = dir_bytes(dir.root());
    ScriptedSource source(stream);
    auto op = import_verified_stream(started->client, Hash::of(data), ChunkRangeSet::all(), source);
    auto done = co_await std::move(op);
    EXPECT_FALSE(done.has_value());
    if (!done) {
      auto* io = dynamic_cast<const IoError*>(done.error().cause());
      EXPECT_TRUE(io != nullptr && io->kind() == IoKind::InvalidData &&
                  io->message().find("parent hash mismatch") != std::string::npos)
          << done.error().chain();
    }
    // The margin of 1 MiB leaves room for small records of the store and is still far below the
    // claimed size.
    EXPECT_LT(dir_bytes(dir.root()), before + (1u << 20));
    auto close = testing::close_store(std::move(*started));
    co_await std::move(close);
  }());
}

// Against a store the test plays: the empty blob asks nothing of it; a stopped store is `Rpc`; a
// store that fails the import while data still arrives has its error reported, and reading stops.
TEST(ImportVerifiedStream, TheStoresSideOfTheImport) {
  const Data data = testing::content(64 * 16384, 3);  // more items than the import channel holds
  const Data whole = corvane_blobs::testing::verified_stream(data, ChunkRangeSet::all());
  auto rt = store::fs::testing::app_runtime();
  rt->block_on([&]() -> asio::awaitable<void> {
    {
      // No task answers this inbox, so the import has to succeed by itself. Eight zero bytes are a
      // size of 0, which fits the hash of no data.
      auto [client, inbox] = StoreClient::local();
      ScriptedSource source(Data(8, 0));
      auto op = import_verified_stream(client, Hash::of({}), ChunkRangeSet::all(), source);
      EXPECT_TRUE(co_await std::move(op));
      EXPECT_EQ(inbox.len(), 0u);
    }
    {
      auto [client, inbox] = StoreClient::local();
      // Closed before the import starts, so its request cannot be delivered.
      inbox.close();
      ScriptedSource source(whole);
      auto op = import_verified_stream(client, Hash::of(data), ChunkRangeSet::all(), source);
      auto done = co_await std::move(op);
      EXPECT_TRUE(!done && done.error().kind() == BlobApiErrorKind::Rpc);
      // The request carries the size, so the header is read first. The failed request then ends
      // the import before any hash or data is read.
      EXPECT_EQ(source.consumed(), 8u);
    }
    {
      auto [client, inbox] = StoreClient::local();
      // The inbox is passed as a parameter because parameters live in the coroutine's frame. A
      // capture would live in the lambda object, a temporary that is gone while the coroutine
      // still runs.
      auto store = platform::async::spawn([](platform::async::Receiver<StoreMessage> inbox) -> asio::awaitable<void> {
        auto m = co_await inbox.recv();
        // Null for an inbox that yields no message as well as for a message of another kind.
        auto* imp = m ? std::get_if<Message<ImportTrellaneRequest>>(&*m) : nullptr;
        if (imp == nullptr) {
          ADD_FAILURE() << "no import request";
          co_return;
        }
        EXPECT_EQ(imp->request.size, 64u * 16384);
        // After this item the store replies with its error and returns, which destroys `m` and the
        // item receiver in it.
        auto first = co_await imp->rx.recv();  // one item, then the store fails
        EXPECT_TRUE(first.has_value());
        (void)std::move(imp->tx).send(IoResult<void>(platform::error::unexpected(IoError(IoKind::Other, "disk on fire"))));
      }(std::move(inbox)));
      // Small pieces, so the store's failure comes while data is still arriving.
      ScriptedSource source(whole, 512);
      auto op = import_verified_stream(client, Hash::of(data), ChunkRangeSet::all(), source);
      auto done = co_await std::move(op);
      EXPECT_FALSE(done.has_value());
      if (!done) {
        EXPECT_EQ(done.error().kind(), BlobApiErrorKind::Inner);
        // The store's own text has to come through. An error that only told of an item that could
        // not be sent would not contain it.
        EXPECT_NE(done.error().chain().find("disk on fire"), std::string::npos) << done.error().chain();
      }
      // 1 MiB in pieces of 512 bytes takes more than 2,048 reads, so the failure can be noticed
      // long before the source is used up.
      EXPECT_LT(source.consumed(), whole.size());
      (void)co_await store.join();
    }
  }());
}

}  // namespace
}  // namespace corvane_blobs::api::blobs
