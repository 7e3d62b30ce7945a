/*
 * Exercises the UDP socket wrapper against real kernel sockets, mostly over loopback. A test binds
 * sockets with must_bind(), sends with try_send(), and collects arrivals with receive(), which
 * waits in poll because try_recv() does not block. The kernel may hand over several datagrams in
 * one delivery, so the metadata gives a total length and a stride, the size of each datagram but
 * perhaps a shorter last one. Received addresses are compared in IPv6 form, where IPv4 peers
 * appear as mapped addresses.
 */
#include "platform/udp/udp_socket.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

namespace platform::udp {
namespace {

using boost::asio::ip::make_address;

// Port 0 asks the system for a free port, which the tests read back through local_addr().
Endpoint ep(const char* ip, std::uint16_t port) { return Endpoint(make_address(ip), port); }

// ASSERT macros need a function that returns void, so a failed bind is recorded with ADD_FAILURE
// and null is returned.
std::unique_ptr<UdpSocket> must_bind(const Endpoint& e) {
  auto s = UdpSocket::bind(e);
  if (!s) ADD_FAILURE() << s.error().message();
  return s ? std::move(*s) : nullptr;
}

// Binding a throwaway socket to ::1 is the probe, because hosts and containers may run without
// IPv6.
bool ipv6_loopback_available() { return UdpSocket::bind(ep("::1", 0)).has_value(); }

// Receives until `want` bytes of datagrams arrived (loopback delivers at once; poll bounds the wait).
std::vector<std::pair<RecvMeta, std::vector<std::uint8_t>>> receive(UdpSocket& s, std::size_t want) {
  std::vector<std::pair<RecvMeta, std::vector<std::uint8_t>>> out;
  // Room for a full delivery of kMaxSegments datagrams of 1500 bytes, since one read may return
  // many at once.
  std::vector<std::uint8_t> buf(UdpSocket::kMaxSegments * 1500);
  std::size_t got = 0;
  while (got < want) {
    pollfd p{s.native_handle(), POLLIN, 0};
    // After five seconds without data the loop gives up and returns what it has, so a lost
    // datagram fails the caller's checks instead of hanging the test.
    if (::poll(&p, 1, 5000) != 1) break;
    auto r = s.try_recv(buf);
    if (!r) continue;
    // Progress is counted in bytes because the number of deliveries depends on how the kernel
    // groups datagrams. An empty datagram adds nothing to it.
    got += r->len;
    // The bytes are copied out because the next read overwrites buf.
    out.emplace_back(*r, std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r->len)));
  }
  return out;
}

TEST(UdpSocketTest, Ipv4PeersAppearInMappedFormWithEcnAndDestination) {
  auto a = must_bind(ep("127.0.0.1", 0));
  auto b = must_bind(ep("::ffff:127.0.0.1", 0));  // the mapped form binds an IPv4 socket
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(b->is_ipv6());
  EXPECT_FALSE(a->may_fragment()) << "don't-fragment is set";
  const auto b_addr = b->local_addr().value();
  const std::vector<std::uint8_t> data = {1, 2, 3};
  // Destinations are taken in either form.
  ASSERT_TRUE(a->try_send({to_ipv6_form(b_addr), 2, data, std::nullopt, std::nullopt}).has_value());
  ASSERT_TRUE(a->try_send({b_addr, 3, data, std::nullopt, make_address("127.0.0.1")}).has_value());
  auto got = receive(*b, 6);
  ASSERT_EQ(got.size(), 2u);
  // The sender is bound to a plain IPv4 address, so the expected value is converted to the mapped
  // form first.
  EXPECT_EQ(got[0].first.source, to_ipv6_form(a->local_addr().value()));
  EXPECT_EQ(got[0].first.source.address().to_string(), "::ffff:127.0.0.1");
  EXPECT_EQ(got[0].first.ecn, 2);
  EXPECT_EQ(got[1].first.ecn, 3);
  EXPECT_EQ(got[0].first.destination_ip, make_address("::ffff:127.0.0.1"));
  EXPECT_EQ(got[0].second, data);
  // For a datagram that arrives alone the stride equals its length.
  EXPECT_EQ(got[0].first.stride, 3u);
  // Nothing more waiting.
  std::vector<std::uint8_t> buf(2000);
  // There is no poll before this read, so it has to return at once with WouldBlock.
  auto none = b->try_recv(buf);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind(), platform::error::IoKind::WouldBlock);
}

