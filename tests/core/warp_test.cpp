/*
 * Checks the chunk store end to end: a file is planned into chunks, each chunk is stored under the
 * BLAKE3 hash of its plain bytes behind a one-byte tag, and setting counters record the bytes
 * seen. Most checks go through expect_store_whole, which rebuilds each chunk from disk and hashes
 * it again. Later tests trim the store, run two passes at once and kill a pass midway, to show
 * that a chunk name stands for complete content. A ScratchHome must exist before any setting or
 * store path is used, since both live under it.
 */
#include "core/warp.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/chunk_store.h"
#include "core/scratch.h"
#include "core/settings.h"
#include "platform/blake3/blake3.h"
#include "platform/encoding/hex.h"

namespace core {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The same seed gives the same bytes, so the tests are repeatable. Each draw fills 8 bytes and the
// last copy is clipped: for n = 100, twelve full draws are followed by one that supplies 4 bytes.
Bytes random_bytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes out(n);
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(out.data() + i, &v, std::min<std::size_t>(8, n - i));
  }
  return out;
}

// Words from a small vocabulary: compressible, with a byte entropy well under 7.4 bits.
Bytes text_bytes(std::size_t n, std::uint64_t seed) {
  static const char* const kWords[] = {"chunk ", "store ", "warp ", "file ", "device ", "peer ", "send\n", "bytes "};
  std::mt19937_64 rng(seed);
  Bytes out;
  // The longest word has 7 bytes, so the loop passes n by at most 6 and the spare 8 avoid a
  // reallocation; the resize then cuts the last word.
  out.reserve(n + 8);
  while (out.size() < n) {
    const char* w = kWords[rng() % 8];
    out.insert(out.end(), w, w + std::strlen(w));
  }
  out.resize(n);
  return out;
}

fs::path write_file(const fs::path& p, const Bytes& bytes) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before a
  // caller can read the file or hand it to another program.
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                            static_cast<std::streamsize>(bytes.size()));
  return p;
}

Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Returns the command's standard output, including any trailing newline. A non-zero exit status
// fails the test but the output read so far is still returned; if the pipe cannot be opened the
// result is empty.
std::string run_output(const std::string& command) {
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return {};
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << command;
  return out;
}

// A directory that cannot be opened gives an empty list through the error code instead of an
// exception. Files whose names do not have the chunk form are left out.
std::vector<std::string> chunk_names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (is_chunk_name(it->path().filename().string())) names.push_back(it->path().filename().string());
  }
  return names;
}

