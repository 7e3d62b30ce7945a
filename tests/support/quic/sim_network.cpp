/*
 * Decides the fate of each datagram when it is sent, then holds the survivors in a queue ordered
 * by arrival time until the caller's clock reaches them. Every random choice draws from one shared
 * state, so a replay needs the same sends in the same order as well as the same seed.
 */
#include "support/quic/sim_network.h"

namespace platform::quic::testing {

double SimNetwork::uniform() {
  // xorshift64*: fixed arithmetic, so a seed replays identically everywhere.
  state_ ^= state_ >> 12;
  state_ ^= state_ << 25;
  state_ ^= state_ >> 27;
  const std::uint64_t r = state_ * 2685821657736338717ull;
  // The top 53 bits divided by 2^53 fit a double exactly, so the result never rounds up to 1.
  return static_cast<double>(r >> 11) / 9007199254740992.0;
}

const LinkConditions& SimNetwork::link(SimAddress from, SimAddress to) const {
  auto it = links_.find({from, to});
  return it == links_.end() ? default_ : it->second;
}

void SimNetwork::send(SimAddress from, SimAddress to, platform::quic::ByteSpan bytes, platform::quic::Instant now,
                      platform::quic::Ecn ecn) {
  using platform::quic::Ecn;
  ++sent_;
  // Looked up before the rebinding, so conditions stay tied to the sender's real address.
  const LinkConditions& c = link(from, to);
  if (auto it = rebinding_.find(from); it != rebinding_.end()) from = it->second;
  const bool ect = ecn == Ecn::Ect0 || ecn == Ecn::Ect1;
  // A cut link short-circuits before the draw; otherwise one number is drawn even at loss 0. With
  // an MTU of 1200, 1200 bytes pass and 1201 do not.
  if (c.cut || uniform() < c.loss || (c.drop_ect && ect) || (c.mtu && bytes.size() > c.mtu)) {
    ++dropped_;
    return;
  }
  if (c.clear_ecn) ecn = Ecn::NotEct;
  else if (ect && c.ce > 0 && uniform() < c.ce) ecn = Ecn::Ce;
  const int copies = uniform() < c.duplicate ? 2 : 1;
  for (int i = 0; i < copies; ++i) {
    // Jitter is drawn for each copy, so a duplicate can overtake the first.
    platform::quic::Duration extra{};
    if (c.jitter.count() > 0)
      extra = platform::quic::Duration(static_cast<std::int64_t>(uniform() * static_cast<double>(c.jitter.count())));
    SimDatagram d{from, to, platform::quic::Bytes(bytes.begin(), bytes.end()), now + c.delay + extra, ecn};
    // The running number breaks ties: datagrams due at the same instant arrive in sending order.
    queue_.emplace(order_++, std::move(d));
  }
}

std::optional<platform::quic::Instant> SimNetwork::next_delivery() const {
  if (queue_.empty()) return std::nullopt;
  return queue_.top().second.at;
}

std::vector<SimDatagram> SimNetwork::deliver_until(platform::quic::Instant now) {
  std::vector<SimDatagram> out;
  while (!queue_.empty() && queue_.top().second.at <= now) {
    out.push_back(queue_.top().second);
    queue_.pop();
  }
  return out;
}

}  // namespace platform::quic::testing
