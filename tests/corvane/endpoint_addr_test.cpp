/*
 * Checks the order in which an endpoint address lists its relay, IP and custom addresses, and that
 * equal entries merge.
 */
#include "corvane/endpoint_addr.h"

#include <gtest/gtest.h>

#include "corvane/secret_key.h"

namespace corvane {
namespace {

TEST(EndpointAddr, SetOrdersRelaysThenIpsThenCustomAndMergesDuplicates) {
  std::array<std::uint8_t, 32> seed{};
  EndpointAddr addr(SecretKey::from_bytes(seed).public_key());
  // Entries go in roughly backwards, so the order read below can't come from insertion.
  addr.addrs.insert(CustomAddr{1, CustomAddrBytes::from_bytes({})});
  addr.addrs.insert(*SocketAddr::parse("[::1]:1"));
  addr.addrs.insert(*SocketAddr::parse("9.9.9.9:1"));
  addr.addrs.insert(*RelayUrl::parse("https://b.example/"));
  addr.addrs.insert(*RelayUrl::parse("https://a.example/"));
  // Parsing adds the trailing slash, which makes this equal to the entry before it: six inserts
  // leave five entries.
  addr.addrs.insert(*RelayUrl::parse("https://a.example"));
  ASSERT_EQ(addr.addrs.size(), 5u);
  auto it = addr.addrs.begin();
  EXPECT_EQ(std::get<RelayUrl>(*it++).text(), "https://a.example/");
  EXPECT_EQ(std::get<RelayUrl>(*it++).text(), "https://b.example/");
  // Among IPs, IPv4 sorts before IPv6.
  EXPECT_EQ(std::get<SocketAddr>(*it++).text(), "9.9.9.9:1");
  EXPECT_EQ(std::get<SocketAddr>(*it++).text(), "[::1]:1");
  EXPECT_TRUE(std::holds_alternative<CustomAddr>(*it++));
  EXPECT_EQ(addr.relay_url()->text(), "https://a.example/");
  EXPECT_EQ(addr.ip_addrs().size(), 2u);
}

}  // namespace
}  // namespace corvane
