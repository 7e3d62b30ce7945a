/*
 * Checks that parse_http_url splits a plain http URL into host, port and path, and refuses
 * anything else.
 */
#include "platform/portmap/upnp_url.h"

#include <gtest/gtest.h>

namespace platform::portmap::detail {
namespace {

TEST(UpnpUrl, ParsesHostPortAndPath) {
  auto u = parse_http_url("http://192.168.7.1:5000/rootDesc.xml");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host, "192.168.7.1");
  EXPECT_EQ(u->port, 5000);
  EXPECT_EQ(u->path, "/rootDesc.xml");
  // With port and path left out, 80 and "/" are filled in.
  u = parse_http_url("http://192.168.7.1");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->port, 80);
  EXPECT_EQ(u->path, "/");
}

TEST(UpnpUrl, RefusesWhatCouldSteerOrSmuggleARequest) {
  // 65536 is one above the largest port. A space or line break in the path would end the request
  // line early and let the rest pass as headers.
  for (const char* bad : {"https://192.168.7.1/x", "ftp://192.168.7.1/", "http://", "http://:80/",
                          "http://user@192.168.7.1/", "http://192.168.7.1:0/", "http://192.168.7.1:65536/",
                          "http://192.168.7.1:80x/", "http://192.168.7.1/a b",
                          "http://192.168.7.1/a\r\nHost: evil"}) {
    EXPECT_FALSE(parse_http_url(bad)) << bad;
  }
}

}  // namespace
}  // namespace platform::portmap::detail
