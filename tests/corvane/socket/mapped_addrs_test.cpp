#include "corvane/socket/mapped_addrs/addr_map.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/secret_key.h"
#include "support/log/captured_log.h"

// The sequence counters are process-wide: this file is a test program of its own, and the first
// test below runs in a fresh process (ctest runs every test case as a process of its own).

namespace corvane::socket::mapped_addrs {
namespace {

namespace udp = platform::udp;
using platform::log::Level;
using test_support::CapturedLog;
using transports::PathAddr;
using transports::RelayPath;

udp::Endpoint ep(const char* ip, std::uint16_t port) { return udp::Endpoint(boost::asio::ip::make_address(ip), port); }

RelayUrl url(const char* text) { return RelayUrl::parse(text).value(); }

// Counts newly issued addresses by their log line; a repeated key must not add one.
std::size_t generated(const CapturedLog& log) {
  std::size_t n = 0;
  for (const auto& e : log.events())
    if (e.message == "generated new addr" && e.target == "corvane::socket::mapped_addrs") ++n;
  return n;
}

TEST(MappedAddrs, AFreshProcessNumbersEachKindFromOneAndRepeatsNothing) {
  CapturedLog log("corvane::socket::mapped_addrs=trace");
  MappedAddrs maps;
  const EndpointId a = SecretKey::generate().public_key();
  const EndpointId b = SecretKey::generate().public_key();
  // The key is the pair of URL and endpoint id, so changing either one yields a new address.
  const RelayMappedAddr r1 = maps.relay_addrs.get_or_create(RelayPath{url("https://relay.example/"), a});
  const RelayMappedAddr r2 = maps.relay_addrs.get_or_create(RelayPath{url("https://relay.example/"), b});
  const RelayMappedAddr r3 = maps.relay_addrs.get_or_create(RelayPath{url("https://other.example/"), a});
  EXPECT_EQ(r1.ip().to_string(), "fd15:70a:510b:1::1");
  EXPECT_EQ(r2.ip().to_string(), "fd15:70a:510b:1::2");  // same URL, other device
  EXPECT_EQ(r3.ip().to_string(), "fd15:70a:510b:1::3");  // same device, other URL
  EXPECT_EQ(maps.endpoint_addrs.get_or_create(a).ip().to_string(), "fd15:70a:510b::1");
  const CustomAddr custom{7, CustomAddrBytes::from_bytes(std::vector<std::uint8_t>{1, 2})};
  EXPECT_EQ(debug(maps.custom_addrs.get_or_create(custom)), "CustomMappedAddr(fd15:70a:510b:3::1)");
  // Three relay addresses, one endpoint address and one custom address make five.
  EXPECT_EQ(generated(log), 5u);

  // Clearing first makes the next count cover the repeated call alone.
  log.clear();
  EXPECT_EQ(maps.relay_addrs.get_or_create(RelayPath{url("https://relay.example/"), a}), r1);
  EXPECT_EQ(generated(log), 0u);
  EXPECT_EQ(maps.relay_addrs.len(), 3u);
  EXPECT_EQ(maps.relay_addrs.lookup(r2)->endpoint_id, b);
  // Relay addresses carry this fixed port, whatever the number of the address.
  EXPECT_EQ(r1.socket_addr().port(), 12345);

  // Another socket's tables share the counters: no address is issued twice in a process.
  MappedAddrs other;
  // `a` already had ::1 in the first tables. These tables do not know it, so the shared counter
  // hands out ::2.
  EXPECT_EQ(other.endpoint_addrs.get_or_create(a).ip().to_string(), "fd15:70a:510b::2");
  EXPECT_FALSE(other.relay_addrs.lookup(r1));  // issued by the first socket's table
}

TEST(MappedAddrs, ConvertsPeerAddressesToPathsAndLogsWhatHasNone) {
  MappedAddrs maps;
  const EndpointId id = SecretKey::generate().public_key();
  // The tables must be filled before the cases are built, since the cases use the issued
  // addresses.
  const RelayMappedAddr relay = maps.relay_addrs.get_or_create(RelayPath{url("https://relay.example/"), id});
  const CustomAddr custom{3, CustomAddrBytes::from_bytes(std::vector<std::uint8_t>{9})};
  const CustomMappedAddr cm = maps.custom_addrs.get_or_create(custom);
  const EndpointIdMappedAddr mixed = maps.endpoint_addrs.get_or_create(id);
  struct Case {
    udp::Endpoint addr;
    std::optional<PathAddr> want;
    const char* error;  // the ERROR message, or null
  };
  const std::string prefix = "Failed to convert addr to transport addr: ";
  // Three outcomes are covered: a plain IP becomes an IP path, a mapped address known to its table
  // becomes the stored path, and an unknown or mixed one gives no path and one error. The ::ff
  // entries have a valid prefix and kind but were never issued here.
  const Case cases[] = {
      {ep("::ffff:192.0.2.1", 7), PathAddr::ip(ep("192.0.2.1", 7)), nullptr},  // canonical IPv4
      {ep("2001:db8::1", 7), PathAddr::ip(ep("2001:db8::1", 7)), nullptr},
      {ep("192.0.2.9", 80), PathAddr::ip(ep("192.0.2.9", 80)), nullptr},
      {ep("fd15:70a:510b:2::1", 5), PathAddr::ip(ep("fd15:70a:510b:2::1", 5)), nullptr},  // kind 2: plain IP
      {udp::Endpoint(relay.ip(), 80), PathAddr::relay(url("https://relay.example/"), id), nullptr},  // port ignored
      {cm.socket_addr(), PathAddr::custom(custom), nullptr},
      {ep("fd15:70a:510b:1::ff", 12345), std::nullopt, "Unknown relay mapped addr"},
      {ep("fd15:70a:510b:3::ff", 12345), std::nullopt, "Unknown custom mapped addr"},
      {mixed.socket_addr(), std::nullopt, "Mixed mapped addr has no transport address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr.address().to_string());
    // A fresh capture per case keeps one case's error out of the next one's count.
    CapturedLog log("corvane::socket::remote_map=error");
    EXPECT_EQ(mapped_to_transport_addr(c.addr, maps.relay_addrs, maps.custom_addrs), c.want);
    const auto events = log.events();
    if (c.error) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].level, Level::Error);
      EXPECT_EQ(events[0].message, prefix + c.error);
      // The address is not logged as a structured field, so the fixed message is all there is.
      EXPECT_TRUE(events[0].fields.empty());
    } else {
      EXPECT_TRUE(events.empty());
    }
  }
}

TEST(MappedAddrs, ConcurrentCallersWithOneKeyGetOneAddress) {
  MappedAddrs maps;
  const EndpointId id = SecretKey::generate().public_key();
  // The elements need some starting value; each thread overwrites its own slot.
  std::vector<EndpointIdMappedAddr> got(8, EndpointIdMappedAddr::from_bytes({}));
  std::vector<std::thread> threads;
  // Every thread writes a different element and all are joined before the reads, so the vector
  // needs no lock.
  for (std::size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] { got[i] = maps.endpoint_addrs.get_or_create(id); });
  for (auto& t : threads) t.join();
  for (const auto& a : got) EXPECT_EQ(a, got[0]);
  // Equal results alone would not rule out a second entry, so the table size and the reverse
  // lookup are checked too.
  EXPECT_EQ(maps.endpoint_addrs.len(), 1u);
  EXPECT_EQ(maps.endpoint_addrs.lookup(got[0]), id);
}

}  // namespace
}  // namespace corvane::socket::mapped_addrs
