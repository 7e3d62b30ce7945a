// Exports to a path and byte-range reads through the running store: requests of a client, routed to the
// blob's entity, on blobs the store imported itself (on real files).
#include "corvane_blobs/store/fs/fs_store.h"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "fs_store_fixture.h"
#include "support/async/drain.h"

namespace corvane_blobs::store::fs {
namespace {

using namespace std::chrono_literals;
using namespace api::blobs;
using testing::StoreRoot;

using test_support::async::drain;

// A file that cannot be opened reads as empty, so comparing it with non-empty data fails the test
// rather than throwing.
std::vector<std::uint8_t> bytes_of(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Repeatable pseudo-random bytes from a linear congruential generator whose state wraps at 32
// bits. The byte is taken from bit 16 upwards because the low bits of such a generator repeat
// after short periods. Misplaced pieces are thus very likely to differ from the source.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::uint32_t x = 12345;
  for (auto& b : out) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return out;
}

// "Size(n)", "Progress(offset)", "Done", "Error(message)".
std::vector<std::string> texts(const std::vector<ExportPathItem>& items) {
  // Turning items into text lets a whole stream be compared in one expectation, and a mismatch
  // prints readably, including the message of a failure.
  std::vector<std::string> out;
  for (const auto& item : items) {
    using I = ExportPathItem;
    if (auto* s = std::get_if<I::SizeKnown>(&item.value)) out.push_back("Size(" + std::to_string(s->size) + ")");
    else if (auto* c = std::get_if<I::Copied>(&item.value)) out.push_back("Progress(" + std::to_string(c->offset) + ")");
    else if (std::holds_alternative<I::Finished>(item.value)) out.push_back("Done");
    else out.push_back("Error(" + std::get<I::Failed>(item.value).error.message() + ")");
  }
  return out;
}

// Imports `path` in `mode` through the running store: the blob's hash, or none after a reported failure.
template <class Client>
asio::awaitable<std::optional<Hash>> import_file(Client& c, std::filesystem::path path, ImportMode mode) {
  auto call = c.call_items(ImportPathRequest{std::move(path), mode, format::ContentFormat::Raw, {}}, 4096);
  auto progress = co_await std::move(call);
  EXPECT_TRUE(progress.has_value());
  if (!progress) co_return std::nullopt;
  auto imported = drain(std::move(*progress));
  auto items = co_await std::move(imported);
  // Success is judged by the last item alone: the stream has to end with Finished, and an empty
  // stream counts as a failure.
  const auto* finished = items.empty() ? nullptr : std::get_if<ImportProgressItem::Finished>(&items.back().value);
  EXPECT_NE(finished, nullptr);
  if (finished == nullptr) co_return std::nullopt;
  co_return finished->tag.hash();
}

TEST(StoreExport, AnImportedFileIsExportedToAPathAndReadByRanges) {
  StoreRoot dir;
  const auto data = pattern(1500000);
  // The input and the export targets lie beside the store's root, not in it, so they cannot be
  // mistaken for files the store owns.
  const auto outside = dir.root().parent_path() / "input.bin";
  { std::ofstream(outside, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size())); }
  auto rt = testing::app_runtime();
  rt->block_on([&]() -> asio::awaitable<void> {
    auto start = start_fs_store(dir.root());
    auto started = co_await std::move(start);
    // The message is evaluated only when the expectation fails, so error() is not called on a
    // successful start.
    EXPECT_TRUE(started.has_value()) << started.error().message();
    // A coroutine cannot use the ASSERT macros, which contain a plain return, so each expectation
    // that later steps depend on is followed by its own check and co_return.
    if (!started) co_return;
    auto& c = started->client;
    // In by copy: the blob's data is owned by the store.
    auto import = import_file(c, outside, ImportMode::Copy);
    const auto imported = co_await std::move(import);
    if (!imported) co_return;
    const Hash hash = *imported;

    const auto copy = dir.root().parent_path() / "out/copy.bin";
    auto exporting = c.call_items(ExportPathRequest{hash, ExportMode::Copy, copy}, 64);
    auto exported = co_await std::move(exporting);
    EXPECT_TRUE(exported.has_value());
    if (!exported) co_return;
    auto copy_items = drain(std::move(*exported));
    auto copy_got = co_await std::move(copy_items);
    // Progress carries the offset at which a step starts, in steps of 1048576 bytes: 1500000 bytes
    // give offsets 0 and 1048576, and the next would lie past the end.
    EXPECT_EQ(texts(copy_got), (std::vector<std::string>{"Size(1500000)", "Progress(0)", "Progress(1048576)", "Done"}));
    EXPECT_EQ(bytes_of(copy), data);

    // Referenced: the owned file moves to the target, from where the ranges are read afterwards.
    const auto moved = dir.root().parent_path() / "out/moved.bin";
    auto referencing = c.call_items(ExportPathRequest{hash, ExportMode::TryReference, moved}, 64);
    auto referenced = co_await std::move(referencing);
    if (!referenced) co_return;
    auto ref_items = drain(std::move(*referenced));
    auto ref_got = co_await std::move(ref_items);
    // Nothing is copied when the file moves, so no Progress comes between the size and Done.
    EXPECT_EQ(texts(ref_got), (std::vector<std::string>{"Size(1500000)", "Done"}));
    EXPECT_EQ(bytes_of(moved), data);
    // The store's own file must be gone from its data directory, which shows a move and not a
    // second copy.
    EXPECT_FALSE(std::filesystem::exists(dir.root() / "data" / (hash.to_hex() + ".data")));

    // The boundaries are byte offsets here and alternate between start and end. The third has no
    // end, so the set is 1000 up to but not including 3500, and everything from 1499990 on.
    auto reading = c.call_items(ExportRangesRequest{hash, ByteRangeSet{*ChunkRangeSet::from_boundaries({1000, 3500, 1499990})}}, 64);
    auto read = co_await std::move(reading);
    if (!read) co_return;
    auto pieces = drain(std::move(*read));
    auto got = co_await std::move(pieces);
    std::vector<std::pair<std::uint64_t, std::size_t>> shape;
    bool same = true;
    for (const auto& item : got) {
      const auto* d = std::get_if<ExportRangesItem::Data>(&item.value);
      EXPECT_NE(d, nullptr);
      if (d == nullptr) break;
      shape.emplace_back(d->offset, d->data.size());
      same = same && std::equal(d->data.span().begin(), d->data.span().end(), data.begin() + static_cast<std::ptrdiff_t>(d->offset));
    }
    // Pieces hold at most 1024 bytes, counted from the start of each range and not from multiples
    // of 1024: 1000, 2024 and 3048, the last cut to 452 bytes by the end at 3500. The open range
    // stops at the blob's size, 1500000 - 1499990 = 10 bytes.
    EXPECT_EQ(shape, (std::vector<std::pair<std::uint64_t, std::size_t>>{{1000, 1024}, {2024, 1024}, {3048, 452}, {1499990, 10}}));
    EXPECT_TRUE(same);

    { auto drop = std::move(started->client); }
    // The client was released just before, and the store must then stop within the 10 seconds
    // given.
    auto closing = started->owner.close(10s);
    auto closed = co_await std::move(closing);
    EXPECT_EQ(closed, CloseOutcome::Stopped);
  }());
}

}  // namespace
}  // namespace corvane_blobs::store::fs
