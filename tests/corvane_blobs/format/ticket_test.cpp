/*
 * Pins the ticket format down to single bytes: "blob" followed by the base32 text of an encoded
 * address, format and hash. `example` and `example_bytes` give the same ticket as a value and as
 * bytes, and the other tests mostly edit those bytes at fixed offsets. `text_of` wraps edited
 * bytes in well-formed text again, so that parsing gets past the prefix and base32 stages.
 * Changing the example's layout therefore means changing the offsets throughout.
 */
#include "corvane_blobs/format/ticket.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/encoding/base32.h"

namespace corvane_blobs::format {
namespace {

using corvane::EndpointAddr;
using corvane::PublicKey;
using corvane::RelayUrl;
using corvane::SocketAddr;

// 75 bytes are 600 bits, or 120 base32 symbols of 5 bits; with the 4-letter prefix that makes 124
// characters.
const std::string kExampleText =
    "blobaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaabaafaaaac2erablytjg47l6nbu2qeatpkg3omssm3zms4tlobck34z"
    "gutzlsb6mtc";

PublicKey zero_key() {
  std::array<std::uint8_t, 32> z{};
  return *PublicKey::from_bytes(z);
}

Ticket example() {
  EndpointAddr addr = EndpointAddr::from_parts(zero_key(), std::nullopt, {SocketAddr::v4({10, 0, 0, 2}, 4433)});
  return Ticket(addr, ContentFormat::Raw, Hash::of({}));
}

// Offsets used by the tests: 0 is the wire variant, 1 to 32 the key, 33 the relay option, 34 the
// address count, 35 the family tag, 36 to 39 the IPv4 address, 40 and 41 the port, 42 the format
// and 43 to 74 the hash. The port is a varint with its low 7 bits first: d1 22 is 0x51 + 0x22 *
// 128 = 81 + 4352 = 4433.
std::vector<std::uint8_t> example_bytes() {
  std::vector<std::uint8_t> b{0};
  b.insert(b.end(), 32, 0);
  for (int x : {0x00, 0x01, 0x00, 0x0a, 0x00, 0x00, 0x02, 0xd1, 0x22, 0x00}) b.push_back(static_cast<std::uint8_t>(x));
  const auto h = Hash::of({}).as_bytes();
  b.insert(b.end(), h.begin(), h.end());
  return b;
}

std::string text_of(std::vector<std::uint8_t> bytes) { return "blob" + platform::encoding::base32_encode(bytes); }

TEST(Ticket, WorkedExampleByteForByteAndAsText) {
  const Ticket t = example();
  EXPECT_EQ(Hash::of({}).to_hex(), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(t.to_bytes(), example_bytes());
  EXPECT_EQ(t.to_bytes().size(), 75u);
  EXPECT_EQ(t.to_string(), kExampleText);
  EXPECT_EQ(kExampleText.size(), 124u);
  auto back = parse_ticket(kExampleText);
  ASSERT_TRUE(back) << back.error().chain();
  EXPECT_EQ(*back, t);
}

TEST(Ticket, BodyCaseDoesNotMatterButThePrefixMustBeLowerCase) {
  std::string upper = kExampleText, mixed = kExampleText;
  // Starts at 4 to leave the prefix in lower case.
  for (std::size_t i = 4; i < upper.size(); ++i) {
    upper[i] = static_cast<char>(std::toupper(upper[i]));
    if (i % 2) mixed[i] = upper[i];
  }
  EXPECT_EQ(*parse_ticket(upper), example());
  EXPECT_EQ(*parse_ticket(mixed), example());
  auto bad = parse_ticket("BLOB" + upper.substr(4));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ParseErrorKind::Kind);
  EXPECT_EQ(bad.error().message(), "wrong prefix, expected blob");
}

TEST(Ticket, MalformedTicketsAndTheirErrorTexts) {
  // Replaces `drop` bytes of the example at offset `at` by `replace`, which may be longer or
  // shorter, and returns the result as ticket text.
  auto with = [](std::size_t at, std::vector<std::uint8_t> replace, std::size_t drop = 0) {
    auto b = example_bytes();
    b.erase(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + drop));
    b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), replace.begin(), replace.end());
    return text_of(b);
  };
  // Positions in the encoding errors count from after the prefix. "ab" is 10 bits, of which 8 make
  // a byte and the last two, 01, are left over and not zero. The port ff ff 04 would be 16383 + 4
  // * 16384 = 81919, too large for 16 bits. The ten-byte address count is 2^64 - 1, which must end
  // in an error about missing data.
  struct Case {
    std::string text;
    const char* chain;
  } cases[] = {
      {"", "wrong prefix, expected blob"},
      {"blo", "wrong prefix, expected blob"},
      {" " + kExampleText, "wrong prefix, expected blob"},
      {"blob", "ParseError::Compact: Hit the end of buffer, expected more data"},
      {"blobaaa", "ParseError::Encoding: invalid length at 0"},
      {"blobaaaaaaa1", "ParseError::Encoding: invalid symbol at 7"},
      {"blobaaaaaaa=", "ParseError::Encoding: invalid symbol at 7"},
      {"blobab", "ParseError::Encoding: non-zero trailing bits at 1"},
      {with(74, {}, 1),
       "ParseError::Compact: Hit the end of buffer, expected more data"},
      {with(0, {1}, 1), "ParseError::Compact: "},  // wire variant 1: a value that failed its check
      {with(33, {2}, 1), "ParseError::Compact: Found an Option discriminant that wasn't 0 or 1"},
      {with(33, {1, 2, 0xff, 0xfe}, 1), "ParseError::Compact: Tried to parse invalid utf-8"},
      {with(33, {1, 3, 'a', 'b', 'c'}, 1), "ParseError::Compact: "},  // not a URL
      {with(35, {2}, 1), "ParseError::Compact: "},                    // family tag 2
      {with(40, {0xff, 0xff, 0x04}, 2), "ParseError::Compact: Found a varint that didn't terminate. Is the usize too big for this platform?"},
      {with(34, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, 1),
       "ParseError::Compact: Hit the end of buffer, expected more data"},  // a count no bytes back
      {with(42, {2}, 1), "ParseError::Compact: "},  // format 2
  };
  for (const auto& c : cases) {
    auto got = parse_ticket(c.text);
    ASSERT_FALSE(got) << c.text;
    const std::string chain = got.error().chain();
    // Only the start is compared, so the rows ending in "Compact: " leave the rest of the text
    // open.
    EXPECT_EQ(chain.substr(0, std::string(c.chain).size()), c.chain) << c.text << " gave " << chain;
  }
  // A port of 65535 is three bytes ff ff 03 and reads back.
  auto b = example_bytes();
  b.erase(b.begin() + 40, b.begin() + 42);
  b.insert(b.begin() + 40, {0xff, 0xff, 0x03});
  auto max_port = parse_ticket(text_of(b));
  ASSERT_TRUE(max_port) << max_port.error().chain();
  EXPECT_EQ(max_port->addr.ip_addrs().begin()->port(), 65535);
  // Writing gives back the same three port bytes, so this ticket is 76 bytes long.
  EXPECT_EQ(max_port->to_bytes(), b);
}

