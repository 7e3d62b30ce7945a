// Warp in real processes, each with its own HOME and "warp_beta" "on": `kestrune send` of a file
// fills the chunk store and both counters while it serves, a folder share starts no run, and a
// `kestrune receive` ends cleanly while the run it started still goes. Needs root (a namespace).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/blake3/blake3.h"
#include "platform/encoding/hex.h"
#include "receive_processes.h"

namespace {

using namespace receive_test;

bool is_chunk_name(const std::string& name) {
  return name.size() == 64 && name.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Every file under a chunk name gives back bytes whose BLAKE3 is that name; returns how many there are.
std::size_t expect_store_whole(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_chunk_name(name)) continue;
    const std::string file = read_text(it->path());
    EXPECT_FALSE(file.empty()) << name;
    if (file.empty()) continue;
    std::string chunk = file.substr(1);
    if (file[0] == '\x01') {
      chunk.resize(262'144);
      const std::size_t got = ZSTD_decompress(chunk.data(), chunk.size(), file.data() + 1, file.size() - 1);
      EXPECT_FALSE(ZSTD_isError(got)) << name;
      if (ZSTD_isError(got)) continue;
      chunk.resize(got);
    } else {
      EXPECT_EQ(file[0], '\x00') << name;
    }
    const auto digest = platform::blake3::hash(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()));
    EXPECT_EQ(platform::encoding::hex_encode(digest), name);
    ++n;
  }
  return n;
}

std::uint64_t counter(const Home& home, const std::string& key) {
  const std::string v = home.sqlite("SELECT value FROM settings WHERE key = '" + key + "';");
  return v.empty() ? 0 : std::stoull(v);
}

// `kestrune send PATH` with warp on in the sender's home.
std::unique_ptr<Sender> start_warp_send(const std::string& ns, const fs::path& what, const std::string& tag) {
  auto s = std::make_unique<Sender>();
  s->home.set_setting("warp_beta", "on");
  const std::string old_home = ::getenv("HOME") ? ::getenv("HOME") : "";
  set_child_env(s->home);
  s->child = std::make_unique<NetnsChild>(ns, test_support::kestrune_binary(),
                                          std::vector<std::string>{"send", what.string()}, "kst-warp-" + tag);
  ::unsetenv("KESTRUNE_SERVER");
  ::setenv("HOME", old_home.c_str(), 1);
  return s;
}

// Half random bytes, half text: chunks stored both plain and compressed.
void write_mixed(const fs::path& p, std::size_t n) {
  write_random(p, n / 2, 93);
  std::ofstream out(p, std::ios::binary | std::ios::app);
  std::mt19937 rng(94);
  static const char* const kWords[] = {"warp ", "chunk ", "store ", "file\n"};
  for (std::size_t done = n / 2; done < n;) {
    const std::string w = kWords[rng() % 4];
    const std::size_t k = std::min(w.size(), n - done);
    out.write(w.data(), static_cast<std::streamsize>(k));
    done += k;
  }
}

TEST(WarpProcesses, SendOfAFileFillsTheStoreAndAFolderShareStartsNoRun) {
  auto ns = lone();
  Home src;
  const fs::path file = src.path() / "file.bin";
  const std::size_t size = (8u << 20) + 4321;
  write_mixed(file, size);
  write_random(src.path() / "folder" / "a.bin", 300'000, 3);

  auto file_send = start_warp_send(ns->name(), file, "file");
  auto folder_send = start_warp_send(ns->name(), src.path() / "folder", "folder");
  ASSERT_TRUE(await_ticket(*file_send)) << file_send->child->report();
  ASSERT_TRUE(await_ticket(*folder_send)) << folder_send->child->report();

  // Polled while it serves: the run ends with both counters written.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (counter(file_send->home, "warp_total_bytes") == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(counter(file_send->home, "warp_total_bytes"), size);
  EXPECT_EQ(counter(file_send->home, "warp_known_bytes"), 0u);
  EXPECT_GT(expect_store_whole(file_send->home.path() / "kestrune" / "chunkstore"), 50u);

  EXPECT_FALSE(fs::exists(folder_send->home.path() / "kestrune" / "chunkstore"));
  EXPECT_EQ(folder_send->home.sqlite("SELECT count(*) FROM settings WHERE key LIKE 'warp_%bytes';"), "0\n");
}

TEST(WarpProcesses, AReceiveEndsCleanlyWhileItsRunGoes) {
  auto ns = lone();
  Home src;
  const fs::path file = src.path() / "big.bin";
  const std::size_t size = 64u << 20;
  write_mixed(file, size);
  auto send = start_send(ns->name(), file, "warp-big");
  ASSERT_TRUE(await_ticket(*send)) << send->child->report();

  Home home;
  home.set_setting("warp_beta", "on");
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    auto r = receive(ns->name(), home, {send->ticket, "-o", "out" + std::to_string(i)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, testing::Not(testing::HasSubstr("Sanitizer")));
    EXPECT_THAT(r.err, testing::Not(testing::HasSubstr("runtime error")));
    EXPECT_THAT(r.out, testing::Not(testing::HasSubstr("Sanitizer")));
    expect_store_whole(home.path() / "kestrune" / "chunkstore");
    fs::remove(home.path() / ("out" + std::to_string(i)));
  }
  // The receives ended while their runs went: runs cut off never reach their counters.
  EXPECT_LT(counter(home, "warp_total_bytes"), 10 * static_cast<std::uint64_t>(size));
}

}  // namespace
