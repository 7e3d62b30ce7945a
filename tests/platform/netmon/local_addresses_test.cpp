#include "platform/netmon/local_addresses.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/udp/udp_socket.h"

namespace platform::netmon {
namespace {

bool holds(const std::vector<IpAddress>& list, const IpAddress& a) {
  return std::find(list.begin(), list.end(), a) != list.end();
}

// The list is the system's: loopback addresses apart, each address once, and an address a socket
// can bind is on it while one no interface holds is not.
TEST(LocalAddresses, ListsWhatTheInterfacesHold) {
  auto got = local_addresses();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(holds(got->loopback, boost::asio::ip::make_address("127.0.0.1")));
  for (const auto& a : got->regular) {
    EXPECT_FALSE(a.is_loopback()) << a.to_string();
    EXPECT_EQ(std::count(got->regular.begin(), got->regular.end(), a), 1) << a.to_string();
    if (!a.is_v4()) continue;
    // Every IPv4 address listed is one this machine can send from.
    auto s = udp::UdpSocket::bind(udp::Endpoint(a, 0));
    EXPECT_TRUE(s) << a.to_string() << ": " << s.error().message();
  }
  const auto unheld = boost::asio::ip::make_address("192.0.2.254");  // a documentation address
  EXPECT_FALSE(holds(got->regular, unheld));
  EXPECT_FALSE(holds(got->loopback, unheld));
}

}  // namespace
}  // namespace platform::netmon
