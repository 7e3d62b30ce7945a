#pragma once
// Small value types shared across the engine's layers.

#include <cstdint>
#include <string>

namespace mosk {

// Id of a write transaction, strictly increasing over the life of a file. Read transactions carry the
// id of the commit they see.
struct TransactionId {
  std::uint64_t value = 0;

  TransactionId next() const noexcept { return TransactionId{value + 1}; }
  friend auto operator<=>(const TransactionId&, const TransactionId&) = default;
  // "TransactionId(7)"; the pretty form spreads it over lines.
  std::string debug(bool pretty = false) const {
    return pretty ? "TransactionId(\n    " + std::to_string(value) + ",\n)"
                  : "TransactionId(" + std::to_string(value) + ")";
  }
};

struct SavepointId {
  std::uint64_t value = 0;
  friend auto operator<=>(const SavepointId&, const SavepointId&) = default;
};

}  // namespace mosk
