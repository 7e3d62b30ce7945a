/*
 * Pins the wire format of relay frames byte by byte: the varint frame type, decoding of what a
 * relay sends under each protocol version, encoding of what a client sends, and the version
 * header. Decoding works from the outside in: it reads the type, checks the payload size, checks
 * that the type may come from a relay, and only then reads the fields. `outcome` folds a decoded
 * message or an error into one string, so that one table can hold both. Decoded datagram contents
 * are a slice of the received buffer and not a copy.
 */
#include "corvane_relay/protos/relay_frame.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "corvane/secret_key.h"
#include "platform/error/stack_error.h"
#include "platform/encoding/hex.h"

namespace corvane_relay::protos {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Made once per run, so the bytes put into a message and the key expected out of it are the same.
const corvane::PublicKey& peer() {
  static const corvane::PublicKey k = corvane::SecretKey::generate().public_key();
  return k;
}
Bytes peer_id() { return Bytes(peer().as_bytes().begin(), peer().as_bytes().end()); }
// Decompresses to no curve point.
Bytes bad_id() {
  Bytes b(32, 0);
  b[0] = 0x02;
  return b;
}

platform::codec::SharedBytes shared(Bytes b) { return platform::codec::SharedBytes(std::move(b)); }

// "ok " and the message's debug text, or "err " and the error's text (the text its source shows,
// after " / ", when the error is transparent or names its cause).
std::string outcome(Bytes message, RelayProtocolVersion v) {
  // A fresh cache for each call, so that no case depends on a key an earlier one has stored.
  KeyCache keys(KeyCache::kConnectionCapacity);
  auto r = decode_relay_frame(shared(std::move(message)), v, keys);
  if (r) return "ok " + r->debug();
  std::string s = "err " + r.error().message();
  if (r.error().cause() != nullptr) s += " / " + r.error().cause()->message();
  return s;
}

TEST(RelayFrameType, ReadsEveryVarintLengthAndRefusesUnknownOrShort) {
  // The top two bits of the first byte give a length of 1, 2, 4 or 8 bytes; the other bits are the
  // value, high byte first. So 0x80 0 0 0x09 is a four-byte 9, and the 0xaa after it is left as
  // payload. 0x7f 0xff is a two-byte varint with all 14 value bits set, 16383. A longer form than
  // needed is accepted: 0x40 0x02 is still 2.
  struct Case {
    Bytes bytes;
    std::string want;  // "Name len" or the error text and tag
  } cases[] = {
      {{}, "not enough bytes to parse frame type"},
      {{0x80, 0x00}, "not enough bytes to parse frame type"},  // a 4-byte varint cut short
      {{0xc0, 0, 0, 0, 0, 0, 0}, "not enough bytes to parse frame type"},
      {{0x02}, "ServerConfirmsAuth 1"},
      {{0x40, 0x02}, "ServerConfirmsAuth 2"},
      {{0x80, 0, 0, 0x09, 0xaa}, "Ping 4"},
      {{0xc0, 0, 0, 0, 0, 0, 0, 0x03}, "ServerDeniesAuth 8"},
      {{0xc0, 0, 0, 0, 0, 0, 0, 0x0d}, "Status 8"},
      {{0x0e}, "frame type unknown 14"},
      {{0xc0, 0, 0, 0x01, 0, 0, 0, 0}, "frame type unknown 4294967296"},
      {{0x7f, 0xff}, "frame type unknown 16383"},
  };
  for (const auto& c : cases) {
    auto r = read_frame_type(c.bytes);
    // The tag is added only for an unknown type; when the bytes run out there is no complete
    // number to show.
    std::string got = r ? std::string(frame_type_name(r->type)) + " " + std::to_string(r->type_len)
                        : r.error().message() +
                              (r.error().kind() == FrameTypeErrorKind::UnknownFrameType ? " " + std::to_string(r.error().tag()) : "");
    EXPECT_EQ(got, c.want) << platform::encoding::hex_encode(c.bytes);
  }
  const FrameType list[] = {FrameType::ServerConfirmsAuth, FrameType::ServerDeniesAuth};
  EXPECT_EQ(debug_frame_types(list), "[ServerConfirmsAuth, ServerDeniesAuth]");
}

TEST(RelayFrameDecode, ChecksInOrderAndDecodesEveryRelayType) {
  using V = RelayProtocolVersion;
  // The key is random, so the expected texts are put together at run time.
  const std::string key = peer().debug();
  // Exactly eight bytes: the cases with seven and nine are refused.
  const Bytes ping8 = {1, 2, 3, 4, 5, 6, 7, 8};
  struct Case {
    const char* name;
    // Matters only for some types: Health is accepted under V1 and refused under V2, and Status
    // the other way round. Ping decodes under both.
    V version;
    // A single datagram is id (32), ECN byte, contents; a batch has a two-byte segment size, high
    // byte first, before its contents. A batch payload thus needs 35 bytes, and 34 cut the size in
    // half. 0x04 0xb0 is 1200, and a size of 0 reads as none. Of the ECN byte only the low two
    // bits count: 0xfe gives 2, and 0 gives None.
    Bytes message;
    // UTF-8 errors name the index in the problem text, not in the frame: in 'o', 'k', 0xff it is
    // 2. Restarting holds two four-byte millisecond counts: 0x05dc is 1500, shown as 1.5s, and
    // 0x2710 is 10000, shown as 10s.
    std::string want;
  };
  // The limit is on the payload: 32 + 1 + 65503 = 65536 bytes pass, one more fails. Fixed-size
  // payloads must match exactly, so an EndpointGone of 31 or 33 bytes is refused. Status is
  // looser: it needs one byte and ignores those after it. An unknown status number is a valid
  // message that keeps its value, unlike an unknown frame type.
  const std::vector<Case> cases = {
      {"empty", V::V2, {}, "err Error::FrameTypeError / not enough bytes to parse frame type"},
      {"type 14", V::V2, {0x0e, 0}, "err Error::FrameTypeError / frame type unknown"},
      {"2^32 type", V::V2, {0xc0, 0, 0, 1, 0, 0, 0, 0}, "err Error::FrameTypeError / frame type unknown"},
      // 65,536 payload bytes pass the size check: id, ECN byte and 65,503 bytes of contents.
      {"largest", V::V2, cat({{6}, peer_id(), {0}, Bytes(65503, 7)}),
       "ok Datagrams { remote_endpoint_id: " + key + ", datagrams: Datagrams { ecn: None, segment_size: None, .. } }"},
      {"too large", V::V2, cat({{6}, peer_id(), {0}, Bytes(65504, 7)}), "err Frame is too large, has 65537 bytes"},
      // The size counts after the type, whatever its length, and comes before the type check.
      {"too large, 2-byte type", V::V2, cat({{0x40, 6}, Bytes(65537, 0)}), "err Frame is too large, has 65537 bytes"},
      {"too large handshake type", V::V2, cat({{0}, Bytes(65537, 0)}), "err Frame is too large, has 65537 bytes"},
      {"too large client type", V::V2, cat({{5}, Bytes(65537, 0)}), "err Frame is too large, has 65537 bytes"},
      {"challenge", V::V2, cat({{0}, Bytes(16, 1)}), "err Invalid frame type: ServerChallenge"},
      {"client auth", V::V2, cat({{1}, Bytes(97, 1)}), "err Invalid frame type: ClientAuth"},
      {"client datagram", V::V1, cat({{4}, peer_id(), {0, 1}}), "err Invalid frame type: ClientToRelayDatagram"},
      {"id and ECN only", V::V2, cat({{6}, peer_id(), {0}}),
       "ok Datagrams { remote_endpoint_id: " + key + ", datagrams: Datagrams { ecn: None, segment_size: None, .. } }"},
      {"id only", V::V2, cat({{6}, peer_id()}), "err Invalid frame encoding"},
      {"short id", V::V2, cat({{6}, Bytes(31, 1)}), "err Invalid frame encoding"},
      {"bad id", V::V2, cat({{6}, bad_id(), {0, 1}}), "err Invalid public key / data is not a valid public key"},
      {"ECN 0xFE", V::V2, cat({{6}, peer_id(), {0xfe, 1, 2}}),
       "ok Datagrams { remote_endpoint_id: " + key + ", datagrams: Datagrams { ecn: Some(2), segment_size: None, .. } }"},
      {"batch of 34", V::V2, cat({{7}, peer_id(), {3, 0}}), "err Invalid frame encoding"},
      {"batch of 35", V::V2, cat({{7}, peer_id(), {3, 0x04, 0xb0}}),
       "ok Datagrams { remote_endpoint_id: " + key + ", datagrams: Datagrams { ecn: Some(3), segment_size: Some(1200), .. } }"},
      {"batch segment 0", V::V2, cat({{7}, peer_id(), {1, 0, 0, 9, 9}}),
       "ok Datagrams { remote_endpoint_id: " + key + ", datagrams: Datagrams { ecn: Some(1), segment_size: None, .. } }"},
      {"gone", V::V2, cat({{8}, peer_id()}), "ok EndpointGone(" + key + ")"},
      {"gone short", V::V2, cat({{8}, Bytes(31, 1)}), "err Invalid frame encoding"},
      {"gone long", V::V2, cat({{8}, peer_id(), {0}}), "err Invalid frame encoding"},
      {"gone bad id", V::V2, cat({{8}, bad_id()}), "err Invalid public key / data is not a valid public key"},
      {"ping", V::V2, cat({{9}, ping8}), "ok Ping([1, 2, 3, 4, 5, 6, 7, 8])"},
      {"ping, 4-byte type", V::V1, cat({{0x80, 0, 0, 9}, ping8}), "ok Ping([1, 2, 3, 4, 5, 6, 7, 8])"},
      {"ping 7", V::V2, cat({{9}, Bytes(7, 0)}), "err Invalid frame encoding"},
      {"ping 9", V::V2, cat({{9}, Bytes(9, 0)}), "err Invalid frame encoding"},
      {"pong", V::V1, cat({{10}, ping8}), "ok Pong([1, 2, 3, 4, 5, 6, 7, 8])"},
      {"health v1", V::V1, cat({{11}, {'s', 'l', 'o', 'w', '\n'}}), "ok Health { problem: \"slow\\n\" }"},
      {"empty health v1", V::V1, {11}, "ok Health { problem: \"\" }"},
      {"health v2", V::V2, cat({{11}, {'o', 'k'}}), "err Received a frame not allowed in this protocol version."},
      {"health not UTF-8", V::V1, cat({{11}, {'o', 'k', 0xff, 'x'}}),
       "err Invalid protocol message encoding / invalid utf-8 sequence of 1 bytes from index 2"},
      {"health cut short", V::V1, cat({{11}, {'o', 0xe2, 0x82}}),
       "err Invalid protocol message encoding / incomplete utf-8 byte sequence from index 1"},
      {"restarting", V::V2, {12, 0x00, 0x00, 0x05, 0xdc, 0x00, 0x00, 0x27, 0x10},
       "ok Restarting { reconnect_in: 1.5s, try_for: 10s }"},
      {"restarting 7", V::V2, {12, 0, 0, 0, 0, 0, 0, 0}, "err Invalid frame encoding"},
      {"status healthy", V::V2, {13, 0}, "ok Status(Healthy)"},
      {"status same id", V::V2, {13, 0x01, 0xff}, "ok Status(SameEndpointIdConnected)"},
      {"status unknown", V::V2, {13, 0x07}, "ok Status(Unknown(7))"},
      {"status empty", V::V2, {13}, "err Invalid frame encoding"},
      {"status v1", V::V1, {13, 0}, "err Received a frame not allowed in this protocol version."},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.message, c.version), c.want) << c.name;
}

