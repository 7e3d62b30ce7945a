#include "platform/quic/driver/open_ahead.h"

#include <algorithm>

namespace platform::quic::driver::detail {

ParallelOpener::ParallelOpener() : work_("kestrune-open") {
  for (Batch& b : batches_) b.out.resize(kMaxDatagrams * kMaxDatagramBytes);
}

int ParallelOpener::start(std::span<const std::uint8_t> batch, std::size_t stride, OpenAheadKeys keys) {
  if (stride == 0) return -1;
  const std::size_t count = (batch.size() + stride - 1) / stride;
  const int slot = work_.next_slot();
  if (slot < 0 || count > kMaxDatagrams || count * stride > kMaxDatagrams * kMaxDatagramBytes) return -1;
  // The slot's batch is the driver's until the work starts.
  Batch& b = batches_[static_cast<std::size_t>(slot)];
  b.datagrams = batch;
  b.stride = stride;
  b.keys = std::move(keys);
  if (work_.start(count, &ParallelOpener::open, &b) == slot) return slot;
  b.keys = OpenAheadKeys{};  // not started: the keys are not held until the next batch
  return -1;
}

bool ParallelOpener::open(void* batch, std::size_t i) {
  auto& b = *static_cast<Batch*>(batch);
  const std::size_t at = i * b.stride;
  const std::size_t len = std::min(b.stride, b.datagrams.size() - at);
  return open_ahead(b.datagrams.subspan(at, len), b.keys, std::span(b.out.data() + at, len), b.opened[i]);
}

const OpenedAhead* ParallelOpener::take(int slot, std::size_t i) {
  return work_.take(slot, i) ? &batches_[static_cast<std::size_t>(slot)].opened[i] : nullptr;
}

void ParallelOpener::end_batch(int slot) {
  if (slot < 0 || !work_.started(slot)) return;
  work_.end_batch(slot);
  batches_[static_cast<std::size_t>(slot)].keys = OpenAheadKeys{};  // the keys' last reference stays on the driver's thread
}

}  // namespace platform::quic::driver::detail
