// `kestrune send` as a real process in a network namespace with only `lo` (nothing it tries leaves
// the machine; with no relay reachable each share waits its full 10 s online bound, so the cases are
// tests of their own and run side by side). The test process fetches from it with raw requests from
// inside the same namespace. Needs root.

#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvane/endpoint.h"
#include "corvane/endpoint_builder.h"
#include "corvane/relay_defaults.h"
#include "corvane_blobs/format/ticket.h"
#include "corvane_blobs/protocol/request.h"
#include "corvane_blobs/util/stream.h"
#include "mosk/tree_store/page_store/header.h"
#include "platform/async/clock.h"
#include "platform/async/runtime.h"
#include "platform/async/timeout.h"
#include "platform/text/format_size.h"
#include "support/net/namespace.h"
#include "support/net/netns_child.h"
#include "support/paths.h"
#include "trellane/child_ranges_seq.h"
#include "trellane/outboard.h"
#include "trellane/verified_encoder.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace async = platform::async;
using test_support::net::Namespace;
using test_support::net::NetnsChild;
using trellane::ChunkRangeSet;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

const std::string kBolt = "\xE2\x9A\xA1";
const std::string kDash = "\xE2\x80\x94";

class Home {
 public:
  Home() {
    char tmpl[] = "/tmp/kst-send-XXXXXX";
    root_ = ::mkdtemp(tmpl);
  }
  ~Home() { fs::remove_all(root_); }
  const fs::path& path() const { return root_; }
  fs::path write(const std::string& rel, const std::string& content) const {
    auto p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

 private:
  fs::path root_;
};

std::unique_ptr<Namespace> lone() {
  auto ns = Namespace::create_lone();
  if (!ns) throw std::runtime_error(ns.error().message());
  return std::move(*ns);
}

// `kestrune send ARG` with its own HOME, the service at a closed port on its own loopback and the
// flags counted as fetched now.
std::unique_ptr<NetnsChild> start_send(const Namespace& ns, const Home& home, const std::string& arg,
                                       const std::string& tag, NetnsChild::Stdout out = NetnsChild::Stdout::File) {
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("KESTRUNE_SERVER", "http://127.0.0.1:9", 1);
  auto child = std::make_unique<NetnsChild>(ns.name(), test_support::kestrune_binary(), std::vector<std::string>{"send", arg},
                                            "kst-send-" + tag, out);
  ::unsetenv("KESTRUNE_SERVER");
  return child;
}

// Seeds the settings the way a device that fetched its flags just now has them.
void flags_fetched_now(const Home& home) {
  const auto db = home.path() / "kestrune" / "history.db";
  fs::create_directories(db.parent_path());
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string sql = "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT NULL); "
                          "INSERT OR REPLACE INTO settings VALUES ('features_fetched_at', '" + std::to_string(now) + "');";
  EXPECT_EQ(std::system(("sqlite3 '" + db.string() + "' \"" + sql + "\"").c_str()), 0);
}

std::string sqlite(const Home& home, const std::string& query) {
  const auto db = home.path() / "kestrune" / "history.db";
  std::string out;
  FILE* p = ::popen(("sqlite3 '" + db.string() + "' \"" + query + "\"").c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  return out;
}

bool recovery_required(const fs::path& db) {
  std::ifstream in(db, std::ios::binary);
  std::array<std::uint8_t, mosk::tree_store::page_store::kDbHeaderSize> bytes{};
  in.read(reinterpret_cast<char*>(bytes.data()), bytes.size());
  auto decoded = mosk::tree_store::page_store::decode_file_header(bytes);
  return !decoded || decoded->first.recovery_required;
}

// The whole blob `hash` fetched from the ticket's endpoint, from inside `ns`.
std::optional<Bytes> fetch_whole(const Namespace& ns, const corvane_blobs::format::Ticket& ticket,
                                 const corvane_blobs::format::Hash& hash) {
  auto entered = ns.enter();
  if (!entered) return std::nullopt;
  std::optional<Bytes> out;
  {
    auto rt = std::move(*async::Runtime::create({.worker_threads = 2}));
    out = rt->block_on([&]() -> asio::awaitable<std::optional<Bytes>> {
      corvane::EndpointBuilder b;
      b.set_default_crypto_provider();
      b.set_relay_mode(corvane::RelayMode::disabled());
      auto bind_op = std::move(b).bind(*async::Runtime::current());
      auto ep = co_await std::move(bind_op);
      if (!ep) co_return std::nullopt;
      std::optional<Bytes> got;
      auto connect_op = async::timeout(async::Clock::real(), 10s,
                                       ep->connect(ticket.addr, std::string(corvane_blobs::protocol::kBlobsAlpn)));
      auto conn = co_await std::move(connect_op);
      if (conn && *conn) {
        auto open_op = (**conn).open_bi();
        auto opened = co_await std::move(open_op);
        if (opened) {
          const Bytes request = corvane_blobs::protocol::GetRequest{
              hash, *trellane::ChildRangesSeq::from_entries({{0, ChunkRangeSet::all()}, {1, {}}})}
                                    .to_request_bytes();
          auto write_op = corvane_blobs::util::send_stream_write_slice(opened->first, request);
          (void)co_await std::move(write_op);
          (void)opened->first.finish();
          auto read_op = opened->second.read_to_end(1 << 24);
          auto r = co_await std::move(read_op);
          if (r) got = std::move(*r);
        }
        (**conn).close(0, "done");
      }
      auto close_op = ep->close();
      co_await std::move(close_op);
      co_return got;
    }());
    rt->shutdown();
  }
  return out;
}

Bytes verified_stream(const std::string& text) {
  const Bytes data(text.begin(), text.end());
  auto ob = trellane::compute_outboard(data);
  return *trellane::encode_ranges(data, ob.outboard, ob.root, ChunkRangeSet::all());
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string stderr_of(const NetnsChild& child) {
  const std::string report = child.report();
  return report.substr(report.find("stderr:\n") + 8);
}

// A file: the ticket alone on standard output (a file) while it serves, the instructions on
// standard error, the content served; a second send in the same HOME meets the store's lock; Ctrl-C
// ends with 0 and "Stopped sharing.", the row "stopped" and the store's database clean.
TEST(SendCommand, SharesAFileUntilCtrlC) {
  Home home;
  flags_fetched_now(home);
  const std::string content(5000, 'q');
  home.write("docs/report.txt", content);
  auto ns = lone();
  auto send = start_send(*ns, home, (home.path() / "docs/report.txt").string(), "file");
  auto ticket_text = send->line("blob", 40s);
  ASSERT_TRUE(ticket_text) << send->report();
  EXPECT_EQ(send->out(), "blob" + *ticket_text + "\n");
  auto ticket = corvane_blobs::format::parse_ticket("blob" + *ticket_text);
  ASSERT_TRUE(ticket.has_value());
  const std::string hash = ticket->hash.to_hex();
  for (int i = 0; i < 500 && stderr_of(*send).find("Press Ctrl-C") == std::string::npos; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(lines(stderr_of(*send)),
            (std::vector<std::string>{kBolt + " Kestrune " + kDash + " preparing 'report.txt' (hashing with BLAKE3)...", "",
                                      "  File   : report.txt (" + platform::text::format_size(content.size()) + ")",
                                      "  Hash   : " + hash, "", "  Give this ticket to the recipient. On their device:", "",
                                      "      kestrune receive blob" + *ticket_text, "",
                                      "  Serving peer-to-peer. Press Ctrl-C to stop sharing."}));
  EXPECT_EQ(fetch_whole(*ns, *ticket, ticket->hash), std::optional<Bytes>(verified_stream(content)));

  {
    auto second = start_send(*ns, home, (home.path() / "docs/report.txt").string(), "locked");
    EXPECT_EQ(second->wait(20s), 1) << second->report();
    EXPECT_NE(stderr_of(*second).find("Database already open. Cannot acquire lock."), std::string::npos)
        << second->report();
    EXPECT_EQ(second->out(), "");
  }

  send->interrupt(SIGINT);
  ASSERT_EQ(send->wait(20s), 0) << send->report();
  const std::string err = stderr_of(*send);
  const std::string end = "\n\nStopped sharing.\n";  // an empty line, then the line
  EXPECT_TRUE(err.size() > end.size() && err.compare(err.size() - end.size(), end.size(), end) == 0) << err;
  EXPECT_EQ(sqlite(home, "SELECT direction, file_name, status FROM transfers"), "send|report.txt|stopped\n");
  EXPECT_FALSE(recovery_required(home.path() / "kestrune" / "store" / "blobs.db"));
}

// A folder of three files is announced with its name, count and size.
TEST(SendCommand, AnnouncesAFolder) {
  Home home;
  flags_fetched_now(home);
  home.write("Photos/a.jpg", std::string(1500, 'a'));
  home.write("Photos/b.jpg", std::string(600, 'b'));
  home.write("Photos/trip/c.jpg", std::string(10, 'c'));
  auto ns = lone();
  auto send = start_send(*ns, home, (home.path() / "Photos/").string(), "folder");
  ASSERT_TRUE(send->line("blob", 40s)) << send->report();
  for (int i = 0; i < 500 && stderr_of(*send).find("Press Ctrl-C") == std::string::npos; ++i) std::this_thread::sleep_for(10ms);
  const auto err = lines(stderr_of(*send));
  ASSERT_GE(err.size(), 3u) << send->report();
  EXPECT_EQ(err[2], "  Folder : Photos/ " + kDash + " 3 files (" + platform::text::format_size(2110) + ")");
  send->interrupt(SIGINT);
  EXPECT_EQ(send->wait(20s), 0) << send->report();
  EXPECT_EQ(sqlite(home, "SELECT file_name, status FROM transfers"), "Photos/ (3 files)|stopped\n");
}

// A path that does not exist: the header (empty between the apostrophes for a path ending in ".."),
// then the report, exit 1, nothing on standard output and no row.
TEST(SendCommand, AMissingPathFailsAfterTheHeader) {
  Home home;
  auto ns = lone();
  for (const auto& [arg, name] : {std::pair<std::string, std::string>{"missing.txt", "missing.txt"}, {"missing/..", ""}}) {
    SCOPED_TRACE(arg);
    auto send = start_send(*ns, home, (home.path() / arg).string(), "missing");
    EXPECT_EQ(send->wait(20s), 1) << send->report();
    const auto err = lines(stderr_of(*send));
    ASSERT_GE(err.size(), 2u) << send->report();
    EXPECT_EQ(err[0], kBolt + " Kestrune " + kDash + " preparing '" + name + "' (hashing with BLAKE3)...");
    EXPECT_EQ(err[1], "Error: file or folder not found");
    EXPECT_EQ(send->out(), "");
  }
  // Nothing was recorded: the history database was not even made.
  EXPECT_FALSE(fs::exists(home.path() / "kestrune" / "history.db"));
}

// A ticket that cannot be written ends the command as soon as it is printed: exit 1 with the write's
// own error, nothing served, the row "stopped" and the store closed cleanly.
TEST(SendCommand, ATicketThatCannotBeWrittenEndsTheShareAtOnceWithTheWritesError) {
  struct Case {
    NetnsChild::Stdout out;
    const char* tag;
    std::string error;
  };
  const Case cases[] = {
      {NetnsChild::Stdout::Full, "full", "Error: writing to standard output: No space left on device"},
      {NetnsChild::Stdout::Closed, "closed", "Error: writing to standard output: Bad file descriptor"},
  };
  auto ns = lone();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    Home home;
    flags_fetched_now(home);
    home.write("report.txt", std::string(3000, 'r'));
    auto send = start_send(*ns, home, (home.path() / "report.txt").string(), std::string("unwritable-") + c.tag, c.out);
    ASSERT_EQ(send->wait(40s), 1) << send->report();
    const auto err = lines(stderr_of(*send));
    ASSERT_FALSE(err.empty()) << send->report();
    EXPECT_EQ(err.back(), c.error) << send->report();
    EXPECT_EQ(stderr_of(*send).find("Serving peer-to-peer"), std::string::npos) << send->report();
    EXPECT_EQ(sqlite(home, "SELECT direction, status FROM transfers"), "send|stopped\n");
    EXPECT_FALSE(recovery_required(home.path() / "kestrune" / "store" / "blobs.db"));
  }
}

}  // namespace
