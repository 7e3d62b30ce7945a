#pragma once
// What a get reports: running byte counts while it reads, then its outcome (`Stats` or `GetError`).

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

#include "corvane_blobs/get/error.h"
#include "corvane_blobs/get/request_counters.h"

namespace corvane_blobs::get {

// A finished get: its byte counts and the time from opening the stream pair to the end of the
// closing step.
struct Stats {
  RequestCounters counters;
  std::chrono::nanoseconds elapsed{0};

  friend bool operator==(const Stats&, const Stats&) = default;
  // "Stats { counters: RequestCounters { .. }, elapsed: 1.000250000s }".
  std::string debug() const;
};

// Any number of `Progress` items, then exactly one `Done` or `Error`, always the last.
struct GetProgressItem {
  // payload_bytes_read of the get after its latest verified item.
  struct Progress {
    std::uint64_t payload_bytes_read = 0;
  };
  struct Done {
    Stats stats;
  };
  struct Error {
    GetError error;
  };
  std::variant<Progress, Done, Error> value;
};

inline std::string Stats::debug() const {
  const auto ns = elapsed.count();
  std::string frac = std::to_string(ns % 1'000'000'000);
  frac.insert(0, 9 - frac.size(), '0');
  return "Stats { counters: " + counters.debug() + ", elapsed: " + std::to_string(ns / 1'000'000'000) + "." + frac +
         "s }";
}

}  // namespace corvane_blobs::get
