// `blob_peer fetch` against `blob_peer serve`, two real processes in the two namespaces of a veth
// pair: a file and a folder arrive equal to their sources (cmp), and a second fetch into the same
// store finds everything and reads nothing. Needs root: without it the test fails with the namespace
// helper's message.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/net/namespace.h"
#include "support/net/netns_child.h"
#include "support/paths.h"
#include "peer_files.h"

namespace {

namespace fs = std::filesystem;
using test_support::net::NetnsChild;
using test_support::net::VethPair;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

using blob_peer_test::blob_peer;
using blob_peer_test::pattern;
using blob_peer_test::write_file;

// The exit status of cmp decides: it is 0 only when both files could be read and are equal, so a
// missing output counts as different. The paths stand between single quotes in a shell command, so
// a path must not contain a single quote itself.
bool same_file(const fs::path& a, const fs::path& b) {
  const std::string command = "/usr/bin/cmp -s '" + a.string() + "' '" + b.string() + "'";
  return std::system(command.c_str()) == 0;
}

// This test's scratch directory, /tmp/kst-blob-fetch-*.
class Scratch : public blob_peer_test::Scratch {
 public:
  Scratch() : blob_peer_test::Scratch("/tmp/kst-blob-fetch-XXXXXX") {}
};

TEST(BlobPeerFetch, FetchesAFileAndAFolderEqualToTheirSourcesAndNothingTwice) {
  Scratch scratch;
  write_file(scratch.root() / "single.bin", pattern(300'000, 1));
  // Names at the top and one and two folders deep, so the fetch has to recreate nested folders and
  // not just files.
  const std::vector<std::string> names = {"a.txt", "sub/b.bin", "sub/deeper/c"};
  write_file(scratch.root() / "folder" / names[0], pattern(10, 2));
  write_file(scratch.root() / "folder" / names[1], pattern(70'000, 3));
  write_file(scratch.root() / "folder" / names[2], pattern(40'000, 4));
  auto pair = VethPair::create();
  ASSERT_TRUE(pair) << pair.error().message();
  NetnsChild server((*pair)->a().name(), blob_peer(),
                    {"serve", (scratch.root() / "single.bin").string(), (scratch.root() / "folder").string()},
                    "kst-blob-fetch-serve");
  ASSERT_TRUE(server.line("blob", 30s)) << server.report();
  std::vector<std::string> tickets;
  // The wait above ends at the first ticket, and the second may be printed later. Each pass reads
  // the whole output again, hence the clear: without it one ticket seen twice would count as two.
  // 500 passes of 10 ms give up after about 5 seconds.
  for (int i = 0; i < 500 && tickets.size() < 2; ++i) {
    tickets.clear();
    std::istringstream in(server.out());
    for (std::string l; std::getline(in, l);) {
      if (l.rfind("blob", 0) == 0) tickets.push_back(l);
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(tickets.size(), 2u) << server.report();
  const fs::path store = scratch.root() / "fetch-store";

  // Each call waits for its process to end before returning, so the fetches use the shared store
  // one after another. A bad exit status is recorded with EXPECT because ASSERT cannot be used in
  // a lambda that returns a value.
  const auto fetch = [&](const std::string& ticket, const fs::path& out, const std::string& tag) {
    NetnsChild f((*pair)->b().name(), blob_peer(), {"fetch", ticket, out.string(), "--store", store.string()}, tag);
    EXPECT_EQ(f.wait(60s), 0) << f.report();
    return f.out();
  };
  // The tickets are taken in the order of serve's arguments: 0 is the single file, 1 the folder.
  // The store is still empty here, so all 300,000 bytes must be read.
  const std::string first = fetch(tickets[0], scratch.root() / "out.bin", "kst-blob-fetch-1");
  EXPECT_NE(first.find("payload_bytes_read: 300000"), std::string::npos) << first;
  EXPECT_TRUE(same_file(scratch.root() / "single.bin", scratch.root() / "out.bin"));

  (void)fetch(tickets[1], scratch.root() / "out-folder", "kst-blob-fetch-2");
  for (const auto& name : names) {
    EXPECT_TRUE(same_file(scratch.root() / "folder" / name, scratch.root() / "out-folder" / name)) << name;
  }

  // Everything is held now: nothing is read again.
  const std::string again = fetch(tickets[0], scratch.root() / "again.bin", "kst-blob-fetch-3");
  EXPECT_NE(again.find("payload_bytes_read: 0,"), std::string::npos) << again;
  EXPECT_NE(again.find("other_bytes_written: 0,"), std::string::npos) << again;
  EXPECT_TRUE(same_file(scratch.root() / "single.bin", scratch.root() / "again.bin"));

  server.interrupt(SIGTERM);
  EXPECT_EQ(server.wait(20s), 0) << server.report();
}

}  // namespace
