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

#include "support/cli/home.h"
#include "support/cli/kestrune_process.h"
#include "support/net/namespace.h"
#include "support/net/netns_child.h"
#include "support/paths.h"
#include "support/process/trust_mount.h"

namespace receive_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::net::Namespace;
using test_support::net::NetnsChild;

using test_support::quoted;

using test_support::Home;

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

// What a child gets beyond its home: more environment (nullopt: removed), and a CA bundle it trusts
// in place of the system's, bound over it in a mount namespace of the child's own.
struct ChildExtras {
  std::map<std::string, std::optional<std::string>> env;
  std::optional<fs::path> ca;
};

// `argv` as it runs under `ca`: as is without one, else inside a mount namespace with the bundle bound.
inline std::vector<std::string> with_trust(const std::optional<fs::path>& ca, std::vector<std::string> argv) {
  if (!ca) return argv;
  return test_support::process::trust_mount_argv({{*ca, test_support::process::kSystemBundle}}, argv);
}

// Sets `env` in this process for a child about to start; the destructor puts the old values back.
class ScopedChildEnv {
 public:
  explicit ScopedChildEnv(const std::map<std::string, std::optional<std::string>>& env) {
    for (const auto& [k, v] : env) {
      const char* old = ::getenv(k.c_str());
      saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
  }
  ~ScopedChildEnv() {
    for (const auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
  }
  ScopedChildEnv(const ScopedChildEnv&) = delete;
  ScopedChildEnv& operator=(const ScopedChildEnv&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// `argv` (program first) in namespace `ns` as a NetnsChild.
inline std::unique_ptr<NetnsChild> netns_child(const std::string& ns, std::vector<std::string> argv,
                                               const std::string& tag) {
  const std::string program = argv.front();
  argv.erase(argv.begin());
  return std::make_unique<NetnsChild>(ns, program, std::move(argv), tag);
}

// `kestrune send PATH` in namespace `ns` with its own home; `await_ticket` then waits for the ticket.
inline std::unique_ptr<Sender> start_send(const std::string& ns, const fs::path& what, const std::string& tag,
                                          const ChildExtras& extras = {}) {
  auto s = std::make_unique<Sender>();
  const std::string old_home = ::getenv("HOME") ? ::getenv("HOME") : "";
  set_child_env(s->home);
  {
    ScopedChildEnv env(extras.env);
    s->child = netns_child(ns, with_trust(extras.ca, {test_support::kestrune_binary(), "send", what.string()}),
                           "kst-recv-" + tag);
  }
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

// `kestrune receive ARGS` in namespace `ns` with `home` as HOME and current directory; with `ca`, trusting
// that bundle in place of the system's (see ChildExtras).
inline test_support::ProcessResult receive(const std::string& ns, const Home& home, std::vector<std::string> args,
                                           const ReceiveOptions& options = {},
                                           const std::optional<fs::path>& ca = std::nullopt) {
  std::vector<std::string> command{test_support::kestrune_binary(), "receive"};
  command.insert(command.end(), args.begin(), args.end());
  std::vector<std::string> argv{"netns", "exec", ns};
  for (auto& a : with_trust(ca, std::move(command))) argv.push_back(std::move(a));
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
                                                 const std::string& tag, const ChildExtras& extras = {}) {
  const std::string old_home = ::getenv("HOME") ? ::getenv("HOME") : "";
  const fs::path old_cwd = fs::current_path();
  set_child_env(home);
  fs::current_path(home.path());
  args.insert(args.begin(), {test_support::kestrune_binary(), "receive"});
  std::unique_ptr<NetnsChild> child;
  {
    ScopedChildEnv env(extras.env);
    child = netns_child(ns, with_trust(extras.ca, std::move(args)), "kst-recv-" + tag);
  }
  fs::current_path(old_cwd);
  ::unsetenv("KESTRUNE_SERVER");
  ::setenv("HOME", old_home.c_str(), 1);
  return child;
}

}  // namespace receive_test
