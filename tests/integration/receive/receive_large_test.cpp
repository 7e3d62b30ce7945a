// Large receives between two real `kestrune` processes in a namespace with only `lo`: a receive
// interrupted once its store holds 64 MiB (SIGINT, SIGKILL) and a sender killed mid-transfer leave no
// output and are resumed by the same receive; the bar on a terminal, nothing of it on a pipe; peak
// memory that does not grow with the file or with a collection's size. Needs root.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "receive_processes.h"

namespace {

using namespace receive_test;

constexpr std::uint64_t kMiB = 1u << 20;
constexpr std::size_t kLarge = 256 * kMiB;

// Waits until the store in `home` holds `bytes`, or the receive ended; whether it got there.
bool await_store(const Home& home, std::uint64_t bytes, NetnsChild& receiving) {
  const auto stop = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < stop) {
    if (home.store_allocated() >= bytes) return true;
    if (receiving.wait(0ms) != -1) return false;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Nothing at the output and no temporary file beside it.
void expect_no_output(const Home& home, const std::string& output) {
  EXPECT_FALSE(fs::exists(fs::symlink_status(home.path() / output)));
  for (const auto& e : fs::directory_iterator(home.path())) {
    EXPECT_EQ(e.path().filename().string().rfind(".kestrune-", 0), std::string::npos) << e.path();
  }
}

std::uint64_t row_size(const Home& home) {
  const std::string out = home.sqlite("SELECT size FROM transfers WHERE status = 'done'");
  return out.empty() ? 0 : std::stoull(out);
}

// A receive ended by SIGINT (not caught: the process dies of it) and one ended by SIGKILL once their
// stores hold 64 MiB of a 256 MiB file: no file and no temporary file at the output; the same receive
// again finishes bit-exact, reading no more than what was missing (at most 208 MiB).
TEST(ReceiveLarge, AnInterruptedReceiveLeavesNoOutputAndTheSameReceiveResumes) {
  auto ns = lone();
  Home src;
  const fs::path file = src.path() / "large.bin";
  write_random(file, kLarge, 7);
  auto s = start_send(ns->name(), file, "large-send");
  ASSERT_TRUE(await_ticket(*s)) << s->child->report();
  for (int sig : {SIGINT, SIGKILL}) {
    SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGKILL");
    Home home;
    auto r = start_receive(ns->name(), home, {s->ticket}, "large-recv");
    ASSERT_TRUE(await_store(home, 64 * kMiB, *r)) << r->report();
    r->interrupt(sig);
    EXPECT_EQ(r->wait(20s), -1) << r->report();  // ended by the signal
    expect_no_output(home, "kestrune-download");

    auto again = receive(ns->name(), home, {s->ticket});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(same_file(file, home.path() / "kestrune-download"));
    EXPECT_LE(row_size(home), 208 * kMiB);
    EXPECT_GT(row_size(home), 0u);
  }
  s->child->interrupt(SIGINT);
  EXPECT_EQ(s->child->wait(20s), 0) << s->child->report();
}

// The sender killed once the receiver holds 64 MiB: the receive does not hang, it fails within twice
// the QUIC idle timeout with its row "failed" and no output; the sender started again in its home
// shares the same hash under a new ticket, and the receive of that finishes with what was missing.
TEST(ReceiveLarge, AKilledSenderFailsTheReceiveAndASecondSendCompletesIt) {
  auto ns = lone();
  Home src;
  const fs::path file = src.path() / "large.bin";
  write_random(file, kLarge, 8);
  auto s = start_send(ns->name(), file, "killed-send");
  ASSERT_TRUE(await_ticket(*s)) << s->child->report();
  Home home;
  auto r = start_receive(ns->name(), home, {s->ticket, "-o", "got.bin"}, "killed-recv");
  ASSERT_TRUE(await_store(home, 64 * kMiB, *r)) << r->report();
  s->child->kill();
  EXPECT_EQ(r->wait(60s), 1) << r->report();
  EXPECT_THAT(r->report(), testing::HasSubstr("Error: "));
  EXPECT_EQ(home.sqlite("SELECT status FROM transfers"), "failed\n");
  expect_no_output(home, "got.bin");

  // The same home: the killed send left its store in use, so this start repairs it first.
  const std::string first_ticket = s->ticket;
  {
    const std::string old_home = ::getenv("HOME") ? ::getenv("HOME") : "";
    set_child_env(s->home);
    s->child = std::make_unique<NetnsChild>(ns->name(), test_support::kestrune_binary(),
                                            std::vector<std::string>{"send", file.string()}, "kst-recv-killed-send2");
    ::unsetenv("KESTRUNE_SERVER");
    ::setenv("HOME", old_home.c_str(), 1);
  }
  ASSERT_TRUE(await_ticket(*s)) << s->child->report();
  EXPECT_NE(s->ticket, first_ticket);
  EXPECT_EQ(s->home.sqlite("SELECT COUNT(*), COUNT(DISTINCT hash) FROM transfers"), "2|1\n");

  auto again = receive(ns->name(), home, {s->ticket, "-o", "got.bin"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(same_file(file, home.path() / "got.bin"));
  EXPECT_LE(row_size(home), 208 * kMiB);
  s->child->interrupt(SIGINT);
  EXPECT_EQ(s->child->wait(20s), 0) << s->child->report();
}

// No sanitizer report in what a process wrote (their exit code is 1 too, like an error's).
void expect_no_sanitizer_report(const std::string& report) {
  EXPECT_THAT(report, testing::Not(testing::HasSubstr("ERROR: AddressSanitizer")));
  EXPECT_THAT(report, testing::Not(testing::HasSubstr("runtime error:")));
}

// Twenty senders, each killed (SIGKILL) once its receiver's store holds a random part (up to three
// quarters) of a 128 MiB file; the twenty rounds run at once. Every receive exits 1 with an error,
// none dies of a signal or a sanitizer report, every row is "failed" and nothing is left at the output.
TEST(ReceiveLarge, SendersKilledAtRandomPointsFailEveryReceiveWithAnError) {
  constexpr int kRounds = 20;
  auto ns = lone();
  Home src;
  const fs::path file = src.path() / "killed.bin";
  write_random(file, 128 * kMiB, 11);
  const unsigned seed = std::random_device{}();
  std::cout << "kill points seeded with " << seed << "\n";
  std::mt19937 rng(seed);
  // Up to three quarters: the store's allocation trails what has arrived by several MiB, so a later
  // point can come after the receive is done.
  std::uniform_int_distribution<std::uint64_t> point(kMiB, 96 * kMiB);

  struct Round {
    std::unique_ptr<Sender> sender;
    std::unique_ptr<Home> home;
    std::unique_ptr<NetnsChild> receiving;
    std::uint64_t kill_at = 0;
    bool killed = false;
  };
  std::vector<Round> rounds(kRounds);
  for (int i = 0; i < kRounds; ++i) {
    rounds[i].sender = start_send(ns->name(), file, "kr-send" + std::to_string(i));
    rounds[i].kill_at = point(rng);
  }
  for (int i = 0; i < kRounds; ++i) ASSERT_TRUE(await_ticket(*rounds[i].sender)) << rounds[i].sender->child->report();
  for (int i = 0; i < kRounds; ++i) {
    rounds[i].home = std::make_unique<Home>();
    rounds[i].receiving = start_receive(ns->name(), *rounds[i].home, {rounds[i].sender->ticket, "-o", "got.bin"},
                                        "kr-recv" + std::to_string(i));
  }
  // Each sender dies once its receiver's store reached the round's point (or the receive ended).
  const auto stop = std::chrono::steady_clock::now() + 180s;
  for (int left = kRounds; left > 0 && std::chrono::steady_clock::now() < stop;) {
    for (Round& r : rounds) {
      if (r.killed) continue;
      if (r.home->store_allocated() >= r.kill_at || r.receiving->wait(0ms) != -1) {
        r.sender->child->kill();
        r.killed = true;
        --left;
      }
    }
    std::this_thread::sleep_for(5ms);
  }
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE("round " + std::to_string(i) + ", killed at " + std::to_string(rounds[i].kill_at) + " bytes");
    Round& r = rounds[i];
    EXPECT_TRUE(r.killed);
    EXPECT_EQ(r.receiving->wait(90s), 1) << r.receiving->report();
    EXPECT_THAT(r.receiving->report(), testing::HasSubstr("Error: "));
    expect_no_sanitizer_report(r.receiving->report());
    EXPECT_EQ(r.home->sqlite("SELECT status FROM transfers"), "failed\n");
    expect_no_output(*r.home, "got.bin");
  }
}

std::string small_quarantine() {
  const char* given = std::getenv("ASAN_OPTIONS");
  return std::string(given != nullptr ? given : "") + ":quarantine_size_mb=1:thread_local_quarantine_size_kb=64";
}

// A 256 MiB receive with standard error on a terminal: the bar moves and is cleared before the report;
// its peak RSS stays within 32 MiB of a 1 MiB receive's. On a pipe no bar is written; with speed_hud
// off in the cached flags there is no Path line.
TEST(ReceiveLarge, TheBarMovesOnATerminalAndMemoryDoesNotGrowWithTheFile) {
  auto ns = lone();
  Home src;
  write_random(src.path() / "large.bin", kLarge, 9);
  write_random(src.path() / "small.bin", kMiB, 10);
  auto large = start_send(ns->name(), src.path() / "large.bin", "screen-large");
  auto small = start_send(ns->name(), src.path() / "small.bin", "screen-small");
  ASSERT_TRUE(await_ticket(*large)) << large->child->report();
  ASSERT_TRUE(await_ticket(*small)) << small->child->report();
  const ReceiveOptions measured{.pty_columns = 100, .env = {{"ASAN_OPTIONS", small_quarantine()}}};

  Home big_home;
  auto big = receive(ns->name(), big_home, {large->ticket}, measured);
  EXPECT_EQ(big.status, 0) << big.err.substr(big.err.size() - std::min<std::size_t>(big.err.size(), 2000));
  EXPECT_TRUE(same_file(src.path() / "large.bin", big_home.path() / "kestrune-download"));
  // Every redraw starts with a carriage return; the bar moved if its byte counts differ.
  std::vector<std::string> frames;
  for (std::size_t at = big.err.find('\r'); at != std::string::npos; at = big.err.find('\r', at + 1)) {
    frames.push_back(big.err.substr(at + 1, big.err.find_first_of("\r\n", at + 1) - at - 1));
  }
  std::set<std::string> drawn;
  for (const auto& f : frames) {
    if (f.find("\u2588") != std::string::npos || f.find("\u2591") != std::string::npos) drawn.insert(f);
  }
  EXPECT_GE(drawn.size(), 2u) << frames.size() << " redraws";
  EXPECT_THAT(big.err.substr(big.err.rfind('\r')), testing::StartsWith("\r\x1b[K\u2714 Received 256.00 MiB in "));

  Home small_home;
  auto little = receive(ns->name(), small_home, {small->ticket}, measured);
  EXPECT_EQ(little.status, 0) << little.err;
  const long big_kib = big.usage.ru_maxrss;
  const long small_kib = little.usage.ru_maxrss;
  EXPECT_LT(big_kib, small_kib + 32 * 1024);
  std::cout << "peak RSS of the receive: " << big_kib << " KiB for 256 MiB, " << small_kib << " KiB for 1 MiB\n";

  Home piped_home;
  piped_home.set_setting("features_cache", R"({"speed_hud": false})");
  auto piped = receive(ns->name(), piped_home, {small->ticket});
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.err.find("\u2588"), std::string::npos);
  EXPECT_EQ(piped.err.find('\r'), std::string::npos);
  EXPECT_THAT(piped.err, testing::HasSubstr("  Integrity: "));
  EXPECT_EQ(piped.err.find("  Path: "), std::string::npos) << piped.err;

  for (auto* s : {large.get(), small.get()}) {
    s->child->interrupt(SIGINT);
    EXPECT_EQ(s->child->wait(20s), 0) << s->child->report();
  }
}

}  // namespace
