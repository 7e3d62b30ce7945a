#include "platform/quic/driver/open_ahead.h"

#include <algorithm>

namespace platform::quic::driver::detail {

ParallelOpener::ParallelOpener() : out_(kMaxDatagrams * 1500), work_("kestrune-open") {}

bool ParallelOpener::start(std::span<const std::uint8_t> batch, std::size_t stride, OpenAheadKeys keys) {
  if (stride == 0) return false;
  const std::size_t count = (batch.size() + stride - 1) / stride;
  if (count > kMaxDatagrams || count * stride > out_.size() || work_.started()) return false;
  batch_ = batch;
  stride_ = stride;
  keys_ = std::move(keys);
  if (work_.start(count, &ParallelOpener::open, this)) return true;
  keys_ = OpenAheadKeys{};  // not started: the keys are not held until the next batch
  return false;
}

bool ParallelOpener::open(void* self, std::size_t i) {
  auto& p = *static_cast<ParallelOpener*>(self);
  const std::size_t at = i * p.stride_;
  const std::size_t len = std::min(p.stride_, p.batch_.size() - at);
  return open_ahead(p.batch_.subspan(at, len), p.keys_, std::span(p.out_.data() + at, len), p.opened_[i]);
}

const OpenedAhead* ParallelOpener::take(std::size_t i) { return work_.take(i) ? &opened_[i] : nullptr; }

void ParallelOpener::end_batch() {
  if (!work_.started()) return;
  work_.end_batch();
  keys_ = OpenAheadKeys{};  // the keys' last reference stays on the driver's thread
}

}  // namespace platform::quic::driver::detail
