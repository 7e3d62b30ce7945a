#pragma once
// Where a test finds the build tree (the kestrune binary, helper programs) and the source tree
// (fixtures). ctest sets both variables for every test; running a test binary by hand needs them set.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace test_support {

inline std::string env_path(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') throw std::runtime_error(std::string(name) + " is not set (run through ctest)");
  return v;
}

// The CMake build directory; the program is binary_dir() + "/kestrune".
inline std::string binary_dir() { return env_path("KESTRUNE_BINARY_DIR"); }
inline std::string source_dir() { return env_path("KESTRUNE_SOURCE_DIR"); }
inline std::string kestrune_binary() { return binary_dir() + "/kestrune"; }

// Where a test makes a tree of a thousand folders or more: memory-backed /dev/shm when it is there
// (removing that many folders from a busy disk file system takes seconds), else the temporary folder.
inline std::filesystem::path many_folders_scratch_base() {
  if (::access("/dev/shm", W_OK | X_OK) == 0) return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

}  // namespace test_support