TEST(UdpSocketTest, Ipv6SocketIsIpv6OnlyBesideAnIpv4SocketOnTheSamePort) {
  if (!ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback";
  auto v4 = must_bind(ep("0.0.0.0", 0));
  ASSERT_TRUE(v4);
  const auto port = v4->local_addr().value().port();
  // This bind succeeds because the IPv6 socket does not take IPv4 traffic; a dual-stack one would
  // collide with v4 on the same port.
  auto v6 = must_bind(ep("::", port));
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->is_ipv6());
  const std::vector<std::uint8_t> data = {9};
  // An IPv4 destination is the other socket's business.
  auto wrong = v6->try_send({ep("127.0.0.1", port), std::nullopt, data, std::nullopt, std::nullopt});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind(), platform::error::IoKind::InvalidInput);
  auto peer = must_bind(ep("::1", 0));
  ASSERT_TRUE(peer->try_send({ep("::1", port), 1, data, std::nullopt, std::nullopt}).has_value());
  auto got = receive(*v6, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first.source.address(), make_address("::1"));
  EXPECT_EQ(got[0].first.ecn, 1);
  EXPECT_EQ(got[0].first.destination_ip, make_address("::1"));
}

TEST(UdpSocketTest, SegmentedSendArrivesAsItsDatagramsWhateverTheOffloads) {
  auto a = must_bind(ep("127.0.0.1", 0));
  auto b = must_bind(ep("127.0.0.1", 0));
  ASSERT_TRUE(a && b);
  std::vector<std::uint8_t> data(2500);
  // The bytes are 1, 2 or 3 depending on the segment, so a swapped or missing segment shows up
  // when joined is compared.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i / 1000 + 1);
  // The fourth field is the segment size: 2500 bytes in steps of 1000 make three datagrams.
  ASSERT_TRUE(a->try_send({b->local_addr().value(), std::nullopt, data, 1000, std::nullopt}).has_value());
  // Split every delivery by its stride: three datagrams 1000, 1000, 500, in order.
  std::vector<std::size_t> sizes;
  std::vector<std::uint8_t> joined;
  for (auto& [meta, bytes] : receive(*b, data.size())) {
    // A stride of 0 would keep the loop below from ever advancing.
    ASSERT_GT(meta.stride, 0u);
    // One delivery of 2500 bytes with stride 1000 and three separate deliveries give the same
    // list; the min yields the final 500.
    for (std::size_t at = 0; at < meta.len; at += meta.stride) sizes.push_back(std::min(meta.stride, meta.len - at));
    joined.insert(joined.end(), bytes.begin(), bytes.end());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1000, 1000, 500}));
  EXPECT_EQ(joined, data);
  EXPECT_GE(a->max_transmit_segments(), 1u);
  EXPECT_GE(b->max_receive_segments(), 1u);
  // More segments than one offloaded send may carry go out one by one.
  const std::vector<std::uint8_t> many(70 * 10, 5);
  ASSERT_TRUE(a->try_send({b->local_addr().value(), std::nullopt, many, 10, std::nullopt}).has_value());
  std::size_t datagrams = 0;
  // Rounds up so that a shorter last datagram counts: 25 bytes with stride 10 are three.
  for (auto& [meta, bytes] : receive(*b, many.size())) datagrams += (meta.len + meta.stride - 1) / meta.stride;
  EXPECT_EQ(datagrams, 70u);
  // A segment size of 0 could not divide the payload, so it is an error and not a plain send.
  auto zero = a->try_send({b->local_addr().value(), std::nullopt, data, 0, std::nullopt});
  EXPECT_FALSE(zero.has_value());
}

