#pragma once
// The one line that tells the user how the two devices ended up talking after a fetch ("direct · LAN
// (3 ms)", "direct · internet (41 ms)", "relayed (87 ms) — both sides behind strict NATs"), and the
// process-wide slot that keeps the latest such line for the front end to print.
//
// The slot starts empty and is only ever replaced; its mutex is held only to copy or replace the text.
// Any thread or task may call these functions.

#include <functional>
#include <optional>
#include <string>

#include "corvane/connection.h"
#include "corvane/socket/remote_map/path_watcher.h"
#include "platform/udp/udp_socket.h"

namespace core {

// IPv4 10/8, 127/8, 169.254/16, 172.16/12, 192.168/16; IPv6 ::1, fc00::/7, fe80::/10. Everything else
// (0.0.0.0, 100.64/10, IPv4-mapped IPv6 among them) is the internet.
bool is_local_network_address(const platform::udp::IpAddress& address);

// The text for a snapshot of a connection's paths: the selected path when it is in the list, else the
// first one; "connecting…" for an empty list. `rtt` gives a path's round-trip time, shown in whole
// milliseconds rounded down.
std::string describe_paths(const corvane::socket::remote_map::PathWatcherState& snapshot,
                           const std::function<platform::quic::Duration(
                               const corvane::socket::remote_map::PathData&)>& rtt);

// `describe_paths` over the connection's current paths with their statistics' round-trip times.
// Precondition: the caller holds `connection` for the duration of the call.
std::string describe_connection_path(const corvane::Connection& connection);

// Replaces the slot's text.
void remember_connection_path(std::string text);

// A copy of the latest text, or none when nothing was stored in this process.
std::optional<std::string> last_connection_path();

}  // namespace core
