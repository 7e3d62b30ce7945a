/*
 * Builds, prints, orders and hashes connection ids over their used length, leaving the zero
 * padding behind it out of every result.
 */
#include "platform/quic/connection_id.h"

#include <algorithm>
#include <cstring>

namespace platform::quic {

std::optional<ConnectionId> ConnectionId::from(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.size() > kMaxLength) return std::nullopt;
  // The storage starts out all zero, so whatever lies past the copied bytes stays zero, as
  // storage() promises.
  ConnectionId id;
  std::copy(bytes.begin(), bytes.end(), id.data_.begin());
  id.len_ = static_cast<std::uint8_t>(bytes.size());
  return id;
}

std::string ConnectionId::hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(len_ * 2);
  for (std::size_t i = 0; i < len_; ++i) {
    s.push_back(kDigits[data_[i] >> 4]);
    s.push_back(kDigits[data_[i] & 15]);
  }
  return s;
}

// A prefix sorts first: 01 comes before 01 00, although the padded storage of the two is equal.
bool operator<(const ConnectionId& a, const ConnectionId& b) noexcept {
  return std::lexicographical_compare(a.data_.begin(), a.data_.begin() + a.len_, b.data_.begin(),
                                      b.data_.begin() + b.len_);
}

std::size_t ConnectionIdHash::operator()(const ConnectionId& id) const noexcept {
  // FNV-1a: ids we issue are random, so a simple hash spreads them well.
  std::uint64_t h = 1469598103934665603ull;
  for (std::uint8_t b : id.bytes()) h = (h ^ b) * 1099511628211ull;
  // An empty id skips the loop and hashes to the starting value.
  return static_cast<std::size_t>(h ^ id.size());
}

}  // namespace platform::quic