TEST(UdpSocketTest, RebindKeepsThePortAndTheSocketWorking) {
  auto a = must_bind(ep("127.0.0.1", 0));
  auto b = must_bind(ep("127.0.0.1", 0));
  ASSERT_TRUE(a && b);
  const auto before = b->local_addr().value();
  ASSERT_TRUE(b->rebind().has_value());
  EXPECT_EQ(b->local_addr().value(), before);
  const std::vector<std::uint8_t> data = {4, 5};
  // Sending to the address read before the rebind shows that peers need not learn a new one.
  ASSERT_TRUE(a->try_send({before, std::nullopt, data, std::nullopt, std::nullopt}).has_value());
  auto got = receive(*b, 2);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second, data);
}

// A copy of the socket elsewhere (a child between fork and exec holds one) keeps the port bound after
// the rebind closed ours: held for a moment, the rebind waits for it and keeps the port; held for good,
// the socket moves to a fresh port and works.
TEST(UdpSocketTest, RebindWaitsForAPortACopyStillHoldsAndMovesOnlyWhenItStaysTaken) {
  // The two times lie on either side of how long rebind waits for the port: it outlasts 50 ms and
  // gives up before 2000 ms.
  for (const auto held : {std::chrono::milliseconds(50), std::chrono::milliseconds(2000)}) {
    SCOPED_TRACE(held.count());
    auto a = must_bind(ep("127.0.0.1", 0));
    auto b = must_bind(ep("127.0.0.1", 0));
    ASSERT_TRUE(a && b);
    const auto before = b->local_addr().value();
    // dup makes a second descriptor for the same kernel socket, so the port is freed when both are
    // closed.
    const int copy = ::dup(b->native_handle());
    ASSERT_GE(copy, 0);
    std::thread closer([copy, held] {
      std::this_thread::sleep_for(held);
      ::close(copy);
    });
    const bool rebound = b->rebind().has_value();
    // Read before the join, so in the long case this is the address in use while the copy still
    // holds the old port.
    const auto after = b->local_addr();
    // The join comes before the assertions: a failing ASSERT returns from the test, and destroying
    // a thread that is still joinable ends the process.
    closer.join();
    ASSERT_TRUE(rebound);
    ASSERT_TRUE(after);
    if (held < std::chrono::milliseconds(100)) {
      EXPECT_EQ(*after, before);
    } else {
      EXPECT_NE(after->port(), before.port());
    }
    const std::vector<std::uint8_t> data = {7};
    ASSERT_TRUE(a->try_send({*after, std::nullopt, data, std::nullopt, std::nullopt}).has_value());
    auto got = receive(*b, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].second, data);
  }
}

// The operating system's error reaches the message and the kind, not a later call's errno.
TEST(UdpSocketTest, BindAndSendFailuresCarryTheSystemsError) {
  auto a = must_bind(ep("127.0.0.1", 0));
  ASSERT_TRUE(a);
  // Binding the exact address and port that a holds must fail.
  auto taken = UdpSocket::bind(a->local_addr().value());
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().os_error(), EADDRINUSE);
  EXPECT_NE(taken.error().message().find("Address already in use"), std::string::npos) << taken.error().message();
  // A broadcast without SO_BROADCAST is refused with EACCES.
  const std::vector<std::uint8_t> data = {1};
  auto sent = a->try_send({ep("255.255.255.255", 9), std::nullopt, data, std::nullopt, std::nullopt});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().os_error(), EACCES);
  EXPECT_EQ(sent.error().kind(), platform::error::IoKind::PermissionDenied) << sent.error().message();
}

