/*
 * Checks the byte layout of PCP MAP requests and the parsing of their responses. sample() gives
 * the request, and response() turns its encoding into a matching answer that the tests then extend
 * or damage. Parsing only judges the form of a message; whether it belongs to a given request is a
 * separate step, answers().
 */
#include "platform/portmap/pcp_message.h"

#include <gtest/gtest.h>

#include <vector>

namespace platform::portmap {
namespace {

using boost::asio::ip::make_address_v4;

// The bytes within each port and the nonce differ, so a swapped or shifted byte changes the
// result.
PcpMapRequest sample() {
  PcpMapRequest r;
  r.lifetime_s = 7200;
  r.client = make_address_v4("192.168.7.2");
  for (std::uint8_t i = 0; i < 12; ++i) r.nonce[i] = static_cast<std::uint8_t>(0xa0 + i);
  r.internal_port = 0x1234;
  r.suggested_external_port = 0x5678;
  r.suggested_external = make_address_v4("203.0.114.1");
  return r;
}

// A response as a server builds it: header, MAP payload echoing `req`, then `extra` bytes.
std::vector<std::uint8_t> response(const PcpMapRequest& req, std::vector<std::uint8_t> extra = {}) {
  // Request and response share a 24-byte header and a 36-byte MAP payload, so the encoded request
  // needs only a few header bytes changed. The lifetime in bytes 4 to 7 stays 7200.
  auto bytes = encode(req);
  std::vector<std::uint8_t> b(bytes.begin(), bytes.end());
  // The response bit 0x80 plus opcode 1, MAP.
  b[1] = 0x81;
  b[3] = 0;                                  // result
  b[8] = 0, b[9] = 0, b[10] = 0x30, b[11] = 0x39;  // epoch 12345
  // In a request these bytes are the rest of the client address; in a response they are reserved.
  std::fill(b.begin() + 12, b.begin() + 24, 0);
  b.insert(b.end(), extra.begin(), extra.end());
  return b;
}

TEST(PcpMessage, RequestLaysOutHeaderAndMapPayload) {
  auto b = encode(sample());
  // The parts add up to 8 + 16 + 12 + 8 + 16 = 60 bytes. Numbers are big-endian: 0x1c20 is 7200.
  const std::vector<std::uint8_t> want = {
      2, 1, 0, 0, 0, 0, 0x1c, 0x20,                                            // version, MAP, lifetime 7200
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 7, 2,                // client, IPv4-mapped
      0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab,  // nonce
      17, 0, 0, 0, 0x12, 0x34, 0x56, 0x78,                                     // UDP, ports
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 203, 0, 114, 1};               // suggested external
  EXPECT_EQ(std::vector<std::uint8_t>(b.begin(), b.end()), want);
}

TEST(PcpMessage, ParsesAGrantAndItAnswersTheRequest) {
  auto req = sample();
  auto b = response(req);
  auto r = parse_map_response(b);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->result, PcpResult::Success);
  EXPECT_EQ(r->lifetime_s, 7200u);
  EXPECT_EQ(r->epoch_s, 12345u);
  EXPECT_EQ(r->external_port, 0x5678);
  EXPECT_EQ(r->external.to_string(), "::ffff:203.0.114.1");
  EXPECT_TRUE(answers(*r, req));

  auto other = req;
  // A difference in the last nonce byte alone is enough to reject, so the whole nonce has to be
  // compared.
  other.nonce[11] ^= 1;
  EXPECT_FALSE(answers(*r, other));
  other = req;
  other.internal_port = 1;
  EXPECT_FALSE(answers(*r, other));
}

TEST(PcpMessage, SkipsWellFormedOptions) {
  // One option with 5 bytes of data, padded to 8.
  auto r = parse_map_response(response(sample(), {0x12, 0, 0, 5, 1, 2, 3, 4, 5, 0, 0, 0}));
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->external_port, 0x5678);
}

TEST(PcpMessage, RejectsMalformedResponses) {
  auto good = response(sample());
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}});
  cases.push_back({"header only", std::vector<std::uint8_t>(good.begin(), good.begin() + 24)});
  // Four bytes are removed, leaving 56, so the length is still a multiple of four and the refusal
  // must come from the cut payload.
  cases.push_back({"one byte short", std::vector<std::uint8_t>(good.begin(), good.end() - 4)});
  auto b = good;
  b[0] = 0;
  cases.push_back({"NAT-PMP version", b});
  b = good;
  b[1] = 0x01;
  cases.push_back({"request, not response", b});
  b = good;
  b[1] = 0x82;
  cases.push_back({"PEER response", b});
  b = good;
  b.push_back(0);
  cases.push_back({"length not a multiple of four", b});
  // The option claims 9 bytes of data but 4 follow.
  cases.push_back({"option overruns", response(sample(), {0x12, 0, 0, 9, 1, 2, 3, 4})});
  // The first option is empty and valid; the second claims 0x40 = 64 bytes and none follow.
  cases.push_back({"option header cut", response(sample(), {0x12, 0, 0, 0, 0x12, 0, 0, 0x40})});
  b = good;
  // 1104 is a multiple of four and the added zeros read as empty options, so only the size limit
  // can refuse it.
  b.resize(1104, 0);
  cases.push_back({"longer than 1100", b});
  for (const auto& c : cases) EXPECT_FALSE(parse_map_response(c.bytes)) << c.what;
}

TEST(PcpMessage, ErrorResultsAreParsedForTheCaller) {
  auto b = response(sample());
  // A refusal is still a well-formed message: parsing succeeds and the caller must look at result.
  b[3] = 2;
  auto r = parse_map_response(b);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result, PcpResult::NotAuthorized);
  EXPECT_EQ(to_string(r->result), "NOT_AUTHORIZED");
  // A code without a name is printed as its number.
  EXPECT_EQ(to_string(static_cast<PcpResult>(200)), "result 200");
}

}  // namespace
}  // namespace platform::portmap
