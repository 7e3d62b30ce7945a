/*
 * Simulates a file whose machine loses power at a chosen operation. Writes and length changes go
 * to the current bytes and are also queued as pending; a sync makes the current bytes the synced
 * ones and empties the queue. At the cut, the queue is replayed at random over the synced bytes to
 * form the surviving disk, and from then on calls fail.
 */
#include "support/mosk/power_cut_backend.h"

#include <algorithm>

#include "support/mosk/memory_bytes.h"

namespace support::mosk {

using platform::error::IoError;
using platform::error::IoKind;
using platform::error::Result;
using platform::error::unexpected;

namespace {

constexpr std::uint64_t kSector = 512;

IoError dead() { return IoError(IoKind::Other, "the power is off", 5); }

std::vector<std::uint8_t> after_power_cut(const PowerCutFile& f) {
  // The same seed and the same pending operations give the same disk, so a failing case can be
  // replayed.
  std::mt19937_64 rng(f.seed);
  std::vector<std::uint8_t> disk = f.synced;
  for (const auto& op : f.pending) {
    if (!op.is_write) {
      // If a length change is lost, a later surviving write can still grow the disk, with zeros in
      // the gap.
      if (rng() % 2) disk.resize(op.offset, 0);
      continue;
    }
    if (!f.tear) {
      if (rng() % 2) write_bytes(disk, op.offset, op.data);
      continue;
    }
    // Each sector the write touches survives or not on its own.
    std::uint64_t at = op.offset;
    const std::uint64_t end = op.offset + op.data.size();
    while (at < end) {
      // Pieces end at sector boundaries of the file, not of the write: 1000 bytes at offset 300
      // split into 300-512, 512-1024 and 1024-1300, each kept or lost by its own draw.
      const std::uint64_t next = std::min(end, (at / kSector + 1) * kSector);
      if (rng() % 2) write_bytes(disk, at, std::span(op.data).subspan(at - op.offset, next - at));
      at = next;
    }
  }
  return disk;
}

}  // namespace

// With 4 operations seen, cut_after(2) sets cut_at to 6: numbers 4 and 5 succeed and 6 meets the
// cut. That operation fails before it is queued, so none of its data can survive.
bool PowerCutBackend::power_off() {
  PowerCutFile& f = *file_;
  if (f.after_cut) return true;
  if (f.cut_at && f.operations++ >= *f.cut_at) {
    f.after_cut = after_power_cut(f);
    return true;
  }
  // The armed case has already counted in the condition above; this counts the unarmed one.
  if (!f.cut_at) ++f.operations;
  return false;
}

Result<std::uint64_t, IoError> PowerCutBackend::len() const {
  std::lock_guard l(file_->mutex);
  if (file_->after_cut) return unexpected(dead());
  return file_->current.size();
}

Result<void, IoError> PowerCutBackend::read(std::uint64_t offset, std::span<std::uint8_t> out) const {
  std::lock_guard l(file_->mutex);
  // Reads and len fail after the cut but are not counted, so they never move it.
  if (file_->after_cut) return unexpected(dead());
  return read_bytes(file_->current, offset, out);
}

Result<void, IoError> PowerCutBackend::set_len(std::uint64_t len) {
  std::lock_guard l(file_->mutex);
  if (power_off()) return unexpected(dead());
  file_->current.resize(len, 0);
  file_->pending.push_back({false, len, {}});
  return {};
}

Result<void, IoError> PowerCutBackend::sync_data() {
  std::lock_guard l(file_->mutex);
  if (power_off()) return unexpected(dead());
  // A sync that meets the cut does not get here, so the pending operations stay at risk.
  file_->synced = file_->current;
  file_->pending.clear();
  return {};
}

Result<void, IoError> PowerCutBackend::write(std::uint64_t offset, std::span<const std::uint8_t> data) {
  std::lock_guard l(file_->mutex);
  if (power_off()) return unexpected(dead());
  write_bytes(file_->current, offset, data);
  file_->pending.push_back({true, offset, {data.begin(), data.end()}});
  return {};
}

Result<void, IoError> PowerCutBackend::close() {
  std::lock_guard l(file_->mutex);
  if (file_->after_cut) return unexpected(dead());
  return {};
}

}  // namespace support::mosk