TEST(UdpSocketTest, EmptyDatagramIsDeliveredAsLengthZeroAndOversizeIsAnError) {
  auto a = must_bind(ep("127.0.0.1", 0));
  auto b = must_bind(ep("127.0.0.1", 0));
  ASSERT_TRUE(a && b);
  // Both datagrams are queued before anything is read, the empty one first, and arrive in that
  // order.
  ASSERT_TRUE(a->try_send({b->local_addr().value(), std::nullopt, {}, std::nullopt, std::nullopt}).has_value());
  const std::vector<std::uint8_t> big(100, 7);
  ASSERT_TRUE(a->try_send({b->local_addr().value(), std::nullopt, big, std::nullopt, std::nullopt}).has_value());
  pollfd p{b->native_handle(), POLLIN, 0};
  // Calls poll directly, because receive() counts bytes and would return at once when asked for 0.
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  std::vector<std::uint8_t> small(10);
  auto r = b->try_recv(small);
  ASSERT_TRUE(r.has_value());
  // Length 0 is a successful read, distinct from the WouldBlock error that means nothing is
  // waiting.
  EXPECT_EQ(r->len, 0u);
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  // The 100-byte datagram does not fit the 10-byte buffer, and the read reports that instead of
  // passing on a shortened payload.
  auto trunc = b->try_recv(small);
  ASSERT_FALSE(trunc.has_value());
  EXPECT_EQ(trunc.error().kind(), platform::error::IoKind::InvalidData);
}

TEST(UdpSocketTest, AnAdoptedDescriptorWorksLikeABoundSocketAndAWrongOneIsClosed) {
  // A blocking IPv4 socket bound by someone else.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in sa is still zero, so the system picks one.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  auto adopted = UdpSocket::adopt(fd);
  ASSERT_TRUE(adopted) << adopted.error().message();
  // The first star unwraps the result and the second the pointer; a is valid as long as adopted
  // lives.
  UdpSocket& a = **adopted;
  EXPECT_FALSE(a.is_ipv6());
  // adopt() switches the descriptor to non-blocking mode, which this reads back from the kernel.
  EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  std::vector<std::uint8_t> buf(1500);
  EXPECT_EQ(a.try_recv(buf).error().kind(), error::IoKind::WouldBlock);  // never blocks
  auto b = must_bind(ep("127.0.0.1", 0));
  const std::vector<std::uint8_t> data{1, 2, 3};
  ASSERT_TRUE(b->try_send({to_ipv6_form(a.local_addr().value()), std::nullopt, data, std::nullopt, std::nullopt}));
  auto got = receive(a, data.size());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first.source, to_ipv6_form(b->local_addr().value()));
  EXPECT_EQ(got[0].second, data);

  const int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(tcp, 0);
  auto refused = UdpSocket::adopt(tcp);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), error::IoKind::InvalidInput);
  // adopt() owns the descriptor even when it refuses it, so the caller must not close it again.
  // fcntl fails here because the number is no longer open.
  EXPECT_EQ(::fcntl(tcp, F_GETFD), -1);  // closed
}

TEST(UdpSocketTest, AddressFormsRoundTrip) {
  // IPv4 addresses gain and lose the ::ffff: prefix, native IPv6 ones pass through both ways
  // unchanged, and the port is kept.
  EXPECT_EQ(to_ipv6_form(ep("192.0.2.4", 5000)), ep("::ffff:192.0.2.4", 5000));
  EXPECT_EQ(from_ipv6_form(ep("::ffff:192.0.2.4", 5000)), ep("192.0.2.4", 5000));
  EXPECT_EQ(to_ipv6_form(ep("2001:db8::1", 1)), ep("2001:db8::1", 1));
  EXPECT_EQ(from_ipv6_form(ep("2001:db8::1", 1)), ep("2001:db8::1", 1));
  EXPECT_FALSE(UdpSocket::bind(ep("192.0.2.99", 0)).has_value()) << "an address not on this host";
}

}  // namespace
}  // namespace platform::udp
