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
// copies (TwoEndedWork); the driver takes each copy where it finds one.
class ParallelOpener {
 public:
  static constexpr std::size_t kMaxDatagrams = TwoEndedWork::kMaxItems;

  ParallelOpener();

  // Starts opening the datagrams of `batch` (datagram i begins at i * stride; the last may be
  // shorter) with `keys`; `batch` must stay unchanged until end_batch. False, and nothing started,
  // while the helper is still inside the previous batch.
  bool start(std::span<const std::uint8_t> batch, std::size_t stride, OpenAheadKeys keys);
  // Datagram i of the started batch opened ahead, or null when the caller is to open it itself (the
  // helper has not begun it, or it did not open). Valid until end_batch.
  const OpenedAhead* take(std::size_t i);
  // Ends the started batch: from now on the helper touches neither the batch nor the results.
  void end_batch();

 private:
  static bool open(void* self, std::size_t i);

  std::array<OpenedAhead, kMaxDatagrams> opened_{};
  std::vector<std::uint8_t> out_;  // datagram i's header and plaintext at i * stride
  std::span<const std::uint8_t> batch_;
  std::size_t stride_ = 0;
  OpenAheadKeys keys_;
  TwoEndedWork work_;  // last: its helper ends before the members it reads
};

}  // namespace platform::quic::driver::detail