TEST(RelayFrameDecode, DatagramContentsAreASliceOfTheMessage) {
  // 0x01 0x00 is a segment size of 256. The contents need not be a multiple of it: 1000 bytes are
  // three full segments and one of 232.
  const Bytes message = cat({{7}, peer_id(), {2, 0x01, 0x00}, Bytes(1000, 0x5a)});
  platform::codec::SharedBytes buf(message);
  // Taken before decoding, to compare addresses: equal pointers show that the contents were not
  // copied.
  const std::uint8_t* begin = buf.data();
  auto r = decode_relay_frame(buf, RelayProtocolVersion::V2, KeyCache(0));
  ASSERT_TRUE(r);
  const auto& d = std::get<RelayMessage::Datagrams>(r->value);
  EXPECT_EQ(d.remote_endpoint_id, peer());
  EXPECT_EQ(d.datagrams.segment_size, std::uint16_t{256});
  // Type 1 + id 32 + ECN 1 + segment size 2 = 36 bytes stand before the contents.
  EXPECT_EQ(d.datagrams.contents.data(), begin + 36);
  EXPECT_EQ(d.datagrams.contents.size(), 1000u);
  // The slice keeps the message alive after every other handle is gone.
  buf = {};
  // With `buf` emptied and the result moved, the slice in `held` is what still owns the message;
  // reading its last byte would touch freed memory if it did not.
  auto held = std::move(r);
  EXPECT_EQ(std::get<RelayMessage::Datagrams>(held->value).datagrams.contents[999], 0x5a);
}

