// `kestrune send` and `kestrune receive` across the namespace lab of support/net/net_lab.h: the
// sender on the public host, the receiver (and `blob_peer fetch`, the protocol's own fetcher) on host
// A behind its NAT; and the other way round, a sender behind a NAT that nothing reaches without a
// relay or hole punching. Needs root.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "receive_processes.h"
#include "support/net/net_lab.h"

namespace {

using namespace receive_test;
using test_support::net::Host;
using test_support::net::Mapping;
using test_support::net::NetLab;

std::unique_ptr<NetLab> make_lab() {
  auto lab = NetLab::create(Mapping::EndpointIndependent, Mapping::EndpointIndependent);
  if (!lab) throw std::runtime_error(lab.error().chain());
  return std::move(*lab);
}

std::string blob_peer() { return test_support::binary_dir() + "/tools/blob_peer/blob_peer"; }

// The regular files below `dir`, by their path below it, sorted.
std::vector<std::string> regular_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file() && !it->is_symlink()) out.push_back(fs::relative(it->path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A file and a folder sent from the public host arrive on host A behind its NAT through
// `kestrune receive` and through `blob_peer fetch`, each file equal to the sender's; the folder's
// name that is not UTF-8 arrives with U+FFFD, its link and its empty sub-folder do not arrive.
TEST(ReceiveLab, FromThePublicHostToAHostBehindItsNat) {
  auto lab = make_lab();
  Home src;
  const fs::path file = src.path() / "file.bin";
  write_random(file, (1u << 20) + 12345, 1);
  const fs::path dir = src.path() / "share";
  const std::vector<std::string> names = {"\u0424\u043e\u0442\u043e/\u00e9t\u00e9 2024/na\u00efve caf\u00e9.txt",
                                          "\u65e5\u672c\u8a9e/\u8cc7\u6599.bin", "emoji \U0001f389.txt",
                                          "double  spaces.txt", "empty file", "latin1 caf\xe9.txt"};
  for (std::size_t i = 0; i < names.size(); ++i) write_random(dir / names[i], i == 4 ? 0 : 7000 * i + 3, i + 20);
  fs::create_directories(dir / "empty sub-folder");
  fs::create_symlink("emoji \U0001f389.txt", dir / "a link");
  // What arrives: the sender's names, the one that is not UTF-8 mended.
  std::vector<std::string> arrived = names;
  arrived.back() = "latin1 caf\uFFFD.txt";
  const auto source_of = [&](const std::string& arrived_name) {
    const auto at = std::find(arrived.begin(), arrived.end(), arrived_name);
    return dir / names[static_cast<std::size_t>(at - arrived.begin())];
  };

  auto file_send = start_send(lab->ns(Host::Inet), file, "lab-file");
  auto dir_send = start_send(lab->ns(Host::Inet), dir, "lab-dir");
  ASSERT_TRUE(await_ticket(*file_send)) << file_send->child->report();
  ASSERT_TRUE(await_ticket(*dir_send)) << dir_send->child->report();

  Home home;
  auto r = receive(lab->ns(Host::A), home, {file_send->ticket, "-o", "file.bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, testing::HasSubstr(" \u2192 file.bin\n  Integrity: BLAKE3-verified during transfer "
                                        "\u2014 the file is bit-perfect.\n  Path: direct \u00b7 "));
  EXPECT_TRUE(same_file(file, home.path() / "file.bin"));

  r = receive(lab->ns(Host::A), home, {dir_send->ticket, "-o", "folder"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> want = arrived;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(regular_files(home.path() / "folder"), want);
  for (const auto& n : arrived) EXPECT_TRUE(same_file(source_of(n), home.path() / "folder" / n)) << n;
  EXPECT_EQ(listing(home.path() / "folder").size(), want.size() + 3);  // and the three parent folders only
  EXPECT_EQ(home.sqlite("SELECT direction, status FROM transfers ORDER BY id"), "receive|done\nreceive|done\n");

  // The protocol's own fetcher, with a store of its own.
  for (const auto& [ticket, out] : {std::pair{file_send->ticket, "fetched.bin"}, std::pair{dir_send->ticket, "fetched"}}) {
    NetnsChild fetch(lab->ns(Host::A), blob_peer(),
                     {"fetch", ticket, (home.path() / out).string(), "--store", (home.path() / "peer-store").string()},
                     std::string("kst-lab-fetch-") + out);
    EXPECT_EQ(fetch.wait(60s), 0) << fetch.report();
  }
  EXPECT_TRUE(same_file(file, home.path() / "fetched.bin"));
  EXPECT_EQ(regular_files(home.path() / "fetched"), want);
  for (const auto& n : arrived) EXPECT_TRUE(same_file(source_of(n), home.path() / "fetched" / n)) << n;

  for (auto* s : {file_send.get(), dir_send.get()}) {
    s->child->interrupt(SIGINT);
    EXPECT_EQ(s->child->wait(20s), 0) << s->child->report();
  }
}

// A sender behind its NAT, a receiver on the public host: with neither a relay nor hole punching the
// receiver never gets in, and gives up after its three 15 s attempts.
TEST(ReceiveLab, ASenderBehindANatIsNotReachedFromOutside) {
  auto lab = make_lab();
  Home src;
  write_text(src.path() / "f.txt", "unreachable");
  auto s = start_send(lab->ns(Host::A), src.path() / "f.txt", "lab-behind");
  ASSERT_TRUE(await_ticket(*s)) << s->child->report();
  Home home;
  const auto began = std::chrono::steady_clock::now();
  auto r = receive(lab->ns(Host::Inet), home, {s->ticket});
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, testing::HasSubstr("\nError: could not reach the sender (are they still online?)\n"));
  EXPECT_GT(took, 40s);  // three attempts, not an early refusal
  EXPECT_FALSE(fs::exists(fs::symlink_status(home.path() / "kestrune-download")));
  EXPECT_EQ(home.sqlite("SELECT status FROM transfers"), "failed\n");
  s->child->interrupt(SIGINT);
  EXPECT_EQ(s->child->wait(20s), 0) << s->child->report();
}

}  // namespace
