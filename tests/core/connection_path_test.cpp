/*
 * Checks how a connection's paths become the short text shown to a user, from the address up to
 * the stored result. The first test fixes which addresses count as local, the next builds path
 * snapshots with made-up round trips and compares the whole description, and the last covers the
 * slot that keeps the latest text. No connection is opened: the paths are plain values, and the
 * round trip comes from a function handed in.
 */
#include "core/connection_path.h"

#include <gtest/gtest.h>

#include "corvane/secret_key.h"

namespace core {
namespace {

using namespace std::chrono_literals;
using corvane::socket::remote_map::PathData;
using corvane::socket::remote_map::PathWatcherState;
using corvane::socket::transports::NetworkPath;
using platform::quic::Duration;

NetworkPath ip(const char* addr) {
  return NetworkPath::Ip{platform::udp::Endpoint(boost::asio::ip::make_address(addr), 4433), std::nullopt};
}

NetworkPath relay() {
  auto url = corvane::RelayUrl::parse("https://relay.example.invalid/");
  return NetworkPath::Relay{*url, corvane::SecretKey::from_bytes(std::array<std::uint8_t, 32>{7}).public_key()};
}

TEST(LocalNetworkAddress, CountsOnlyPrivateLoopbackAndLinkLocalRanges) {
  struct Case {
    const char* addr;
    bool local;
  };
  const Case cases[] = {
      {"10.1.2.3", true},        {"127.0.0.1", true},      {"169.254.1.1", true},  {"169.253.1.1", false},
      {"172.15.0.1", false},     {"172.16.0.1", true},     {"172.31.255.255", true}, {"172.32.0.1", false},
      {"192.168.0.9", true},     {"192.169.0.1", false},   {"0.0.0.0", false},     {"100.64.0.1", false},
      {"8.8.8.8", false},        {"::1", true},            {"fd12::1", true},      {"fc00::1", true},
      {"fe80::1", true},         {"fec0::1", false},       {"2001:db8::1", false},
      {"::ffff:192.168.0.1", false},  // IPv4-mapped: the internet
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_local_network_address(boost::asio::ip::make_address(c.addr)), c.local) << c.addr;
  }
}

TEST(DescribePaths, NamesTheChosenPathWithItsRoundTripInWholeMilliseconds) {
  struct Case {
    std::vector<PathData> paths;
    std::optional<std::uint32_t> selected;
    std::string text;
  };
  // The number that ends each path is its id, and `selected` names that id, not a position in the
  // list. With no paths the id does not matter.
  const Case cases[] = {
      {{}, std::nullopt, "connecting\u2026"},
      {{}, 3, "connecting\u2026"},
      {{{ip("192.168.1.20"), {}, 0}}, std::nullopt, "direct \u00b7 LAN (1 ms)"},
      {{{ip("127.0.0.1"), {}, 0}, {ip("203.0.113.5"), {}, 1}}, 1, "direct \u00b7 internet (12345 ms)"},
      // A selected id that is not in the list falls back to the first path.
      {{{ip("203.0.113.5"), {}, 1}, {ip("10.0.0.2"), {}, 0}}, 9, "direct \u00b7 internet (12345 ms)"},
      {{{relay(), {}, 2}}, 2, "relayed (0 ms) \u2014 both sides behind strict NATs"},
      {{{NetworkPath::Custom{corvane::CustomAddr{1, {}}, std::nullopt}, {}, 4}}, 4, "direct \u00b7 internet (0 ms)"},
  };
  // Path 0 takes 1.9999 ms, path 1 12 s 345 ms, the others nothing.
  auto rtt = [](const PathData& p) -> Duration {
    // 1.9999 ms must print as 1 ms: the fraction is cut off, not rounded.
    if (p.path_id == 0) return 1999900ns;
    if (p.path_id == 1) return 12s + 345ms;
    return 0ns;
  };
  for (const Case& c : cases) {
    PathWatcherState snapshot{c.paths, c.selected};
    EXPECT_EQ(describe_paths(snapshot, rtt), c.text);
  }
}

// The first check needs a process in which no text has been remembered yet, since the slot
// outlives a single call.
TEST(ConnectionPathSlot, StartsEmptyAndKeepsTheLatestText) {
  EXPECT_EQ(last_connection_path(), std::nullopt);
  remember_connection_path("direct \u00b7 LAN (1 ms)");
  remember_connection_path("relayed (5 ms) \u2014 both sides behind strict NATs");
  EXPECT_EQ(last_connection_path(), "relayed (5 ms) \u2014 both sides behind strict NATs");
}

}  // namespace
}  // namespace core