TEST(RelayFrameDecode, ErrorsCarryTheirFieldsAndPlaceInTheAlternateDebugForm) {
  // Also far too long for a Ping, but the size check comes first, so the error is FrameTooLarge.
  // The count leaves out the type byte.
  auto too_large = decode_relay_frame(shared(cat({{9}, Bytes(65537, 0)})), RelayProtocolVersion::V2, KeyCache(0));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().kind(), RelayFrameErrorKind::FrameTooLarge);
  EXPECT_TRUE(platform::error::alternate_debug(too_large.error()).starts_with("FrameTooLarge { frame_len: 65537, meta: "))
      << platform::error::alternate_debug(too_large.error());
  auto unknown = decode_relay_frame(shared({0x0e}), RelayProtocolVersion::V2, KeyCache(0));
  ASSERT_FALSE(unknown);
  const std::string debug = platform::error::alternate_debug(unknown.error());
  // The outer error only wraps the varint reader's, so the tag is found inside `source`.
  EXPECT_TRUE(debug.starts_with("FrameTypeError { source: UnknownFrameType { tag: 14, meta: ")) << debug;
  // A ClientAuth without any payload: the type is refused for its direction before the missing
  // fields could matter.
  auto client = decode_relay_frame(shared({1}), RelayProtocolVersion::V2, KeyCache(0));
  ASSERT_FALSE(client);
  EXPECT_TRUE(platform::error::alternate_debug(client.error()).starts_with("InvalidFrameType { frame_type: ClientAuth, meta: "));
}

