/*
 * Converts between PCP MAP structs and their wire bytes, without any I/O or shared state. `encode`
 * writes a request at fixed offsets in network byte order, with IPv4 addresses in IPv6-mapped
 * form. `parse_map_response` checks size, version, opcode and option lengths before it reads the
 * fields, and leaves a refusal code in the result for the caller to judge. A parsed response is
 * not yet a trusted match: it must also pass `answers` against the request that was sent.
 */
#include "platform/portmap/pcp_message.h"

#include <algorithm>

#include <fmt/format.h>

namespace platform::portmap {

namespace {

using error::Error;

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
// Most significant byte first: 7200 (0x1C20) becomes 00 00 1C 20.
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
// Each byte is widened to 32 unsigned bits before shifting; as a plain int, a top byte of 0x80 or
// more would shift into the sign bit.
std::uint32_t get32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
void put_mapped(std::uint8_t* p, const boost::asio::ip::address_v4& a) {
  auto mapped = boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, a).to_bytes();
  std::copy(mapped.begin(), mapped.end(), p);
}

}  // namespace

std::array<std::uint8_t, kPcpMapMessageSize> encode(const PcpMapRequest& r) {
  // Zero-filled so that the bytes not written below, the reserved 2-3 and 37-39, go out as zero.
  std::array<std::uint8_t, kPcpMapMessageSize> out{};
  std::uint8_t* p = out.data();
  p[0] = kPcpVersion;
  p[1] = kPcpOpcodeMap;
  put32(p + 4, r.lifetime_s);
  put_mapped(p + 8, r.client);
  std::copy(r.nonce.begin(), r.nonce.end(), p + 24);
  p[36] = kProtocolUdp;
  put16(p + 40, r.internal_port);
  put16(p + 42, r.suggested_external_port);
  put_mapped(p + 44, r.suggested_external);
  return out;
}

std::string to_string(PcpResult result) {
  switch (result) {
    case PcpResult::Success: return "SUCCESS";
    case PcpResult::UnsuppVersion: return "UNSUPP_VERSION";
    case PcpResult::NotAuthorized: return "NOT_AUTHORIZED";
    case PcpResult::MalformedRequest: return "MALFORMED_REQUEST";
    case PcpResult::UnsuppOpcode: return "UNSUPP_OPCODE";
    case PcpResult::UnsuppOption: return "UNSUPP_OPTION";
    case PcpResult::MalformedOption: return "MALFORMED_OPTION";
    case PcpResult::NetworkFailure: return "NETWORK_FAILURE";
    case PcpResult::NoResources: return "NO_RESOURCES";
    case PcpResult::UnsuppProtocol: return "UNSUPP_PROTOCOL";
    case PcpResult::UserExQuota: return "USER_EX_QUOTA";
    case PcpResult::CannotProvideExternal: return "CANNOT_PROVIDE_EXTERNAL";
    case PcpResult::AddressMismatch: return "ADDRESS_MISMATCH";
    case PcpResult::ExcessiveRemotePeers: return "EXCESSIVE_REMOTE_PEERS";
  }
  // The enum has a fixed one-byte base, so a code without an enumerator is still a valid value and
  // is printed as its number.
  return fmt::format("result {}", static_cast<unsigned>(result));
}

error::Result<PcpMapResponse, Error> parse_map_response(std::span<const std::uint8_t> b) {
  if (b.size() < kPcpMapMessageSize)
    return tl::unexpected(Error(fmt::format("PCP response of {} bytes is shorter than a MAP response", b.size())));
  if (b.size() > kPcpMaxMessageSize)
    return tl::unexpected(Error(fmt::format("PCP response of {} bytes is longer than 1100", b.size())));
  if (b.size() % 4 != 0)
    return tl::unexpected(Error(fmt::format("PCP response of {} bytes is not a multiple of four", b.size())));
  const std::uint8_t* p = b.data();
  // NAT-PMP shares the port but uses version 0, so its replies fail here, and the PCP exchange
  // ignores them and keeps waiting.
  if (p[0] != kPcpVersion) return tl::unexpected(Error(fmt::format("PCP response has version {}", unsigned{p[0]})));
  if (p[1] != (kPcpResponseBit | kPcpOpcodeMap))
    return tl::unexpected(Error(fmt::format("PCP response has opcode byte {:#04x}, not a MAP response", unsigned{p[1]})));
  // Options: code, reserved, length, then the data padded to four bytes.
  for (std::size_t at = kPcpMapMessageSize; at < b.size();) {
    // The loop condition keeps `at` below the size, and this check leaves room for the header, so
    // neither unsigned subtraction can wrap. An option of length 5 is padded to 8 and advances
    // `at` by 12, from 60 to 72.
    if (b.size() - at < 4) return tl::unexpected(Error("PCP option header overruns the response"));
    std::size_t len = get16(p + at + 2);
    std::size_t padded = (len + 3) / 4 * 4;
    if (b.size() - at - 4 < padded) return tl::unexpected(Error("PCP option overruns the response"));
    at += 4 + padded;
  }
  PcpMapResponse r;
  r.result = static_cast<PcpResult>(p[3]);
  r.lifetime_s = get32(p + 4);
  r.epoch_s = get32(p + 8);
  std::copy(p + 24, p + 36, r.nonce.begin());
  r.protocol = p[36];
  r.internal_port = get16(p + 40);
  r.external_port = get16(p + 42);
  boost::asio::ip::address_v6::bytes_type ext;
  std::copy(p + 44, p + 60, ext.begin());
  r.external = boost::asio::ip::address_v6(ext);
  return r;
}

// The external address and port are not compared, since the server may grant others than those
// suggested.
bool answers(const PcpMapResponse& response, const PcpMapRequest& request) {
  return response.nonce == request.nonce && response.protocol == kProtocolUdp &&
         response.internal_port == request.internal_port;
}

}  // namespace platform::portmap
