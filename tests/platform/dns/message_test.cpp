/*
 * Tests parsing and writing of DNS messages and the rules for names in text form. Small helpers
 * assemble messages byte by byte, so that a test can state the exact offset at which the parser
 * must stop. The writer test compares raw bytes and then parses them again, tying both directions
 * together.
 */
#include "platform/dns/message.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace platform::dns {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Counts are written high byte first and need not match what follows, which is how the tests claim
// more records than they supply. The top bit of the flags 0x8180 marks a response.
Bytes header(std::uint16_t qd, std::uint16_t an, std::uint16_t ns = 0, std::uint16_t ar = 0) {
  return {0x12, 0x34, 0x81, 0x80, std::uint8_t(qd >> 8), std::uint8_t(qd), std::uint8_t(an >> 8), std::uint8_t(an),
          std::uint8_t(ns >> 8), std::uint8_t(ns), std::uint8_t(ar >> 8), std::uint8_t(ar)};
}

// "a.test." at offset 12, question type A class IN.
const Bytes kQuestion = {1, 'a', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
// Record owner "a.test." as a pointer to offset 12.
const Bytes kOwner = {0xC0, 0x0C};

Bytes rr(Bytes owner, std::uint16_t type, Bytes rdata, std::uint16_t rdlength_override = 0xFFFF) {
  // An override lets the stated length differ from the real data; 0xFFFF means no override. The
  // fixed fields are class 1 and a TTL of 0x0E10 = 3600 seconds.
  std::uint16_t len = rdlength_override == 0xFFFF ? std::uint16_t(rdata.size()) : rdlength_override;
  return cat({owner, {std::uint8_t(type >> 8), std::uint8_t(type), 0, 1, 0, 0, 0x0E, 0x10, std::uint8_t(len >> 8),
                      std::uint8_t(len)},
              rdata});
}

std::string parse_error(const Bytes& b) {
  auto m = parse_message(b);
  // A message accepted by mistake yields "parsed", which equals none of the expected errors and so
  // fails the comparison.
  if (m) return "parsed";
  return m.error().message();
}

TEST(DnsMessage, ParsesEveryDecodedTypeAndPassesOthersOver) {
  const Bytes msg = cat({header(1, 5), kQuestion,
                         rr(kOwner, rr_type::kCname, {3, 'w', 'w', 'w', 0xC0, 0x0C}),
                         rr({3, 'w', 'w', 'w', 0xC0, 0x0C}, rr_type::kA, {192, 0, 2, 7}),
                         rr(kOwner, rr_type::kAaaa, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
                         rr(kOwner, rr_type::kTxt, {2, 'h', 'i', 0, 3, 0xff, 0x00, 0x80}),
                         rr(kOwner, 99, {9, 9, 9})});
  auto m = parse_message(msg);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->header.id, 0x1234);
  EXPECT_TRUE(m->header.response());
  ASSERT_EQ(m->questions.size(), 1u);
  EXPECT_EQ(m->questions[0].name.text(), "a.test");
  ASSERT_EQ(m->answers.size(), 5u);
  EXPECT_EQ(std::get<Name>(m->answers[0].data).text(), "www.a.test");
  EXPECT_EQ(m->answers[1].name.text(), "www.a.test");
  EXPECT_EQ(m->answers[1].ttl, 3600u);
  EXPECT_EQ((std::get<std::array<std::uint8_t, 4>>(m->answers[1].data)), (std::array<std::uint8_t, 4>{192, 0, 2, 7}));
  using V6 = std::array<std::uint8_t, 16>;
  EXPECT_EQ(std::get<V6>(m->answers[2].data)[15], 1);
  // The explicit length of 3 is needed because the text contains a zero byte, where a plain C
  // string would end.
  const TxtData txt = {"hi", "", std::string("\xff\x00\x80", 3)};
  EXPECT_EQ(std::get<TxtData>(m->answers[3].data), txt);
  EXPECT_EQ(std::get<OpaqueData>(m->answers[4].data).bytes, (std::vector<std::uint8_t>{9, 9, 9}));
}

// Pointers must lead to an earlier name, so following them always moves backwards and cannot loop.
// The expected texts pin both the offset and the rule that was broken.
TEST(DnsMessage, MalformedMessagesNameTheOffsetAndTheExpected) {
  Bytes label64 = {64};
  label64.insert(label64.end(), 64, 'x');
  label64.push_back(0);
  // Four labels of 63 bytes: 4 * 64 + 1 = 257 bytes on the wire.
  Bytes name257;
  // The first three labels take 192 bytes. The fourth would bring the name to 256, over the limit
  // of 255, so the error is reported at its start: 12 + 192 = 204.
  for (int i = 0; i < 4; ++i) {
    name257.push_back(63);
    name257.insert(name257.end(), 63, 'y');
  }
  name257.push_back(0);
  struct Case {
    const char* what;
    Bytes bytes;
    std::string error;
  };
  // Answers start at 24. The owner pointer takes 2 bytes, so the fixed fields start at 26, and
  // their 10 bytes put the data at 36. An A record of 4 bytes therefore ends at 40, where the
  // parser misses the second of the 65535 claimed answers. A CNAME pointer ends at 38, where a
  // leftover byte is an error. A name in record data must also end within that data: the zero byte
  // placed after the record does not complete it.
  const Case cases[] = {
      {"short header", {0x12, 0x34, 0x81}, "DNS message at offset 0: expected a 12-byte header"},
      {"pointer to itself", cat({header(1, 0), {0xC0, 0x0C, 0, 1, 0, 1}}),
       "DNS message at offset 12: expected a name pointer to an earlier name, not to offset 12"},
      {"forward pointer", cat({header(1, 0), {0xC0, 0x20, 0, 1, 0, 1}}),
       "DNS message at offset 12: expected a name pointer to an earlier name, not to offset 32"},
      {"pointer loop", cat({header(1, 0), {1, 'a', 0xC0, 0x0C, 0, 1, 0, 1}}),
       "DNS message at offset 14: expected a name pointer to an earlier name, not to offset 12"},
      {"loop through two names", cat({header(2, 0), kQuestion, {1, 'b', 0xC0, 0x18, 0, 1, 0, 1}}),
       "DNS message at offset 26: expected a name pointer to an earlier name, not to offset 24"},
      {"64-byte label", cat({header(1, 0), label64, {0, 1, 0, 1}}),
       "DNS message at offset 12: expected a label length of at most 63"},
      {"256-byte name", cat({header(1, 0), name257, {0, 1, 0, 1}}),
       "DNS message at offset 204: expected a name of at most 255 bytes"},
      {"label past the end", cat({header(1, 0), {5, 'a', 'b'}}), "DNS message at offset 15: expected a label of 5 bytes"},
      {"name without its end", cat({header(1, 0), {1, 'a'}}), "DNS message at offset 14: expected a label length"},
      {"question without type", cat({header(1, 0), {1, 'a', 0, 0}}),
       "DNS message at offset 15: expected a question's type and class"},
      {"65535 answers claimed", cat({header(1, 65535), kQuestion, rr(kOwner, 1, {1, 2, 3, 4})}),
       "DNS message at offset 40: expected a label length"},
      {"record cut in its fixed part", cat({header(1, 1), kQuestion, {0xC0, 0x0C, 0, 1, 0, 1}}),
       "DNS message at offset 26: expected a record's type, class, TTL and data length"},
      {"record data past the end", cat({header(1, 1), kQuestion, rr(kOwner, 1, {1, 2, 3}, 4)}),
       "DNS message at offset 36: expected record data of the given length"},
      {"A record of 5 bytes", cat({header(1, 1), kQuestion, rr(kOwner, rr_type::kA, {1, 2, 3, 4, 5})}),
       "DNS message at offset 36: expected 4 bytes of an A record, not 5"},
      {"AAAA record of 4 bytes", cat({header(1, 1), kQuestion, rr(kOwner, rr_type::kAaaa, {1, 2, 3, 4})}),
       "DNS message at offset 36: expected 16 bytes of an AAAA record, not 4"},
      {"TXT string overruns the data", cat({header(1, 1), kQuestion, rr(kOwner, rr_type::kTxt, {2, 'h', 'i', 5, 'x'})}),
       "DNS message at offset 39: expected a character-string of 5 bytes within the record data"},
      {"TXT data longer than its strings", cat({header(1, 1), kQuestion, rr(kOwner, rr_type::kTxt, {1, 'h', 0x00, 7}), {}}),
       "DNS message at offset 39: expected a character-string of 7 bytes within the record data"},
      {"CNAME target short of its data", cat({header(1, 1), kQuestion, rr(kOwner, rr_type::kCname, {0xC0, 0x0C, 0})}),
       "DNS message at offset 38: expected the end of the CNAME record data"},
      {"CNAME target beyond its data", cat({header(1, 1), kQuestion, rr(kOwner, rr_type::kCname, {1, 'a'}), {0}}),
       "DNS message at offset 38: expected a label length"},
      {"trailing bytes", cat({header(1, 0), kQuestion, {0}}), "DNS message at offset 24: expected the end of the message"},
      {"fewer questions than claimed", cat({header(2, 0), kQuestion}), "DNS message at offset 24: expected a label length"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_error(c.bytes), c.error) << c.what;
}

TEST(DnsMessage, WritesExactBytesWithAPointerToTheQuestion) {
  Message m;
  // Only the id and flags are set; the writer takes the counts from the lists, giving 1 question
  // and 2 answers in the expected bytes.
  m.header = {0xBEEF, 0x8180};
  auto name = Name::from_text("a.test");
  ASSERT_TRUE(name);
  m.questions.push_back({*name, rr_type::kA, kClassIn});
  m.answers.push_back({*name, rr_type::kA, kClassIn, 60, std::array<std::uint8_t, 4>{10, 0, 0, 1}});
  m.answers.push_back({*name, rr_type::kTxt, kClassIn, 5, TxtData{"ab", ""}});
  auto bytes = write_message(m);
  ASSERT_TRUE(bytes) << bytes.error().message();
  // Both owners shrink to the pointer C0 0C because they repeat the question's name. The TXT data
  // is 4 bytes: length 2, 'a', 'b', and length 0 for the empty string.
  const Bytes expected = cat({{0xBE, 0xEF, 0x81, 0x80, 0, 1, 0, 2, 0, 0, 0, 0}, kQuestion,
                              {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 0, 0, 1},
                              {0xC0, 0x0C, 0, 16, 0, 1, 0, 0, 0, 5, 0, 4, 2, 'a', 'b', 0}});
  EXPECT_EQ(*bytes, expected);
  auto back = parse_message(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
}

TEST(DnsMessage, WriterRefusesCharacterDataOver255Bytes) {
  Message m;
  // A character-string has a single length byte, so 255 is the longest that fits. One byte more is
  // refused, neither cut nor split in two.
  m.answers.push_back({Name(), rr_type::kTxt, kClassIn, 0, TxtData{std::string(255, 'a')}});
  EXPECT_TRUE(write_message(m));
  m.answers[0].data = TxtData{std::string(256, 'a')};
  auto r = write_message(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CodecErrorKind::TooLong);
  EXPECT_EQ(r.error().message(), "character data too long, maximum 255");
}

TEST(DnsName, TextRules) {
  struct Case {
    std::string text;
    std::string error;  // "" when valid
  };
  const std::string l63(63, 'a');
  // 4 labels of 63 and one of 61 with dots: 63*4 + 61 + 4 = 317; build 253 and 254 exactly.
  const std::string n253 = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'b');
  // Three labels of 63, one of 61 and three dots make 253. The extra character makes the last
  // label 62, still allowed, so the total length is the one rule broken.
  const std::string n254 = n253 + "c";
  // A single trailing dot marks an absolute name and is not counted towards the 253. A second one
  // leaves an empty label, and a dot alone has no labels at all.
  const Case cases[] = {
      {"example.test", ""},
      {"Example.TEST.", ""},
      {"_corvane.abc-def.test", ""},
      {l63 + ".test", ""},
      {n253, ""},
      {n253 + ".", ""},
      {"", "invalid DNS name \"\": empty name"},
      {".", "invalid DNS name \".\": empty name"},
      {"a..b", "invalid DNS name \"a..b\": empty label"},
      {".a", "invalid DNS name \".a\": empty label"},
      {"a.b..", "invalid DNS name \"a.b..\": empty label"},
      {l63 + "a.test", "invalid DNS name \"" + l63 + "a.test\": label of 64 bytes, maximum 63"},
      {n254, "invalid DNS name \"" + n254 + "\": name of 254 characters, maximum 253"},
      {"bad name", "invalid DNS name \"bad name\": character not allowed in a name"},
      {"a/b", "invalid DNS name \"a/b\": character not allowed in a name"},
  };
  for (const Case& c : cases) {
    auto n = Name::from_text(c.text);
    // Success is turned into an empty string, so one comparison covers valid and invalid rows.
    EXPECT_EQ(n ? std::string() : n.error().message(), c.error) << c.text;
  }
  auto a = Name::from_text("WWW.Example.test.");
  auto b = Name::from_text("www.example.TEST");
  ASSERT_TRUE(a && b);
  // Here same_as() ignores both letter case and the trailing dot, whereas == tells the two names
  // apart. The last check shows that every label still counts.
  EXPECT_TRUE(a->same_as(*b));
  EXPECT_FALSE(*a == *b);
  EXPECT_TRUE(a->absolute());
  EXPECT_FALSE(b->absolute());
  EXPECT_FALSE(a->same_as(*Name::from_text("www.example")));
}

}  // namespace
}  // namespace platform::dns
