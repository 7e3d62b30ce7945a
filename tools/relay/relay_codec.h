#pragma once
// The relay fixture's own codec for the server's side of the relay protocol: decoding what clients
// send (after the handshake, and their answer to a challenge), parsing and checking the client-auth
// header, and encoding every frame the server sends. Its own copies of the protocol's strings; it
// shares nothing with the client code, so a mistake there cannot be mirrored here.
//
// The wire format is docs/formats/relay-frames.md. Every function is pure; views returned point into
// the caller's buffer and live as long as it.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace relay_fixture {

inline constexpr std::string_view kVersionV1 = "corvane-relay-v1";
inline constexpr std::string_view kVersionV2 = "corvane-relay-v2";
inline constexpr std::string_view kClientAuthHeader = "x-corvane-relay-client-auth-v1";
inline constexpr std::string_view kExportLabel = "corvane-relay handshake v1";
inline constexpr std::string_view kChallengeContext = "corvane-relay handshake v1 challenge signature";
inline constexpr std::string_view kSameKeyHealth = "Another endpoint connected with the same endpoint id";

// The largest payload after the frame type, and the largest message (payload and an 8-byte type).
inline constexpr std::size_t kMaxPayload = 65'536;
inline constexpr std::size_t kMaxMessage = kMaxPayload + 8;

// Websocket close codes the fixture sends.
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseGoingAway = 1001;
inline constexpr std::uint16_t kCloseProtocol = 1002;
inline constexpr std::uint16_t kCloseUnsupported = 1003;
inline constexpr std::uint16_t kClosePolicy = 1008;
inline constexpr std::uint16_t kCloseTooBig = 1009;
inline constexpr std::uint16_t kCloseRestart = 1012;

enum class FrameType : std::uint8_t {
  ServerChallenge = 0,
  ClientAuth = 1,
  ServerConfirmsAuth = 2,
  ServerDeniesAuth = 3,
  ClientToRelayDatagram = 4,
  ClientToRelayDatagramBatch = 5,
  RelayToClientDatagram = 6,
  RelayToClientDatagramBatch = 7,
  EndpointGone = 8,
  Ping = 9,
  Pong = 10,
  Health = 11,
  Restarting = 12,
  Status = 13,
};

using Key = std::array<std::uint8_t, 32>;
using PingData = std::array<std::uint8_t, 8>;

// Why a connection is closed: the close code and a reason naming the fault.
struct Fault {
  std::uint16_t code;
  std::string reason;
};

// One frame a client sent after the handshake.
struct ClientFrame {
  enum class Kind : std::uint8_t { Datagrams, Ping, Pong };
  Kind kind = Kind::Ping;
  Key destination{};                          // Datagrams
  std::uint8_t ecn = 0;                       // Datagrams: the byte as received
  std::optional<std::uint16_t> segment_size;  // Datagrams: present for a batch (never 0)
  std::span<const std::uint8_t> contents;     // Datagrams: at least one byte
  PingData data{};                            // Ping, Pong
};

// Decodes one binary message from an authenticated client. Faults, checked in this order: no
// readable frame type (1002), a type above 13 (1002), a payload above kMaxPayload (1008 "frame too
// large"), a ClientAuth (1008: authentication is over), any other type but 4, 5, 9 and 10 (1002), a
// datagram frame shorter than its header or without contents (1002), a batch with segment size 0
// (1002), a Ping or Pong not of 8 bytes (1002).
std::variant<ClientFrame, Fault> decode_client_frame(std::span<const std::uint8_t> message);

// The client-auth header's content: key, signature and the key-material suffix.
struct HeaderAuth {
  Key key{};
  std::array<std::uint8_t, 64> signature{};
  std::array<std::uint8_t, 16> suffix{};
};
// Parses the header value: unpadded URL-safe base64 of exactly 113 bytes with 0x40 at offset 32. The
// error is the denial reason naming the failed check.
std::variant<HeaderAuth, std::string> parse_client_auth_header(std::string_view value);
// Checks `auth` against the 32 bytes exported from this session with kExportLabel and the claimed
// key as context: the suffix must equal bytes 16 to 31 and the signature verify over bytes 0 to 15.
// The error is the denial reason.
std::optional<std::string> check_header_auth(const HeaderAuth& auth, std::span<const std::uint8_t, 32> exported);

// A client's answer to a challenge: key and signature.
struct ChallengeAnswer {
  Key key{};
  std::array<std::uint8_t, 64> signature{};
};
// What the one message read after a challenge turned out to be.
struct NotClientAuth {
  Fault fault;  // 1008: the message is no ClientAuth frame at all
};
// Parses the answer: 98 bytes, 0x01, key, 0x40, signature. A ClientAuth of another shape gives the
// denial reason (string); a message of another type gives NotClientAuth.
std::variant<ChallengeAnswer, std::string, NotClientAuth> parse_challenge_answer(std::span<const std::uint8_t> message);
// The denial reason, or none when the signature verifies over the BLAKE3 key derivation of
// `challenge` under kChallengeContext.
std::optional<std::string> check_challenge_answer(const ChallengeAnswer& answer,
                                                  std::span<const std::uint8_t, 16> challenge);

// Server frames, each one whole websocket message.
std::vector<std::uint8_t> encode_challenge(std::span<const std::uint8_t, 16> challenge);
std::vector<std::uint8_t> encode_confirms_auth();
std::vector<std::uint8_t> encode_denies_auth(std::string_view reason);
// A type 6 frame, or type 7 when `segment_size` is present.
std::vector<std::uint8_t> encode_relay_datagrams(const Key& source, std::uint8_t ecn,
                                                 std::optional<std::uint16_t> segment_size,
                                                 std::span<const std::uint8_t> contents);
std::vector<std::uint8_t> encode_endpoint_gone(const Key& key);
std::vector<std::uint8_t> encode_ping(const PingData& data);
std::vector<std::uint8_t> encode_pong(const PingData& data);
std::vector<std::uint8_t> encode_health(std::string_view problem);
std::vector<std::uint8_t> encode_restarting(std::uint32_t reconnect_in_ms, std::uint32_t try_for_ms);
std::vector<std::uint8_t> encode_status(std::uint8_t status);

inline constexpr std::uint8_t kStatusHealthy = 0;
inline constexpr std::uint8_t kStatusSameEndpointIdConnected = 1;

// Lower-case hex of a key, and back (none unless exactly 64 hex digits).
std::string key_hex(const Key& key);
std::optional<Key> key_from_hex(std::string_view hex);

}  // namespace relay_fixture
