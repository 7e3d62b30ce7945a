#pragma once
// A non-blocking UDP socket for QUIC: batched sends (UDP GSO) and receives (UDP GRO) with a fallback
// to one datagram per call when the kernel refuses, ECN in both directions, the local destination
// address of each datagram, the don't-fragment flag for path MTU discovery, 7 MiB buffers, rebinding
// after a network change.
//
// Addresses towards the caller are always in IPv6 form: an IPv4 peer appears as ::ffff:a.b.c.d. An
// IPv6 socket is IPv6-only, so an IPv4 socket can sit beside it (on the same port, too); each socket
// takes destinations of its own family (IPv4 ones in either form).
//
// Thread-safety: `try_send`, `try_recv` and the queries may run on several threads at once; `rebind`
// waits until they are out and swaps the operating-system socket under them. The socket never
// blocks: waiting for readiness is the caller's (poll `native_handle()`; it changes on rebind).

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>

#include <boost/asio/ip/udp.hpp>

#include "platform/error/error.h"
#include "platform/error/io_error.h"

namespace platform::udp {

using Endpoint = boost::asio::ip::udp::endpoint;
using IpAddress = boost::asio::ip::address;

// The IPv6 form of an address: IPv4 becomes ::ffff:a.b.c.d, IPv6 stays.
Endpoint to_ipv6_form(const Endpoint& ep);
IpAddress to_ipv6_form(const IpAddress& ip);
// The plain form: ::ffff:a.b.c.d becomes IPv4, everything else stays.
Endpoint from_ipv6_form(const Endpoint& ep);
IpAddress from_ipv6_form(const IpAddress& ip);

// One send: `contents` is one datagram, or with `segment_size` a run of datagrams of that size (the
// last may be shorter).
struct Transmit {
  Endpoint destination;
  std::optional<std::uint8_t> ecn;  // 2-bit ECN codepoint
  std::span<const std::uint8_t> contents;
  std::optional<std::uint16_t> segment_size;
  std::optional<IpAddress> src_ip;  // the local address to send from
};

// What one receive delivered into the buffer: `len` bytes holding datagrams of `stride` bytes each
// (the last may be shorter). A `len` of 0 is an empty datagram and carries nothing.
struct RecvMeta {
  Endpoint source;  // IPv6 form
  std::size_t len = 0;
  std::size_t stride = 0;
  std::optional<std::uint8_t> ecn;
  std::optional<IpAddress> destination_ip;  // IPv6 form
};

class UdpSocket {
 public:
  // Receive and send buffers requested from the system (a refusal is logged, not an error).
  static constexpr int kBufferSize = 7 * 1024 * 1024;
  // The most datagrams one GSO send or GRO receive carries.
  static constexpr std::size_t kMaxSegments = 64;

  // Binds a socket to `addr` (IPv4, IPv6 or IPv4-mapped IPv6, which binds an IPv4 socket).
  // Errors: the operating system's (address in use, not available, no IPv6 …).
  static platform::error::Result<std::unique_ptr<UdpSocket>, platform::error::IoError> bind(const Endpoint& addr);
  // Takes ownership of `fd`, a bound UDP socket of either family, and configures it as bind() does
  // (rebinding asks for its address again). Errors: InvalidInput for a socket that is no UDP/IP one,
  // the operating system's otherwise; `fd` is closed on every error.
  static platform::error::Result<std::unique_ptr<UdpSocket>, platform::error::IoError> adopt(int fd);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // The address the socket is bound to, in its own family (port filled in).
  platform::error::Result<Endpoint, platform::error::IoError> local_addr() const;

  // Replaces the operating-system socket with a new one bound to the same address and port when they
  // are still available, else to the address first asked for. On failure the old socket stays.
  platform::error::Result<void, platform::error::IoError> rebind();

  // Sends without waiting. Errors: WouldBlock when the socket buffer is full (nothing or only part of
  // a segmented send went out); InvalidInput for a destination of the other family or a segment size
  // of 0; others from the operating system.
  platform::error::Result<void, platform::error::IoError> try_send(const Transmit& transmit);

  // Receives into `buffer` without waiting (size it for kMaxSegments full datagrams to use GRO).
  // Errors: WouldBlock when nothing is waiting; InvalidData when a datagram did not fit (it is lost).
  platform::error::Result<RecvMeta, platform::error::IoError> try_recv(std::span<std::uint8_t> buffer);

  // The current operating-system socket, for readiness waits.
  int native_handle() const noexcept { return fd_.load(std::memory_order_acquire); }
  bool is_ipv6() const noexcept { return ipv6_; }

  // Datagrams one receive may deliver (1 without GRO).
  std::size_t max_receive_segments() const noexcept { return gro_.load() ? kMaxSegments : 1; }
  // Datagrams one send may carry (1 without GSO, also once the kernel refused a segmented send).
  std::size_t max_transmit_segments() const noexcept { return gso_.load() ? kMaxSegments : 1; }
  // True when the system may fragment our datagrams (the don't-fragment flag could not be set).
  bool may_fragment() const noexcept { return may_fragment_.load(); }

 private:
  UdpSocket(const Endpoint& requested, bool ipv6) : requested_(requested), ipv6_(ipv6) {}
  platform::error::Result<int, platform::error::IoError> open_and_bind(const Endpoint& addr);
  // Buffers, ECN and destination-address reporting, don't-fragment, GRO/GSO (refusals are no error).
  void configure(int fd);
  platform::error::Result<void, platform::error::IoError> send_one(int fd, const Transmit& t,
                                                                   std::span<const std::uint8_t> bytes,
                                                                   std::optional<std::uint16_t> gso_size);

  Endpoint requested_;
  bool ipv6_;
  std::atomic<int> fd_{-1};
  std::atomic<bool> gro_{false};
  std::atomic<bool> gso_{false};
  std::atomic<bool> may_fragment_{true};
  mutable std::shared_mutex rebind_mutex_;  // shared by I/O, exclusive for rebind
};

}  // namespace platform::udp
