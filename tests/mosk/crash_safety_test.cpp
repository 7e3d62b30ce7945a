// After any crash the database opens intact, at the last commit that returned success or at the one
// that was in flight: a child process killed at random moments on a real file, and a memory file
// losing power with a random part of its unsynced writes and length changes.
//
// CI runs a few dozen of each. Longer runs take their size and seed from the environment:
//   KESTRUNE_CRASH_KILL_ROUNDS   kill rounds (default 40)
//   KESTRUNE_CRASH_POWER_CUTS    power-cut scenarios (default 60)
//   KESTRUNE_CRASH_SEED          a different reproducible run of both (default 0: CI's run)
// `scripts/bench mosk-crash` runs 2,000 of each.
#include "mosk/database.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <random>

#include "mosk/file_backend.h"
#include "mosk/little_endian.h"
#include "mosk/tree_store/system_table.h"
#include "mosk/tree_store/table_tree.h"
#include "platform/error/assert.h"
#include "support/mosk/database_fixture.h"
#include "support/mosk/power_cut_backend.h"

namespace mosk {
namespace {

using support::mosk::Batch;
using support::mosk::Contents;
using V = std::vector<std::uint8_t>;
using tree_store::page_store::PageManager;

constexpr std::uint32_t kPage = 4096;
constexpr char kTable[] = "t";

// The entry that says which batch the table is at.
V index_key() { return V{'#'}; }
V index_value(std::uint64_t i) {
  V v(8);
  detail::store_le<std::uint64_t>(v.data(), i);
  return v;
}

// Batch i (from 1) of a reproducible run: inserts, replacements and removals over a few thousand
// keys, with values long enough that trees split, merge and the file grows.
Batch batch(std::uint64_t seed, std::uint64_t i) {
  std::mt19937_64 rng(seed * 1000003 + i);
  Batch b;
  const int ops = 1 + static_cast<int>(rng() % 60);
  for (int n = 0; n < ops; ++n) {
    const auto k = rng() % 3000;
    V key{'k', static_cast<std::uint8_t>(k >> 8), static_cast<std::uint8_t>(k)};
    if (rng() % 5 == 0) {
      b.emplace_back(std::move(key), std::nullopt);
    } else {
      V value(rng() % 500, static_cast<std::uint8_t>(rng()));
      b.emplace_back(std::move(key), std::move(value));
    }
  }
  b.emplace_back(index_key(), index_value(i));
  return b;
}

std::uint64_t env_or(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == 0) return fallback;
  return std::strtoull(v, nullptr, 10);
}

// The table after batches 1..i, computed without the engine. It keeps the states from the oldest one
// still asked for, so a long run forgets what no crash can bring back.
class Model {
 public:
  explicit Model(std::uint64_t seed) : seed_(seed) { states_.emplace_back(); }
  const Contents& at(std::uint64_t i) {
    KESTRUNE_ASSERT(i >= first_, "the model still holds the batches a test asks for");
    while (first_ + states_.size() <= i) {
      Contents next = states_.back();
      for (const auto& [k, v] : batch(seed_, first_ + states_.size())) {
        if (v) {
          next[k] = *v;
        } else {
          next.erase(k);
        }
      }
      states_.push_back(std::move(next));
    }
    return states_[i - first_];
  }
  // No state before batch `i` is asked for again.
  void forget_before(std::uint64_t i) {
    (void)at(i);
    while (first_ < i) {
      states_.pop_front();
      ++first_;
    }
  }

