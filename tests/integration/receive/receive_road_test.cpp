// The main road between two real `kestrune` processes with homes of their own, in a network namespace
// with only `lo`: `send` prints a ticket, `receive` gets the file or folder bit-exact with its report,
// and both rows say what happened. Needs root (namespaces). Every send waits its 10 s online bound (no
// relay is reachable), so the sends of a test start together.

#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/cli/kestrune_process.h"
#include "support/net/namespace.h"
#include "support/net/netns_child.h"
#include "support/paths.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::net::Namespace;
using test_support::net::NetnsChild;

class Home {
 public:
  Home() {
    char tmpl[] = "/tmp/kst-recv-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    // A device that fetched its service flags just now: no refresh is tried.
    const auto db = root_ / "kestrune" / "history.db";
    fs::create_directories(db.parent_path());
    const auto now = std::to_string(std::time(nullptr));
    const std::string sql = "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT NULL); "
                            "INSERT OR REPLACE INTO settings VALUES ('features_fetched_at', '" + now + "');";
    EXPECT_EQ(std::system(("sqlite3 '" + db.string() + "' \"" + sql + "\"").c_str()), 0);
  }
  ~Home() { fs::remove_all(root_); }
  const fs::path& path() const { return root_; }
  std::string sqlite(const std::string& query) const {
    std::string out;
    FILE* p = ::popen(("sqlite3 '" + (root_ / "kestrune" / "history.db").string() + "' \"" + query + "\"").c_str(), "r");
    if (p == nullptr) return out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
    return out;
  }

 private:
  fs::path root_;
};

std::unique_ptr<Namespace> lone() {
  auto ns = Namespace::create_lone();
  if (!ns) throw std::runtime_error(ns.error().message());
  return std::move(*ns);
}

void write_random(const fs::path& p, std::size_t n, unsigned seed) {
  fs::create_directories(p.parent_path());
  std::string data(n, '\0');
  std::mt19937 rng(seed);
  for (auto& c : data) c = static_cast<char>(rng());
  std::ofstream(p, std::ios::binary) << data;
}

bool same_file(const fs::path& a, const fs::path& b) {
  return std::system(("cmp -s '" + a.string() + "' '" + b.string() + "'").c_str()) == 0;
}

struct Sender {
  Home home;
  std::unique_ptr<NetnsChild> child;
  std::string ticket;
};

// `kestrune send PATH` in `ns` with its own home; the ticket once it is printed.
std::unique_ptr<Sender> start_send(const Namespace& ns, const fs::path& what, const std::string& tag) {
  auto s = std::make_unique<Sender>();
  ::setenv("HOME", s->home.path().c_str(), 1);
  ::setenv("KESTRUNE_SERVER", "http://127.0.0.1:9", 1);
  s->child = std::make_unique<NetnsChild>(ns.name(), test_support::kestrune_binary(),
                                          std::vector<std::string>{"send", what.string()}, "kst-recv-" + tag);
  ::unsetenv("KESTRUNE_SERVER");
  return s;
}

bool await_ticket(Sender& s) {
  auto t = s.child->line("blob", 40s);
  if (!t) return false;
  s.ticket = "blob" + *t;
  return true;
}

// `kestrune receive ARGS` in `ns` with `home` as HOME and current directory.
test_support::ProcessResult receive(const Namespace& ns, const Home& home, std::vector<std::string> args,
                                    unsigned short pty_columns = 0) {
  std::vector<std::string> argv{"netns", "exec", ns.name(), test_support::kestrune_binary(), "receive"};
  argv.insert(argv.end(), args.begin(), args.end());
  test_support::ProcessOptions o;
  o.env = {{"HOME", home.path().string()}, {"APPDATA", std::nullopt}, {"KESTRUNE_LOG", std::nullopt},
           {"KESTRUNE_SERVER", "http://127.0.0.1:9"}};
  o.cwd = home.path().string();
  o.stderr_pty_columns = pty_columns;
  return test_support::run_process("/usr/sbin/ip", argv, o);
}

