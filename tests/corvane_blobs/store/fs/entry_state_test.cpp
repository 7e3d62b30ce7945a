/*
 * Pins the exact bytes in which entry states are stored, the text that describes them, and the
 * stored form of a hash with its format. Known states are encoded, compared with literal hex,
 * decoded and encoded again, while damaged inputs go straight to the decoder and must come back as
 * errors. Since the expected bytes are literals, a change to the layout fails here even if encoder
 * and decoder still agree with each other.
 */
#include "corvane_blobs/store/fs/entry_state.h"

#include <gtest/gtest.h>

#include "platform/encoding/hex.h"

namespace corvane_blobs::store::fs {
namespace {

// Dereferences the decode result unchecked, so `h` must be valid hex with an even number of
// digits.
std::vector<std::uint8_t> unhex(std::string_view h) { return *platform::encoding::hex_decode(h); }
std::string hex(const std::vector<std::uint8_t>& b) { return platform::encoding::hex_encode(b); }

// A state is a variant byte (0 complete, 1 partial) followed by its fields. Numbers are stored
// seven bits at a time, lowest first, with the high bit set on every byte but the last: 1000 is 7
// * 128 + 104, so it becomes e8 07. An external location stores a path count, then each path as
// length and bytes, then the size; 300 becomes ac 02.
TEST(EntryState, EncodesTheStoredForms) {
  struct Case {
    EntryState state;
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {EntryState::partial(std::nullopt), "0100", "Partial { size: None }"},
      {EntryState::partial(1000), "0101e807", "Partial { size: Some(1000) }"},
      {EntryState::complete(InlineData{}, NotNeededOutboard{}), "000002", ""},
      {EntryState::complete(OwnedData{20000}, OwnedOutboard{}), "0001a09c0101",
       "Complete { data: Owned(20000), outboard: Owned }"},
      {EntryState::complete(OwnedData{16385}, InlineOutboard{}), "0001818001" "00",
       "Complete { data: Owned(16385), outboard: Inline(0) }"},
      {EntryState::complete(ExternalData{{"D:\\in\\a.bin"}, 300}, OwnedOutboard{}),
       "0002010b443a5c696e5c612e62696eac0201", "Complete { data: External([\"D:\\\\in\\\\a.bin\"], 300), outboard: Owned }"},
      {EntryState::complete(ExternalData{{}, 5}, NotNeededOutboard{}), "0002000502",
       "Complete { data: External([], 5), outboard: NotNeeded }"},
      {EntryState::partial(UINT64_MAX), "0101ffffffffffffffffff01", "Partial { size: Some(18446744073709551615) }"},
  };
  for (const auto& c : cases) {
    auto bytes = c.state.to_bytes();
    ASSERT_TRUE(bytes) << c.bytes;
    EXPECT_EQ(hex(bytes->to_vector()), c.bytes);
    // Even the longest row, 18 bytes with its external path, has to fit in the buffer without a
    // heap allocation.
    EXPECT_FALSE(bytes->on_heap());
    auto back = EntryState::from_bytes(bytes->bytes());
    ASSERT_TRUE(back) << c.bytes << ": " << back.error().message();
    // The decoded state is compared through its second encoding, which must reproduce the same
    // bytes.
    EXPECT_EQ(hex(back->to_bytes()->to_vector()), c.bytes);
    // The row with inline data has no text, because its description would contain a buffer
    // address.
    if (!c.text.empty()) {
      EXPECT_EQ(c.state.describe(), c.text);
    }
  }
}

TEST(EntryState, LongPathsSpillToTheHeapAndRoundTrip) {
  const auto state = EntryState::complete(ExternalData{{std::string(100, 'a'), std::string(300, 'b')}, 7}, OwnedOutboard{});
  auto bytes = state.to_bytes();
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(bytes->on_heap());
  // Two variant bytes, the path count, a one-byte length with 100 bytes, a two-byte length with
  // 300 bytes, the size and the outboard byte: 408 in total. Length 300 needs two bytes because it
  // exceeds 127.
  EXPECT_EQ(bytes->bytes().size(), 2u + 1 + 1 + 100 + 2 + 300 + 1 + 1);
  auto back = EntryState::from_bytes(bytes->bytes());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->describe(), state.describe());
}

TEST(EntryState, DecodeIgnoresTrailingBytesAndRefusesDamage) {
  // The state ends after 000002, so the two ff bytes are left unread. Only the start of the
  // description is compared, since an address follows it.
  auto extra = EntryState::from_bytes(unhex("000002ffff"));
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->describe().substr(0, 23), "Complete { data: Inline");
  // The limits on the last byte come from the integer width. Nine bytes carry 63 bits, so a tenth
  // may add only one more for a 64-bit size; four bytes carry 28, so a fifth may add only four for
  // a 32-bit variant index, at most 15.
  const char* refused[] = {
      "",                              // empty
      "02",                            // entry variant outside the table
      "0102",                          // option byte
      "0001",                          // input ends inside the size
      "0003",                          // data location outside the table
      "000103",                        // outboard location outside the table (after size 3: ends)
      "00010003",                      // outboard location 3
      "0101ffffffffffffffffff02",      // tenth byte above 1
      "0101ffffffffffffffffffff01",    // eleven bytes
      "ffffffff1f",                    // fifth byte of a variant index above 15
      "000201" "05" "6162",            // path cut short
      "000201" "02" "c328" "0101",     // path not UTF-8
      "0002ffffffffffffffff01",        // a path count no input can hold
  };
  for (const char* r : refused) {
    auto got = EntryState::from_bytes(unhex(r));
    EXPECT_FALSE(got) << r;
    if (!got) {
      EXPECT_EQ(got.error().kind(), platform::error::IoKind::InvalidData) << r;
    }
  }
  // A maximal but valid variant index: five bytes, the last at most 15 (still outside the table).
  EXPECT_FALSE(EntryState::from_bytes(unhex("808080800f")));
}

