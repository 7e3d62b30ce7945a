#pragma once
// A sink for a namespace's default routes, to prove that a test sent nothing beyond the network it
// built: a veth "sink0" in the namespace (up, no addresses of its own: addrgenmode none) whose other
// end lies in a namespace of its own, IPv4 and IPv6 default routes through it, and an nftables
// counter in the namespace's output path for what leaves through it. The kernel's own neighbour and
// group traffic (ff00::/8, fe80::/10, 224.0.0.0/4) is not counted. (The machines' kernels have no
// dummy interfaces, hence the veth.) Needs root, like the namespaces themselves.

#include <cstdint>
#include <memory>

#include "platform/error/error.h"
#include "support/net/namespace.h"

namespace test_support::net {

class PacketSink {
 public:
  static constexpr const char* kDevice = "sink0";

  // Attaches a sink to `ns`, which must outlive it and have no default route yet.
  static platform::error::Result<std::unique_ptr<PacketSink>, platform::error::Error> attach(const Namespace& ns);

  // Packets counted so far (IPv4 and IPv6 together).
  platform::error::Result<std::uint64_t, platform::error::Error> packets() const;

 private:
  PacketSink(const Namespace& ns, std::unique_ptr<Namespace> far) : ns_(ns), far_(std::move(far)) {}
  const Namespace& ns_;
  std::unique_ptr<Namespace> far_;
};

}  // namespace test_support::net
