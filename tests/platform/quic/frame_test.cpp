/*
 * Drives the frame encoder and parser directly on byte buffers, then checks the rules that depend
 * on frame type alone. Well-formed frames go through encode, parse_one and encode again, and the
 * two encodings are compared. Hand-written byte sequences and cut-off frames go through the same
 * parse_one to check that they are refused. The last test needs no bytes: it asks which packet
 * types admit a frame type and whether that type calls for an acknowledgement.
 */
#include "platform/quic/frame.h"

#include <gtest/gtest.h>

namespace platform::quic {
namespace {

Bytes encode(const Frame& f) {
  Bytes out;
  WireWriter w(out);
  encode_frame(w, f);
  return out;
}

// Parses a buffer meant to hold exactly one frame. On success the reader must be empty, so a
// parser that stops short of the frame's end fails the test even if the fields look right. After
// an error the reader's position is not checked.
tl::expected<ParsedFrame, TransportError> parse_one(const Bytes& b) {
  WireReader r(b);
  auto f = parse_frame(r);
  if (f) {
    EXPECT_TRUE(r.empty());
  }
  return f;
}

TEST(QuicFrame, EveryFrameRoundTrips) {
  const Bytes data = {1, 2, 3, 4};
  auto cid = *ConnectionId::from(data);
  // The values aim at encoding choices: ACKs with and without ECN counts, streams at zero and
  // non-zero offsets, an empty stream frame that only carries the end, and limits at their
  // maximum. ACK ranges are inclusive and run from highest to lowest. Addresses starting with ten
  // zero bytes and ff ff are IPv4-mapped; the others are IPv6. Padding has its own test below.
  const std::vector<Frame> frames = {
      PingFrame{},
      AckFrame{25, {{90, 100}, {50, 80}, {0, 10}}, std::nullopt},
      AckFrame{0, {{5, 5}}, EcnCounts{1, 2, 3}},
      ResetStreamFrame{4, 77, 1000},
      StopSendingFrame{8, 9},
      CryptoFrame{1234, data},
      NewTokenFrame{data},
      StreamFrame{0, 0, data, false},
      StreamFrame{7, 99999, data, true},
      StreamFrame{3, 5, {}, true},
      MaxDataFrame{kMaxVarint},
      MaxStreamDataFrame{2, 100},
      MaxStreamsFrame{true, kMaxStreamCount},
      MaxStreamsFrame{false, 3},
      DataBlockedFrame{1},
      StreamDataBlockedFrame{2, 3},
      StreamsBlockedFrame{false, 4},
      NewConnectionIdFrame{5, 2, cid, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
      RetireConnectionIdFrame{3},
      PathChallengeFrame{{1, 2, 3, 4, 5, 6, 7, 8}},
      PathResponseFrame{{8, 7, 6, 5, 4, 3, 2, 1}},
      ConnectionCloseFrame{false, 0x0a, 0x08, data},
      ConnectionCloseFrame{true, 42, 0, {}},
      HandshakeDoneFrame{},
      DatagramFrame{data},
      PathAckFrame{3, AckFrame{25, {{90, 100}, {0, 10}}, std::nullopt}},
      PathAckFrame{0xffffffffu, AckFrame{0, {{5, 5}}, EcnCounts{1, 2, 3}}},
      PathAbandonFrame{2, 0x3e},
      PathStatusFrame{true, 1, 9},
      PathStatusFrame{false, 7, 0},
      PathNewConnectionIdFrame{4, NewConnectionIdFrame{0, 0, cid, {16, 15}}},
      PathRetireConnectionIdFrame{4, 1},
      MaxPathIdFrame{8},
      PathsBlockedFrame{7},
      PathCidsBlockedFrame{6, 2},
      ObservedAddressFrame{3, PeerAddress{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 7}, 4433}},
      ObservedAddressFrame{4, PeerAddress{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 65535}},
      AddAddressFrame{0, PeerAddress{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 198, 51, 100, 1}, 1}},
      AddAddressFrame{9, PeerAddress{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 443}},
      PunchMeNowFrame{2, 9, PeerAddress{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 203, 0, 113, 5}, 7}},
      RemoveAddressFrame{9},
  };
  for (const Frame& f : frames) {
    const Bytes bytes = encode(f);
    auto parsed = parse_one(bytes);
    ASSERT_TRUE(parsed) << "index " << f.index() << ": " << parsed.error().reason;
    // Stops here if the parser chose another frame kind, since comparing bytes would then say
    // little.
    ASSERT_EQ(parsed->frame.index(), f.index());
    // Comparing the second encoding with the first exposes any field the parser dropped or
    // changed, without needing equality operators on the frame types.
    EXPECT_EQ(encode(parsed->frame), bytes) << "index " << f.index();
  }
}