 private:
  std::uint64_t seed_;
  std::uint64_t first_ = 0;  // the batch of states_.front()
  std::deque<Contents> states_;
};

std::uint64_t index_of(const Contents& c) {
  auto it = c.find(index_key());
  if (it == c.end()) return 0;
  return detail::load_le<std::uint64_t>(it->second.data());
}

// The checks after every crash: the table is at batch lo or hi (and equals it), every checksum
// verifies, and the allocators hold exactly the pages that the trees reach: none leaked, none free
// that is in use. Returns the batch found.
std::uint64_t expect_intact(const Database& db, Model& model, std::uint64_t lo, std::uint64_t hi) {
  auto contents = support::mosk::read_table(db, kTable);
  EXPECT_TRUE(contents) << contents.error().message();
  if (!contents) return lo;
  const std::uint64_t j = index_of(*contents);
  EXPECT_TRUE(j == lo || j == hi) << "at batch " << j << ", expected " << lo << " or " << hi;
  EXPECT_TRUE(*contents == model.at(j)) << "contents differ from batch " << j;
  PageManager& pages = *db.page_manager();
  auto verified = tree_store::verify_primary_checksums(pages);
  EXPECT_TRUE(verified && *verified);
  EXPECT_TRUE(support::mosk::allocators_match_reachable(db)) << "allocated pages differ from the reachable ones";
  return j;
}

struct RepairCounter {
  int calls = 0;
  RepairCallback callback() {
    return [this](RepairProgress&) { ++calls; };
  }
};

// ---- Kill test ---------------------------------------------------------------------------------

enum Report : std::uint8_t { kOpening = 'o', kOpened = 'O', kCommitted = 'c', kClosing = 'C', kClosed = 'd' };

void report(int fd, Report what, std::uint64_t i) {
  std::uint8_t msg[9];
  msg[0] = what;
  detail::store_le<std::uint64_t>(msg + 1, i);
  (void)!::write(fd, msg, sizeof msg);
}

Result<std::unique_ptr<Database>, DatabaseError> open_file(const std::string& path, const RepairCallback& cb) {
  auto fd = open_database_file(path);
  if (!fd) return unexpected(DatabaseError(StorageError::io(std::move(fd.error()))));
  auto backend = lock_database_file(*fd, false);
  if (!backend) return unexpected(std::move(backend.error()));
  return open_database(std::move(*backend), true, kPage, std::nullopt, 1ULL << 30, cb);
}

// The child: opens (repairing when needed), commits `commits` batches one-phase, reporting each one
// that returned, then closes.
[[noreturn]] void run_child(const std::string& path, int out, std::uint64_t seed, int commits) {
  report(out, kOpening, 0);
  auto db = open_file(path, ignore_repair_progress);
  if (!db) ::_exit(3);
  auto contents = support::mosk::read_table(**db, kTable);
  if (!contents) ::_exit(4);
  std::uint64_t i = index_of(*contents);
  report(out, kOpened, i);
  for (int n = 0; n < commits; ++n) {
    if (!support::mosk::commit_batch(**db, kTable, batch(seed, i + 1))) ::_exit(5);
    ++i;
    report(out, kCommitted, i);
  }
  report(out, kClosing, i);
  db->reset();
  report(out, kClosed, i);
  ::_exit(0);
}

TEST(CrashSafety, KilledAtRandomMomentsTheDatabaseOpensIntact) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("mosk_kill." + std::to_string(::getpid()) + ".db")).string();
  std::filesystem::remove(path);
  const std::uint64_t run = env_or("KESTRUNE_CRASH_SEED", 0);
  const std::uint64_t rounds = env_or("KESTRUNE_CRASH_KILL_ROUNDS", 40);
  const std::uint64_t seed = 7 + run;
  Model model(seed);
  std::mt19937_64 rng(99 + run);
  std::uint64_t lo = 0;  // the last batch reported committed
  std::uint64_t kills = 0;
  for (std::uint64_t round = 0; round < rounds; ++round) {
    // Only the last committed batch and the one in flight can come back.
    model.forget_before(lo);
    SCOPED_TRACE("round " + std::to_string(round));
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const int commits = 1 + static_cast<int>(rng() % 6);
    // Where to kill: at the open (0: in its repair), after the k-th commit, or at the close (commits + 1).
    const int trigger = static_cast<int>(rng() % (commits + 2));
    const auto delay = std::chrono::microseconds(rng() % 4000);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(pipe_fds[0]);
      run_child(path, pipe_fds[1], seed, commits);
    }
    ::close(pipe_fds[1]);
    int seen_commits = 0;
    bool killed = false;
    std::uint8_t msg[9];
    while (::read(pipe_fds[0], msg, sizeof msg) == static_cast<ssize_t>(sizeof msg)) {
      const std::uint64_t i = detail::load_le<std::uint64_t>(msg + 1);
      bool fire = false;
      if (msg[0] == kOpening) fire = trigger == 0;
      if (msg[0] == kOpened) {
        // The child found the last reported batch or the one in flight when it was killed; from here
        // on that state is the committed one, whether or not its commit was ever reported.
        EXPECT_TRUE(i == lo || i == lo + 1)
            << "child opened at batch " << i << ", expected " << lo << " or " << lo + 1;
        lo = i;
      }
      if (msg[0] == kCommitted) {
        lo = i;
        fire = ++seen_commits == trigger;
      }
      if (msg[0] == kClosing) fire = trigger == commits + 1;
      if (fire && !killed) {
        // Busy-wait so that the kill lands anywhere in what the child does next.
        const auto until = std::chrono::steady_clock::now() + delay;
        while (std::chrono::steady_clock::now() < until) {
        }
        ::kill(pid, SIGKILL);
        killed = true;
      }
    }
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (WIFSIGNALED(status)) {
      ++kills;
    } else {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child failed with " << status;
    }
    // Every other round the next child meets the crashed file itself, so kills also land in repairs.
    if (round % 2 == 1) continue;
    {
      auto db = open_file(path, ignore_repair_progress);
      ASSERT_TRUE(db) << db.error().message();
      lo = expect_intact(**db, model, lo, lo + 1);
    }
    // That close was clean: the next open loads the saved allocators.
    RepairCounter repairs;
    auto db = open_file(path, repairs.callback());
    ASSERT_TRUE(db) << db.error().message();
    EXPECT_EQ(repairs.calls, 0);
    expect_intact(**db, model, lo, lo);
  }
  EXPECT_GT(kills, rounds / 4);
  std::filesystem::remove(path);
}

