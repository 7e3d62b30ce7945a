#pragma once
// A scratch HOME for core tests: a fresh temporary directory set as HOME (APPDATA removed) for the
// life of the object, restored afterwards.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

namespace core_test {

class ScratchHome {
 public:
  ScratchHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrune-core-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    save("HOME", old_home_);
    save("APPDATA", old_appdata_);
    setenv("HOME", path_.c_str(), 1);
    unsetenv("APPDATA");
  }
  ~ScratchHome() {
    restore("HOME", old_home_);
    restore("APPDATA", old_appdata_);
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path data() const { return path_ / "kestrune"; }
  std::filesystem::path db() const { return data() / "history.db"; }

  // Writes `content` to `rel` below the home, creating folders.
  std::filesystem::path write(const std::string& rel, const std::string& content) const {
    auto p = path_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

 private:
  static void save(const char* name, std::optional<std::string>& slot) {
    if (const char* v = getenv(name)) slot = v;
  }
  static void restore(const char* name, const std::optional<std::string>& slot) {
    if (slot) {
      setenv(name, slot->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  std::filesystem::path path_;
  std::optional<std::string> old_home_, old_appdata_;
};

}  // namespace core_test
