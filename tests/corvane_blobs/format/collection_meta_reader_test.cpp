/*
 * Drives the incremental metadata reader as a caller would and checks the names, errors and memory
 * use that come out. The caller loops on `next()`, which gives a name, the end, an error or a
 * request for input, and answers a request by pushing the bytes that start at `fed()`. `read_all`
 * wraps that loop for the tests where the way the input is cut must not matter. The name limit and
 * memory tests run the reader by hand, because they need control over what was pushed or a look at
 * the buffer.
 */
#include "corvane_blobs/format/collection_meta_reader.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "corvane_blobs/format/collection.h"
#include "platform/codec/writer.h"
#include "platform/error/io_error.h"

namespace corvane_blobs::format {
namespace {

using Step = CollectionMetaReader::Step;

struct Outcome {
  std::vector<std::string> names;
  std::optional<std::string> error;  // the chain
  std::uint64_t fed_at_error = 0;
};

// Feeds `meta` in pieces of the sizes `piece` picks, collecting names until the end or an error.
template <class PickPiece>
Outcome read_all(const std::vector<std::uint8_t>& meta, std::optional<std::size_t> max_name, PickPiece piece) {
  // The full length is given up front, which lets the reader tell bytes still to come from
  // metadata that is cut short.
  CollectionMetaReader reader(meta.size(), max_name);
  Outcome out;
  for (;;) {
    auto step = reader.next();
    if (!step) {
      out.error = step.error().chain();
      out.fed_at_error = reader.fed();
      return out;
    }
    if (*step == Step::End) return out;
    if (*step == Step::Name) {
      out.names.push_back(reader.name());
      continue;
    }
    // Clipped to what is left, so a piece size beyond the end of `meta` pushes just the remainder.
    std::size_t n = std::min<std::size_t>(piece(), meta.size() - reader.fed());
    EXPECT_GT(n, 0u) << "asked for more after everything was fed";
    // `EXPECT_GT` records a failure but does not stop, so without this return a reader that keeps
    // asking would loop forever.
    if (n == 0) return out;
    reader.push({meta.data() + reader.fed(), n});
  }
}

std::vector<std::uint8_t> meta_of(const std::vector<std::string>& names) {
  std::vector<std::pair<std::string, Hash>> entries;
  // The metadata carries names and no hashes, so one hash of empty input does for these entries.
  for (const auto& n : names) entries.emplace_back(n, Hash::of(std::vector<std::uint8_t>{}));
  return Collection::from_entries(std::move(entries)).meta_bytes();
}

TEST(CollectionMetaReader, GivesTheSameNamesWhateverThePieceSizes) {
  std::mt19937 rng(41);
  const std::vector<std::string> names = {"a", "", "dir/\u00e9t\u00e9 2024/na\u00efve caf\u00e9.txt",
                                          std::string(300, 'x'), "\u65e5\u672c\u8a9e/\u8cc7\u6599.bin",
                                          "emoji \U0001f389.txt", std::string(4096, 'y')};
  const auto meta = meta_of(names);
  // 13 ends a piece right after the header and 14 right after the one-byte count of 7. Sizes 1 and
  // 2 also split UTF-8 characters, and size 1 splits the two-byte length of the 300-byte name.
  for (std::size_t fixed : {std::size_t{1}, std::size_t{2}, std::size_t{13}, std::size_t{14}, std::size_t{4097},
                            CollectionMetaReader::kWindow}) {
    auto got = read_all(meta, CollectionMetaReader::kMaxPathName, [&] { return fixed; });
    // The streamed part is evaluated only when the assertion fails, so `*got.error` is not read
    // while empty.
    ASSERT_FALSE(got.error) << *got.error;
    EXPECT_EQ(got.names, names) << "pieces of " << fixed;
  }
  for (int round = 0; round < 20; ++round) {
    auto got = read_all(meta, std::nullopt, [&] { return std::uniform_int_distribution<std::size_t>(1, 700)(rng); });
    ASSERT_FALSE(got.error) << *got.error;
    EXPECT_EQ(got.names, names);
  }
}

TEST(CollectionMetaReader, RefusesBrokenMetadataWithTheDecodeError) {
  auto with = [](std::string_view head, std::vector<std::uint8_t> tail) {
    std::vector<std::uint8_t> b(head.begin(), head.end());
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  const std::string end = "invalid collection metadata: Hit the end of buffer, expected more data";
  struct Case {
    const char* what;
    std::vector<std::uint8_t> meta;
    std::string error;
  };
  // The first row is the header less its dot. Count 5 is followed by one name, length 5 by two
  // bytes, and the final 0x80 promises another length byte that is not there. 0xc3 opens a
  // two-byte character that 0x28 cannot continue. A 64-bit varint has at most ten bytes, and here
  // the tenth still has its continuation bit set.
  const Case cases[] = {
      {"12 bytes", with("CollectionV0", {}), end},
      {"no count", with("CollectionV0.", {}), end},
      {"more names than bytes", with("CollectionV0.", {0x05, 0x01, 'a'}), end},
      {"name cut by the end", with("CollectionV0.", {0x01, 0x05, 'a', 'b'}), end},
      {"length cut by the end", with("CollectionV0.", {0x02, 0x01, 'a', 0x80}), end},
      {"invalid UTF-8", with("CollectionV0.", {0x01, 0x02, 0xc3, 0x28}), "invalid collection metadata: Tried to parse invalid utf-8"},
      {"varint too long", with("CollectionV0.", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}),
       "invalid collection metadata: Found a varint that didn't terminate. Is the usize too big for this platform?"},
  };
  for (const Case& c : cases) {
    // The error must be the same whether the fault is reached byte by byte or in larger pieces.
    for (std::size_t piece : {std::size_t{1}, CollectionMetaReader::kWindow}) {
      auto got = read_all(c.meta, CollectionMetaReader::kMaxPathName, [&] { return piece; });
      ASSERT_TRUE(got.error) << c.what;
      EXPECT_EQ(*got.error, c.error) << c.what;
    }
  }
}

TEST(CollectionMetaReader, ANameBeyondThePathLimitFailsBeforeItsBytesAreRead) {
  const auto meta = meta_of({"ok.txt", std::string(5000, 'n'), "after"});
  CollectionMetaReader reader(meta.size(), CollectionMetaReader::kMaxPathName);
  // Header, count, the first name and the long one's length: 13 + 1 + 7 + 2 bytes.
  reader.push({meta.data(), 23});
  auto first = reader.next();
  ASSERT_TRUE(first && *first == Step::Name);
  EXPECT_EQ(reader.name(), "ok.txt");
  // None of the 5000 name bytes has been pushed yet, so the refusal has to come from the length
  // alone.
  auto second = reader.next();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "File name too long");
  // Equal to the message: this error does not carry the "invalid collection metadata" prefix that
  // decode errors have.
  EXPECT_EQ(second.error().chain(), "File name too long");
  auto* io = platform::error::find_in_chain<platform::error::IoError>(second.error());
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->os_error(), ENAMETOOLONG);
  EXPECT_FALSE(reader.next().has_value());  // stays failed
  // Without a limit the same blob reads whole (what `Collection::from_blobs` does).
  EXPECT_EQ(read_all(meta, std::nullopt, [] { return 100; }).names.size(), 3u);
}

