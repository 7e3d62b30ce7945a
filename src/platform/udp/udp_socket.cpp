/*
 * Opens, configures and drives one non-blocking UDP socket. bind() and rebind() get their
 * descriptor from open_and_bind(), adopt() brings its own, and configure() sets options on all of
 * them and records in atomic flags what the kernel granted. try_send() reads the GSO flag to
 * choose between one segmented send and a loop of single ones, both through send_one(); try_recv()
 * turns kernel control messages into a RecvMeta. I/O holds rebind_mutex_ shared for the whole
 * system call, so rebind(), which takes it exclusively, can't close a descriptor in use.
 */
#include "platform/udp/udp_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/log/log.h"

#ifndef UDP_SEGMENT
// Used when the system headers lack the name. Defining it doesn't mean the running kernel supports
// it: configure() probes for that.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace platform::udp {

namespace {

using platform::error::IoError;
using platform::error::IoKind;
using platform::error::Result;
using platform::error::unexpected;

constexpr const char* kUdpSocketTarget = "platform::udp";
// How long a rebind waits for its old port to come free: 40 pauses of 5 ms.
constexpr int kRebindAttempts = 40;
constexpr std::chrono::milliseconds kRebindPause{5};

// Reads errno, so call it straight after the failed system call, before anything else can
// overwrite it.
IoError os_error(std::string_view what) { return IoError::from_errno(errno, what); }

// The option length comes from T, so the argument's type matters: the literal 1 goes out as a
// 4-byte int, which is what these options take.
template <class T>
bool set_opt(int fd, int level, int name, T value) {
  return ::setsockopt(fd, level, name, &value, sizeof(value)) == 0;
}

// For messages only: an IPv6 address gets no brackets, so ::1 with port 4433 reads "::1:4433".
std::string describe(const Endpoint& ep) {
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

// Converts `ep` to a sockaddr of the socket's family; false when the families do not match.
bool to_sockaddr(const Endpoint& ep, bool ipv6, sockaddr_storage& out, socklen_t& len) {
  std::memset(&out, 0, sizeof(out));
  const Endpoint plain = from_ipv6_form(ep);
  if (ipv6) {
    if (!plain.address().is_v6()) return false;
    auto* sa = reinterpret_cast<sockaddr_in6*>(&out);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(plain.port());
    // Both sides hold address bytes in network order, so they are copied unchanged; only the port
    // needs htons.
    const auto bytes = plain.address().to_v6().to_bytes();
    std::memcpy(&sa->sin6_addr, bytes.data(), 16);
    // A link-local address such as fe80::1 is ambiguous without its interface, which the scope id
    // carries.
    sa->sin6_scope_id = plain.address().to_v6().scope_id();
    len = sizeof(sockaddr_in6);
  } else {
    if (!plain.address().is_v4()) return false;
    auto* sa = reinterpret_cast<sockaddr_in*>(&out);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(plain.port());
    const auto bytes = plain.address().to_v4().to_bytes();
    std::memcpy(&sa->sin_addr, bytes.data(), 4);
    len = sizeof(sockaddr_in);
  }
  return true;
}

// Anything that isn't AF_INET6 is read as IPv4, so the caller must know the family is one of the
// two; adopt() checks it first.
Endpoint from_sockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET6) {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(&ss);
    boost::asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &sa->sin6_addr, 16);
    return Endpoint(boost::asio::ip::address_v6(b, sa->sin6_scope_id), ntohs(sa->sin6_port));
  }
  const auto* sa = reinterpret_cast<const sockaddr_in*>(&ss);
  boost::asio::ip::address_v4::bytes_type b;
  std::memcpy(b.data(), &sa->sin_addr, 4);
  return Endpoint(boost::asio::ip::address_v4(b), ntohs(sa->sin_port));
}

}  // namespace

IpAddress to_ipv6_form(const IpAddress& ip) {
  if (ip.is_v4()) return boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, ip.to_v4());
  return ip;
}
Endpoint to_ipv6_form(const Endpoint& ep) { return Endpoint(to_ipv6_form(ep.address()), ep.port()); }

