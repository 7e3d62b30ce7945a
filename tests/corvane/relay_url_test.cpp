/*
 * Checks that relay URLs are normalised when parsed and that malformed text yields an error with a
 * message.
 */
#include "corvane/relay_url.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(RelayUrl, NormalisesWhatItParses) {
  struct Case {
    const char* in;
    const char* out;
  };
  // For https, the host is lowercased, default port 443 dropped and "/a/../b" resolved to "/b". An
  // empty path becomes "/" for https but stays empty for quic.
  const Case cases[] = {
      {"https://relay.example.com", "https://relay.example.com/"},
      {"HTTPS://Relay.Example.COM:443/a/../b", "https://relay.example.com/b"},
      {"http://10.0.0.1:3340/", "http://10.0.0.1:3340/"},
      {"quic://relay:7842", "quic://relay:7842"},
  };
  for (const auto& c : cases) {
    auto u = RelayUrl::parse(c.in);
    ASSERT_TRUE(u.has_value()) << c.in;
    EXPECT_EQ(u->text(), c.out);
  }
  EXPECT_EQ(RelayUrl::parse("https://r.example/")->debug(), "RelayUrl(\"https://r.example/\")");
  for (const char* bad : {"", "relay.example.com", "/path", "https://exa mple.com/"}) {
    auto u = RelayUrl::parse(bad);
    ASSERT_FALSE(u.has_value()) << bad;
    EXPECT_FALSE(u.error().message().empty());
  }
}

}  // namespace
}  // namespace corvane
