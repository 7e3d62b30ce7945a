/*
 * Checks that socket addresses keep their text through parse and print, that malformed text is
 * refused, and that comparison follows a fixed order.
 */
#include "corvane/socket_addr.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(SocketAddr, TextRoundTrips) {
  for (const char* text : {"1.2.3.4:5", "[::1]:443", "[2001:db8::1%3]:9", "[2001:db8:0:1:1:1:1:1]:1", "[::ffff:1.2.3.4]:80"}) {
    auto a = SocketAddr::parse(text);
    ASSERT_TRUE(a.has_value()) << text;
    EXPECT_EQ(a->text(), text);
  }
  // RFC 5952: lower case, longest zero run compressed.
  EXPECT_EQ(SocketAddr::parse("[2001:DB8:0:0:1:0:0:1]:1")->text(), "[2001:db8::1:0:0:1]:1");
  // These lack a port or its digits, exceed 65535, lack brackets, or use a scope, host name or
  // sign that is not plain digits.
  for (const char* bad : {"1.2.3.4", "1.2.3.4:", "1.2.3.4:65536", "[::1]", "::1:5", "[::1%x]:5", "host:80", "1.2.3.4:+5"})
    EXPECT_FALSE(SocketAddr::parse(bad).has_value()) << bad;
}

TEST(SocketAddr, OrdersV4BeforeV6ThenAddressThenPort) {
  // Dereferences without a check, so the text must be valid.
  auto p = [](const char* t) { return *SocketAddr::parse(t); };
  EXPECT_LT(p("255.255.255.255:9"), p("[::]:1"));
  EXPECT_LT(p("1.2.3.4:9"), p("1.2.3.5:1"));
  EXPECT_LT(p("1.2.3.4:1"), p("1.2.3.4:2"));
  EXPECT_LT(p("[::1]:9"), p("[::2]:1"));
  EXPECT_LT(SocketAddr::v6({}, 1, 0, 0), SocketAddr::v6({}, 1, 1, 0));
  EXPECT_LT(SocketAddr::v6({}, 1, 0, 1), SocketAddr::v6({}, 1, 1, 0));  // flow label before scope
}

}  // namespace
}  // namespace corvane
