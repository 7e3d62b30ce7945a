#pragma once
// The device's direct addresses: the UDP socket addresses at which other devices may reach it without
// a relay, each with the source it came from, and `DiscoveredDirectAddrs`, the socket's watchable
// set of them.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>

#include "corvane/socket_addr.h"
#include "platform/async/clock.h"
#include "platform/async/watchable.h"

namespace corvane::socket {

enum class DirectAddrKind : std::uint8_t {
  Unknown = 0,        // never produced by the socket
  Local = 1,          // a local interface's address on a bound port
  Qad = 2,            // the public address of the latest network report
  Portmapped = 3,     // the port mapping's external address
  Qad4LocalPort = 4,  // the report's public IPv4 address with a configured local port
  Config = 5,         // configured by the application
};

// The variant name.
const char* debug(DirectAddrKind k);

struct DirectAddr {
  SocketAddr addr;
  DirectAddrKind typ = DirectAddrKind::Unknown;

  // "DirectAddr { addr: 192.0.2.1:7, typ: Local }".
  std::string debug() const;
  friend bool operator==(const DirectAddr&, const DirectAddr&) = default;
  // By address (IPv4 before IPv6, then bytes, port, flow label, scope id), then by kind.
  friend auto operator<=>(const DirectAddr&, const DirectAddr&) = default;
};

using DirectAddrSet = std::set<DirectAddr>;

// The socket's direct addresses (`addrs`, empty at start) and when they were last computed
// (`updated_at`, none until the first computation). Copies share both cells.
class DiscoveredDirectAddrs {
 public:
  DiscoveredDirectAddrs() : updated_at_(std::make_shared<UpdatedAt>()) {}

  platform::async::Watchable<DirectAddrSet> addrs;

  std::optional<platform::async::Clock::TimePoint> updated_at() const {
    std::shared_lock lock(updated_at_->mu);
    return updated_at_->when;
  }
  void set_updated_at(platform::async::Clock::TimePoint when) {
    std::unique_lock lock(updated_at_->mu);
    updated_at_->when = when;
  }

 private:
  struct UpdatedAt {
    mutable std::shared_mutex mu;
    std::optional<platform::async::Clock::TimePoint> when;
  };
  std::shared_ptr<UpdatedAt> updated_at_;
};

}  // namespace corvane::socket
