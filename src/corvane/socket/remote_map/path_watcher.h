#pragma once
// `PathWatcher`: the open paths of one QUIC connection of a remote, as the remote-state actor
// registers them, and the path selected for the connection. Readers outside the actor (the
// description of a connection's path) take a consistent copy with `connection_paths_snapshot` and
// ask each entry for the path's current round-trip time with `path_rtt`.
//
// Least form: the state behind a mutex; nothing is broadcast when a path is added (no one listens
// yet) and the watcher is not closed when its connection ends.
//
// Thread-safe: the actor writes, any task reads; the mutex is held only to copy or update the list.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "corvane/socket/transports/network_path.h"
#include "platform/quic/driver/connection.h"

namespace corvane::socket::remote_map {

// One open path of a connection.
struct PathData {
  transports::NetworkPath network_path;
  platform::quic::driver::WeakConnection connection;  // never keeps the connection alive
  std::uint32_t path_id = 0;
};

struct PathWatcherState {
  std::vector<PathData> paths;  // at most one per path id, in the order the paths first opened
  std::optional<std::uint32_t> selected;
};

class PathWatcher {
 public:
  // Replaces the entry of the same path id in its place, else appends.
  void register_path(PathData path);
  void set_selected(std::optional<std::uint32_t> path_id);
  PathWatcherState snapshot() const;

 private:
  mutable std::mutex mu_;
  PathWatcherState state_;
};

// A copy of the watcher's state (it does not change afterwards).
PathWatcherState connection_paths_snapshot(const PathWatcher& watcher);

// The path's current round-trip time from the connection's path statistics. Precondition: the
// caller still holds the connection (an entry of a snapshot of a connection it holds); a gone
// connection stops the program with "Wrong Connection reference passed to PathData::upgrade". A path
// that the connection has discarded since reads as zero.
platform::quic::Duration path_rtt(const PathData& path);

}  // namespace corvane::socket::remote_map
