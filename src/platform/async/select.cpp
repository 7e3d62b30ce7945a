#include "platform/async/select.h"

#include <random>

namespace platform::async::detail {

std::size_t random_index(std::size_t n) {
  thread_local std::minstd_rand gen{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(gen);
}

}  // namespace platform::async::detail
