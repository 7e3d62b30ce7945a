#pragma once
// Internal to the driver: opening a large received batch's packets ahead of their connection (see
// open_ahead in platform/quic/packet_protection.h).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/quic/driver/two_ended_work.h"
#include "platform/quic/packet_protection.h"

namespace platform::quic::driver::detail {

// Decryption is most of a bulk receiver's work per packet. While the driver hands a batch's datagrams
// to the endpoint from the front (opening them itself), a helper thread opens them from the back into
// copies (TwoEndedWork); the driver takes each copy where it finds one. The driver starts the next
// batch before it hands over the current one, so the helper opens the next one's back meanwhile.
class ParallelOpener {
 public:
  static constexpr std::size_t kMaxDatagrams = TwoEndedWork::kMaxItems;
  // The largest datagram a batch's stride may hold (as the driver's receive buffer allows).
  static constexpr std::size_t kMaxDatagramBytes = 1500;

  ParallelOpener();

  // Starts opening the datagrams of `batch` (datagram i begins at i * stride; the last may be
  // shorter) with `keys`; `batch` must stay unchanged until end_batch. Returns the batch's slot, or
  // -1, and nothing started, when no slot is free (two batches started, or the helper still inside
  // the slot's previous one).
  int start(std::span<const std::uint8_t> batch, std::size_t stride, OpenAheadKeys keys);
  // Datagram i of the batch in `slot` opened ahead, or null when the caller is to open it itself
  // (the helper has not begun it, or it did not open, or the slot is -1). Valid until end_batch.
  const OpenedAhead* take(int slot, std::size_t i);
  // Ends the batch in `slot` (nothing for -1): from now on the helper touches neither the batch nor
  // its results.
  void end_batch(int slot);

 private:
  struct Batch {
    std::array<OpenedAhead, kMaxDatagrams> opened{};
    std::vector<std::uint8_t> out;  // datagram i's header and plaintext at i * stride
    std::span<const std::uint8_t> datagrams;
    std::size_t stride = 0;
    OpenAheadKeys keys;
  };
  static bool open(void* batch, std::size_t i);

  std::array<Batch, TwoEndedWork::kSlots> batches_;
  TwoEndedWork work_;  // last: its helper ends before the members it reads
};

}  // namespace platform::quic::driver::detail
