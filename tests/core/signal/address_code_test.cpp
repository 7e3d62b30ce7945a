/*
 * Checks the text form of a device address in both directions, and the lookups that accept it. A
 * code is the prefix "ksaddr" followed by the base64url of a JSON object; the first test compares
 * that JSON exactly and reads the code back. The next two feed the reader codes built by hand,
 * some in shapes the writer does not produce and some broken, and look at the result or at the
 * error and its cause. The last resolves recipients against contacts, which needs a scratch home,
 * and compares a peer's claimed address with its ID.
 */
#include "core/signal/address_code.h"

#include <gtest/gtest.h>

#include "core/contacts.h"
#include "core/keys.h"
#include "platform/encoding/base32.h"
#include "platform/encoding/base64.h"
#include "core/scratch.h"

namespace core::signal {
namespace {

using core_test::test_id;
using core_test::test_key;
using corvane::CustomAddr;
using corvane::CustomAddrBytes;
using corvane::EndpointAddr;
using corvane::RelayUrl;
using corvane::SocketAddr;

// Wraps any text as a code without checking that it is JSON, which lets the tests reach the reader
// with malformed input.
std::string code_of_json(const std::string& json) {
  return "ksaddr" + platform::encoding::base64url_encode(
                        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
}

std::string upper(std::string s) {
  // The cast to unsigned char matters: std::toupper is undefined for negative values, which a
  // plain char may hold for non-ASCII bytes.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(AddressCode, WritesInSetOrderAndReadsBack) {
  // The addresses go in out of order on purpose. The JSON must list them in the set's order: the
  // relay, IPv4, IPv6, then the custom addresses.
  EndpointAddr addr(test_key(1));
  // With its 30-byte partner below, this straddles a boundary: 30 bytes are written as "Inline"
  // with a size and a data array, 31 bytes as "Heap" with a bare array.
  addr.addrs.insert(CustomAddr{7, CustomAddrBytes::from_bytes(std::vector<std::uint8_t>(31, 2))});
  addr.addrs.insert(SocketAddr::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 9, /*flow*/ 77, 3));
  addr.addrs.insert(*SocketAddr::parse("10.0.0.1:4"));
  addr.addrs.insert(*RelayUrl::parse("https://relay.example/"));
  addr.addrs.insert(CustomAddr{7, CustomAddrBytes::from_bytes(std::vector<std::uint8_t>(30, 1))});
  std::string json = endpoint_addr_json(addr);
  std::string inline30 = "[" + std::string("1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1") + "]";
  std::string heap31 = "[2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2]";
  EXPECT_EQ(json, "{\"id\":\"" + test_id(1) +
                      "\",\"addrs\":[{\"Relay\":\"https://relay.example/\"},{\"Ip\":\"10.0.0.1:4\"},"
                      "{\"Ip\":\"[2001:db8::1%3]:9\"},{\"Custom\":{\"id\":7,\"data\":{\"Inline\":{\"size\":30,\"data\":" +
                      inline30 + "}}}},{\"Custom\":{\"id\":7,\"data\":{\"Heap\":" + heap31 + "}}}]}");
  std::string code = make_address_code(addr);
  EXPECT_EQ(code.substr(0, 6), "ksaddr");
  auto back = parse_device_address("  " + code + "\n");
  ASSERT_TRUE(back.has_value()) << back.error().report();
  EndpointAddr expected = addr;  // the flow label is not written
  // Elements of a set cannot be changed in place, so the address with flow label 77 is taken out
  // and the same one with label 0 put in. Port 9 and scope 3 survive the round trip.
  expected.addrs.erase(SocketAddr::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 9, 77, 3));
  expected.addrs.insert(SocketAddr::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 9, 0, 3));
  EXPECT_EQ(*back, expected);
}

TEST(AddressCode, ReaderAcceptsItsAlternativeShapes) {
  std::string id = test_id(2);
  // In order: fields swapped, an array in place of the object with spaces around it, an unknown
  // field that is skipped, an upper-case base32 ID, and a custom address written as nested arrays
  // with an inline size of 0.
  const std::string cases[] = {
      "{\"addrs\":[],\"id\":\"" + id + "\"}",
      " [\"" + id + "\", [] ] ",
      "{\"id\":\"" + id + "\",\"note\":{\"deep\":[1]},\"addrs\":[]}",
      "{\"id\":\"" + upper(platform::encoding::base32_encode(test_key(2).as_bytes())) + "\",\"addrs\":[]}",
      "{\"id\":\"" + id + "\",\"addrs\":[{\"Custom\":[5,{\"Inline\":[0,[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]]}]}]}",
  };
  for (const auto& json : cases) {
    auto r = parse_device_address(code_of_json(json));
    ASSERT_TRUE(r.has_value()) << json << ": " << r.error().report();
    EXPECT_EQ(r->id, test_key(2));
  }
  // The two relay texts differ only by the final slash and parse to the same URL, so the set keeps
  // one. Writing, reading and writing again must then give the same code.
  auto dup = parse_device_address(code_of_json("{\"id\":\"" + id +
                                               "\",\"addrs\":[{\"Relay\":\"https://r.example\"},{\"Relay\":\"https://r.example/\"}]}"));
  ASSERT_TRUE(dup.has_value());
  EXPECT_EQ(dup->addrs.size(), 1u);
  EXPECT_EQ(make_address_code(*dup), make_address_code(*parse_device_address(make_address_code(*dup))));
}

