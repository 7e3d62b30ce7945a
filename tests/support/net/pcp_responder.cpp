/*
 * Answers port-mapping requests from a background thread, using sockets opened beforehand in the
 * chosen namespace. The loop waits on the main socket and a stop pipe, and the first byte of a
 * datagram selects the protocol: version 0 is answered here, while version 2 MAP requests are
 * decoded, recorded and passed to the script. The record and the counter are shared with the
 * test's thread under one mutex; the remaining fields are set before the thread starts.
 */
#include "support/net/pcp_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <boost/asio/ip/address_v6.hpp>

namespace test_support::net {

using platform::error::Error;
using platform::error::Result;

namespace {

// Most significant byte first, as both protocols require: 0x14E7 is stored as 0x14, 0xE7.
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t get32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

Result<int, Error> bind_udp(const std::string& address) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(platform::portmap::kPcpServerPort);
  ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // The message is built before the close, which could overwrite errno.
    Error e("the PCP responder cannot bind " + address + ": " + std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return tl::unexpected(e);
  }
  return fd;
}

}  // namespace

std::vector<std::uint8_t> pcp_map_response(const PcpRequestSeen& req, std::uint8_t result, std::uint32_t lifetime_s,
                                            const std::string& external_ip, std::uint16_t external_port) {
  std::vector<std::uint8_t> b(platform::portmap::kPcpMapMessageSize, 0);
  b[0] = 2;
  // The top bit marks a response and the low bits repeat the MAP opcode: 0x80 | 1. Bytes left at
  // zero are reserved fields.
  b[1] = 0x81;
  b[3] = result;
  put32(b.data() + 4, lifetime_s);
  put32(b.data() + 8, 1234);
  std::copy(req.nonce.begin(), req.nonce.end(), b.begin() + 24);
  b[36] = 17;
  put16(b.data() + 40, req.internal_port);
  put16(b.data() + 42, external_port);
  auto ext = boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped,
                                              boost::asio::ip::make_address_v4(external_ip)).to_bytes();
  std::copy(ext.begin(), ext.end(), b.begin() + 44);
  return b;
}

Result<std::unique_ptr<PcpResponder>, Error> PcpResponder::start(const Namespace& ns, const std::string& address,
                                                                 const std::string& other_address, Script script,
                                                                 std::string nat_pmp_external) {
  std::unique_ptr<PcpResponder> r(new PcpResponder());
  r->script_ = std::move(script);
  r->nat_pmp_external_ = std::move(nat_pmp_external);
  {
    // A socket stays in the network namespace it was created in, so only the binding needs to
    // happen inside; the serving thread never enters. On an early return the destructor closes
    // whatever was already opened.
    auto entered = ns.enter();
    if (!entered) return tl::unexpected(entered.error());
    auto fd = bind_udp(address);
    if (!fd) return tl::unexpected(fd.error());
    r->fd_ = *fd;
    auto other = bind_udp(other_address);
    if (!other) return tl::unexpected(other.error());
    r->other_fd_ = *other;
  }
  if (::pipe(r->stop_) != 0) return tl::unexpected(Error("pipe failed"));
  // Started last, because serve() reads the sockets, pipe and script without a lock. The raw
  // pointer stays valid when the unique_ptr moves, and the destructor joins the thread before the
  // object goes.
  r->thread_ = std::thread([p = r.get()] { p->serve(); });
  return r;
}

PcpResponder::~PcpResponder() {
  // The thread is not joinable when start() failed halfway. Otherwise the byte wakes poll(), and
  // the join must precede the closes so that serve() never uses a closed descriptor.
  if (thread_.joinable()) {
    (void)::write(stop_[1], "x", 1);
    thread_.join();
  }
  for (int fd : {fd_, other_fd_, stop_[0], stop_[1]})
    if (fd >= 0) ::close(fd);
}

std::vector<PcpRequestSeen> PcpResponder::requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

int PcpResponder::nat_pmp_requests() const {
  std::lock_guard lock(mu_);
  return nat_pmp_;
}

void PcpResponder::serve() {
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    // Checked before the socket, so stopping wins over requests still queued.
    if (p[1].revents != 0) return;
    std::array<std::uint8_t, 1100> buf;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 2) continue;
    auto reply = [&](int fd, const std::vector<std::uint8_t>& bytes) {
      (void)::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    };
    if (buf[0] == 0) {  // NAT-PMP
      std::vector<std::uint8_t> b;
      if (buf[1] == 0) {
        b.assign(12, 0);
        b[1] = 128;
        put32(b.data() + 4, 1234);
        in_addr ext{};
        ::inet_pton(AF_INET, nat_pmp_external_.c_str(), &ext);
        std::memcpy(b.data() + 8, &ext, 4);
      } else if ((buf[1] == 1 || buf[1] == 2) && n >= 12) {
        b.assign(16, 0);
        // A response opcode is the request's plus 128: 1 (UDP) gives 129, 2 (TCP) gives 130.
        b[1] = static_cast<std::uint8_t>(128 + buf[1]);
        put32(b.data() + 4, 1234);
        std::memcpy(b.data() + 8, buf.data() + 4, 4);  // private and public port
        std::memcpy(b.data() + 12, buf.data() + 8, 4);  // lifetime
        // A suggested public port of 0 leaves the choice to the server, which grants the private
        // port: 4000 and 0 become 4000 and 4000.
        if (get16(b.data() + 10) == 0) put16(b.data() + 10, get16(b.data() + 8));
      } else {
        continue;
      }
      {
        std::lock_guard lock(mu_);
        ++nat_pmp_;
      }
      reply(fd_, b);
      continue;
    }
    if (n < static_cast<ssize_t>(platform::portmap::kPcpMapMessageSize) || buf[0] != 2 || buf[1] != 1) continue;
    PcpRequestSeen req;
    req.lifetime_s = get32(buf.data() + 4);
    boost::asio::ip::address_v6::bytes_type client;
    // An IPv4 client arrives in mapped form, so the recorded text reads like ::ffff:192.168.7.2.
    std::copy(buf.begin() + 8, buf.begin() + 24, client.begin());
    req.client = boost::asio::ip::address_v6(client).to_string();
    std::copy(buf.begin() + 24, buf.begin() + 36, req.nonce.begin());
    req.internal_port = get16(buf.data() + 40);
    req.suggested_external_port = get16(buf.data() + 42);
    {
      // Recorded before any answer goes out, so a test that has received a reply also finds its
      // request. The lock ends before the script runs, which may therefore call requests() itself.
      std::lock_guard lock(mu_);
      seen_.push_back(req);
    }
    // Replies go out in the script's order; an empty list leaves the request unanswered.
    for (const auto& r : script_(req)) reply(r.from_other_address ? other_fd_ : fd_, r.bytes);
  }
}

}  // namespace test_support::net
