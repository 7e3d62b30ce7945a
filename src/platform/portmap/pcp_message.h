#pragma once
// PCP MAP messages (UDP, server port 5351): the request a client sends and the parser of what a
// server answers. Sans-I/O: bytes in, bytes out. The wire layout is in docs/formats/pcp-map.md.
//
// The parser checks every length before it reads, accepts only version 2, the MAP opcode with the
// response bit and a message of at most 1100 bytes whose length is a multiple of four, and walks the
// options after the MAP payload without interpreting them (each must fit). Whether a response answers
// a given request (nonce, protocol, internal port) is the caller's check: `answers`.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "platform/error/error.h"

namespace platform::portmap {

inline constexpr std::uint16_t kPcpServerPort = 5351;
inline constexpr std::uint8_t kPcpVersion = 2;
inline constexpr std::uint8_t kPcpOpcodeMap = 1;
inline constexpr std::uint8_t kPcpResponseBit = 0x80;
inline constexpr std::uint8_t kProtocolUdp = 17;
inline constexpr std::size_t kPcpMapMessageSize = 60;  // common header (24) + MAP payload (36)
inline constexpr std::size_t kPcpMaxMessageSize = 1100;

using PcpNonce = std::array<std::uint8_t, 12>;

struct PcpMapRequest {
  std::uint32_t lifetime_s = 0;              // 0 removes the mapping
  boost::asio::ip::address_v4 client;        // sent in IPv4-mapped form
  PcpNonce nonce{};
  std::uint16_t internal_port = 0;
  std::uint16_t suggested_external_port = 0;
  boost::asio::ip::address_v4 suggested_external;  // 0.0.0.0: no preference
};

// The 60-byte request (protocol UDP, no options).
std::array<std::uint8_t, kPcpMapMessageSize> encode(const PcpMapRequest& request);

// PCP result codes that matter to a client; every other value is passed through as a number.
enum class PcpResult : std::uint8_t {
  Success = 0,
  UnsuppVersion = 1,
  NotAuthorized = 2,
  MalformedRequest = 3,
  UnsuppOpcode = 4,
  UnsuppOption = 5,
  MalformedOption = 6,
  NetworkFailure = 7,
  NoResources = 8,
  UnsuppProtocol = 9,
  UserExQuota = 10,
  CannotProvideExternal = 11,
  AddressMismatch = 12,
  ExcessiveRemotePeers = 13,
};
std::string to_string(PcpResult result);

struct PcpMapResponse {
  PcpResult result = PcpResult::Success;
  std::uint32_t lifetime_s = 0;
  std::uint32_t epoch_s = 0;
  PcpNonce nonce{};
  std::uint8_t protocol = 0;
  std::uint16_t internal_port = 0;
  std::uint16_t external_port = 0;
  boost::asio::ip::address_v6 external;  // as sent; IPv4 in mapped form
};

// Errors: a message naming what is wrong (too short, too long, length not a multiple of four, not
// version 2, not a MAP response, an option that overruns the message).
error::Result<PcpMapResponse, error::Error> parse_map_response(std::span<const std::uint8_t> bytes);

// True when `response` is the answer to `request`: the same nonce, protocol UDP, the same internal port.
bool answers(const PcpMapResponse& response, const PcpMapRequest& request);

}  // namespace platform::portmap