// Files of every size around a chunk group's edge arrive equal, with the report, the LAN path and the
// rows; a second receive of the same ticket goes to a numbered name and reads nothing.
TEST(ReceiveRoad, FilesArriveBitExactWithTheReportAndTheRows) {
  auto ns = lone();
  Home files;
  const std::vector<std::size_t> sizes = {0, 1, 16383, 16384, 16385, 3u << 20};
  std::vector<std::unique_ptr<Sender>> senders;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const fs::path f = files.path() / ("f" + std::to_string(sizes[i]) + ".bin");
    write_random(f, sizes[i], static_cast<unsigned>(i) + 1);
    senders.push_back(start_send(*ns, f, "f" + std::to_string(i)));
  }
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE("size " + std::to_string(sizes[i]));
    Sender& s = *senders[i];
    ASSERT_TRUE(await_ticket(s)) << s.child->report();
    Home home;
    auto r = receive(*ns, home, {s.ticket});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, testing::HasSubstr("\u2714 Received "));
    EXPECT_THAT(r.err, testing::HasSubstr(" \u2192 kestrune-download\n  Integrity: BLAKE3-verified during transfer "
                                          "\u2014 the file is bit-perfect.\n  Path: direct \u00b7 LAN ("));
    EXPECT_TRUE(same_file(files.path() / ("f" + std::to_string(sizes[i]) + ".bin"), home.path() / "kestrune-download"));
    EXPECT_EQ(home.sqlite("SELECT direction, file_name, size, status FROM transfers"),
              "receive|kestrune-download|" + std::to_string(sizes[i]) + "|done\n");
    // Again: a new name, nothing read from the sender.
    auto again = receive(*ns, home, {s.ticket});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_THAT(again.err, testing::HasSubstr("\u2714 Received 0 B in "));
    EXPECT_TRUE(same_file(home.path() / "kestrune-download", home.path() / "kestrune-download (2)"));
    EXPECT_EQ(home.sqlite("SELECT size, status FROM transfers ORDER BY id"), std::to_string(sizes[i]) + "|done\n0|done\n");
  }
  for (auto& s : senders) {
    s->child->interrupt(SIGINT);
    EXPECT_EQ(s->child->wait(20s), 0) << s->child->report();
    EXPECT_THAT(s->home.sqlite("SELECT direction, status FROM transfers"), testing::Eq("send|stopped\n"));
  }
}

// A folder: the received set of files equals the sender's regular files (names in several scripts,
// double spaces, an empty file), each equal; an explicit output replaces what is there; on a terminal
// the bar was drawn and is cleared before the report.
TEST(ReceiveRoad, AFolderArrivesAsItsRegularFilesAndTheBarIsClearedBeforeTheReport) {
  auto ns = lone();
  Home src;
  const fs::path dir = src.path() / "share";
  const std::vector<std::string> names = {"\u0424\u043e\u0442\u043e/\u00e9t\u00e9 2024/na\u00efve caf\u00e9.txt",
                                          "\u65e5\u672c\u8a9e/\u8cc7\u6599.bin", "emoji \U0001f389.txt",
                                          "double  spaces.txt", "empty file"};
  for (std::size_t i = 0; i < names.size(); ++i) write_random(dir / names[i], i == 4 ? 0 : 5000 * i + 77, i + 10);
  fs::create_directories(dir / "empty sub-folder");
  fs::create_symlink("emoji \U0001f389.txt", dir / "a link");
  auto s = start_send(*ns, dir, "dir");
  ASSERT_TRUE(await_ticket(*s)) << s->child->report();

  Home home;
  fs::create_directories(home.path() / "out");
  std::ofstream(home.path() / "out" / "double  spaces.txt") << "old content";
  auto r = receive(*ns, home, {s->ticket, "-o", "out"}, 80);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, testing::HasSubstr("\r  "));  // the bar was drawn
  EXPECT_THAT(r.err, testing::HasSubstr("\r\x1b[K\u2714 Received "));  // and cleared before the report
  std::vector<std::string> got;
  for (auto it = fs::recursive_directory_iterator(home.path() / "out"); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file()) got.push_back(fs::relative(it->path(), home.path() / "out").string());
  }
  std::sort(got.begin(), got.end());
  std::vector<std::string> want = names;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  for (const auto& n : names) EXPECT_TRUE(same_file(dir / n, home.path() / "out" / n)) << n;
  EXPECT_FALSE(fs::exists(home.path() / "out" / "a link"));
  EXPECT_FALSE(fs::exists(home.path() / "out" / "empty sub-folder"));

  s->child->interrupt(SIGINT);
  EXPECT_EQ(s->child->wait(20s), 0) << s->child->report();
}

}  // namespace