TEST(QuicFrame, PaddingRunsParseAsOneFrame) {
  // Four zero bytes followed by a PING (0x01). The run must end at the first non-zero byte, so the
  // second parse on the same reader finds the PING intact.
  const Bytes b = {0, 0, 0, 0, 1};
  WireReader r(b);
  auto f = parse_frame(r);
  ASSERT_TRUE(f);
  EXPECT_EQ(std::get<PaddingFrame>(f->frame).length, 4u);
  auto ping = parse_frame(r);
  ASSERT_TRUE(ping);
  EXPECT_TRUE(std::holds_alternative<PingFrame>(ping->frame));
}

TEST(QuicFrame, MalformedFramesEarnTheirErrorCodes) {
  // Each case is one frame written by hand, type first. Only the non-minimal type expects
  // ProtocolViolation: 0x40 0x01 is a two-byte encoding of 1, which fits in one byte. The rest
  // expect FrameEncodingError.
  struct Case {
    const char* name;
    // In "ack gap below zero", largest 10 and first range 2 acknowledge 8 to 10; gap 7 puts the
    // next range's top at 8 - 7 - 2 = -1. In "ack range below zero", gap 0 gives a top of 6, and
    // length 7 reaches -1. "stream offset overflow" puts one byte at offset 2^62 - 1, past the
    // largest varint.
    Bytes bytes;
    TransportErrorCode code;
  } cases[] = {
      {"unknown type", {0x21}, TransportErrorCode::FrameEncodingError},
      {"type not minimal", {0x40, 0x01}, TransportErrorCode::ProtocolViolation},
      {"ack first range above largest", {0x02, 5, 0, 0, 6}, TransportErrorCode::FrameEncodingError},
      {"ack gap below zero", {0x02, 10, 0, 1, 2, 7, 0}, TransportErrorCode::FrameEncodingError},
      {"ack range below zero", {0x02, 10, 0, 1, 2, 0, 7}, TransportErrorCode::FrameEncodingError},
      {"ack huge count", {0x02, 10, 0, 0x80, 0xff, 0xff, 0xff, 0}, TransportErrorCode::FrameEncodingError},
      {"ack ecn truncated", {0x03, 1, 0, 0, 0, 1, 1}, TransportErrorCode::FrameEncodingError},
      {"stream length beyond packet", {0x0a, 0, 5, 1, 2}, TransportErrorCode::FrameEncodingError},
      {"stream offset overflow",
       {0x0e, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 1, 0},
       TransportErrorCode::FrameEncodingError},
      {"crypto beyond packet", {0x06, 0, 9, 1}, TransportErrorCode::FrameEncodingError},
      {"empty new token", {0x07, 0}, TransportErrorCode::FrameEncodingError},
      {"max streams beyond 2^60",
       {0x12, 0xd0, 0, 0, 0, 0, 0, 0, 1},
       TransportErrorCode::FrameEncodingError},
      {"streams blocked beyond 2^60",
       {0x17, 0xd0, 0, 0, 0, 0, 0, 0, 1},
       TransportErrorCode::FrameEncodingError},
      {"new cid length 0", {0x18, 1, 0, 0}, TransportErrorCode::FrameEncodingError},
      {"new cid length 21", {0x18, 1, 0, 21}, TransportErrorCode::FrameEncodingError},
      {"new cid retire above sequence", {0x18, 1, 2, 1, 9}, TransportErrorCode::FrameEncodingError},
      {"new cid truncated token", {0x18, 1, 0, 1, 9, 1, 2}, TransportErrorCode::FrameEncodingError},
      {"path challenge short", {0x1a, 1, 2, 3}, TransportErrorCode::FrameEncodingError},
      {"close reason beyond packet", {0x1c, 1, 0, 4, 'a'}, TransportErrorCode::FrameEncodingError},
      {"datagram beyond packet", {0x31, 3, 1}, TransportErrorCode::FrameEncodingError},
      {"reset truncated", {0x04, 1, 2}, TransportErrorCode::FrameEncodingError},
      {"path id beyond 32 bits", {0x7e, 0x7a, 0xc0, 0, 0, 1, 0, 0, 0, 0}, TransportErrorCode::FrameEncodingError},
      {"path ack without ranges", {0x3e, 1, 5}, TransportErrorCode::FrameEncodingError},
      {"path ack range below zero", {0x3e, 1, 5, 0, 0, 6}, TransportErrorCode::FrameEncodingError},
      {"path abandon truncated", {0x7e, 0x75, 1}, TransportErrorCode::FrameEncodingError},
      {"path new cid length 0", {0x7e, 0x78, 1, 1, 0, 0}, TransportErrorCode::FrameEncodingError},
      {"path status truncated", {0x7e, 0x77, 1}, TransportErrorCode::FrameEncodingError},
      {"add address truncated", {0x80, 0x3d, 0x7e, 0x90, 1, 198, 51}, TransportErrorCode::FrameEncodingError},
      {"punch me now without address", {0x80, 0x3d, 0x7e, 0x92, 1, 2}, TransportErrorCode::FrameEncodingError},
      {"remove address truncated", {0x80, 0x3d, 0x7e, 0x94}, TransportErrorCode::FrameEncodingError},
      {"observed v4 truncated", {0x80, 0x9f, 0x81, 0xa6, 1, 192, 0, 2, 7, 0x11}, TransportErrorCode::FrameEncodingError},
      {"observed v6 with a v4 body", {0x80, 0x9f, 0x81, 0xa7, 1, 192, 0, 2, 7, 0x11, 0x51},
       TransportErrorCode::FrameEncodingError},
  };
  for (const Case& c : cases) {
    auto f = parse_one(c.bytes);
    // Must be an ASSERT: the next line reads error(), which exists only when parsing failed.
    ASSERT_FALSE(f) << c.name;
    EXPECT_EQ(f.error().code, c.code) << c.name;
  }
  // Every prefix of a well-formed frame is refused without reading past it.
  const Bytes good = encode(AckFrame{3, {{90, 100}, {50, 80}}, EcnCounts{1, 2, 3}});
  // Starts at 1 to skip empty input and stops before the full size, which would parse. The ECN
  // counts come last and the frame type promises them, so even a cut right after the ranges is an
  // error.
  for (std::size_t n = 1; n < good.size(); ++n) {
    // Copies the prefix into its own buffer, so the reader's end is the cut itself and not the end
    // of `good`.
    EXPECT_FALSE(parse_one(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n)))) << n;
  }
}

