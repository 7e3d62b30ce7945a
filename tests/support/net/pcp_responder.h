#pragma once
// A scripted PCP and NAT-PMP server for port-mapping tests: what a real daemon never sends on demand
// (refusals, short lifetimes, answers with a wrong nonce or from another address).
//
// Runs a thread inside a namespace (the router's) with a UDP socket on `address`:5351. Each PCP MAP
// request it receives is recorded and handed to the script, which returns the datagrams to answer
// with; each may be sent from the main socket or from a second socket on `other_address`:5351.
// NAT-PMP requests (version 0) are always granted: public address `nat_pmp_external`, the requested
// port and lifetime. Stopped and joined on destruction.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/error/error.h"
#include "platform/portmap/pcp_message.h"
#include "support/net/namespace.h"

namespace test_support::net {

struct PcpRequestSeen {
  std::uint32_t lifetime_s = 0;
  platform::portmap::PcpNonce nonce{};
  std::uint16_t internal_port = 0;
  std::uint16_t suggested_external_port = 0;
  std::string client;  // the client address field, as text
};

struct PcpReply {
  std::vector<std::uint8_t> bytes;
  bool from_other_address = false;
};

// A MAP response to `req` with the given result, lifetime and external address (nonce and ports
// echoed unless changed afterwards).
std::vector<std::uint8_t> pcp_map_response(const PcpRequestSeen& req, std::uint8_t result, std::uint32_t lifetime_s,
                                            const std::string& external_ip, std::uint16_t external_port);

class PcpResponder {
 public:
  using Script = std::function<std::vector<PcpReply>(const PcpRequestSeen&)>;
  static platform::error::Result<std::unique_ptr<PcpResponder>, platform::error::Error> start(
      const Namespace& ns, const std::string& address, const std::string& other_address, Script script,
      std::string nat_pmp_external = "203.0.114.1");
  ~PcpResponder();

  std::vector<PcpRequestSeen> requests() const;
  int nat_pmp_requests() const;

 private:
  PcpResponder() = default;
  void serve();
  int fd_ = -1, other_fd_ = -1, stop_[2] = {-1, -1};
  Script script_;
  std::string nat_pmp_external_;
  mutable std::mutex mu_;
  std::vector<PcpRequestSeen> seen_;
  int nat_pmp_ = 0;
  std::thread thread_;
};

}  // namespace test_support::net
