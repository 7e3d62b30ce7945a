#pragma once
// A network-namespace lab for tests with real processes: two hosts, each behind its own NAT router,
// and a public "internet" segment whose host is the observer.
//
//   a (10.0.1.2) -- nat1 (10.0.1.1 | 203.0.113.1) --+
//                                                    +-- inet: bridge, observer host 203.0.113.10
//   b (10.0.2.2) -- nat2 (10.0.2.1 | 203.0.113.2) --+
//
// The routers masquerade what leaves on their public side with nftables and drop unsolicited packets
// arriving there, so only replies to what a host sent get in. Mapping::EndpointIndependent keeps a
// host's source port for every destination; Mapping::AddressAndPortDependent draws a fresh port for
// each destination (masquerade fully-random). The public segment knows no route to the private
// networks, and no interface of the lab is joined to anything outside it: no packet leaves.
//
// Namespaces are named "kst<pid>-<n>-<host>", unique per test process (the naming, and simpler set-ups
// than the lab, are in namespace.h). The lab removes them on destruction; creating one first removes the
// labs of earlier processes that no longer run (a run killed before it could tear down). Needs
// CAP_NET_ADMIN (root): without it `create` fails with a message saying so.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/error/error.h"

namespace test_support::net {

enum class Mapping { EndpointIndependent, AddressAndPortDependent };

enum class Host { A, B, Nat1, Nat2, Inet };

class NetLab {
 public:
  static constexpr const char* kHostA = "10.0.1.2";
  static constexpr const char* kHostB = "10.0.2.2";
  static constexpr const char* kNat1Public = "203.0.113.1";
  static constexpr const char* kNat2Public = "203.0.113.2";
  static constexpr const char* kObserver = "203.0.113.10";

  // Errors carry the failing command and its output.
  static platform::error::Result<std::unique_ptr<NetLab>, platform::error::Error> create(Mapping nat1, Mapping nat2);
  ~NetLab();
  NetLab(const NetLab&) = delete;
  NetLab& operator=(const NetLab&) = delete;

  const std::string& ns(Host h) const { return names_[static_cast<std::size_t>(h)]; }
  // argv that runs `argv` inside host `h`.
  std::vector<std::string> in(Host h, std::vector<std::string> argv) const;
  // Runs a shell command inside host `h`; errors carry its output.
  platform::error::Result<std::string, platform::error::Error> sh(Host h, const std::string& command) const;

  // Makes router `router` (Nat1 or Nat2) drop everything it would forward to or from `address`, as if
  // the network between them failed; the rest of the public segment stays reachable.
  platform::error::Result<void, platform::error::Error> cut(Host router, const std::string& address) const;

  // --- Changing the network under running hosts.

  // Gives router `router` (Nat1 or Nat2) a new public mapping, as a home router gets one when its
  // provider hands it a new address: its public address becomes `public_ip` (in 203.0.113.0/24 and
  // not the observer's or the other router's; the old one again is fine) and every flow it
  // masquerades from then on leaves from port `port`.
  // Taking the old address down makes the router forget the mappings it had, so a flow that goes on
  // is mapped afresh, to `public_ip`:`port`, at its next packet.
  platform::error::Result<void, platform::error::Error> remap(Host router, const std::string& public_ip,
                                                              std::uint16_t port) const;
  // Replaces host `host`'s (A or B) address on its router's network with `address` (in that host's
  // 10.0.N.0/24), as when a device gets a new lease: the old address is gone from its interface and
  // its default route leads out from the new one.
  platform::error::Result<void, platform::error::Error> readdress(Host host, const std::string& address) const;

  // Removes namespaces of labs whose process is gone.
  static void remove_stale();

 private:
  explicit NetLab(std::vector<std::string> names) : names_(std::move(names)) {}
  std::vector<std::string> names_;  // by Host
};

// Runs `command` through the shell; its standard output and error, or an error with them.
platform::error::Result<std::string, platform::error::Error> run_command(const std::string& command);

}  // namespace test_support::net