TEST(QuicFrame, PacketTypesAdmitOnlyTheirFrames) {
  namespace ft = frame_type;
  EXPECT_TRUE(frame_allowed_in(ft::kCrypto, PacketType::Initial));
  EXPECT_TRUE(frame_allowed_in(ft::kConnectionCloseTransport, PacketType::Handshake));
  // The two close forms are separate frame types with different rules: the transport form passes
  // in Handshake packets, the application form is refused in Initial ones.
  EXPECT_FALSE(frame_allowed_in(ft::kConnectionCloseApplication, PacketType::Initial));
  EXPECT_FALSE(frame_allowed_in(ft::kStream, PacketType::Handshake));
  EXPECT_FALSE(frame_allowed_in(ft::kHandshakeDone, PacketType::ZeroRtt));
  EXPECT_TRUE(frame_allowed_in(ft::kDatagram, PacketType::OneRtt));
  // If ACKs themselves called for ACKs, two idle endpoints could keep acknowledging each other
  // forever.
  EXPECT_FALSE(is_ack_eliciting(ft::kAck));
  EXPECT_FALSE(is_ack_eliciting(ft::kPadding));
  EXPECT_TRUE(is_ack_eliciting(ft::kPing));
  // These multipath frames are confined to 1-RTT packets; 0-RTT is refused too, although it can
  // carry application data.
  for (std::uint64_t t : {ft::kPathAck, ft::kPathAbandon, ft::kMaxPathId, ft::kPathCidsBlocked}) {
    EXPECT_TRUE(frame_allowed_in(t, PacketType::OneRtt)) << t;
    EXPECT_FALSE(frame_allowed_in(t, PacketType::ZeroRtt)) << t;
    EXPECT_FALSE(frame_allowed_in(t, PacketType::Handshake)) << t;
  }
  // A path ACK follows the plain ACK's rule, while other path frames such as a status change must
  // be acknowledged.
  EXPECT_FALSE(is_ack_eliciting(ft::kPathAck));
  EXPECT_TRUE(is_ack_eliciting(ft::kPathStatusBackup));
}

}  // namespace
}  // namespace platform::quic
