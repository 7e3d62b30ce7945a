// The main road between two real `kestrune` processes with homes of their own, in a network namespace
// with only `lo`: `send` prints a ticket, `receive` gets the file or folder bit-exact with its report,
// and both rows say what happened. Needs root (namespaces). Every send waits its 10 s online bound (no
// relay is reachable), so the sends of a test start together.

#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "receive_processes.h"

namespace {

using namespace receive_test;

// Whether the store in `home` was closed clean: `recovery_required` (bit 1 of byte 9 of blobs.db) clear.
bool closed_clean(const Home& home) {
  std::ifstream db(home.path() / "kestrune" / "store" / "blobs.db", std::ios::binary);
  char header[10] = {};
  if (!db.read(header, sizeof header)) return false;
  return (static_cast<unsigned char>(header[9]) & 2u) == 0;
}

// Files of every size around a chunk group's edge, and one of 64 MiB, arrive equal, with the report, the
// LAN path and the rows, and both stores are closed clean; a second receive of the same ticket goes to a
// numbered name and reads nothing; a dangling link at the default name is passed over; a receive in the
// HOME of a running send meets its store's lock.
TEST(ReceiveRoad, FilesArriveBitExactWithTheReportAndTheRows) {
  auto ns = lone();
  Home files;
  const std::vector<std::size_t> sizes = {0, 1, 16383, 16384, 16385, 3u << 20, 64u << 20};
  std::vector<std::unique_ptr<Sender>> senders;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const fs::path f = files.path() / ("f" + std::to_string(sizes[i]) + ".bin");
    write_random(f, sizes[i], static_cast<unsigned>(i) + 1);
    senders.push_back(start_send(ns->name(), f, "f" + std::to_string(i)));
  }
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE("size " + std::to_string(sizes[i]));
    Sender& s = *senders[i];
    ASSERT_TRUE(await_ticket(s)) << s.child->report();
    Home home;
    auto r = receive(ns->name(), home, {s.ticket});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, testing::HasSubstr("\u2714 Received "));
    EXPECT_THAT(r.err, testing::HasSubstr(" \u2192 kestrune-download\n  Integrity: BLAKE3-verified during transfer "
                                          "\u2014 the file is bit-perfect.\n  Path: direct \u00b7 LAN ("));
    EXPECT_TRUE(same_file(files.path() / ("f" + std::to_string(sizes[i]) + ".bin"), home.path() / "kestrune-download"));
    EXPECT_EQ(home.sqlite("SELECT direction, file_name, size, status FROM transfers"),
              "receive|kestrune-download|" + std::to_string(sizes[i]) + "|done\n");
    // Again: a new name, nothing read from the sender.
    auto again = receive(ns->name(), home, {s.ticket});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_THAT(again.err, testing::HasSubstr("\u2714 Received 0 B in "));
    EXPECT_TRUE(same_file(home.path() / "kestrune-download", home.path() / "kestrune-download (2)"));
    EXPECT_EQ(home.sqlite("SELECT size, status FROM transfers ORDER BY id"), std::to_string(sizes[i]) + "|done\n0|done\n");
    EXPECT_TRUE(closed_clean(home)) << "the receiver's store";
  }
  // A dangling link named "kestrune-download" is passed over, and left as it is.
  {
    Home home;
    fs::create_symlink(home.path() / "nowhere", home.path() / "kestrune-download");
    auto r = receive(ns->name(), home, {senders[1]->ticket});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, testing::HasSubstr(" \u2192 kestrune-download (2)\n"));
    EXPECT_TRUE(fs::is_symlink(home.path() / "kestrune-download"));
    EXPECT_FALSE(fs::exists(home.path() / "nowhere"));
    EXPECT_TRUE(same_file(files.path() / "f1.bin", home.path() / "kestrune-download (2)"));
  }
  // A receive in the HOME of a running send: the store is held, the lock error, nothing received.
  {
    auto r = receive(ns->name(), senders[1]->home, {senders[2]->ticket});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_THAT(r.err, testing::HasSubstr("\nError: database error: Database already open. Cannot acquire lock.\n"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(senders[1]->home.path() / "kestrune-download")));
    EXPECT_EQ(senders[1]->home.sqlite("SELECT status FROM transfers WHERE direction = 'receive'"), "failed\n");
  }
  for (auto& s : senders) {
    s->child->interrupt(SIGINT);
    EXPECT_EQ(s->child->wait(20s), 0) << s->child->report();
    EXPECT_THAT(s->home.sqlite("SELECT direction, status FROM transfers WHERE direction = 'send'"),
                testing::Eq("send|stopped\n"));
    EXPECT_TRUE(closed_clean(s->home)) << "the sender's store";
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
  auto s = start_send(ns->name(), dir, "dir");
  ASSERT_TRUE(await_ticket(*s)) << s->child->report();

  Home home;
  fs::create_directories(home.path() / "out");
  std::ofstream(home.path() / "out" / "double  spaces.txt") << "old content";
  auto r = receive(ns->name(), home, {s->ticket, "-o", "out"}, {.pty_columns = 80, .env = {}});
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

// 200 receives of one share, each with a fresh HOME, in four rows of 50 that run side by side (each
// row one receive after another): all of them succeed and each ends its connection with a close,
// since every receive frees its slot among the sender's 64 at once; held until the idle timeout,
// the slots would run out within it.
TEST(ReceiveRoad, TwoHundredReceivesInARowFromOneShareAllSucceed) {
  constexpr int kRows = 4;
  constexpr int kPerRow = 50;
  auto ns = lone();
  Home files;
  const fs::path file = files.path() / "row.bin";
  write_random(file, 20000, 21);
  auto s = start_send(ns->name(), file, "row-send");
  ASSERT_TRUE(await_ticket(*s)) << s->child->report();
  std::vector<std::string> failures(kRows);
  std::vector<std::thread> rows;
  for (int row = 0; row < kRows; ++row) {
    rows.emplace_back([&, row] {
      for (int i = 0; i < kPerRow && failures[row].empty(); ++i) {
        Home home;
        auto r = receive(ns->name(), home, {s->ticket}, {.env = {{"KESTRUNE_LOG", "error"}}});
        // On a slow machine the row may be too slow to use up the slots within the idle timeout: the
        // log line of an endpoint dropped without its close tells a slot left to that timeout.
        if (r.out.find("Endpoint dropped without calling") != std::string::npos)
          failures[row] = "receive " + std::to_string(i) + " dropped its endpoint: " + r.out;
        else if (r.status != 0) failures[row] = "receive " + std::to_string(i) + " exited " + std::to_string(r.status) + ": " + r.err;
        else if (!same_file(file, home.path() / "kestrune-download")) failures[row] = "receive " + std::to_string(i) + " differs";
      }
    });
  }
  for (auto& t : rows) t.join();
  for (int row = 0; row < kRows; ++row) EXPECT_EQ(failures[row], "") << "row " << row;
  s->child->interrupt(SIGINT);
  EXPECT_EQ(s->child->wait(20s), 0) << s->child->report();
}

// 80 receivers at once against the sender's 64 incoming connections: each one either gets the file
// bit-exact or fails with an error that names the busy sender ("too many connections").
TEST(ReceiveRoad, EightyReceiversAtOnceAreServedOrToldTheSenderIsBusy) {
  constexpr int kReceivers = 80;
  auto ns = lone();
  Home files;
  const fs::path file = files.path() / "crowd.bin";
  write_random(file, 8u << 20, 22);
  auto s = start_send(ns->name(), file, "crowd-send");
  ASSERT_TRUE(await_ticket(*s)) << s->child->report();
  std::vector<std::unique_ptr<Home>> homes;
  std::vector<std::unique_ptr<NetnsChild>> receivers;
  for (int i = 0; i < kReceivers; ++i) {
    homes.push_back(std::make_unique<Home>());
    receivers.push_back(start_receive(ns->name(), *homes.back(), {s->ticket}, "crowd-recv" + std::to_string(i)));
  }
  int served = 0;
  for (int i = 0; i < kReceivers; ++i) {
    SCOPED_TRACE("receiver " + std::to_string(i));
    const int status = receivers[i]->wait(120s);
    const std::string report = receivers[i]->report();
    EXPECT_THAT(report, testing::Not(testing::HasSubstr("ERROR: AddressSanitizer")));
    if (status == 0) {
      ++served;
      EXPECT_TRUE(same_file(file, homes[i]->path() / "kestrune-download"));
    } else {
      EXPECT_EQ(status, 1) << report;
      EXPECT_THAT(report, testing::HasSubstr("too many connections")) << report;
      EXPECT_FALSE(fs::exists(homes[i]->path() / "kestrune-download"));
    }
  }
  std::cout << served << " of " << kReceivers << " receivers served\n";
  s->child->interrupt(SIGINT);
  EXPECT_EQ(s->child->wait(20s), 0) << s->child->report();
}

}  // namespace
