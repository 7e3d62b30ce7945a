/*
 * Keeps a connection's paths and its selected path id under one mutex, hands readers a copy of
 * both taken under the same lock, and reads a path's round-trip time from its live connection.
 */
#include "corvane/socket/remote_map/path_watcher.h"

#include "platform/error/assert.h"

namespace corvane::socket::remote_map {

void PathWatcher::register_path(PathData path) {
  std::lock_guard lock(mu_);
  for (auto& p : state_.paths)
    if (p.path_id == path.path_id) {
      p = std::move(path);
      return;
    }
  state_.paths.push_back(std::move(path));
}

void PathWatcher::set_selected(std::optional<std::uint32_t> path_id) {
  std::lock_guard lock(mu_);
  state_.selected = path_id;
}

PathWatcherState PathWatcher::snapshot() const {
  std::lock_guard lock(mu_);
  return state_;
}

PathWatcherState connection_paths_snapshot(const PathWatcher& watcher) { return watcher.snapshot(); }

platform::quic::Duration path_rtt(const PathData& path) {
  // The strong handle lives until the return, so the connection cannot go away while its
  // statistics are read.
  auto conn = path.connection.upgrade();
  KESTRUNE_ASSERT(conn.has_value(), "Wrong Connection reference passed to PathData::upgrade");
  auto stats = conn->path_stats(path.path_id);
  return stats ? stats->rtt : platform::quic::Duration{};
}

}  // namespace corvane::socket::remote_map
