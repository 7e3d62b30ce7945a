#pragma once
// What the store's start-up, dispatch and main-loop tests share: a fresh root directory, an
// application runtime of the test's own (the store builds its own beside it), waits on captured log
// lines, and the test binary started again as a child process.

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "platform/async/runtime.h"
#include "support/log/captured_log.h"

namespace corvane_blobs::store::fs::testing {

class StoreRoot {
 public:
  StoreRoot() {
    char tmpl[] = "/tmp/kestrune-store-XXXXXX";
    base_ = mkdtemp(tmpl);
    root_ = base_ / "store";
  }
  ~StoreRoot() { std::filesystem::remove_all(base_); }
  // Not created: the store makes it.
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path base_;
  std::filesystem::path root_;
};

inline std::unique_ptr<platform::async::Runtime> app_runtime() {
  auto rt = platform::async::Runtime::create({.worker_threads = 2});
  return std::move(*rt);
}

// Waits (up to 10 s) until some captured event of `target` has a message that starts with `prefix`.
inline bool wait_for_line(const test_support::CapturedLog& log, std::string_view target, std::string_view prefix,
                          std::size_t count = 1) {
  for (int i = 0; i < 2000; ++i) {
    std::size_t seen = 0;
    for (const auto& e : log.events()) {
      if (e.target == target && e.message.rfind(prefix, 0) == 0) ++seen;
    }
    if (seen >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// The kernel names of this process's threads that begin with `prefix`.
inline std::vector<std::string> thread_names_with(std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::FILE* f = std::fopen((entry.path() / "comm").c_str(), "r");
    if (f == nullptr) continue;
    char buf[32] = {};
    if (std::fgets(buf, sizeof buf, f) != nullptr) {
      std::string name(buf);
      if (!name.empty() && name.back() == '\n') name.pop_back();
      if (name.rfind(prefix, 0) == 0) out.push_back(name);
    }
    std::fclose(f);
  }
  return out;
}

// Starts the test binary again as a child that runs only the test `filter`, with `var` set to `value`
// and its standard output on `out_fd`. Returns the child's pid (-1 when it could not be started).
inline pid_t start_child(const char* filter, const char* var, const std::string& value, int& out_fd) {
  int out[2];
  if (::pipe(out) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::setenv(var, value.c_str(), 1);
    const std::string arg = std::string("--gtest_filter=") + filter;
    ::execl("/proc/self/exe", "store-test-child", arg.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  out_fd = out[0];
  return pid;
}

}  // namespace corvane_blobs::store::fs::testing
