/*
 * Takes pairing codes through both directions and samples the nonces that go into them. Payloads
 * pass through make_pairing_code and back through parse_pairing_code, which pins the exact JSON
 * text and the characters a code may hold. The reader is then given a table of texts, many of them
 * wrapped by code_of_json so that they reach the JSON stage without the writer's help. Each row
 * ends in the parsed payload or in one of three messages.
 */
#include "core/pairing/pairing_code.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/encoding/base64.h"

namespace core::pairing {
namespace {

// Puts the given bytes under a valid prefix and encoding, so a refusal must come from the JSON and
// not from the wrapping. The content is not checked here, which lets the table pass invalid UTF-8
// or trailing text.
std::string code_of_json(const std::string& json) {
  return "kspair1:" + platform::encoding::base64url_encode(std::span<const std::uint8_t>(
                          reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
}

// The JSON rows in the reader table spell out these same four values, so a change here must be
// repeated in the rows that expect success.
const QrPayload kPayload{1, "Desk", "ksaddrAAAA", "0123456789abcdef0123"};

TEST(PairingCode, RoundTripsEveryNameAndWritesCompactJsonInOrder) {
  // The control-character literal has seven characters, so length 8 also takes in its closing NUL.
  // With the one appended after it, the name holds two NULs before "end".
  const std::string names[] = {
      "Desk",
      "say \"hi\"",
      "back\\slash",
      std::string("ctl\x01\x1f\n\t", 8) + std::string(1, '\0') + "end",
      "Küche — 台所 Ωmega 😀",
      "",
  };
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    QrPayload p{1, name, "ksaddr-x_y", new_pairing_nonce()};
    const std::string code = make_pairing_code(p);
    EXPECT_EQ(code.rfind("kspair1:", 0), 0u);
    // The bounds leave 33 to 126, printable ASCII without the space, whatever bytes the name held.
    for (unsigned char c : code) EXPECT_TRUE(c > 32 && c < 127) << code;
    EXPECT_EQ(code.find('='), std::string::npos);
    auto back = parse_pairing_code(code);
    ASSERT_TRUE(back.has_value()) << back.error().report();
    EXPECT_EQ(*back, p);
  }
  EXPECT_EQ(qr_payload_json({1, "a\"b\\c\x01", "ksaddr", "k"}), R"({"v":1,"n":"a\"b\\c\u0001","a":"ksaddr","k":"k"})");
  EXPECT_EQ(qr_payload_json({1, "Küche", "", ""}), "{\"v\":1,\"n\":\"K\xc3\xbc" "che\",\"a\":\"\",\"k\":\"\"}");
  // A name that is not UTF-8 is written lossily rather than making no code at all.
  EXPECT_EQ(parse_pairing_code(make_pairing_code({1, "a\xff", "", ""}))->n, "a\xef\xbf\xbd");
}

TEST(PairingCode, ReaderCasesTable) {
  const std::string good = make_pairing_code(kPayload);
  // "kspair1:" is eight characters long, so this leaves the bare encoded part for rows that change
  // the prefix or cut the body.
  const std::string body = good.substr(8);
  const std::string not_code = "that isn't a Kestrune pairing code (expected kspair1:\xe2\x80\xa6)";
  const std::string damaged = "damaged pairing code";
  const std::string newer = "this pairing code needs a newer Kestrune";
  struct Case {
    std::string text;
    std::string error;  // empty: parses to kPayload
    std::string cause;  // when non-empty, the first cause's message starts with it
  };
  // White space is dropped at the ends, but a line break inside the body is damage. A version that
  // is a small integer other than 1 (0 or 2) asks for a newer program, while 256 and -1 are out of
  // range and count as damage. Object keys may come in another order and an unknown one is
  // ignored; the array form needs exactly four items.
  const std::vector<Case> cases = {
      {good, "", ""},
      {" \t\r\n" + good + "\n\n  ", "", ""},
      {"\xe2\x80\x83" + good + "\xc2\xa0", "", ""},  // Unicode white space (em space, no-break space)
      {"kspair1:" + body.substr(0, 10) + "\n" + body.substr(10), damaged, "invalid symbol"},
      {"KSPAIR1:" + body, not_code, ""},
      {"Kspair1:" + body, not_code, ""},
      {"", not_code, ""},
      {"   ", not_code, ""},
      {"kspair1", not_code, ""},
      {"ksaddr1:" + body, not_code, ""},
      {"kspair1:", damaged, "invalid JSON: the text ends too early"},
      {good + "=", damaged, ""},
      {good + "==", damaged, ""},
      {"kspair1:" + body.substr(0, 1), damaged, ""},
      {code_of_json(R"({"k":"0123456789abcdef0123","a":"ksaddrAAAA","n":"Desk","v":1,"x":[{"k":1}]})"), "", ""},
      {code_of_json(R"( [1,"Desk","ksaddrAAAA","0123456789abcdef0123"] )"), "", ""},
      {code_of_json(R"({"v":1,"n":"Desk","a":"ksaddrAAAA"})"), damaged, "missing field `k`"},
      {code_of_json(R"({"v":1,"n":"Desk","a":"ksaddrAAAA","k":"x","k":"y"})"), damaged, "duplicate field `k`"},
      {code_of_json(R"([1,"Desk","ksaddrAAAA"])"), damaged, "invalid length 3"},
      {code_of_json(R"([1,"Desk","ksaddrAAAA","0123456789abcdef0123","x"])"), damaged, "invalid length 5"},
      {code_of_json(R"({"v":2,"n":"Desk","a":"ksaddrAAAA","k":"0123456789abcdef0123"})"), newer, ""},
      {code_of_json(R"({"v":0,"n":"Desk","a":"ksaddrAAAA","k":"0123456789abcdef0123"})"), newer, ""},
      {code_of_json(R"({"v":256,"n":"Desk","a":"ksaddrAAAA","k":"0123456789abcdef0123"})"), damaged, "invalid value: integer `256`"},
      {code_of_json(R"({"v":-1,"n":"Desk","a":"ksaddrAAAA","k":"0123456789abcdef0123"})"), damaged, "invalid value: integer `-1`"},
      {code_of_json(R"({"v":1.5,"n":"Desk","a":"ksaddrAAAA","k":"0123456789abcdef0123"})"), damaged, "invalid type: number"},
      {code_of_json(R"({"v":"1","n":"Desk","a":"ksaddrAAAA","k":"0123456789abcdef0123"})"), damaged, "invalid type: string"},
      {code_of_json(R"({"v":1,"n":null,"a":"ksaddrAAAA","k":"0123456789abcdef0123"})"), damaged, "invalid type: null"},
      {code_of_json(R"({"v":1,"n":"Desk","a":"ksaddrAAAA","k":"0123456789abcdef0123"} x)"), damaged, "invalid JSON at byte"},
      {code_of_json("\"text\""), damaged, "invalid type: string, expected struct QrPayload"},
      {code_of_json("{\"v\":1,\"n\":\"\xff\",\"a\":\"\",\"k\":\"\"}"), damaged, "invalid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_pairing_code(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().report();
      EXPECT_EQ(*r, kPayload);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
    // Only the damaged message wraps a cause; the other two stand alone.
    if (c.error != damaged) {
      EXPECT_EQ(r.error().cause(), nullptr);
    } else {
      ASSERT_NE(r.error().cause(), nullptr);
      // This is a prefix match, so an empty c.cause fits whatever message is there. Those rows
      // just require that a cause exists.
      EXPECT_EQ(r.error().cause()->message().rfind(c.cause, 0), 0u) << r.error().cause()->message();
    }
  }
}

TEST(PairingCode, NoncesAreTwentyLowerHexDigitsAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string n = new_pairing_nonce();
    ASSERT_EQ(n.size(), 20u);
    for (char c : n) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << n;
    seen.insert(n);
  }
  // The set drops repeats, so a size of 64 means no two were equal. Twenty hex digits are 80 bits,
  // which makes a chance repeat among 64 random nonces negligible.
  EXPECT_EQ(seen.size(), 64u);
  EXPECT_NE(new_pairing_nonce(), new_pairing_nonce());
}

}  // namespace
}  // namespace core::pairing
