#pragma once
// A panic: an internal failure that Kestrune cannot continue from.
//
// On a thread with no panic guard, `panic` prints "thread '<name>' panicked at <file>:<line>:" and the
// message on standard error and exits with status 101. Inside a guard (`PanicGuard`, installed by the
// runtime around each spawned task) it throws `Panic`, which the runtime catches and delivers to whoever
// awaits that task's join handle.

#include <exception>
#include <string>

#include "platform/error/location.h"

namespace platform::error {

class Panic : public std::exception {
 public:
  Panic(std::string message, Location where) : message_(std::move(message)), where_(where) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  const Location& where() const noexcept { return where_; }

 private:
  std::string message_;
  Location where_;
};

[[noreturn]] void panic(std::string message, Location where = Location::current());

// Prints the panic report for the current thread and exits with status 101 (fuzz builds abort instead,
// so the fuzzer records the input as a crash and keeps a reproducer).
[[noreturn]] void report_panic_and_exit(const std::string& message, const Location& where);

// While alive on a thread, panics on that thread throw `Panic` instead of exiting.
class PanicGuard {
 public:
  PanicGuard() noexcept;
  ~PanicGuard();
  PanicGuard(const PanicGuard&) = delete;
  PanicGuard& operator=(const PanicGuard&) = delete;

 private:
  bool previous_;
};

// The name of the calling thread as panic reports and logs show it: the name set by
// set_current_thread_name, else "main" for the main thread, else the kernel's name of the thread.
std::string current_thread_name();
// Gives the calling thread a name for current_thread_name (longer than the kernel's 15 bytes allowed).
void set_current_thread_name(std::string name);

}  // namespace platform::error
