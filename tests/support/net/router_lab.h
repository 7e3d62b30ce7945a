#pragma once
// A home network for port-mapping tests: a client behind a router, and a host outside it.
//
//   client (192.168.7.2) --c0/r0-- router (192.168.7.1 | 203.0.114.1) --r1/o0-- outside (203.0.114.2)
//
// The client's default route leads through the router (unless `default_route` is false); the router
// forwards and masquerades what leaves on its outer side through nftables chains laid out the way
// miniupnpd fills them (see kRouterRuleset). The outside host has no route to the client's network,
// so a datagram from it reaches the client only through a port mapping on the router. The outer
// address is outside the reserved ranges, which the daemon refuses; no interface of the lab leads out
// of its namespaces, so nothing sent to it leaves them.
//
// The router runs at most one of: the real miniupnpd (started in the foreground by start_miniupnpd,
// stopped by its process id) or nothing (a scripted responder, pcp_responder.h, binds its port).
// Needs root; namespaces are named and cleaned up as in namespace.h.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/error/error.h"
#include "support/net/namespace.h"

namespace test_support::net {

class RouterLab {
 public:
  static constexpr const char* kClient = "192.168.7.2";
  static constexpr const char* kRouterInner = "192.168.7.1";
  static constexpr const char* kRouterOuter = "203.0.114.1";
  static constexpr const char* kOutside = "203.0.114.2";
  static constexpr const char* kClientDevice = "c0";
  static const char* const kRouterRuleset;

  struct Options {
    bool default_route = true;
  };
  static platform::error::Result<std::unique_ptr<RouterLab>, platform::error::Error> create(Options options);
  static platform::error::Result<std::unique_ptr<RouterLab>, platform::error::Error> create() { return create({}); }
  ~RouterLab();

  Namespace& client() { return *client_; }
  Namespace& router() { return *router_; }
  Namespace& outside() { return *outside_; }

  // Starts /usr/sbin/miniupnpd in the router's namespace with a configuration of `config_lines` added
  // to the lab's own (interfaces, uuid, allow the client's subnet, deny the rest), and waits until
  // it listens on UDP 5351. Its log goes to `log_path()`.
  platform::error::Result<void, platform::error::Error> start_miniupnpd(bool nat_pmp = true, bool upnp = true);
  // The configuration the last start wrote.
  std::string miniupnpd_config() const { return config_; }
  std::filesystem::path log_path() const { return dir_ / "miniupnpd.log"; }
  // Stops the daemon (SIGTERM, then waits for it). Idempotent.
  void stop_miniupnpd();

  // The rules miniupnpd holds in its DNAT chain (empty text when none).
  platform::error::Result<std::string, platform::error::Error> router_mappings() const;

 private:
  RouterLab() = default;
  std::unique_ptr<Namespace> client_, router_, outside_;
  std::filesystem::path dir_;
  std::string config_;
  int daemon_ = -1;  // process id
};

// Sends one UDP datagram from inside namespace `from` (on a thread of its own).
platform::error::Result<void, platform::error::Error> send_udp_from(const Namespace& from, const std::string& to_ip,
                                                                   std::uint16_t to_port, const std::string& payload);

}  // namespace test_support::net
