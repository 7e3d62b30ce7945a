/*
 * Words a connection's paths as one line and keeps the latest line for the process.
 * describe_connection_path takes a snapshot and hands it to describe_paths, which chooses one path
 * and classes it as relay, local network or internet. Storing is a separate step for the caller,
 * through a mutex-guarded slot.
 */
#include "core/connection_path.h"

#include <mutex>

#include <fmt/format.h>

namespace core {

namespace {

std::mutex g_path_mu;
std::optional<std::string> g_path;  // guarded by g_path_mu

bool in_v4(std::uint32_t addr, std::uint32_t net, int bits) {
  // Shifting a 32-bit value by 32 is undefined, hence the separate case.
  std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (addr & mask) == net;
}

}  // namespace

bool is_local_network_address(const platform::udp::IpAddress& address) {
  if (address.is_v4()) {
    std::uint32_t a = address.to_v4().to_uint();
    return in_v4(a, 0x0A000000, 8) || in_v4(a, 0x7F000000, 8) || in_v4(a, 0xA9FE0000, 16) ||
           in_v4(a, 0xAC100000, 12) || in_v4(a, 0xC0A80000, 16);
  }
  auto v6 = address.to_v6();
  if (v6.is_loopback()) return true;
  auto bytes = v6.to_bytes();
  // The second test keeps the top 10 bits, so febf:: matches and fec0:: does not.
  return (bytes[0] & 0xFE) == 0xFC || (bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80);
}

std::string describe_paths(
    const corvane::socket::remote_map::PathWatcherState& snapshot,
    const std::function<platform::quic::Duration(const corvane::socket::remote_map::PathData&)>& rtt) {
  if (snapshot.paths.empty()) return "connecting\u2026";
  const corvane::socket::remote_map::PathData* chosen = &snapshot.paths.front();
  if (snapshot.selected) {
    for (const auto& path : snapshot.paths) {
      if (path.path_id == *snapshot.selected) {
        chosen = &path;
        break;
      }
    }
  }
  auto d = rtt(*chosen);
  // Nanoseconds to milliseconds: 41,900,000 gives 41. Testing for a negative count first keeps the
  // unsigned cast from making a huge number.
  std::uint64_t ms = d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count()) / 1'000'000;
  if (chosen->network_path.as_relay()) {
    return fmt::format("relayed ({} ms) \u2014 both sides behind strict NATs", ms);
  }
  if (const auto* ip = chosen->network_path.as_ip(); ip && is_local_network_address(ip->remote.address())) {
    return fmt::format("direct \u00b7 LAN ({} ms)", ms);
  }
  return fmt::format("direct \u00b7 internet ({} ms)", ms);
}

std::string describe_connection_path(const corvane::Connection& connection) {
  corvane::socket::remote_map::PathWatcherState snapshot;
  if (connection.paths()) snapshot = corvane::socket::remote_map::connection_paths_snapshot(*connection.paths());
  return describe_paths(snapshot, [](const corvane::socket::remote_map::PathData& path) {
    return corvane::socket::remote_map::path_rtt(path);
  });
}

void remember_connection_path(std::string text) {
  std::lock_guard lock(g_path_mu);
  g_path = std::move(text);
}

std::optional<std::string> last_connection_path() {
  std::lock_guard lock(g_path_mu);
  return g_path;
}

}  // namespace core
