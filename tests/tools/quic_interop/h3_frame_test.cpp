/*
 * Checks HTTP/3 framing by building byte streams with the encoders and comparing what the frame
 * reader and the SETTINGS decoder make of them. A reader is called repeatedly on the same span
 * until it asks for more input, and it carries a half-read frame over to the next span. DATA
 * payload comes out in pieces as it arrives, while SETTINGS and HEADERS come out whole. SETTINGS
 * payloads also go straight to the decoder, which separates its error codes from framing errors.
 */
#include "h3_frame.h"

#include <gtest/gtest.h>

#include <string>

namespace quic_interop {
namespace {

using B = std::vector<std::uint8_t>;

// Runs a reader over `bytes` fed in pieces of `piece` bytes; DATA pieces are joined into one event.
struct Seen {
  std::vector<FrameReader::Frame> frames;
  std::string data;
  std::optional<H3Error> error;
};
// An empty event means the reader needs more input, so only then does the next slice start. The
// first error ends both loops, and what was collected before it is kept.
Seen read_all(const B& bytes, std::size_t piece, std::size_t max_payload = 65536) {
  FrameReader reader(max_payload);
  Seen seen;
  for (std::size_t at = 0; at < bytes.size() && !seen.error; at += piece) {
    ByteSpan input = ByteSpan(bytes).subspan(at, std::min(piece, bytes.size() - at));
    for (;;) {
      auto ev = reader.next(input);
      if (!ev) {
        seen.error = ev.error();
        break;
      }
      if (!*ev) break;
      if (auto* d = std::get_if<FrameReader::Data>(&**ev)) seen.data.append(d->bytes.begin(), d->bytes.end());
      else seen.frames.push_back(std::get<FrameReader::Frame>(std::move(**ev)));
    }
  }
  return seen;
}

TEST(H3FrameTest, ReadsFramesInAnyPiecesAndSkipsUnknownTypes) {
  // 16384 is one more than a two-byte varint can hold, so this value takes four bytes; the
  // identifier, 93 + 33 = 126, takes two.
  B stream = encode_settings_frame(Settings{{{0x06, 16384}, {0x1f * 3 + 0x21, 7}}});
  // A reserved (grease) frame type with a payload, skipped.
  write_frame_header(stream, 0x1f * 5 + 0x21, 3);
  stream.insert(stream.end(), {1, 2, 3});
  const B headers = encode_headers_frame({{":status", "200"}});
  stream.insert(stream.end(), headers.begin(), headers.end());
  write_frame_header(stream, 0x00, 0);  // an empty DATA frame
  write_frame_header(stream, 0x00, 5);
  stream.insert(stream.end(), {'h', 'e', 'l', 'l', 'o'});
  // A frame type that needs a 4-byte varint.
  write_frame_header(stream, 0x1f * 1000 + 0x21, 0);
  for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, stream.size()}) {
    Seen seen = read_all(stream, piece);
    ASSERT_FALSE(seen.error) << piece << ": " << seen.error->reason;
    ASSERT_EQ(seen.frames.size(), 2u) << piece;
    EXPECT_EQ(seen.frames[0].type, 0x04u);
    auto s = decode_settings(seen.frames[0].payload);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->get(SettingId::MaxFieldSectionSize), 16384u);
    EXPECT_FALSE(s->get(SettingId::QpackMaxTableCapacity));
    EXPECT_EQ(seen.frames[1].type, 0x01u);
    EXPECT_EQ(seen.data, "hello") << piece;
  }
}

TEST(H3FrameTest, FrameBoundaries) {
  FrameReader reader;
  B bytes;
  // The header promises two payload bytes but only one follows, so "a" is handed on while the
  // reader stays inside the frame until "b" arrives.
  write_frame_header(bytes, 0x00, 2);
  bytes.push_back('a');
  ByteSpan input(bytes);
  EXPECT_TRUE(reader.at_frame_boundary());
  ASSERT_TRUE(reader.next(input).has_value());  // "a"
  EXPECT_FALSE(reader.at_frame_boundary());
  B rest{'b'};
  ByteSpan more(rest);
  ASSERT_TRUE(reader.next(more).has_value());
  EXPECT_TRUE(reader.at_frame_boundary());
}

TEST(H3FrameTest, RejectsReservedTypesAndOversizedFrames) {
  // HTTP/3 reserves these HTTP/2 frame types, so they must fail rather than be skipped as unknown,
  // even with an empty payload.
  for (std::uint64_t type : {0x02, 0x06, 0x08, 0x09}) {
    B bytes;
    write_frame_header(bytes, type, 0);
    Seen seen = read_all(bytes, bytes.size());
    ASSERT_TRUE(seen.error) << type;
    EXPECT_EQ(seen.error->code, H3ErrorCode::FrameUnexpected);
  }
  // A HEADERS frame claiming more than the reader buffers fails at its header, before any payload.
  B big;
  write_frame_header(big, 0x01, 1 << 20);
  Seen seen = read_all(big, big.size(), 4096);
  ASSERT_TRUE(seen.error);
  EXPECT_EQ(seen.error->code, H3ErrorCode::ExcessiveLoad);
  // DATA and unknown frames of any size stream through.
  B data;
  // 5000 is over the 4096 limit passed below, which binds only frames that are buffered whole. The
  // 'y' bytes must not reach the body.
  write_frame_header(data, 0x00, 5000);
  data.resize(data.size() + 5000, 'x');
  write_frame_header(data, 0x21, 5000);
  data.resize(data.size() + 5000, 'y');
  seen = read_all(data, 999, 4096);
  EXPECT_FALSE(seen.error);
  EXPECT_EQ(seen.data, std::string(5000, 'x'));
}

TEST(H3FrameTest, SettingsErrors) {
  // Pairs that parse but break a rule give SettingsError; a payload that ends too early gives
  // FrameError. In the last case 0x40 announces a two-byte varint, but its second byte is absent.
  const struct {
    const char* why;
    B payload;
    H3ErrorCode code;
  } cases[] = {
      {"repeated", {0x06, 0x01, 0x06, 0x02}, H3ErrorCode::SettingsError},
      {"HTTP/2 identifier", {0x02, 0x00}, H3ErrorCode::SettingsError},
      {"HTTP/2 identifier 5", {0x05, 0x00}, H3ErrorCode::SettingsError},
      {"no value", {0x06}, H3ErrorCode::FrameError},
      {"value cut short", {0x06, 0x40}, H3ErrorCode::FrameError},
  };
  for (const auto& c : cases) {
    auto r = decode_settings(c.payload);
    ASSERT_FALSE(r.has_value()) << c.why;
    EXPECT_EQ(r.error().code, c.code) << c.why;
  }
  auto empty = decode_settings({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->values.empty());
}

}  // namespace
}  // namespace quic_interop
