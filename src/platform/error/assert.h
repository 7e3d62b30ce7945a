#pragma once
// Internal invariants. A failed assertion is a bug in Kestrune, never bad input: it reports the thread
// name, the source location and the invariant on standard error and stops the process with status 101
// (inside a spawned task the runtime turns it into that task's failure instead; see platform::async).

#include "platform/error/location.h"

namespace platform::error {

// Reports and stops (or unwinds the current task, when the runtime installed a task guard).
[[noreturn]] void assertion_failed(const char* invariant, Location where);

}  // namespace platform::error

#define KESTRUNE_ASSERT(cond, invariant)                                                        \
  do {                                                                                          \
    if (!(cond)) [[unlikely]]                                                                   \
      ::platform::error::assertion_failed(invariant, ::platform::error::Location::current()); \
  } while (0)
