#pragma once
// The port-mapping client: asks the router (the default IPv4 gateway) to forward a UDP port to this
// device, and publishes the router's external address and port for it.
//
//   auto metrics = std::make_shared<Metrics>();
//   Client client = Client::create(rt, {}, metrics, gateway_of(monitor));
//   client.set_local_port(socket_port);
//   client.procure();                         // returns at once; the work runs on the client's task
//   auto watch = client.watch();              // Watcher of std::optional<SocketAddrV4>
//
// Policy (ours; the callers fix only when each operation is called):
// - Protocols are tried in the order PCP, NAT-PMP, UPnP IGD (those switched on in `Config`); the first
//   that grants a mapping is kept. A refusal or no answer falls through to the next.
// - A mapping is asked for 7200 s and renewed at half the granted lifetime, on the client's clock. A
//   renewal goes to the protocol that holds the mapping; if it fails, the whole order is tried afresh.
// - A procure while the held mapping is valid and is for the current port and gateway does nothing. A
//   procure after the port or the gateway changed removes the old mapping and maps the new port.
// - deactivate() removes the held mapping (PCP and NAT-PMP: a request with lifetime 0; UPnP: a delete)
//   and empties the watch. Releasing the client (destroying it) sends the same removal without
//   waiting for the answer.
// - Nothing is sent without a gateway: creating the client and setting the port send nothing; only a
//   procure (and the renewal of what it obtained) does, and only while the gateway source names a
//   gateway. UPnP discovery goes out only on the interface towards the gateway.
// - Outside input is checked: a PCP or NAT-PMP answer counts only from the gateway's address and port
//   5351 and only when it answers the request sent (PCP: the nonce, opcode MAP with the response bit);
//   a UPnP IGD counts only when its description and control URLs are on the gateway's address, and its
//   description is read up to 64 KiB. The watch never holds address 0.0.0.0 or port 0.
//
// Threads: the client's work runs on one task on `rt` and its blocking steps (the libraries' calls,
// waiting for answers) on `rt`'s blocking pool, so no caller ever waits. Every method may be called
// from any thread. The gateway source is called on the client's task, never after the client is
// destroyed. The clock must outlive `rt`'s tasks.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/address_v4.hpp>

#include "platform/async/clock.h"
#include "platform/async/runtime.h"
#include "platform/async/watchable.h"
#include "platform/portmap/mapping.h"
#include "platform/portmap/socket_addr_v4.h"

namespace platform::netmon {
class Monitor;
}

namespace platform::portmap {

struct Config {
  bool enable_upnp = true;
  bool enable_pcp = true;
  bool enable_nat_pmp = true;
};

// The client's counters. Granted mappings count renewals too.
struct Metrics {
  std::atomic<std::uint64_t> procures{0};         // procure requests that asked the gateway
  std::atomic<std::uint64_t> granted_pcp{0};
  std::atomic<std::uint64_t> granted_nat_pmp{0};
  std::atomic<std::uint64_t> granted_upnp{0};
  std::atomic<std::uint64_t> failures{0};         // attempts that no protocol granted
  std::atomic<std::uint64_t> removals{0};
};

struct Gateway {
  boost::asio::ip::address_v4 address;
  std::string interface;
};
using GatewaySource = std::function<std::optional<Gateway>()>;

// The default IPv4 gateway of the monitor's current state (none without one). The monitor must
// outlive the client.
GatewaySource gateway_of(const netmon::Monitor& monitor);

struct ClientOptions {
  async::Clock* clock = nullptr;  // null: the real clock
  detail::Timings timings;        // how long each protocol waits for answers
};

inline constexpr std::uint32_t kRequestedLifetimeS = 7200;

class Client {
 public:
  static Client create(async::Runtime& rt, Config config, std::shared_ptr<Metrics> metrics, GatewaySource gateway,
                       ClientOptions options = {});
  Client(Client&&) noexcept;
  Client& operator=(Client&&) = delete;
  // Releases the client: its task removes the held mapping without waiting and ends.
  ~Client();

  // The local UDP port to map (0: none). A change takes effect at the next procure.
  void set_local_port(std::uint16_t port);
  // Obtains or renews a mapping, in the background.
  void procure();
  // Removes the held mapping, in the background; the watch then holds none.
  void deactivate();

  // The external address of the held mapping, or none. Disconnected once the client is released and
  // its task has ended.
  async::Watcher<std::optional<SocketAddrV4>> watch() const;
  const Metrics& metrics() const;

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::portmap