TEST(EntryState, RefusesToRecordAPathThatIsNotUtf8) {
  // One bad path is enough to refuse the whole state, although the first path is fine. The error
  // quotes the offending path with its bad byte escaped.
  const auto state = EntryState::complete(ExternalData{{"/ok", std::string("/bad\xff", 5)}, 10}, OwnedOutboard{});
  auto bytes = state.to_bytes();
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().kind(), platform::error::IoKind::InvalidInput);
  EXPECT_EQ(bytes.error().message(), "external path \"/bad\\xff\" is not valid UTF-8 and cannot be recorded");
  // Bytes c3 a9 form one valid UTF-8 character, so paths beyond ASCII remain storable.
  EXPECT_TRUE(EntryState::complete(ExternalData{{"/ok/\xc3\xa9"}, 1}, OwnedOutboard{}).check_storable());
}

TEST(EntryState, DescribesInlineBuffersByLengthAndAddressFingerprint) {
  auto data = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>(42));
  auto outboard = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>(128));
  const auto text = EntryState::complete(InlineData{data}, InlineOutboard{outboard}).describe();
  // The address differs between runs, so the text is matched up to it and again after it.
  EXPECT_EQ(text.rfind("Complete { data: Inline(42, addr=", 0), 0u) << text;
  EXPECT_NE(text.find("), outboard: Inline(128) }"), std::string::npos) << text;
}

TEST(HashAndFormat, StoredFormIsHashThenFormatByte) {
  std::array<std::uint8_t, 32> bytes{};
  for (int i = 0; i < 32; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  const format::HashAndFormat value{format::Hash(bytes), format::ContentFormat::HashSeq};
  EXPECT_EQ(value.hash.to_hex(), "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const auto stored = hash_and_format_to_stored(value);
  // 33 bytes: the hash in its own byte order, then 01 for `HashSeq`.
  EXPECT_EQ(platform::encoding::hex_encode(stored), value.hash.to_hex() + "01");
  EXPECT_EQ(*hash_and_format_from_stored(stored), value);
  auto bad = stored;
  // Index 32 is the format byte, and 2 is not an accepted format. Below, the 32 hash bytes without
  // a format byte are refused too.
  bad[32] = 2;
  EXPECT_FALSE(hash_and_format_from_stored(bad));
  EXPECT_FALSE(hash_and_format_from_stored(std::span(stored).first(32)));
}

}  // namespace
}  // namespace corvane_blobs::store::fs