// Every file under a chunk name holds a tag and bytes whose BLAKE3 is that name; returns how many.
std::size_t expect_store_whole(const fs::path& dir) {
  std::size_t n = 0;
  for (const std::string& name : chunk_names(dir)) {
    const Bytes file = read_file(dir / name);
    EXPECT_FALSE(file.empty()) << name;
    if (file.empty()) continue;
    Bytes chunk(file.begin() + 1, file.end());
    if (file[0] == 0x01) {
      // For an unknown size or a broken frame, zstd returns values near 2^64. The limit below
      // therefore catches those too, before they could be used as an allocation size.
      const unsigned long long size = ZSTD_getFrameContentSize(file.data() + 1, file.size() - 1);
      EXPECT_LE(size, 262'144u) << name;
      if (size > 262'144u) continue;
      chunk.resize(size);
      const std::size_t got = ZSTD_decompress(chunk.data(), chunk.size(), file.data() + 1, file.size() - 1);
      EXPECT_FALSE(ZSTD_isError(got)) << name;
      if (ZSTD_isError(got)) continue;
      chunk.resize(got);
    } else {
      EXPECT_EQ(file[0], 0x00) << name;
    }
    // The name is the hash of the decompressed bytes, not of the file, so the tag and the
    // compression do not change a chunk's identity.
    EXPECT_EQ(platform::encoding::hex_encode(platform::blake3::hash(chunk)), name);
    ++n;
  }
  return n;
}

// An unset, unreadable or unparsable setting reads as 0, so tests can compare a counter before it
// has first been written.
std::uint64_t counter(const char* key) {
  auto v = get_setting(key);
  return v && *v ? parse_u64(**v).value_or(0) : 0;
}

void wait_for_warp_runs() {
  while (warp_may_be_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST(Warp, EnabledByTheExactSettingOrElseTheFlag) {
  struct Case {
    std::optional<std::string> beta;
    bool flag;
    bool on;
  };
  // Only the exact text "on" switches the feature on by itself. Any other value leaves the
  // decision to the flag, which is why "off" with the flag on still gives on.
  const Case cases[] = {
      {"on", false, true},  {"On", false, false}, {"on ", false, false}, {"yes", false, false},
      {"On", true, true},   {"on ", true, true},  {"yes", true, true},   {"off", true, true},
      {"off", false, false}, {std::nullopt, false, false}, {std::nullopt, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.beta.value_or("(unset)") + (c.flag ? " flag on" : " flag off"));
    // A new home for each case keeps a setting stored by an earlier case from reaching the unset
    // ones.
    core_test::ScratchHome home;
    if (c.beta) {
      ASSERT_TRUE(put_setting("warp_beta", *c.beta).has_value());
    }
    ASSERT_TRUE(put_setting("features_cache", c.flag ? R"({"warp_mode": true})" : R"({"warp_mode": false})"));
    EXPECT_EQ(warp_enabled(), c.on);
  }
}

TEST(Warp, ChunkFilesCarryTheirTagAndTheirHashAsName) {
  core_test::ScratchHome home;
  const fs::path dir = chunk_store_dir().value();
  EXPECT_EQ(dir, home.data() / "chunkstore");

  // A 100-byte file: one stored chunk named as b3sum names the file.
  const Bytes small = random_bytes(100, 1);
  const fs::path small_file = write_file(home.path() / "small", small);
  warp_run(small_file);
  // An independent tool computes the hash. The first 64 characters are the hex digest; the rest is
  // the newline.
  const std::string b3 = run_output("b3sum --no-names " + small_file.string()).substr(0, 64);
  ASSERT_EQ(chunk_names(dir), std::vector<std::string>{b3});
  Bytes expected{0x00};
  expected.insert(expected.end(), small.begin(), small.end());
  EXPECT_EQ(read_file(dir / b3), expected);

  // Zeros compress (tag 0x01, a frame zstd reads back); random bytes do not (tag 0x00, one byte more).
  struct Case {
    Bytes chunk;
    std::uint8_t tag;
  };
  const Case cases[] = {{Bytes(20'000, 0), 0x01}, {random_bytes(20'000, 2), 0x00}, {text_bytes(20'000, 3), 0x01}};
  for (const Case& c : cases) {
    const std::string name = platform::encoding::hex_encode(platform::blake3::hash(c.chunk));
    ASSERT_TRUE(write_chunk(dir, name, c.chunk).has_value());
    const Bytes file = read_file(dir / name);
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(file[0], c.tag) << name;
    if (c.tag == 0x00) {
      EXPECT_EQ(file.size(), c.chunk.size() + 1);
    } else {
      // The tag byte is not part of the zstd frame, so it is dropped before the command-line tool
      // reads it.
      const fs::path frame = write_file(home.path() / "frame.zst", Bytes(file.begin() + 1, file.end()));
      const std::string back = run_output("zstd -d -c -q " + frame.string());
      EXPECT_EQ(Bytes(back.begin(), back.end()), c.chunk);
    }
  }
  // One chunk from the small file plus the three cases make four. The loop after it checks that no
  // temporary file stayed behind.
  EXPECT_EQ(expect_store_whole(dir), 4u);
  for (const auto& e : fs::directory_iterator(dir)) EXPECT_TRUE(is_chunk_name(e.path().filename().string()));
}

TEST(Warp, CompressionIsKeptOnlyWhereItPays) {
  struct Case {
    const char* what;
    Bytes chunk;
    bool compressed;
  };
  // Compressed whole, this chunk would shrink to about half. Expecting no compression pins down
  // that the decision is taken from a sample at the front, and that a random-looking front is
  // enough to skip the work.
  Bytes half_random = random_bytes(8'192, 4);
  std::fill(half_random.begin() + 4'096, half_random.end(), 0);  // random sample, compressible tail
  const Case cases[] = {
      {"127 zeros", Bytes(127, 0), false},
      {"128 zeros", Bytes(128, 0), true},
      {"random", random_bytes(65'536, 5), false},
      {"random sample, zero tail", half_random, false},
      {"text", text_bytes(65'536, 6), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = compress_chunk(c.chunk);
    EXPECT_EQ(out.has_value(), c.compressed);
    if (!out) continue;
    // Integer form of "at most 95 percent of the original": a chunk of 65,536 bytes must come out
    // at 62,259 bytes or fewer.
    EXPECT_LE(out->size() * 100, c.chunk.size() * 95);
    Bytes back(c.chunk.size());
    EXPECT_EQ(ZSTD_decompress(back.data(), back.size(), out->data(), out->size()), c.chunk.size());
    EXPECT_EQ(back, c.chunk);
  }
}

TEST(Warp, CountersAddWhatWasKnownAndWhatPassed) {
  core_test::ScratchHome home;
  const Bytes data = text_bytes(3 << 20, 7);
  const fs::path file = write_file(home.path() / "f", data);
  warp_run(file);
  // On the first pass nothing was in the store, so only the total moves. The second pass finds
  // every byte already stored: known rises by one file size, the total reaches two, and no chunk
  // file is added.
  EXPECT_EQ(counter("warp_known_bytes"), 0u);
  EXPECT_EQ(counter("warp_total_bytes"), data.size());
  const fs::path dir = home.data() / "chunkstore";
  const std::vector<std::string> first = chunk_names(dir);
  // With chunks of at most 262,144 bytes, the limit expect_store_whole applies, 3 MiB needs at
  // least 12 of them.
  EXPECT_GT(first.size(), 10u);
  warp_run(file);
  EXPECT_EQ(counter("warp_known_bytes"), data.size());
  EXPECT_EQ(counter("warp_total_bytes"), 2 * data.size());
  EXPECT_EQ(chunk_names(dir).size(), first.size());

  // A folder stops at the plan: no counter moves.
  fs::create_directory(home.path() / "folder");
  warp_run(home.path() / "folder");
  EXPECT_EQ(counter("warp_total_bytes"), 2 * data.size());
  EXPECT_FALSE(plan_chunks(home.path() / "folder").has_value());
  auto missing = plan_chunks(home.path() / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "reading " + (home.path() / "missing").string());
}

TEST(Warp, StartWarpRunsOnlyWhenOn) {
  core_test::ScratchHome home;
  const fs::path file = write_file(home.path() / "f", text_bytes(100'000, 8));
  // With neither the setting nor the flag stored, not even the store directory may appear.
  start_warp(file);
  wait_for_warp_runs();
  EXPECT_FALSE(fs::exists(home.data() / "chunkstore"));
  ASSERT_TRUE(put_setting("warp_beta", "on"));
  // Two starts in direct succession must both be carried out and counted: 2 times 100,000 bytes.
  // The wait comes before the counter is read because the runs may still be going when start_warp
  // returns.
  start_warp(file);
  start_warp(file);
  wait_for_warp_runs();
  EXPECT_EQ(counter("warp_total_bytes"), 200'000u);
  EXPECT_GT(expect_store_whole(home.data() / "chunkstore"), 0u);
}

TEST(Warp, SettingCountersParseSaturateAndNeverLoseAnAddition) {
  struct Case {
    std::optional<std::string> stored;
    std::uint64_t delta;
    std::string after;
  };
  // A leading plus is accepted, so "+5" and 7 give 12. Text that is not a whole unsigned 64-bit
  // number counts as 0, including 2^64 itself, and leaves just the added amount. A sum past the
  // maximum clamps: a value 5 below it plus 7 stays at the maximum.
  const Case cases[] = {
      {"12abc", 7, "7"},
      {"+5", 7, "12"},
      {std::nullopt, 7, "7"},
      {"", 7, "7"},
      {"+", 7, "7"},
      {"-", 7, "7"},
      {"-3", 7, "7"},
      {"18446744073709551615", 0, "18446744073709551615"},
      {"18446744073709551616", 7, "7"},
      {"18446744073709551610", 7, "18446744073709551615"},
      {"18446744073709551615", 1, "18446744073709551615"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.value_or("(unset)"));
    core_test::ScratchHome home;
    if (c.stored) {
      ASSERT_TRUE(put_setting("n", *c.stored));
    }
    add_to_setting_counter("n", c.delta);
    EXPECT_EQ(get_setting("n").value(), c.after);
  }

  // Reading, adding and writing back must act as one step: if two threads read the same old value,
  // one addition would vanish and the result would fall below 4 times 25.
  core_test::ScratchHome home;
  std::vector<std::thread> adders;
  for (int t = 0; t < 4; ++t) {
    adders.emplace_back([] {
      for (int i = 0; i < 25; ++i) add_to_setting_counter("n", 1);
    });
  }
  for (auto& a : adders) a.join();
  EXPECT_EQ(get_setting("n").value(), "100");
}

struct StoreEntry {
  std::string name;
  std::uint64_t size;
  int age_seconds;  // modification time this long ago
  bool directory = false;
};

void make_entries(const fs::path& dir, const std::vector<StoreEntry>& entries) {
  const auto now = std::chrono::system_clock::now();
  for (const StoreEntry& e : entries) {
    const fs::path p = dir / e.name;
    if (e.directory) {
      fs::create_directory(p);
    } else {
      std::ofstream(p, std::ios::binary).put('x');
      fs::resize_file(p, e.size);  // sparse: the length counts, not the blocks
    }
    // The time is set last because writing or resizing the file would replace it with the present.
    const auto when = std::chrono::system_clock::to_time_t(now - std::chrono::seconds(e.age_seconds));
    struct timeval times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimes(p.c_str(), times), 0);
  }
}

// 64 repeated characters have the length of a hex BLAKE3 digest. Lower-case hex letters make a
// valid chunk name; the upper-case one in the cases below does not.
std::string name_of(char c) { return std::string(64, c); }

TEST(Warp, TrimDeletesOldestChunksUntilTheLimitHolds) {
  constexpr std::uint64_t kGiB = 1ULL << 30;
  struct Case {
    const char* what;
    std::vector<StoreEntry> entries;
    std::vector<std::string> left;
  };
  const std::string stale_temp = "." + name_of('1') + ".1.0.tmp";
  const std::string fresh_temp = "." + name_of('2') + ".1.1.tmp";
  // The limit is 2 GiB, inclusive. In the third case the total is 2 GiB + 200: removing c leaves
  // 100 too many, and removing a lands exactly on the limit, so b stays. In the folder case the
  // two files alone would just fit; the folder's own size tips the total over, and since it is
  // skipped, the next oldest entry goes.
  const Case cases[] = {
      {"one byte over: the oldest goes",
       {{name_of('a'), kGiB, 30}, {name_of('b'), kGiB, 20}, {name_of('c'), 1, 10}},
       {name_of('b'), name_of('c')}},
      {"exactly at the limit: nothing goes", {{name_of('a'), kGiB, 30}, {name_of('b'), kGiB, 20}}, {name_of('a'), name_of('b')}},
      {"oldest first, more than one",
       {{name_of('c'), 100, 50}, {name_of('a'), 100, 40}, {name_of('b'), 2 * kGiB, 10}},
       {name_of('b')}},
      {"a folder under a chunk name is skipped and still counted",
       {{name_of('d'), 0, 40, true}, {name_of('a'), kGiB, 30}, {name_of('b'), kGiB, 20}},
       {name_of('d'), name_of('b')}},
      {"other names neither count nor go; stale temporary files go",
       {{"notes.txt", 3 * kGiB, 90}, {name_of('A'), 3 * kGiB, 90}, {stale_temp, 10, 7200}, {fresh_temp, 10, 60},
        {name_of('a'), kGiB, 30}},
       {"notes.txt", name_of('A'), fresh_temp, name_of('a')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    core_test::ScratchHome home;
    const fs::path dir = chunk_store_dir().value();
    make_entries(dir, c.entries);
    ASSERT_TRUE(trim_chunk_store(dir).has_value());
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so both lists are sorted before comparing.
    std::sort(left.begin(), left.end());
    std::vector<std::string> want = c.left;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(left, want);
  }
}

// Part random, part text: both tags, and enough chunks for runs to overlap.
Bytes mixed_bytes(std::size_t n, std::uint64_t seed) {
  Bytes out = random_bytes(n / 2, seed);
  const Bytes text = text_bytes(n - n / 2, seed + 1);
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

TEST(WarpRuns, TwoRunsAtOnceLeaveWholeChunksAndCountBoth) {
  core_test::ScratchHome home;
  const Bytes data = mixed_bytes(std::size_t{64} << 20, 9);
  const fs::path file = write_file(home.path() / "big", data);
  std::thread a([&] { warp_run(file); });
  std::thread b([&] { warp_run(file); });
  a.join();
  b.join();
  EXPECT_EQ(counter("warp_total_bytes"), 2 * data.size());
  const auto plan = plan_chunks(file).value();
  std::set<std::string> distinct;
  // Equal chunks share one file, so the store is compared with the number of distinct names, not
  // with the length of the plan.
  for (const ChunkRef& c : plan.chunks) distinct.insert(c.name);
  EXPECT_EQ(expect_store_whole(home.data() / "chunkstore"), distinct.size());
}

TEST(WarpRuns, ARunKilledAnywhereLeavesNoShortChunk) {
  core_test::ScratchHome home;
  const Bytes data = mixed_bytes(std::size_t{2} << 20, 10);
  const fs::path file = write_file(home.path() / "f", data);
  const fs::path dir = chunk_store_dir().value();

  // How long one run takes here, so the kills land all over it.
  const auto t0 = std::chrono::steady_clock::now();
  warp_run(file);
  const auto one_run = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  fs::remove_all(dir);

  // Even rounds: SIGKILL at a random moment. Odd rounds: a file-size limit below every chunk, so the
  // run dies by SIGXFSZ inside the write of the first chunk file it makes, part of it written.
  std::mt19937_64 rng(11);
  for (int round = 0; round < 50; ++round) {
    const bool cut_in_write = round % 2 == 1;
    // The added 1 keeps the limit above zero, so limits run from 1 to 16,000 bytes.
    const rlim_t limit = 1 + rng() % 16'000;
    // Each cut run starts from an empty store, except the last, whose leftovers the final run meets.
    if (round < 49) fs::remove_all(dir);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (cut_in_write) {
        // The limit is set after the fork and so binds the child alone; the parent can still write
        // files of any size.
        const struct rlimit rl{limit, limit};
        ::setrlimit(RLIMIT_FSIZE, &rl);
      }
      warp_run(file);
      // _exit skips destructors and exit handlers, so the child does not tear down the ScratchHome
      // or the gtest state it shares in copy with the parent.
      _exit(0);
    }
    if (!cut_in_write) {
      // The delay is drawn from 0 up to the measured run time, and the added 1 keeps the modulus
      // from being zero. If the child has already ended, its process id stays reserved until
      // waitpid, so the signal cannot reach another process.
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % static_cast<std::uint64_t>(one_run.count() + 1)));
      ::kill(child, SIGKILL);
    }
    int status = 0;
    // The child must be gone before the store is examined, or it could still be writing during the
    // check.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    expect_store_whole(dir);
    // Stopping at the first failure keeps the next round from emptying the store that shows it.
    if (HasFailure()) break;
  }
  // A full run over the leftovers must fill in whatever is missing: the killed runs may leave
  // gaps, but nothing that blocks a chunk in the plan from being stored.
  warp_run(file);
  const auto plan = plan_chunks(file).value();
  for (const ChunkRef& c : plan.chunks) EXPECT_TRUE(chunk_exists(dir, c.name)) << c.name;
  expect_store_whole(dir);
}

}  // namespace
}  // namespace core
