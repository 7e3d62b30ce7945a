/*
 * Checks two address decisions: which kind of mapped address an IP stands for, and whether a QUIC
 * path may survive a network change. The second is driven through Hint, which holds the machine's
 * local addresses and compares them with the local address of a path. Paths are built in IPv6
 * form, while hints are written with plain IPv4 or IPv6 addresses, so the tables also cover
 * matching between the two forms.
 */
#include "corvane/socket/hint.h"

#include <gtest/gtest.h>

#include "corvane/socket/mapped_addr.h"
#include "platform/quic/driver/datagram_socket.h"

namespace corvane::socket {
namespace {

namespace udp = platform::udp;
using platform::quic::NetworkPath;

udp::Endpoint ep(const char* ip, std::uint16_t port) { return udp::Endpoint(boost::asio::ip::make_address(ip), port); }
udp::IpAddress ip(const char* text) { return boost::asio::ip::make_address(text); }

// A QUIC network path as the QUIC layer names it (IPv6 form throughout).
NetworkPath quic_path(const char* remote, std::optional<const char*> local) {
  NetworkPath n{platform::quic::driver::to_peer_address(ep(remote, 443)), std::nullopt};
  if (local) n.local_ip = udp::to_ipv6_form(ip(*local)).to_v6().to_bytes();
  return n;
}

TEST(MappedAddr, ClassifiesByPrefixAndKindAndIgnoresThePort) {
  struct Case {
    const char* address;
    ClassifiedAddr::Kind kind;
  };
  // The first three groups are the shared prefix and the fourth is the kind: 0 is Mixed, 1 Relay,
  // 3 Custom. A different third group, as in 510c, makes the address a plain IP whatever its kind
  // group says.
  for (const Case& c : {Case{"fd15:70a:510b::1", ClassifiedAddr::Kind::Mixed},
                        Case{"fd15:70a:510b:1::1", ClassifiedAddr::Kind::Relay},
                        Case{"fd15:70a:510b:3::7", ClassifiedAddr::Kind::Custom},
                        Case{"fd15:70a:510b:2::1", ClassifiedAddr::Kind::Ip},  // kind 2 is no mapped kind
                        Case{"fd15:70a:510c:1::1", ClassifiedAddr::Kind::Ip},
                        Case{"2001:db8::1", ClassifiedAddr::Kind::Ip},
                        Case{"::ffff:192.0.2.1", ClassifiedAddr::Kind::Ip},
                        Case{"192.0.2.1", ClassifiedAddr::Kind::Ip}}) {
    SCOPED_TRACE(c.address);
    const ClassifiedAddr got = classify_mapped_addr(ep(c.address, 80));
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.address, ep(c.address, 80));
  }
}

TEST(NetworkChangeHint, KeepsPathsByTheirRemoteKindAndLocalAddress) {
  const Hint some{{ip("10.0.1.3"), ip("2001:db8::5"), ip("127.0.0.1")}};
  const Hint none{};
  struct Case {
    const char* name;
    // Held by reference, so the hints must outlive the table.
    const Hint& hint;
    NetworkPath path;
    bool keep;
  };
  const Case cases[] = {
      {"relay path, no local addresses", none, quic_path("fd15:70a:510b:1::1", "10.0.1.2"), true},
      {"custom path", some, quic_path("fd15:70a:510b:3::1", std::nullopt), false},
      {"a whole device", some, quic_path("fd15:70a:510b::1", std::nullopt), false},
      {"direct, local unknown, no local addresses", none, quic_path("203.0.113.10", std::nullopt), true},
      {"direct, local known, no local addresses", none, quic_path("203.0.113.10", "10.0.1.3"), false},
      {"direct IPv4 from an address still held", some, quic_path("203.0.113.10", "10.0.1.3"), true},
      {"direct IPv4 from an address gone", some, quic_path("203.0.113.10", "10.0.1.2"), false},
      {"direct IPv6 from an address still held", some, quic_path("2001:db8::9", "2001:db8::5"), true},
      {"direct IPv6 from an address gone", some, quic_path("2001:db8::9", "2001:db8::6"), false},
      {"over loopback", some, quic_path("127.0.0.1", "127.0.0.1"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.hint.may_keep_path(0, c.path), c.keep);
  }
}

TEST(NetworkChangeHint, IsBuiltFromTheMachinesCurrentAddressesRegularFirst) {
  const platform::netmon::LocalAddresses listed{{ip("10.0.1.3"), ip("2001:db8::5")}, {ip("127.0.0.1"), ip("::1")}};
  // The vectors are compared element by element, so the order counts: regular addresses first,
  // then loopback.
  EXPECT_EQ(Hint::from(listed).local_addrs,
            (std::vector<udp::IpAddress>{ip("10.0.1.3"), ip("2001:db8::5"), ip("127.0.0.1"), ip("::1")}));
  // From the machine's own list: a path from loopback may stay, one from an address no interface
  // holds may not.
  auto mine = platform::netmon::local_addresses();
  ASSERT_TRUE(mine) << mine.error().message();
  const Hint now = Hint::from(*mine);
  EXPECT_TRUE(now.may_keep_path(0, quic_path("127.0.0.1", "127.0.0.1")));
  // The remote is the same loopback address as above, so the local address alone turns the answer
  // to false.
  EXPECT_FALSE(now.may_keep_path(0, quic_path("127.0.0.1", "192.0.2.254")));
}

}  // namespace
}  // namespace corvane::socket
