/*
 * Checks that an address token opens only under the key that made it, at an address it allows and
 * with its bytes intact. One retry token and one new token, issued at the same instant, are tried
 * through a table of keys and addresses, and opened ones must return what went into them. The
 * retry token is then damaged and shortened.
 */
#include "platform/quic/address_token.h"

#include <gtest/gtest.h>

namespace platform::quic {
namespace {

// Precondition: n is at most 20, the size of the backing array.
ConnectionId cid(std::uint8_t b, std::size_t n = 8) {
  std::array<std::uint8_t, 20> bytes{};
  bytes.fill(b);
  return *ConnectionId::from(std::span(bytes.data(), n));
}

TEST(QuicAddressToken, OpensOnlyForTheAddressItWasMadeFor) {
  const AddressTokens tokens(crypto::TokenKey::generate(crypto::CipherSuite::Aes256GcmSha384));
  const AddressTokens other_key(crypto::TokenKey::generate(crypto::CipherSuite::Aes256GcmSha384));
  TokenAddress client;
  // An IPv4 address in IPv4-mapped IPv6 form, so changing byte 15 below changes its last octet.
  client.ip = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
  client.port = 5000;
  TokenAddress other_port = client;
  other_port.port = 5001;
  TokenAddress other_ip = client;
  other_ip.ip[15] = 2;
  // Differs from a default Instant, so an unset issue time could not pass the comparison below.
  const Instant t0 = Instant{} + std::chrono::hours(5);

  const Bytes retry = tokens.retry_token(client, cid(1, 20), cid(2), t0);
  const Bytes fresh = tokens.new_token(client, t0);
  struct Case {
    const char* name;
    const AddressTokens* key;
    const Bytes* token;
    const TokenAddress* at;
    // Empty means the token must be refused.
    std::optional<AddressToken::Kind> opens;
  };
  // The port separates the two kinds: a retry token is bound to it, a new token only to the IP.
  for (const Case& c : {
           Case{"retry, same address", &tokens, &retry, &client, AddressToken::Kind::Retry},
           Case{"retry, other port", &tokens, &retry, &other_port, std::nullopt},
           Case{"retry, other ip", &tokens, &retry, &other_ip, std::nullopt},
           Case{"new token, same address", &tokens, &fresh, &client, AddressToken::Kind::NewToken},
           Case{"new token, other port", &tokens, &fresh, &other_port, AddressToken::Kind::NewToken},
           Case{"new token, other ip", &tokens, &fresh, &other_ip, std::nullopt},
           Case{"another endpoint's key", &other_key, &fresh, &client, std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    auto t = c.key->open(*c.token, *c.at);
    ASSERT_EQ(t.has_value(), c.opens.has_value());
    if (!t) continue;
    EXPECT_EQ(t->kind, *c.opens);
    EXPECT_EQ(t->issued, t0);
    if (t->kind == AddressToken::Kind::Retry) {
      // The two ids differ in both length and fill, so swapping them would be noticed.
      EXPECT_EQ(t->original_dcid, cid(1, 20));
      EXPECT_EQ(t->retry_scid, cid(2));
    }
  }
  // Any changed byte, and any truncation, makes it nobody's token.
  for (std::size_t i = 0; i < retry.size(); i += 7) {
    // A fresh copy each round keeps the damage to a single bit, at bytes 0, 7, 14 and so on.
    Bytes bad = retry;
    bad[i] ^= 0x01;
    EXPECT_FALSE(tokens.open(bad, client)) << i;
  }
  EXPECT_FALSE(tokens.open(ByteSpan(retry).first(retry.size() - 1), client));
  EXPECT_FALSE(tokens.open(Bytes{}, client));
}

}  // namespace
}  // namespace platform::quic
