#pragma once
// A home of its own for a `kestrune` process of a test (HOME points at it): a fresh folder with the
// service's flags counted as fetched just now, so no refresh is tried, and its history.db read and
// written through Debian's sqlite3.

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace test_support {

inline std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

class Home {
 public:
  explicit Home(const std::filesystem::path& parent = "/tmp") {
    std::string tmpl = (parent / "kst-recv-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed in " + parent.string());
    root_ = tmpl;
    const auto db = root_ / "kestrune" / "history.db";
    std::filesystem::create_directories(db.parent_path());
    const auto now = std::to_string(std::time(nullptr));
    const std::string sql = "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT NULL); "
                            "INSERT OR REPLACE INTO settings VALUES ('features_fetched_at', '" + now + "');";
    EXPECT_EQ(std::system(("sqlite3 " + quoted(db) + " \"" + sql + "\"").c_str()), 0);
  }
  ~Home() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  Home(const Home&) = delete;
  Home& operator=(const Home&) = delete;
  const std::filesystem::path& path() const { return root_; }
  void set_setting(const std::string& key, const std::string& value) const {
    (void)sqlite("INSERT OR REPLACE INTO settings VALUES ('" + key + "', '" + value + "');");
  }
  std::string sqlite(const std::string& query) const {
    std::string out;
    std::string escaped;  // for the shell's double quotes
    for (char c : query) {
      if (c == '"' || c == '\\' || c == '$' || c == '`') escaped.push_back('\\');
      escaped.push_back(c);
    }
    FILE* p = ::popen(("sqlite3 " + quoted(root_ / "kestrune" / "history.db") + " \"" + escaped + "\"").c_str(), "r");
    if (p == nullptr) return out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
    return out;
  }
  // Bytes the file system gave to the store's data folder (what a receive has written so far).
  std::uint64_t store_allocated() const {
    std::uint64_t total = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root_ / "kestrune" / "store", ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += static_cast<std::uint64_t>(st.st_blocks) * 512;
    }
    return total;
  }

 private:
  std::filesystem::path root_;
};

}  // namespace test_support