IpAddress from_ipv6_form(const IpAddress& ip) {
  // The is_v6() test has to come first: to_v6() throws on an IPv4 address.
  if (ip.is_v6() && ip.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
  return ip;
}
Endpoint from_ipv6_form(const Endpoint& ep) { return Endpoint(from_ipv6_form(ep.address()), ep.port()); }

Result<std::unique_ptr<UdpSocket>, IoError> UdpSocket::bind(const Endpoint& addr) {
  const Endpoint plain = from_ipv6_form(addr);
  // The family is fixed here for the object's life, from the unwrapped address, so every later
  // open_and_bind() creates the same kind of socket. If opening fails, fd_ is still -1 and the
  // destructor closes nothing.
  std::unique_ptr<UdpSocket> sock(new UdpSocket(plain, plain.address().is_v6()));
  auto fd = sock->open_and_bind(plain);
  if (!fd) return unexpected(fd.error());
  sock->fd_.store(*fd, std::memory_order_release);
  return sock;
}

UdpSocket::~UdpSocket() {
  const int fd = fd_.load();
  if (fd >= 0) ::close(fd);
}

// Returns a descriptor the caller then owns and leaves fd_ alone, so rebind() can call it
// repeatedly. It does overwrite the capability flags through configure().
Result<int, IoError> UdpSocket::open_and_bind(const Endpoint& addr) {
  const int fd = ::socket(ipv6_ ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return unexpected(os_error("creating UDP socket"));
  // The error is built as the argument, before close() runs, so close() can't disturb the errno it
  // reports.
  auto fail = [fd](IoError err) {
    ::close(fd);
    return unexpected(std::move(err));
  };
  // Must precede bind(), since Linux refuses the change on a bound socket. Unlike the options in
  // configure(), a refusal is fatal: without it the IPv6 socket could claim the IPv4 port too.
  if (ipv6_ && !set_opt(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1)) return fail(os_error("setting IPV6_V6ONLY"));
  configure(fd);
  sockaddr_storage ss{};
  socklen_t len = 0;
  to_sockaddr(addr, ipv6_, ss, len);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    const int err = errno;  // describing the address may change errno
    return fail(IoError::from_errno(err, "binding UDP socket to " + describe(addr)));
  }
  return fd;
}

void UdpSocket::configure(int fd) {
  // Large buffers absorb bursts at high rates; the system may cap them (rmem_max), which is fine.
  for (auto [opt, name] : {std::pair{SO_RCVBUF, "receive"}, std::pair{SO_SNDBUF, "send"}}) {
    // Setting a size may succeed and still be capped, so the value is read back. It stays 0 in the
    // log when either call fails.
    int got = 0;
    socklen_t len = sizeof(got);
    if (!set_opt(fd, SOL_SOCKET, opt, kBufferSize) || ::getsockopt(fd, SOL_SOCKET, opt, &got, &len) != 0 ||
        got < kBufferSize)
      KESTRUNE_DEBUG(kUdpSocketTarget, "socket buffer smaller than requested", {"buffer", std::string(name)},
                     {"requested", kBufferSize}, {"granted", got});
  }

  // ECN codepoints and destination addresses of received datagrams.
  if (ipv6_) {
    set_opt(fd, IPPROTO_IPV6, IPV6_RECVTCLASS, 1);
    set_opt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1);
  } else {
    set_opt(fd, IPPROTO_IP, IP_RECVTOS, 1);
    set_opt(fd, IPPROTO_IP, IP_PKTINFO, 1);
  }

  // Don't fragment: path MTU discovery probes must be lost, not split.
  const bool df = ipv6_ ? (set_opt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, IPV6_PMTUDISC_PROBE) &&
                           set_opt(fd, IPPROTO_IPV6, IPV6_DONTFRAG, 1))
                        : set_opt(fd, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_PROBE);
  // For IPv6 both options must succeed; one refusal is enough to report that datagrams may be
  // fragmented.
  may_fragment_.store(!df);

  // Stored anew for each socket configured, so a rebind also turns GSO back on after try_send()
  // had switched it off.
  gro_.store(set_opt(fd, IPPROTO_UDP, UDP_GRO, 1));
  // GSO is usable when the kernel knows the option (its value is given per send).
  int seg = 0;
  socklen_t seg_len = sizeof(seg);
  gso_.store(::getsockopt(fd, IPPROTO_UDP, UDP_SEGMENT, &seg, &seg_len) == 0);
}

