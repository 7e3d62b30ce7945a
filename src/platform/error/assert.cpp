/*
 * Turns a failed invariant into a panic carrying the caller's location unchanged.
 */
#include "platform/error/assert.h"

#include "platform/error/panic.h"

namespace platform::error {

[[noreturn]] void assertion_failed(const char* invariant, Location where) {
  panic(invariant, where);
}

}  // namespace platform::error