TEST(AddressCode, ErrorsSayWhatWasWrong) {
  std::string id = test_id(3);
  std::string good = make_address_code(EndpointAddr(test_key(3)));
  struct Case {
    std::string text;
    const char* message;
    const char* cause;  // substring of the cause, or null
  };
  // Space is tolerated around a code but not inside it, and base64 padding is refused. An
  // upper-case prefix is not recognised, so that text is judged as a device ID and gets the other
  // message. In the trailing-text case the opening takes 7 bytes, the ID 64 and the rest of the
  // object 13; the space is byte 85 and the x byte 86, so positions count from 1.
  const std::vector<Case> cases = {
      {"ksaddr", "bad address code", "invalid JSON: the text ends too early"},
      {good + "=", "bad address code", nullptr},
      {good.substr(0, 10) + " " + good.substr(10), "bad address code", nullptr},
      {"KSADDR" + good.substr(6), "not a device ID or address code", nullptr},
      {"abc", "not a device ID or address code", "invalid length"},
      {upper(id), "not a device ID or address code", "failed to decode hex string"},
      {code_of_json("{\"id\":\"" + id + "\"}"), "bad address code", "missing field `addrs`"},
      {code_of_json("{\"id\":\"" + id + "\",\"addrs\":[],\"id\":\"" + id + "\"}"), "bad address code", "duplicate field `id`"},
      {code_of_json("[\"" + id + "\"]"), "bad address code", "struct EndpointAddr with 2 elements"},
      {code_of_json("{\"id\":\"" + id + "\",\"addrs\":[]} x"), "bad address code", "invalid JSON at byte 86"},
      {code_of_json("{\"id\":\"" + id + "\",\"addrs\":[\"Relay\"]}"), "bad address code", nullptr},
      {code_of_json("{\"id\":\"" + id + "\",\"addrs\":[{\"Tcp\":\"x\"}]}"), "bad address code", "unknown variant"},
      {code_of_json("{\"id\":\"" + id + "\",\"addrs\":[{\"Ip\":\"1.2.3.4\"}]}"), "bad address code", "socket address"},
      {code_of_json("{\"id\":\"" + id + "\",\"addrs\":[{\"Relay\":\"not a url\"}]}"), "bad address code", nullptr},
      {code_of_json("{\"id\":\"" + id + "\",\"addrs\":[{\"Custom\":[1]}]}"), "bad address code", "struct CustomAddr with 2 elements"},
      {code_of_json("{\"id\":\"" + id + "\",\"addrs\":[{\"Custom\":[-1,{\"Heap\":[]}]}]}"), "bad address code", nullptr},
      {code_of_json("{\"id\":\"" + id + "\",\"addrs\":[{\"Custom\":[1,{\"Heap\":[256]}]}]}"), "bad address code", nullptr},
      {code_of_json("{\"id\":\"" + id + "\",\"addrs\":[{\"Custom\":[1,{\"Inline\":[1]}]}]}"), "bad address code",
       "struct variant CustomAddrBytes::Inline with 2 elements"},
      {code_of_json("{\"id\":\"00\",\"addrs\":[]}"), "bad address code", "invalid length"},
  };
  for (const auto& c : cases) {
    auto r = parse_device_address(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
    // A cause must exist in every case, even where the table leaves its wording open with a null.
    ASSERT_NE(r.error().cause(), nullptr) << c.text;
    if (c.cause != nullptr) {
      EXPECT_NE(r.error().cause()->message().find(c.cause), std::string::npos) << r.error().chain();
    }
    // The JSON library's own exception text must not show up in what the user reads.
    EXPECT_EQ(r.error().chain().find("json.exception"), std::string::npos) << r.error().chain();
  }
  EXPECT_TRUE(parse_device_address(" \n" + id + "\t ").has_value());
  EXPECT_TRUE(parse_device_address(good).has_value());
}

TEST(AddressCode, RecipientsAndPeerAddresses) {
  core_test::ScratchHome home;
  ASSERT_TRUE(core::add_contact("Laptop", test_id(4)));
  ASSERT_TRUE(core::add_contact("Caf\xc3\xa9", test_id(5)));
  // The lookup trims and ignores ASCII case, yet hands back the name as it was stored, "Laptop".
  auto found = resolve_recipient("  laptop ");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->first.id, test_key(4));
  EXPECT_EQ(found->second, "Laptop");
  EXPECT_FALSE(resolve_recipient("CAF\xc3\x89").has_value());  // non-ASCII case does not fold
  // An ID that belongs to no contact is accepted as it is and doubles as the display name.
  auto direct = resolve_recipient(" " + test_id(6) + " ");
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(direct->second, test_id(6));

  std::string own_code = make_address_code(EndpointAddr(test_key(7)));
  // The claimed code is kept, trimmed, only when the ID inside it equals the expected one. A code
  // for another device and unreadable text both fall back to the bare expected ID, so the caller
  // gets a usable address either way.
  EXPECT_EQ(check_peer_address(" " + own_code + " ", test_id(7)), own_code);
  EXPECT_EQ(check_peer_address(own_code, test_id(8)), test_id(8));
  EXPECT_EQ(check_peer_address("garbage", test_id(8)), test_id(8));
}

}  // namespace
}  // namespace core::signal
