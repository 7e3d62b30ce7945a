/*
 * Runs the client's half of the relay handshake against scripted websocket messages, and checks
 * the result, what was written and what was logged. The client accepts a confirmation at once, or
 * answers one challenge with a signed ClientAuth and then needs a confirmation or a denial. A
 * message is a varint frame type followed by its payload; the scripts spell these bytes out, so
 * they do not lean on the encoder under test. The last test checks the layout and header text of
 * the KeyMaterialClientAuth record.
 */
#include "corvane_relay/protos/handshake.h"

#include <gtest/gtest.h>

#include <functional>

#include "corvane_relay/run_coro.h"
#include "corvane_relay/scripted_websocket.h"
#include "platform/blake3/blake3.h"
#include "support/log/captured_log.h"

namespace corvane_relay::protos {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::binary;
using test::of_kind;
using Kind = WsMessage::Kind;

Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Made once and shared, so that a signature made in the handshake can be checked with the same key
// afterwards.
const corvane::SecretKey& client_key() {
  static const corvane::SecretKey k = corvane::SecretKey::generate();
  return k;
}

// Sixteen different bytes, so reading from a wrong offset would change what gets signed.
const Bytes kChallenge = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
// Frame type 2 with no payload.
const Bytes kConfirm = {2};
// Type 3, then the reason as a string with its length in front: 3 and "bad".
const Bytes kDenyBad = {3, 0x03, 'b', 'a', 'd'};

// "ok", or the error's text and, when it has one, its source's after " / ".
std::string outcome(const HandshakeResult<void>& r) {
  if (r) return "ok";
  std::string s = r.error().message();
  if (r.error().cause() != nullptr) s += " / " + r.error().cause()->message();
  return s;
}

TEST(RelayHandshake, EveryFirstFrameAndEveryFailure) {
  struct Case {
    const char* name;
    // Messages in the order they are read; when they run out, the stream has ended.
    std::deque<WsNext> script;
    std::string want;
    std::size_t written;  // ClientAuth messages sent
  };
  std::vector<Case> cases;
  // A relay may confirm without a challenge; then no ClientAuth is sent.
  cases.push_back({"confirm first", {binary(kConfirm)}, "ok", 0});
  // The top two bits of the first byte give the varint's length: 0x40 0x02 is a two-byte 2. The
  // payload 9, 9 is ignored.
  cases.push_back({"confirm with payload, 2-byte type", {binary({0x40, 0x02, 9, 9})}, "ok", 0});
  cases.push_back({"challenge then confirm", {binary(joined({{0}, kChallenge})), binary(kConfirm)}, "ok", 1});
  // Only the first 16 bytes are the challenge; the four after them are accepted and ignored.
  cases.push_back({"20-byte challenge", {binary(joined({{0}, kChallenge, {1, 2, 3, 4}})), binary(kConfirm)}, "ok", 1});
  // One byte short: the challenge cannot be read, so nothing is signed or written.
  cases.push_back({"15-byte challenge", {binary(joined({{0}, Bytes(15, 1)}))},
                   "Handshake failed while deserializing ServerChallenge frame / Hit the end of buffer, expected more data", 0});
  cases.push_back({"denied first", {binary(kDenyBad)}, "The relay denied our authentication (bad)", 0});
  // 0xc0 starts an eight-byte varint, here of value 3. The 'x' after the announced three bytes of
  // reason is not part of the text.
  cases.push_back({"denied, 8-byte type", {binary({0xc0, 0, 0, 0, 0, 0, 0, 3, 0x03, 'b', 'a', 'd', 'x'})},
                   "The relay denied our authentication (bad)", 0});
  cases.push_back({"denied after challenge", {binary(joined({{0}, kChallenge})), binary(kDenyBad)},
                   "The relay denied our authentication (bad)", 1});
  cases.push_back({"reason shorter than announced", {binary({3, 0x05, 'b', 'a', 'd'})},
                   "Handshake failed while deserializing ServerDeniesAuth frame / Hit the end of buffer, expected more data", 0});
  // 0xc3 opens a two-byte sequence, but 0x28 is no continuation byte.
  cases.push_back({"reason not UTF-8", {binary({3, 0x02, 0xc3, 0x28})},
                   "Handshake failed while deserializing ServerDeniesAuth frame / Tried to parse invalid utf-8", 0});
  // Each 0x80 says that another byte follows. A 64-bit length at seven bits per byte takes ten
  // bytes at most, so the tenth still asking for more is an error, whatever comes next.
  cases.push_back({"reason length of 11 bytes", {binary(joined({{3}, Bytes(10, 0x80), {0x01}}))},
                   "Handshake failed while deserializing ServerDeniesAuth frame / Found a varint that didn't terminate. Is the usize too big for this platform?", 0});
  // After the answer the set of allowed frames shrinks: a challenge is good only as the first
  // frame, and the second one gets no answer.
  cases.push_back({"second challenge", {binary(joined({{0}, kChallenge})), binary(joined({{0}, kChallenge}))},
                   "Unexpected tag, got ServerChallenge, but expected one of [ServerConfirmsAuth, ServerDeniesAuth]", 1});
  // A known type that has no place in a handshake; unlike an unknown number, it is reported by
  // name with the types expected.
  cases.push_back({"relay ping frame", {binary({9, 1, 2, 3, 4, 5, 6, 7, 8})},
                   "Unexpected tag, got Ping, but expected one of [ServerChallenge, ServerConfirmsAuth, ServerDeniesAuth]", 0});
  cases.push_back({"websocket pings and pongs skipped", {of_kind(Kind::Ping), of_kind(Kind::Pong), binary(kConfirm)}, "ok", 0});
  cases.push_back({"text skipped", {test::text("hello"), binary(kConfirm)}, "ok", 0});
  // A close message and a plain end of the stream give the same error.
  cases.push_back({"close before the first frame", {of_kind(Kind::Close)}, "Handshake stream ended prematurely", 0});
  cases.push_back({"end before the first frame", {}, "Handshake stream ended prematurely", 0});
  cases.push_back({"end after the answer", {binary(joined({{0}, kChallenge}))}, "Handshake stream ended prematurely", 1});
  cases.push_back({"websocket failure", {test::ws_error("max length: 1048576")}, "WebSocket error / max length: 1048576", 0});
  cases.push_back({"empty message", {binary({})}, "Error::FrameTypeError / not enough bytes to parse frame type", 0});
  // 0x80 announces a four-byte varint, but only two bytes are there.
  cases.push_back({"cut-short type", {binary({0x80, 0x00})}, "Error::FrameTypeError / not enough bytes to parse frame type", 0});
  cases.push_back({"type 14", {binary({0x0e})}, "Error::FrameTypeError / frame type unknown", 0});
  // The low 32 bits of 2^32 are zero, so a type cut to 32 bits would pass as ServerChallenge.
  cases.push_back({"type 2^32", {binary({0xc0, 0, 0, 1, 0, 0, 0, 0})}, "Error::FrameTypeError / frame type unknown", 0});

  for (auto& c : cases) {
    auto ws = std::make_shared<test::ScriptedWebsocket>(std::move(c.script));
    auto r = test::run(run_client_handshake(ws, client_key()));
    EXPECT_EQ(outcome(r), c.want) << c.name;
    EXPECT_EQ(ws->written.size(), c.written) << c.name;
    // Checked on the error paths too: no message may be left queued when the handshake returns.
    EXPECT_TRUE(ws->queued.empty()) << c.name;
  }
}

TEST(RelayHandshake, AnswersAChallengeWithOneSignedClientAuthOverTheDerivedKey) {
  test_support::CapturedLog log("corvane_relay=trace");
  // The four extra bytes let the checks below tell a signature over the 16-byte challenge from one
  // over the whole payload.
  const Bytes long_challenge = joined({kChallenge, {0xee, 0xee, 0xee, 0xee}});
  auto ws = std::make_shared<test::ScriptedWebsocket>(
      std::deque<WsNext>{binary(joined({{0}, long_challenge})), binary(kConfirm)});
  ASSERT_TRUE(test::run(run_client_handshake(ws, client_key())));
  ASSERT_EQ(ws->written.size(), 1u);
  EXPECT_EQ(ws->flushes, 1);
  const Bytes& m = ws->written[0];
  // Type 1, public key 32, signature length 1, signature 64.
  ASSERT_EQ(m.size(), 98u);
  EXPECT_EQ(m[0], 0x01);
  EXPECT_EQ(Bytes(m.begin() + 1, m.begin() + 33),
            Bytes(client_key().public_key().as_bytes().begin(), client_key().public_key().as_bytes().end()));
  // The length of the signature, 64, as a one-byte varint.
  EXPECT_EQ(m[33], 0x40);
  const std::span<const std::uint8_t, 64> sig(m.data() + 34, 64);
  // What is signed is a key derived from the first 16 challenge bytes under a context string. The
  // raw challenge and the longer payload must both fail, so the signature has no meaning outside
  // this handshake.
  const auto derived = platform::blake3::derive_key("corvane-relay handshake v1 challenge signature", kChallenge);
  EXPECT_TRUE(client_key().public_key().verify(derived, sig));
  EXPECT_FALSE(client_key().public_key().verify(kChallenge, sig));
  EXPECT_FALSE(client_key().public_key().verify(long_challenge, sig));

  std::vector<std::string> frames;
  for (const auto& e : log.events()) {
    // At trace level other parts log too, so only the handshake's own target is kept.
    if (e.target == "corvane_relay::protos::handshake") frames.push_back(e.message + " " + e.field("frame_type").value_or(""));
  }
  EXPECT_EQ(frames, (std::vector<std::string>{"Reading frame ServerChallenge", "Writing frame ClientAuth",
                                              "Reading frame ServerConfirmsAuth"}));
}

TEST(RelayHandshake, TextMessageIsSkippedWithOneWarning) {
  test_support::CapturedLog log("corvane_relay=warn");
  // The ping is skipped as well but without a warning, which is why a single event is expected.
  auto ws = std::make_shared<test::ScriptedWebsocket>(
      std::deque<WsNext>{test::text("hi\n"), of_kind(Kind::Ping), binary({2})});
  auto r = test::run(read_handshake_frame(ws, {FrameType::ServerConfirmsAuth}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, FrameType::ServerConfirmsAuth);
  // The frame type has been taken off; only the payload is handed back.
  EXPECT_TRUE(r->second.empty());
  const auto events = log.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, platform::log::Level::Warn);
  EXPECT_EQ(events[0].target, "corvane_relay::protos::streams");
  EXPECT_EQ(events[0].message, "Got websocket message of unsupported type, skipping.");
  // The text is shown quoted and escaped, so its newline does not break the log line.
  EXPECT_EQ(events[0].field("msg"), "Text(\"hi\\n\")");
}

TEST(RelayHandshake, ErrorsShowTheirFieldsInTheAlternateDebugForm) {
  // The type is checked against the allowed list before any payload is looked at, so a Ping
  // without its data is still an UnexpectedFrameType.
  auto ws = std::make_shared<test::ScriptedWebsocket>(std::deque<WsNext>{binary({9})});
  auto r = test::run(read_handshake_frame(ws, {FrameType::ServerConfirmsAuth, FrameType::ServerDeniesAuth}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), RelayHandshakeErrorKind::UnexpectedFrameType);
  // Only the start is compared; the content of `meta` is left open.
  EXPECT_TRUE(platform::error::alternate_debug(r.error())
                  .starts_with("UnexpectedFrameType { frame_type: Ping, expected_types: [ServerConfirmsAuth, "
                               "ServerDeniesAuth], meta: "))
      << platform::error::alternate_debug(r.error());
  EXPECT_TRUE(platform::error::alternate_debug(RelayHandshakeError::server_denied_auth("no"))
                  .starts_with("ServerDeniedAuth { reason: \"no\", meta: "));
}

TEST(RelayHandshake, AFailedFlushIsAWebsocketError) {
  auto ws = std::make_shared<test::ScriptedWebsocket>(std::deque<WsNext>{binary(joined({{0}, kChallenge}))});
  // The script ends after the challenge, so a handshake that ignored the failed flush would report
  // a premature end instead.
  ws->fail_flush = "Broken pipe";
  EXPECT_EQ(outcome(test::run(run_client_handshake(ws, client_key()))), "WebSocket error / Broken pipe");
}

TEST(KeyMaterialClientAuth, HeaderIs151UrlSafeCharactersOfTheSerializedRecord) {
  KeyMaterialClientAuth auth{client_key().public_key(), {}, {}};
  // The values wrap at i = 16, where 0xf0 + 16 becomes 0x00; the last one, at i = 63, is 0x2f.
  for (std::size_t i = 0; i < 64; ++i) auth.signature[i] = static_cast<std::uint8_t>(0xf0 + i);
  for (std::size_t i = 0; i < 16; ++i) auth.key_material_suffix[i] = static_cast<std::uint8_t>(0xff - i);
  const Bytes bytes = auth.serialize();
  // 32 key bytes, one length byte, 64 signature bytes and 16 suffix bytes. The signature therefore
  // starts at 33 and the suffix at 97.
  ASSERT_EQ(bytes.size(), 113u);
  EXPECT_EQ(bytes[32], 0x40);
  EXPECT_EQ(bytes[33], 0xf0);
  EXPECT_EQ(bytes[97], 0xff);
  const std::string header = auth.into_header_value();
  EXPECT_EQ(header.size(), 151u);
  // The chosen bytes reach both special characters: bytes 96 to 98 are 0x2f 0xff 0xfe, which
  // encode as "L__-", where the standard alphabet would give "L//+".
  EXPECT_EQ(header.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
}

}  // namespace
}  // namespace corvane_relay::protos