TEST(Ticket, AddressesAreSortedAndDeduplicated) {
  // Three entries in the bytes: an IPv6 one, the example's IPv4 one twice.
  auto b = example_bytes();
  // Family tag 1, 16 address bytes, then the port bb 03: 0x3b + 3 * 128 = 443. That is 19 bytes in
  // total.
  std::vector<std::uint8_t> v6{1, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xbb, 0x03};
  std::vector<std::uint8_t> v4{0, 10, 0, 0, 2, 0xd1, 0x22};
  // Removes the count and the one IPv4 entry, offsets 34 to 41, to make room for the new list.
  b.erase(b.begin() + 34, b.begin() + 42);
  std::vector<std::uint8_t> list{3};
  list.insert(list.end(), v6.begin(), v6.end());
  list.insert(list.end(), v4.begin(), v4.end());
  list.insert(list.end(), v4.begin(), v4.end());
  b.insert(b.begin() + 34, list.begin(), list.end());
  b.insert(b.end(), {9, 9, 9});  // extra bytes after the hash are ignored
  auto t = Ticket::from_bytes(b);
  ASSERT_TRUE(t) << t.error().message();
  const auto ips = t->addr.ip_addrs();
  ASSERT_EQ(ips.size(), 2u);
  EXPECT_FALSE(ips.begin()->is_v6());
  EXPECT_EQ(std::next(ips.begin())->port(), 443);
  auto again = t->to_bytes();
  EXPECT_EQ(again[34], 2);  // sorted, without the duplicate: IPv4 first
  EXPECT_EQ(again[35], 0);
  EXPECT_EQ(*Ticket::from_bytes(again), *t);
  // The example's size plus one IPv6 entry, 94 bytes: neither the repeated IPv4 entry nor the
  // three extra bytes are written back.
  EXPECT_EQ(again.size(), 75u + 19u);
}

TEST(Ticket, OnlyTheFirstRelayAndNoCustomAddressIsWritten) {
  EndpointAddr addr(zero_key());
  // Inserted out of order on purpose: the relay that survives is first in the set's order, not the
  // first inserted.
  addr.addrs.insert(*RelayUrl::parse("https://relay-b.example.org"));
  addr.addrs.insert(*RelayUrl::parse("https://relay-a.example.org"));
  addr.addrs.insert(corvane::CustomAddr{7, corvane::CustomAddrBytes::from_bytes(std::vector<std::uint8_t>{1, 2})});
  // Port 9 must survive the round trip, while 77 and 3 fill the two fields that are expected back
  // as zero.
  addr.addrs.insert(SocketAddr::v6({0xfe, 0x80, 15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 9, 77, 3));
  const Ticket t(addr, ContentFormat::HashSeq, Hash::of({}));
  auto back = parse_ticket(t.to_string());
  ASSERT_TRUE(back) << back.error().chain();
  EXPECT_EQ(back->format, ContentFormat::HashSeq);
  // The trailing slash comes from URL parsing; the text inserted above has none.
  EXPECT_EQ(back->addr.relay_url()->text(), "https://relay-a.example.org/");
  EXPECT_EQ(back->addr.addrs.size(), 2u);  // the first relay and the IP address
  const auto ip = *back->addr.ip_addrs().begin();
  EXPECT_EQ(ip.flow_label(), 0u);  // not carried
  EXPECT_EQ(ip.scope_id(), 0u);
  EXPECT_EQ(ip.port(), 9);
}

}  // namespace
}  // namespace corvane_blobs::format
