#pragma once
// Custom transports: pluggable datagram transports beside IP and relays, with their own addresses
// (`CustomAddr`). The program configures none; these are the interface slots the socket calls, so a
// transport can be plugged in (and tests use a double).

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "corvane/custom_addr.h"
#include "corvane/socket/transports/transport_io.h"
#include "platform/async/watchable.h"

namespace corvane::socket::transports {

class CustomSender {
 public:
  virtual ~CustomSender() = default;
  virtual std::string debug() const { return "CustomSender"; }
  // Whether this sender can reach `addr`.
  virtual bool is_valid_send_addr(const CustomAddr& addr) const = 0;
  virtual PollSend poll_send(const Waker* waker, const CustomAddr& dst, const std::optional<CustomAddr>& local,
                             const Transmit& transmit) = 0;
  virtual std::unique_ptr<CustomSender> clone() const = 0;
};

class CustomTransport {
 public:
  virtual ~CustomTransport() = default;
  virtual std::string debug() const { return "CustomTransport"; }
  // The transport's own address.
  virtual platform::async::Watcher<CustomAddr> local_addr_watch() const = 0;
  virtual std::unique_ptr<CustomSender> create_sender() const = 0;
  // Receive like the other transports (transport_io.h); `info.remote` is the Custom source and
  // `info.local` the receiving address, when known.
  virtual PollRecv try_recv(std::span<std::uint8_t> buffer, RecvMeta& meta, RecvInfo& info) = 0;
  virtual void notify_readable(const Waker& waker) = 0;
  virtual void stop_notifications() = 0;
  virtual std::size_t max_transmit_segments() const = 0;
};

class CustomTransportFactory {
 public:
  virtual ~CustomTransportFactory() = default;
  virtual platform::error::Result<std::unique_ptr<CustomTransport>, platform::error::IoError> bind() = 0;
};

}  // namespace corvane::socket::transports
