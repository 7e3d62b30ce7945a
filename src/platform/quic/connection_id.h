#pragma once
// A connection id: 0 to 20 bytes chosen by the endpoint that receives packets carrying it.
// Held by value; compares and hashes by its bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace platform::quic {

class ConnectionId {
 public:
  static constexpr std::size_t kMaxLength = 20;

  ConnectionId() = default;
  // nullopt when `bytes` is longer than kMaxLength.
  static std::optional<ConnectionId> from(std::span<const std::uint8_t> bytes) noexcept;

  std::size_t size() const noexcept { return len_; }
  bool empty() const noexcept { return len_ == 0; }
  std::span<const std::uint8_t> bytes() const noexcept { return {data_.data(), len_}; }
  // All kMaxLength bytes of storage, the id's own first and zeros after them: copied whole, an id
  // costs a fixed-size move instead of a call for its length.
  const std::array<std::uint8_t, kMaxLength>& storage() const noexcept { return data_; }
  std::string hex() const;

  friend bool operator==(const ConnectionId& a, const ConnectionId& b) noexcept {
    return a.len_ == b.len_ && std::equal(a.data_.begin(), a.data_.begin() + a.len_, b.data_.begin());
  }
  friend bool operator<(const ConnectionId& a, const ConnectionId& b) noexcept;

 private:
  std::array<std::uint8_t, kMaxLength> data_{};
  std::uint8_t len_ = 0;
};

struct ConnectionIdHash {
  std::size_t operator()(const ConnectionId& id) const noexcept;
};

// A stateless reset token: 16 bytes bound to one connection id.
using StatelessResetToken = std::array<std::uint8_t, 16>;

}  // namespace platform::quic
