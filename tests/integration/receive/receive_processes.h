#pragma once
// What the receive tests between real processes share: a home of its own for each `kestrune`, the
// namespace they run in, `kestrune send` started in the background and `kestrune receive` run to its
// end, files of random bytes and their comparison.

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/cli/kestrune_process.h"
#include "support/net/namespace.h"
#include "support/net/netns_child.h"
#include "support/paths.h"

namespace receive_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::net::Namespace;
using test_support::net::NetnsChild;

inline std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// A HOME with the service's flags counted as fetched just now, so no refresh is tried.
class Home {
 public:
  explicit Home(const fs::path& parent = "/tmp") {
    std::string tmpl = (parent / "kst-recv-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed in " + parent.string());
    root_ = tmpl;
    const auto db = root_ / "kestrune" / "history.db";
    fs::create_directories(db.parent_path());
    const auto now = std::to_string(std::time(nullptr));
    const std::string sql = "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT NULL); "
                            "INSERT OR REPLACE INTO settings VALUES ('features_fetched_at', '" + now + "');";
    EXPECT_EQ(std::system(("sqlite3 " + quoted(db) + " \"" + sql + "\"").c_str()), 0);
  }
  ~Home() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  Home(const Home&) = delete;
  Home& operator=(const Home&) = delete;
  const fs::path& path() const { return root_; }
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
    for (auto it = fs::recursive_directory_iterator(root_ / "kestrune" / "store", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += static_cast<std::uint64_t>(st.st_blocks) * 512;
    }
    return total;
  }

 private:
  fs::path root_;
};

inline std::unique_ptr<Namespace> lone() {
  auto ns = Namespace::create_lone();
  if (!ns) throw std::runtime_error(ns.error().message());
  return std::move(*ns);
}

inline void write_random(const fs::path& p, std::size_t n, unsigned seed) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  std::mt19937 rng(seed);
  std::string block;
  for (std::size_t done = 0; done < n;) {
    const std::size_t k = std::min<std::size_t>(n - done, 1u << 20);
    block.resize(k);
    for (auto& c : block) c = static_cast<char>(rng());
    out.write(block.data(), static_cast<std::streamsize>(k));
    done += k;
  }
}

inline void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool same_file(const fs::path& a, const fs::path& b) {
  return std::system(("cmp -s " + quoted(a) + " " + quoted(b)).c_str()) == 0;
}

// The names of the entries below `dir` (folders end in '/'), sorted; links are listed, not followed.
inline std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    auto rel = fs::relative(it->path(), dir).string();
    if (it->is_directory() && !it->is_symlink()) rel += "/";
    out.push_back(rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline void set_child_env(const Home& home) {
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("KESTRUNE_SERVER", "http://127.0.0.1:9", 1);
  ::unsetenv("APPDATA");
  ::unsetenv("KESTRUNE_LOG");
}

struct Sender {
  Home home;
  std::unique_ptr<NetnsChild> child;
  std::string ticket;
};

// `kestrune send PATH` in namespace `ns` with its own home; `await_ticket` then waits for the ticket.
inline std::unique_ptr<Sender> start_send(const std::string& ns, const fs::path& what, const std::string& tag) {
  auto s = std::make_unique<Sender>();
  const std::string old_home = ::getenv("HOME") ? ::getenv("HOME") : "";
  set_child_env(s->home);
  s->child = std::make_unique<NetnsChild>(ns, test_support::kestrune_binary(),
                                          std::vector<std::string>{"send", what.string()}, "kst-recv-" + tag);
  ::unsetenv("KESTRUNE_SERVER");
  ::setenv("HOME", old_home.c_str(), 1);
  return s;
}

inline bool await_ticket(Sender& s) {
  auto t = s.child->line("blob", 40s);
  if (!t) return false;
  s.ticket = "blob" + *t;
  return true;
}

struct ReceiveOptions {
  unsigned short pty_columns = 0;  // standard error on a terminal this wide; 0: a pipe
  std::map<std::string, std::optional<std::string>> env;  // more of the child's environment
};

// `kestrune receive ARGS` in namespace `ns` with `home` as HOME and current directory.
inline test_support::ProcessResult receive(const std::string& ns, const Home& home, std::vector<std::string> args,
                                           const ReceiveOptions& options = {}) {
  std::vector<std::string> argv{"netns", "exec", ns, test_support::kestrune_binary(), "receive"};
  argv.insert(argv.end(), args.begin(), args.end());
  test_support::ProcessOptions o;
  o.env = {{"HOME", home.path().string()}, {"APPDATA", std::nullopt}, {"KESTRUNE_LOG", std::nullopt},
           {"KESTRUNE_SERVER", "http://127.0.0.1:9"}};
  for (const auto& [k, v] : options.env) o.env[k] = v;
  o.cwd = home.path().string();
  o.stderr_pty_columns = options.pty_columns;
  return test_support::run_process("/usr/sbin/ip", argv, o);
}

// `kestrune receive ARGS` started in the background (see `receive` for its environment).
inline std::unique_ptr<NetnsChild> start_receive(const std::string& ns, const Home& home, std::vector<std::string> args,
                                                 const std::string& tag) {
  const std::string old_home = ::getenv("HOME") ? ::getenv("HOME") : "";
  const fs::path old_cwd = fs::current_path();
  set_child_env(home);
  fs::current_path(home.path());
  args.insert(args.begin(), "receive");
  auto child = std::make_unique<NetnsChild>(ns, test_support::kestrune_binary(), std::move(args), "kst-recv-" + tag);
  fs::current_path(old_cwd);
  ::unsetenv("KESTRUNE_SERVER");
  ::setenv("HOME", old_home.c_str(), 1);
  return child;
}

}  // namespace receive_test
