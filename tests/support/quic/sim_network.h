#pragma once
// A deterministic simulated datagram network on a virtual clock, for driving sans-I/O QUIC endpoints.
//
// Datagrams sent between addresses are subject to the link's loss, duplication, delay and jitter
// (jitter reorders), drawn from a seeded generator of our own so a seed gives the same run on every
// platform. Links can be cut (a partition) and a node's outgoing source address can be rewritten
// (a NAT rebinding: the peer sees the new address). A link can also clear ECN marks, set CE on
// ECN-capable datagrams, drop ECN-marked datagrams, or drop datagrams above an MTU. Nothing here
// reads a real clock or sleeps.

#include <cstdint>
#include <map>
#include <optional>
#include <queue>
#include <vector>

#include "platform/quic/ecn.h"
#include "platform/quic/time.h"
#include "platform/quic/wire.h"

namespace platform::quic::testing {

struct SimAddress {
  std::uint32_t host = 0;
  std::uint16_t port = 0;
  friend auto operator<=>(const SimAddress&, const SimAddress&) = default;
};

struct LinkConditions {
  double loss = 0;         // probability a datagram is dropped
  double duplicate = 0;    // probability a datagram is delivered twice
  platform::quic::Duration delay{std::chrono::milliseconds(10)};
  platform::quic::Duration jitter{};  // extra delay uniform in [0, jitter): reorders
  bool cut = false;        // everything is dropped
  bool clear_ecn = false;  // ECN codepoints arrive as Not-ECT
  double ce = 0;           // probability an ECT datagram arrives marked CE
  bool drop_ect = false;   // ECT-marked datagrams are dropped
  std::size_t mtu = 0;     // datagrams larger than this are dropped (0: no limit)
};

struct SimDatagram {
  SimAddress from;
  SimAddress to;
  platform::quic::Bytes bytes;
  platform::quic::Instant at{};
  platform::quic::Ecn ecn = platform::quic::Ecn::NotEct;
};

class SimNetwork {
 public:
  explicit SimNetwork(std::uint64_t seed) : state_(seed ? seed : 0x9e3779b97f4a7c15ull) {}

  // Conditions for datagrams from `from` to `to` (one direction); the default applies otherwise.
  void set_link(SimAddress from, SimAddress to, LinkConditions c) { links_[{from, to}] = c; }
  void set_default(LinkConditions c) { default_ = c; }
  // Datagrams from `node` appear to come from `apparent` from now on (NAT rebinding).
  void rebind(SimAddress node, SimAddress apparent) { rebinding_[node] = apparent; }

  void send(SimAddress from, SimAddress to, platform::quic::ByteSpan bytes, platform::quic::Instant now,
            platform::quic::Ecn ecn = platform::quic::Ecn::NotEct);
  // The time of the next delivery, if any datagram is in flight.
  std::optional<platform::quic::Instant> next_delivery() const;
  // Removes and returns the datagrams due by `now`, in delivery order.
  std::vector<SimDatagram> deliver_until(platform::quic::Instant now);

  std::uint64_t sent() const noexcept { return sent_; }
  std::uint64_t dropped() const noexcept { return dropped_; }

 private:
  double uniform();  // [0, 1)
  const LinkConditions& link(SimAddress from, SimAddress to) const;

  struct Later {
    bool operator()(const std::pair<std::uint64_t, SimDatagram>& a,
                    const std::pair<std::uint64_t, SimDatagram>& b) const {
      return a.second.at != b.second.at ? a.second.at > b.second.at : a.first > b.first;
    }
  };
  std::priority_queue<std::pair<std::uint64_t, SimDatagram>, std::vector<std::pair<std::uint64_t, SimDatagram>>,
                      Later>
      queue_;
  std::map<std::pair<SimAddress, SimAddress>, LinkConditions> links_;
  std::map<SimAddress, SimAddress> rebinding_;
  LinkConditions default_;
  std::uint64_t state_;
  std::uint64_t order_ = 0;
  std::uint64_t sent_ = 0;
  std::uint64_t dropped_ = 0;
};

}  // namespace platform::quic::testing
