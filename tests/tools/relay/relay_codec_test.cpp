/*
 * Runs the relay fixture's frame codec in memory, with no socket or process, mostly against the
 * client library's own protocol code. Frames travel from the client's encoder through the
 * fixture's decoder and encoder back to the client's decoder, and signed proofs go from the
 * client's signer to the fixture's parser and then its checker. Malformed input is built by hand
 * from byte counts. Expected reasons are compared as whole strings, so rewording a message in the
 * codec breaks these tests.
 */
#include "relay_codec.h"

#include <gtest/gtest.h>

#include "corvane/secret_key.h"
#include "corvane_relay/key_cache.h"
#include "corvane_relay/protos/handshake.h"
#include "corvane_relay/protos/relay_frame.h"
#include "platform/encoding/base64.h"

namespace relay_fixture {
namespace {

namespace protos = corvane_relay::protos;
using Bytes = std::vector<std::uint8_t>;

// Builds a message of the `head` bytes followed by `fill` copies of `value`. The head counts
// towards the size: frame({4}, 33) is 34 bytes, a type byte, 32 key bytes and one ECN byte, which
// is a datagram header with nothing behind it.
Bytes frame(std::initializer_list<std::uint8_t> head, std::size_t fill, std::uint8_t value = 0xAB) {
  Bytes b(head);
  b.insert(b.end(), fill, value);
  return b;
}

TEST(RelayCodecTest, ClientFramesThatBreakTheRulesGiveTheirCloseCodeAndReason) {
  struct Case {
    const char* name;
    Bytes message;
    std::uint16_t code;
    const char* reason;
  };
  // 37 bytes: type, 32 key bytes, ECN, a two-byte segment size of 0 and one content byte. The
  // content byte keeps the frame from being too short, so that only the segment size is at fault.
  Bytes zero_segment = frame({5}, 33);
  zero_segment.insert(zero_segment.end(), {0, 0, 1});
  // The sizes sit right at the limits. A datagram header takes 34 bytes and frame({4}, 32) has 33;
  // a batch header takes 36 and frame({5}, 34) has 35. In the cut varint, 0x80 announces four
  // bytes but only two are there.
  const Case cases[] = {
      {"empty", {}, kCloseProtocol, "frame type unreadable"},
      {"cut varint", {0x80, 0x00}, kCloseProtocol, "frame type unreadable"},
      {"type 14", {14, 1, 2}, kCloseProtocol, "unknown frame type 14"},
      {"payload too large", frame({4}, kMaxPayload + 1), kClosePolicy, "frame too large"},
      {"second ClientAuth", frame({1}, 97), kClosePolicy, "ClientAuth after authentication"},
      {"server type", {2}, kCloseProtocol, "ServerConfirmsAuth is no client frame"},
      {"relay datagram", frame({6}, 40), kCloseProtocol, "RelayToClientDatagram is no client frame"},
      {"short datagram", frame({4}, 32), kCloseProtocol, "ClientToRelayDatagram shorter than its header"},
      {"empty datagram", frame({4}, 33), kCloseProtocol, "ClientToRelayDatagram without contents"},
      {"short batch", frame({5}, 34), kCloseProtocol, "ClientToRelayDatagramBatch shorter than its header"},
      {"segment size 0", zero_segment, kCloseProtocol, "batch with segment size 0"},
      {"ping of 7", frame({9}, 7), kCloseProtocol, "Ping not of 8 bytes"},
      {"pong of 9", frame({10}, 9), kCloseProtocol, "Pong not of 8 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_client_frame(c.message);
    // Fatal, because std::get<Fault> below would throw if the frame had been accepted.
    ASSERT_TRUE(std::holds_alternative<Fault>(r));
    EXPECT_EQ(std::get<Fault>(r).code, c.code);
    EXPECT_EQ(std::get<Fault>(r).reason, c.reason);
  }
}

TEST(RelayCodecTest, ClientFramesFromTheClientEncoderDecodeAndComeBackAsTheClientReadsThem) {
  const auto from = corvane::SecretKey::generate();
  const auto to = corvane::SecretKey::generate();
  Bytes contents(1500);
  // 7 is odd, so the values repeat only after 256 bytes and a shifted or truncated copy does not
  // compare equal.
  for (std::size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<std::uint8_t>(i * 7);
  // Without a segment size the contents are one datagram; with 600 the 1500 bytes stand for
  // datagrams of 600, 600 and 300.
  for (std::optional<std::uint16_t> segment : {std::optional<std::uint16_t>{}, std::optional<std::uint16_t>{600}}) {
    SCOPED_TRACE(segment ? "batch" : "single");
    const protos::ClientToRelayMessage sent{protos::ClientToRelayMessage::Datagrams{
        to.public_key(), protos::Datagrams{3, segment, platform::codec::SharedBytes(contents)}}};
    const auto encoded = protos::encode_client_frame(sent);
    auto decoded = decode_client_frame(encoded);
    ASSERT_TRUE(std::holds_alternative<ClientFrame>(decoded));
    const auto& f = std::get<ClientFrame>(decoded);
    EXPECT_EQ(f.destination, to.public_key().as_bytes());
    EXPECT_EQ(f.segment_size, segment);
    // The frame to the relay names the destination, the frame from the relay names the sender. The
    // key is therefore exchanged here, while ECN, segment size and contents pass through as
    // decoded.
    const auto out = encode_relay_datagrams(from.public_key().as_bytes(), f.ecn, f.segment_size, f.contents);
    auto back = protos::decode_relay_frame(platform::codec::SharedBytes(out), protos::RelayProtocolVersion::V2,
                                           corvane_relay::KeyCache());
    ASSERT_TRUE(back) << back.error().chain();
    const auto& d = std::get<protos::RelayMessage::Datagrams>(back->value);
    EXPECT_EQ(d.remote_endpoint_id, from.public_key());
    EXPECT_EQ(d.datagrams.ecn, 3);
    EXPECT_EQ(d.datagrams.segment_size, segment);
    EXPECT_EQ(Bytes(d.datagrams.contents.span().begin(), d.datagrams.contents.span().end()), contents);
  }
  // The server's other frames as the client reads them.
  const PingData data{1, 2, 3, 4, 5, 6, 7, 8};
  // The version matters to the client's decoder: Health is read as V1 below, Status and Restarting
  // as V2.
  auto read = [](const Bytes& b, protos::RelayProtocolVersion v) {
    return protos::decode_relay_frame(platform::codec::SharedBytes(b), v, corvane_relay::KeyCache());
  };
  auto restarting = read(encode_restarting(1500, 10'000), protos::RelayProtocolVersion::V2);
  ASSERT_TRUE(restarting);
  EXPECT_EQ(std::get<protos::RelayMessage::Restarting>(restarting->value).reconnect_in, std::chrono::milliseconds(1500));
  EXPECT_EQ(std::get<protos::RelayMessage::Restarting>(restarting->value).try_for, std::chrono::milliseconds(10'000));
  auto pong = read(encode_pong(data), protos::RelayProtocolVersion::V1);
  ASSERT_TRUE(pong);
  EXPECT_EQ(std::get<protos::RelayMessage::Pong>(pong->value).data, data);
  auto status = read(encode_status(kStatusSameEndpointIdConnected), protos::RelayProtocolVersion::V2);
  ASSERT_TRUE(status);
  EXPECT_EQ(std::get<protos::RelayMessage::Status>(status->value).status.kind,
            protos::RelayServerStatus::Kind::SameEndpointIdConnected);
  auto health = read(encode_health(kSameKeyHealth), protos::RelayProtocolVersion::V1);
  ASSERT_TRUE(health);
  EXPECT_EQ(std::get<protos::RelayMessage::Health>(health->value).problem, kSameKeyHealth);
  const Bytes denial = encode_denies_auth(std::string(200, 'x'));  // a two-byte length
  // The client's decoder takes the body alone, so the leading frame type byte is cut off.
  auto reason = protos::decode_server_denies_auth(std::span(denial).subspan(1));
  ASSERT_TRUE(reason);
  EXPECT_EQ(*reason, std::string(200, 'x'));
}

TEST(RelayCodecTest, ChallengeAnswersVerifyOnlyOverTheirOwnChallenge) {
  const auto key = corvane::SecretKey::generate();
  const std::array<std::uint8_t, 16> challenge{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  Bytes message{1};
  // The serialized proof is 97 bytes; with the type byte in front the message has the 98 that the
  // parser demands.
  const auto auth = protos::sign_challenge(key, challenge).serialize();
  message.insert(message.end(), auth.begin(), auth.end());
  ASSERT_EQ(message.size(), 98u);
  auto parsed = parse_challenge_answer(message);
  ASSERT_TRUE(std::holds_alternative<ChallengeAnswer>(parsed));
  EXPECT_EQ(check_challenge_answer(std::get<ChallengeAnswer>(parsed), challenge), std::nullopt);
  auto other = challenge;
  // The parsed answer stays the same and one bit of the challenge changes, which shows that the
  // check depends on the challenge passed in and not on anything kept from parsing.
  other[0] ^= 1;
  EXPECT_EQ(check_challenge_answer(std::get<ChallengeAnswer>(parsed), other), "challenge signature does not verify");

  Bytes short_answer(message.begin(), message.end() - 1);
  EXPECT_EQ(std::get<std::string>(parse_challenge_answer(short_answer)), "ClientAuth of 97 bytes, not 98");
  // A frame of another type is told apart from a damaged ClientAuth: it yields a NotClientAuth
  // with a close code, where the short answer above yields only a text.
  Bytes datagram = frame({4}, 40);
  EXPECT_EQ(std::get<NotClientAuth>(parse_challenge_answer(datagram)).fault.code, kClosePolicy);
}

TEST(RelayCodecTest, ClientAuthHeaderChecksNameTheirFault) {
  const auto key = corvane::SecretKey::generate();
  std::array<std::uint8_t, 32> material{};
  for (std::size_t i = 0; i < material.size(); ++i) material[i] = static_cast<std::uint8_t>(100 + i);
  // The 32 bytes of keying material are used in two halves: the first 16 are signed, the last 16
  // travel in the header as the suffix.
  protos::KeyMaterialClientAuth auth{key.public_key(), key.sign(std::span(material).first(16)), {}};
  std::copy(material.begin() + 16, material.end(), auth.key_material_suffix.begin());
  const std::string value = auth.into_header_value();
  auto parsed = parse_client_auth_header(value);
  ASSERT_TRUE(std::holds_alternative<HeaderAuth>(parsed));
  EXPECT_EQ(check_header_auth(std::get<HeaderAuth>(parsed), material), std::nullopt);

  auto other = material;
  // Index 20 lies in the suffix half, so the signature over the first half still holds and only
  // the suffix comparison can fail.
  other[20] ^= 1;
  EXPECT_EQ(check_header_auth(std::get<HeaderAuth>(parsed), other), "key-material suffix does not match this session");
  auto flipped = std::get<HeaderAuth>(parsed);
  flipped.signature[10] ^= 0x04;
  EXPECT_EQ(check_header_auth(flipped, material), "signature over the exported keying material does not verify");

  auto bytes = auth.serialize();
  // Layout of the 113 bytes: key at 0 to 31, signature length at 32, signature at 33 to 96, suffix
  // at 97 to 112.
  bytes[32] = 0x41;
  EXPECT_EQ(std::get<std::string>(parse_client_auth_header(platform::encoding::base64url_encode(bytes))),
            "client-auth header has no signature length 0x40 at offset 32");
  // Byte 32 is still wrong here, yet the size is what gets reported: the size check has to come
  // before the length byte check.
  bytes.pop_back();
  EXPECT_EQ(std::get<std::string>(parse_client_auth_header(platform::encoding::base64url_encode(bytes))),
            "client-auth header holds 112 bytes, not 113");
  // 113 bytes encode to 151 characters, so one "=" would be correct padding; it is refused all the
  // same.
  EXPECT_EQ(std::get<std::string>(parse_client_auth_header(value + "=")), "client-auth header is not unpadded base64url");
}

}  // namespace
}  // namespace relay_fixture