TEST(RelayFrameEncode, ClientFramesAreExactBytesInOneAllocationOfTheirSize) {
  // Descending and all different, so that a reversed or shifted copy would show.
  const PingData data = {9, 8, 7, 6, 5, 4, 3, 2};
  const Bytes contents = {0xde, 0xad, 0xbe, 0xef};
  struct Case {
    const char* name;
    ClientToRelayMessage msg;
    // Written out by hand from the layout. Whether a segment size is present picks the type: none
    // gives 4, and 1200 gives 5 with 0x04 0xb0 after the ECN byte. The datagram is 1 + 32 + 1 + 4
    // = 38 bytes, the batch two more.
    Bytes want;
  } cases[] = {
      {"ping", {ClientToRelayMessage::Ping{data}}, cat({{9}, {9, 8, 7, 6, 5, 4, 3, 2}})},
      {"pong", {ClientToRelayMessage::Pong{data}}, cat({{10}, {9, 8, 7, 6, 5, 4, 3, 2}})},
      {"datagram",
       {ClientToRelayMessage::Datagrams{peer(), Datagrams{2, std::nullopt, platform::codec::SharedBytes(contents)}}},
       cat({{4}, peer_id(), {2}, contents})},
      {"batch",
       {ClientToRelayMessage::Datagrams{peer(), Datagrams{3, 1200, platform::codec::SharedBytes(contents)}}},
       cat({{5}, peer_id(), {3, 0x04, 0xb0}, contents})},
  };
  for (const auto& c : cases) {
    const Bytes out = encode_client_frame(c.msg);
    EXPECT_EQ(out, c.want) << c.name;
    // The size computed ahead must equal what is really written; a new field has to be added in
    // both places.
    EXPECT_EQ(client_frame_size(c.msg), c.want.size()) << c.name;
    // No spare capacity: the buffer was made at its final size and did not grow while being
    // filled.
    EXPECT_EQ(out.capacity(), out.size()) << c.name;
  }
}

TEST(RelayProtocolVersion, HeaderOffersBothAndAnswersMatchAsWholeStrings) {
  // Both versions go out in one header value, V2 first.
  EXPECT_EQ(relay_protocol_version_header_value(), "corvane-relay-v2, corvane-relay-v1");
  // The relay's answer must be one version name, byte for byte: a space, another case or an
  // unknown version gives none. The client's own offer, sent back as a list, is refused too, since
  // it does not pick one.
  struct Case {
    std::string header;
    std::optional<RelayProtocolVersion> want;
  } cases[] = {
      {"corvane-relay-v1", RelayProtocolVersion::V1},
      {"corvane-relay-v2", RelayProtocolVersion::V2},
      {"corvane-relay-v2 ", std::nullopt},
      {" corvane-relay-v2", std::nullopt},
      {"Corvane-relay-v2", std::nullopt},
      {"corvane-relay-v2, corvane-relay-v1", std::nullopt},
      {"corvane-relay-v3", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_relay_protocol_version(c.header), c.want) << '"' << c.header << '"';
  EXPECT_EQ(relay_protocol_version_text(RelayProtocolVersion::V1), "corvane-relay-v1");
}

TEST(RelayServerStatus, DisplaysItsVerdict) {
  // The second field is the status number; only Unknown shows it in its text, as with 200 below.
  EXPECT_EQ((RelayServerStatus{RelayServerStatus::Kind::Healthy, 0}).display(),
            "The connection is healthy and has recovered from previous problems");
  EXPECT_EQ((RelayServerStatus{RelayServerStatus::Kind::SameEndpointIdConnected, 1}).display(),
            "Another endpoint connected with the same endpoint id. No more messages will be received.");
  EXPECT_EQ((RelayServerStatus{RelayServerStatus::Kind::Unknown, 200}).display(), "Unsupported health message (200)");
}

}  // namespace
}  // namespace corvane_relay::protos
