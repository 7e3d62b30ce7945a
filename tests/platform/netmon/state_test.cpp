/*
 * Checks how two network snapshots are compared, and how one is queried and printed. base() builds
 * a fixed State and the tests alter copies of it, so an expectation rests on a known difference.
 * is_major and operator== run over the same table of changes: the first picks out those that
 * affect connectivity, the second must notice even the minor ones.
 */
#include "platform/netmon/state.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/netmon/print_state.h"

namespace platform::netmon {

namespace {

IpAddress ip(const char* s) { return boost::asio::ip::make_address(s); }

// Holds one regular address per family, and interfaces whose addresses agree with local_addresses.
// The tests index into these lists, so their order must stay as it is: regular[1] is the IPv6
// address and interfaces[1] is eth0.
State base() {
  State s;
  s.local_addresses.regular = {ip("10.0.0.1"), ip("2001:db8::1")};
  s.local_addresses.loopback = {ip("127.0.0.1"), ip("::1")};
  s.interfaces = {
      Interface{"lo", 1, true, true, {{ip("127.0.0.1"), {}}, {ip("::1"), Ipv6Flags{.permanent = true}}}},
      Interface{"eth0", 2, true, false, {{ip("10.0.0.1"), {}}, {ip("2001:db8::1"), Ipv6Flags{.permanent = true}}}}};
  s.have_v4 = true;
  s.have_v6 = true;
  s.default_route_interface = "eth0";
  s.default_gateway_v4 = boost::asio::ip::make_address_v4("10.0.0.254");
  return s;
}

TEST(IsMajor, FollowsTheRouteTheUsableFamiliesAndTheRegularAddressesOnly) {
  struct Case {
    const char* what;
    std::function<void(State&)> change;
    bool major;
  };
  const Case cases[] = {
      {"nothing", [](State&) {}, false},
      {"default route gone", [](State& s) { s.default_route_interface.reset(); }, true},
      {"default route moved", [](State& s) { s.default_route_interface = "wlan0"; }, true},
      {"gateway alone", [](State& s) { s.default_gateway_v4 = boost::asio::ip::make_address_v4("10.0.0.253"); }, false},
      {"IPv4 lost", [](State& s) { s.have_v4 = false; }, true},
      {"IPv6 lost", [](State& s) { s.have_v6 = false; }, true},
      {"address gained", [](State& s) { s.local_addresses.regular.push_back(ip("10.0.0.7")); }, true},
      {"address lost", [](State& s) { s.local_addresses.regular.erase(s.local_addresses.regular.begin()); }, true},
      {"address replaced", [](State& s) { s.local_addresses.regular[1] = ip("2001:db8::9"); }, true},
      {"IPv4 link-local gained", [](State& s) { s.local_addresses.regular.push_back(ip("169.254.3.4")); }, true},
      {"IPv6 link-local gained",
       [](State& s) { s.local_addresses.regular.push_back(boost::asio::ip::make_address_v6("fe80::1%2")); }, false},
      {"order", [](State& s) { std::swap(s.local_addresses.regular[0], s.local_addresses.regular[1]); }, false},
      {"loopback gained", [](State& s) { s.local_addresses.loopback.push_back(ip("127.0.0.2")); }, false},
      {"flags", [](State& s) { s.interfaces[1].addresses[1].flags->deprecated = true; }, false},
      {"interface without addresses",
       [](State& s) {
         s.interfaces.push_back(Interface{"dummy0", 3, false, false, {}});
       },
       false},
  };
  for (const Case& c : cases) {
    State after = base();
    c.change(after);
    EXPECT_EQ(is_major(base(), after), c.major) << c.what;
    // Swapping the arguments turns a gain into a loss, and the answer must stay the same.
    EXPECT_EQ(is_major(after, base()), c.major) << c.what << ", undone";
    // Equality is stricter than is_major: a new gateway or another address order already makes the
    // states unequal. The label itself is compared here, so renaming the "nothing" case breaks the
    // check.
    EXPECT_EQ(after == base(), std::string(c.what) == "nothing") << c.what;
  }
}

TEST(State, FlagsComeFromTheFirstInterfaceHoldingTheAddress) {
  State s = base();
  // eth1 comes after eth0 and holds the same address with other flags, so a lookup that took the
  // last match would return deprecated.
  s.interfaces.push_back(Interface{"eth1", 3, true, false, {{ip("2001:db8::1"), Ipv6Flags{.deprecated = true}}}});
  EXPECT_EQ(s.ipv6_flags(ip("2001:db8::1")), Ipv6Flags{.permanent = true});
  // An IPv4 address stored without flags and an address held nowhere both give nullopt.
  EXPECT_EQ(s.ipv6_flags(ip("10.0.0.1")), std::nullopt);
  EXPECT_EQ(s.ipv6_flags(ip("2001:db8::99")), std::nullopt);
}

TEST(State, DebugFormNamesEveryPart) {
  const std::string text = to_string(base());
  // With position 0, rfind can match only at the very start, which makes this a prefix test.
  EXPECT_EQ(text.rfind("State { ", 0), 0u) << text;
  for (const char* part : {"regular: [10.0.0.1, 2001:db8::1]", "loopback: [127.0.0.1, ::1]",
                           "2 eth0 up [10.0.0.1, 2001:db8::1 (permanent)]", "have_v4: true",
                           "default_route_interface: eth0", "default_gateway_v4: 10.0.0.254"})
    EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
  EXPECT_NE(to_string(State{}).find("default_route_interface: none"), std::string::npos);
}

}  // namespace
}  // namespace platform::netmon
