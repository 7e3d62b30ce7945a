#include "platform/error/panic.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>

// Present only in a fuzz target, whose libFuzzer keeps the input that made the process abort.
extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) __attribute__((weak));

namespace platform::error {

namespace {
thread_local bool t_guarded = false;
thread_local std::string t_thread_name;
}  // namespace

void set_current_thread_name(std::string name) { t_thread_name = std::move(name); }

PanicGuard::PanicGuard() noexcept : previous_(t_guarded) { t_guarded = true; }
PanicGuard::~PanicGuard() { t_guarded = previous_; }

std::string current_thread_name() {
  if (!t_thread_name.empty()) return t_thread_name;
  if (getpid() == static_cast<pid_t>(syscall(SYS_gettid))) return "main";
  char name[32] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') return "<unnamed>";
  return name;
}

[[noreturn]] void report_panic_and_exit(const std::string& message, const Location& where) {
  std::string text = "\nthread '" + current_thread_name() + "' panicked at " + where.file + ":" +
                     std::to_string(where.line) + ":\n" + message + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  // A fuzz target's panic aborts instead of exiting with 101, so the fuzzer keeps the input.
  if (&LLVMFuzzerTestOneInput != nullptr) std::abort();
  std::_Exit(101);
}

[[noreturn]] void panic(std::string message, Location where) {
  if (t_guarded) throw Panic(std::move(message), where);
  report_panic_and_exit(message, where);
}

}  // namespace platform::error