// Until the descriptor is stored in fd_ near the end, only `fail` closes it; storing it earlier
// would let the destructor close it a second time on an error.
Result<std::unique_ptr<UdpSocket>, IoError> UdpSocket::adopt(int fd) {
  auto fail = [fd](IoError err) {
    ::close(fd);
    return unexpected(std::move(err));
  };
  int type = 0;
  socklen_t type_len = sizeof(type);
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) != 0) return fail(os_error("reading socket type"));
  if (type != SOCK_DGRAM) return fail(IoError(platform::error::IoKind::InvalidInput, "not a UDP socket"));
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return fail(os_error("reading UDP socket address"));
  if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6)
    return fail(IoError(platform::error::IoKind::InvalidInput, "not an IP socket"));
  const int flags = ::fcntl(fd, F_GETFL);
  // Keeps the other status flags. A blocking descriptor would let try_recv() sleep while holding
  // the shared lock, and rebind() would wait behind it.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail(os_error("making socket non-blocking"));
  (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  const Endpoint bound = from_sockaddr(ss);
  // The bound address doubles as the requested one, so both of rebind()'s choices start from the
  // same address.
  std::unique_ptr<UdpSocket> sock(new UdpSocket(bound, ss.ss_family == AF_INET6));
  // Whether an IPv6 socket is IPv6-only was settled at bind time; everything else is set here.
  sock->configure(fd);
  sock->fd_.store(fd, std::memory_order_release);
  return sock;
}

