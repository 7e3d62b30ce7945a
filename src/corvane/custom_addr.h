#pragma once
// `CustomAddr`: an address on a pluggable transport: the transport's id and opaque address bytes.

#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace corvane {

// Address data of at most 30 bytes, kept in place.
struct CustomAddrInline {
  std::uint8_t size = 0;                 // meaningful bytes, 0 to 30
  std::array<std::uint8_t, 30> data{};   // meaningful bytes first, zeros after
  friend bool operator==(const CustomAddrInline&, const CustomAddrInline&) = default;
  friend auto operator<=>(const CustomAddrInline&, const CustomAddrInline&) = default;
};

// Address bytes, inline when they fit in 30 bytes, else on the heap. The variant is part of the
// value: equal bytes held differently are different values.
struct CustomAddrBytes {
  static constexpr std::size_t kInlineCapacity = 30;
  using Inline = CustomAddrInline;
  using Heap = std::vector<std::uint8_t>;

  // Inline for at most 30 bytes, else Heap.
  static CustomAddrBytes from_bytes(std::span<const std::uint8_t> bytes);

  std::variant<Inline, Heap> value;

  // The meaningful bytes.
  std::span<const std::uint8_t> bytes() const noexcept;
  // "[" + hex + "]"; the alternate form names the variant: "Inline[...]" or "Heap[...]".
  std::string debug(bool alternate = false) const;

  friend bool operator==(const CustomAddrBytes&, const CustomAddrBytes&) = default;
  // Inline before Heap; inline by size then data; heap bytewise, a prefix first.
  friend auto operator<=>(const CustomAddrBytes&, const CustomAddrBytes&) = default;
};

struct CustomAddr {
  std::uint64_t id = 0;
  CustomAddrBytes data;

  // id in hex without leading zeros, "_", the data bytes in hex: 2a_dead; id 0 and no data: "0_".
  std::string display() const;

  friend bool operator==(const CustomAddr&, const CustomAddr&) = default;
  friend auto operator<=>(const CustomAddr&, const CustomAddr&) = default;
};

}  // namespace corvane