TEST(CollectionMetaReader, AMillionNamesHoldOneWindowAndOneNameAtATime) {
  platform::codec::Writer w;
  const std::string header(Collection::kHeader);
  // Written raw, since the format puts the count straight after the header with no length before
  // it.
  w.bytes({reinterpret_cast<const std::uint8_t*>(header.data()), header.size()});
  constexpr std::uint64_t kNames = 1'000'000;
  w.varint(kNames);
  const std::string longest(4000, 'L');
  // The long name sits in the middle, so the buffer has to grow and then carry on with short
  // names.
  for (std::uint64_t i = 0; i < kNames; ++i) w.string(i == 500'000 ? longest : "file-" + std::to_string(i) + ".txt");
  const auto meta = std::move(w).take();

  CollectionMetaReader reader(meta.size(), CollectionMetaReader::kMaxPathName);
  std::uint64_t names = 0;
  std::size_t longest_seen = 0;
  for (;;) {
    auto step = reader.next();
    ASSERT_TRUE(step.has_value()) << step.error().chain();
    if (*step == Step::End) break;
    if (*step == Step::Name) {
      ++names;
      longest_seen = std::max(longest_seen, reader.name().size());
      continue;
    }
    // Here the reader picks the size, and the push below does not clip it, so it must not exceed
    // what is left of `meta`.
    std::size_t n = reader.next_piece_size();
    ASSERT_LE(n, CollectionMetaReader::kWindow);
    reader.push({meta.data() + reader.fed(), n});
  }
  EXPECT_EQ(names, kNames);
  EXPECT_EQ(longest_seen, longest.size());
  // Ten bytes is the most a 64-bit length varint can take. The whole metadata is about 16 MB, so a
  // reader that kept it would miss this bound by far.
  EXPECT_LE(reader.peak_buffer(), CollectionMetaReader::kWindow + longest.size() + 10);  // + its length varint
}

}  // namespace
}  // namespace corvane_blobs::format
