#pragma once
// Device IDs for tests, derived from fixed seeds.

#include <string>

#include "corvane/secret_key.h"

namespace core_test {

inline corvane::PublicKey test_key(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(n);
  return corvane::SecretKey::from_bytes(seed).public_key();
}

inline std::string test_id(std::uint8_t n) { return test_key(n).display(); }

}  // namespace core_test