// ---- Power-cut test ----------------------------------------------------------------------------

TEST(CrashSafety, PowerCutsKeepTheLastOrTheInFlightCommit) {
  const std::uint64_t run = env_or("KESTRUNE_CRASH_SEED", 0);
  const std::uint64_t scenarios = env_or("KESTRUNE_CRASH_POWER_CUTS", 60);
  const std::uint64_t seed = 11 + run;
  Model model(seed);
  std::mt19937_64 rng(5 + run);
  std::vector<std::uint8_t> disk;
  std::uint64_t lo = 0, hi = 0;
  bool closed_cleanly = false;
  for (std::uint64_t scenario = 0; scenario < scenarios; ++scenario) {
    model.forget_before(lo);
    SCOPED_TRACE("scenario " + std::to_string(scenario));
    auto file = std::make_shared<support::mosk::PowerCutFile>();
    file->synced = disk;
    file->current = disk;
    // A small cache, so pages are written out before the commit's flush.
    const std::uint64_t cache = 32 * kPage;
    const bool cut_in_open = rng() % 5 == 0;
    const bool tear = rng() % 2 == 0;
    if (cut_in_open) file->cut_after(rng() % 12, rng(), tear);
    RepairCounter repairs;
    auto db = open_database(std::make_unique<support::mosk::PowerCutBackend>(file), true, kPage, std::nullopt,
                            cache, repairs.callback());
    if (db) {
      if (closed_cleanly) {
        EXPECT_EQ(repairs.calls, 0) << "a clean close was followed by a repair";
      }
      lo = hi = expect_intact(**db, model, lo, hi);
      if (!cut_in_open) file->cut_after(rng() % 400, rng(), tear);
      const int commits = static_cast<int>(rng() % 8);
      for (int n = 0; n < commits; ++n) {
        if (!support::mosk::commit_batch(**db, kTable, batch(seed, lo + 1))) {
          hi = lo + 1;
          break;
        }
        lo = hi = lo + 1;
      }
      if (!file->after_cut && hi == lo) {
        // Commits hand out and take back pages: none may leak or be in use twice.
        expect_intact(**db, model, lo, hi);
      }
      db->reset();
    } else {
      ASSERT_TRUE(file->after_cut) << "an open without a power cut failed: " << db.error().message();
    }
    std::lock_guard l(file->mutex);
    closed_cleanly = !file->after_cut;
    disk = file->after_cut ? *file->after_cut : file->synced;
  }
  // The last image opens too.
  auto file = std::make_shared<support::mosk::PowerCutFile>();
  file->synced = file->current = disk;
  auto db = open_database(std::make_unique<support::mosk::PowerCutBackend>(file), true, kPage, std::nullopt,
                          32 * kPage, ignore_repair_progress);
  ASSERT_TRUE(db) << db.error().message();
  expect_intact(**db, model, lo, hi);
}

}  // namespace
}  // namespace mosk
