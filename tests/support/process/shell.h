#pragma once
// Small helpers for tests that drive real programs: shell quoting, a command's output, random files,
// byte-for-byte comparison with cmp and a temporary folder removed with everything in it.

#include <stdio.h>
#include <stdlib.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_support::process {

// `s` as one shell word.
inline std::string sh_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a shell command line; its standard output, without the last line feeds.
inline std::string capture(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// `a` followed by `b`: an argument vector with more arguments.
inline std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// `size` bytes drawn from a generator seeded with `seed`: the same seed gives the same file.
inline void write_random(const std::filesystem::path& p, std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string bytes(size, '\0');
  for (auto& c : bytes) c = static_cast<char>(gen());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Both files exist and hold the same bytes.
inline bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  return std::system(("cmp -s " + sh_quote(a.string()) + " " + sh_quote(b.string())).c_str()) == 0;
}

// A fresh folder under the temporary directory, named from `prefix`, removed when dropped.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + tmpl);
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::filesystem::path path;
};

}  // namespace test_support::process
