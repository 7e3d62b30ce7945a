#pragma once
// Events, sinks and the process-wide subscriber.
//
// The subscriber is a filter and a sink. `install_global_subscriber` installs it once for the process
// (a second install fails); `ScopedSubscriber` swaps one in for a test. Any thread may emit at any
// time: the sink's `write` is called concurrently and must serialise itself.

#include <chrono>
#include <initializer_list>
#include <memory>
#include <string_view>

#include "platform/error/error.h"
#include "platform/log/field.h"
#include "platform/log/filter.h"
#include "platform/log/span.h"

namespace platform::log {

// One event as a sink sees it. Everything it refers to lives only during `Sink::write`.
struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::initializer_list<Field> fields;
  const Span* innermost_span;  // null outside any span
  std::chrono::system_clock::time_point time;
  error::Location where;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Event& event) = 0;
};

// Installs the process's subscriber. Errors: an Error when a global subscriber is already installed.
error::Result<void> install_global_subscriber(Filter filter, std::shared_ptr<Sink> sink);

// The current subscriber's `Filter::max_level_for(target)` (Off when none is installed).
Level max_level_for(std::string_view target) noexcept;

// While alive, events go through `filter` to `sink` instead of the current subscriber, which comes
// back afterwards. For tests; scopes nest but must not overlap across threads.
class ScopedSubscriber {
 public:
  ScopedSubscriber(Filter filter, std::shared_ptr<Sink> sink);
  ~ScopedSubscriber();
  ScopedSubscriber(const ScopedSubscriber&) = delete;
  ScopedSubscriber& operator=(const ScopedSubscriber&) = delete;

 private:
  const void* previous_;
};

}  // namespace platform::log
