/*
 * Builds, reads and prints the opaque bytes of a custom transport address. from_bytes chooses the
 * variant by length alone, and both printers read through bytes(), so display() is the same
 * whichever variant holds the data.
 */
#include "corvane/custom_addr.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/encoding/hex.h"

namespace corvane {

CustomAddrBytes CustomAddrBytes::from_bytes(std::span<const std::uint8_t> bytes) {
  CustomAddrBytes out;
  if (bytes.size() <= kInlineCapacity) {
    // Inline's array starts zeroed and only the first size bytes are written, so the defaulted
    // comparison, which covers all 30, does not see stray tail bytes.
    Inline in;
    in.size = static_cast<std::uint8_t>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), in.data.begin());
    out.value = in;
  } else {
    out.value = Heap(bytes.begin(), bytes.end());
  }
  return out;
}

std::span<const std::uint8_t> CustomAddrBytes::bytes() const noexcept {
  if (auto* in = std::get_if<Inline>(&value))
    return {in->data.data(), std::min<std::size_t>(in->size, kInlineCapacity)};
  return std::get<Heap>(value);
}

std::string CustomAddrBytes::debug(bool alternate) const {
  std::string prefix;
  if (alternate) prefix = std::holds_alternative<Inline>(value) ? "Inline" : "Heap";
  return prefix + "[" + platform::encoding::hex_encode(bytes()) + "]";
}

std::string CustomAddr::display() const {
  return fmt::format("{:x}_{}", id, platform::encoding::hex_encode(data.bytes()));
}

}  // namespace corvane