Result<Endpoint, IoError> UdpSocket::local_addr() const {
  // Keeps rebind() from closing the descriptor, and its number from being reused, during the call.
  std::shared_lock lock(rebind_mutex_);
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(fd_.load(), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return unexpected(os_error("reading UDP socket address"));
  return from_sockaddr(ss);
}

Result<void, IoError> UdpSocket::rebind() {
  // Has to run before the exclusive lock is taken: local_addr() locks the same mutex, which isn't
  // recursive. It also has to run before the close, while the port can still be read.
  auto current = local_addr();
  std::unique_lock lock(rebind_mutex_);
  const int old_fd = fd_.load();
  // Close first: the new socket takes over the same port.
  ::close(old_fd);
  // native_handle() takes no lock and can see this -1 until the new descriptor is stored.
  fd_.store(-1);
  Result<int, IoError> fd = current ? open_and_bind(*current) : unexpected(current.error());
  // A child this process forked holds a copy of the old socket until it runs its program, and the port
  // stays bound until then: it comes free a moment later. Taken for longer (by another socket), the
  // port goes and the requested address binds instead.
  for (int attempt = 0; current && !fd && fd.error().os_error() == EADDRINUSE && attempt < kRebindAttempts; ++attempt) {
    // The exclusive lock is held during the pauses, so sends and receives can wait here for up to
    // 40 × 5 = 200 ms. Only "address in use" is retried; an address that has vanished goes
    // straight to the fallback.
    std::this_thread::sleep_for(kRebindPause);
    fd = open_and_bind(*current);
  }
  // Also the path when the current address couldn't be read. If port 0 was requested and the
  // system had picked 50000, this binds to a newly picked port.
  if (!fd) fd = open_and_bind(requested_);
  if (!fd) {
    // Keep a socket in place so later calls fail cleanly and the next rebind tries again.
    const int placeholder = ::socket(ipv6_ ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    fd_.store(placeholder);
    return unexpected(fd.error());
  }
  fd_.store(*fd, std::memory_order_release);
  return {};
}

Result<void, IoError> UdpSocket::send_one(int fd, const Transmit& t, std::span<const std::uint8_t> bytes,
                                          std::optional<std::uint16_t> gso_size) {
  sockaddr_storage dest{};
  socklen_t dest_len = 0;
  if (!to_sockaddr(t.destination, ipv6_, dest, dest_len))
    return unexpected(IoError(IoKind::InvalidInput, "destination " + describe(t.destination) +
                                                        " is not of the socket's address family"));
  // Room for one of each message added below, with the IPv6 packet info as the larger of the two
  // kinds. On 64-bit Linux that is 24 + 24 + 40 = 88 bytes. A further message type needs its own
  // CMSG_SPACE here, as `add` checks no bounds.
  alignas(cmsghdr) std::array<std::uint8_t, CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(std::uint16_t)) +
                                                CMSG_SPACE(sizeof(in6_pktinfo))>
      control{};
  iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
  msghdr msg{};
  msg.msg_name = &dest;
  msg.msg_namelen = dest_len;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  // The full size for now, because CMSG_FIRSTHDR returns null when the length can't hold a header.
  msg.msg_controllen = control.size();
  std::size_t used = 0;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  // Writes one control message at `c` and steps past its padded size, so the next header stays
  // aligned.
  auto add = [&](int level, int type, const void* data, std::size_t size) {
    c->cmsg_level = level;
    c->cmsg_type = type;
    c->cmsg_len = CMSG_LEN(size);
    std::memcpy(CMSG_DATA(c), data, size);
    used += CMSG_SPACE(size);
    c = reinterpret_cast<cmsghdr*>(reinterpret_cast<std::uint8_t*>(c) + CMSG_SPACE(size));
  };
  if (t.ecn) {
    // Only the two ECN bits go out; the DSCP part of the byte is sent as 0.
    const int tos = *t.ecn & 3;
    add(ipv6_ ? IPPROTO_IPV6 : IPPROTO_IP, ipv6_ ? IPV6_TCLASS : IP_TOS, &tos, sizeof(tos));
  }
  if (gso_size) add(IPPROTO_UDP, UDP_SEGMENT, &*gso_size, sizeof(std::uint16_t));
  if (t.src_ip) {
    // Unwrapped so that the destination_ip of a received datagram can be passed back as the source
    // of a reply. An address of the other family adds no message, leaving the choice of source to
    // the kernel.
    const IpAddress src = from_ipv6_form(*t.src_ip);
    if (ipv6_ && src.is_v6()) {
      in6_pktinfo pi{};
      const auto b = src.to_v6().to_bytes();
      std::memcpy(&pi.ipi6_addr, b.data(), 16);
      add(IPPROTO_IPV6, IPV6_PKTINFO, &pi, sizeof(pi));
    } else if (!ipv6_ && src.is_v4()) {
      in_pktinfo pi{};
      const auto b = src.to_v4().to_bytes();
      std::memcpy(&pi.ipi_spec_dst, b.data(), 4);
      add(IPPROTO_IP, IP_PKTINFO, &pi, sizeof(pi));
    }
  }
  // Trimmed to what was written: the kernel would parse the zeroed rest as headers and reject
  // their length of 0.
  msg.msg_controllen = used;
  if (used == 0) msg.msg_control = nullptr;
  for (;;) {
    // A UDP send takes the whole buffer or fails, so there is no short count to handle.
    if (::sendmsg(fd, &msg, 0) >= 0) return {};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return unexpected(IoError(IoKind::WouldBlock, "UDP send would block"));
    const int err = errno;  // describing the address may change errno
    return unexpected(IoError::from_errno(err, "sending UDP datagram to " + describe(t.destination)));
  }
}

Result<void, IoError> UdpSocket::try_send(const Transmit& t) {
  std::shared_lock lock(rebind_mutex_);
  const int fd = fd_.load(std::memory_order_acquire);
  const std::size_t seg = t.segment_size.value_or(0);
  if (t.segment_size && seg == 0) return unexpected(IoError(IoKind::InvalidInput, "segment size 0"));
  // Contents that fit one segment need no GSO. Empty contents end here as well and go out as one
  // empty datagram, which the loop below would never send.
  if (!t.segment_size || t.contents.size() <= seg) return send_one(fd, t, t.contents, std::nullopt);
  // Rounds up: 3000 bytes in segments of 1200 give (3000 + 1199) / 1200 = 3 datagrams. A run of
  // more than kMaxSegments goes to the loop without switching GSO off.
  if (gso_.load() && (t.contents.size() + seg - 1) / seg <= kMaxSegments) {
    auto r = send_one(fd, t, t.contents, static_cast<std::uint16_t>(seg));
    // A full buffer says nothing about GSO support, so it is returned and the flag stays set.
    if (r || r.error().kind() == IoKind::WouldBlock || r.error().kind() == IoKind::InvalidInput) return r;
    // EIO (no checksum offload on the route) or EINVAL: the kernel will not segment for us.
    KESTRUNE_INFO(kUdpSocketTarget, "UDP GSO refused, sending datagrams one by one", {"error", r.error().message()});
    gso_.store(false);
  }
  // With 3000 bytes and segments of 1200 this sends 1200, 1200 and 600. It stops at the first
  // error, with the earlier datagrams already sent.
  for (std::size_t at = 0; at < t.contents.size(); at += seg) {
    auto r = send_one(fd, t, t.contents.subspan(at, std::min(seg, t.contents.size() - at)), std::nullopt);
    if (!r) return r;
  }
  return {};
}

Result<RecvMeta, IoError> UdpSocket::try_recv(std::span<std::uint8_t> buffer) {
  std::shared_lock lock(rebind_mutex_);
  const int fd = fd_.load(std::memory_order_acquire);
  sockaddr_storage src{};
  alignas(cmsghdr) std::array<std::uint8_t, 256> control{};
  iovec iov{buffer.data(), buffer.size()};
  msghdr msg{};
  msg.msg_name = &src;
  msg.msg_namelen = sizeof(src);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  ssize_t n;
  for (;;) {
    n = ::recvmsg(fd, &msg, 0);
    if (n >= 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return unexpected(IoError(IoKind::WouldBlock, "no UDP datagram waiting"));
    return unexpected(os_error("receiving UDP datagram"));
  }
  // recvmsg succeeds on a cut-off datagram and discards the rest, so this flag is the only sign of
  // the loss.
  if (msg.msg_flags & MSG_TRUNC) return unexpected(IoError(IoKind::InvalidData, "UDP datagram larger than the buffer"));
  RecvMeta meta;
  meta.source = to_ipv6_form(from_sockaddr(src));
  meta.len = static_cast<std::size_t>(n);
  // Holds unless a UDP_GRO message below says that several datagrams were joined.
  meta.stride = meta.len;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS) {
      // Linux delivers the IPv4 TOS as a single byte but the IPv6 traffic class as an int, hence
      // the two ways of reading. A TOS of 0xB9 gives ECN 1.
      meta.ecn = *reinterpret_cast<const std::uint8_t*>(CMSG_DATA(c)) & 3;
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS) {
      int tc = 0;
      std::memcpy(&tc, CMSG_DATA(c), sizeof(tc));
      meta.ecn = static_cast<std::uint8_t>(tc & 3);
    } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo pi{};
      std::memcpy(&pi, CMSG_DATA(c), sizeof(pi));
      boost::asio::ip::address_v4::bytes_type b;
      // ipi_addr is the destination from the packet's header; send_one() fills the other field,
      // ipi_spec_dst, to choose a source.
      std::memcpy(b.data(), &pi.ipi_addr, 4);
      meta.destination_ip = to_ipv6_form(IpAddress(boost::asio::ip::address_v4(b)));
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo pi{};
      std::memcpy(&pi, CMSG_DATA(c), sizeof(pi));
      boost::asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &pi.ipi6_addr, 16);
      meta.destination_ip = IpAddress(boost::asio::ip::address_v6(b));
    } else if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
      int gso = 0;
      std::memcpy(&gso, CMSG_DATA(c), sizeof(gso));
      // For 3000 bytes received with a segment size of 1200, the caller splits the buffer at 1200
      // and 2400, and the last datagram has 600 bytes.
      if (gso > 0) meta.stride = static_cast<std::size_t>(gso);
    }
  }
  return meta;
}

}  // namespace platform::udp
