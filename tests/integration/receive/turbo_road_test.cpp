// `kestrune turbo` between real processes: `kestrune send` in one namespace of a veth pair, `turbo` in
// the other, each with its own HOME; every result checked with cmp. The gate with no service and with
// the fake web service (trusted through a trust mount of the test CA); files of several sizes, a
// relative output, the default name, a folder ticket; a sender killed during the halves. Needs root.

#include <sched.h>
#include <sys/mount.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "receive_processes.h"
#include "support/process/child.h"
#include "support/process/test_ca.h"
#include "support/process/trust_mount.h"

namespace {

using namespace receive_test;
using test_support::net::VethPair;
using test_support::process::Bind;

constexpr std::uint64_t kTurboMiB = 1u << 20;
const std::string kHeader = "\u26a1 Kestrune TURBO \u2014 opening two connections to the sender...\n";
const std::string kRefusal =
    "\u26a1 Turbo mode is not enabled yet.\n"
    "  It ships dark in every build; the operator lights it from the\n"
    "  control deck (turbo_mode flag). Until then, `receive` is the way.\n";

std::unique_ptr<VethPair> make_pair() {
  auto p = VethPair::create();
  if (!p) throw std::runtime_error(p.error().message());
  return std::move(*p);
}

// A home whose cached flags switch turbo on (counted as fetched just now: no refresh).
void light_turbo(const Home& home) { home.set_setting("features_cache", R"({"turbo_mode":true})"); }

struct TurboOptions {
  std::string server = "http://127.0.0.1:9";  // a closed port of the turbo's own namespace
  std::vector<Bind> trust;                    // a trust mount around the process when not empty
};

// `kestrune turbo ARGS` in namespace `ns` with `home` as HOME and current directory.
test_support::ProcessResult turbo(const std::string& ns, const Home& home, std::vector<std::string> args,
                                  const TurboOptions& options = {}) {
  std::vector<std::string> program{test_support::kestrune_binary(), "turbo"};
  program.insert(program.end(), args.begin(), args.end());
  if (!options.trust.empty()) program = test_support::process::trust_mount_argv(options.trust, program);
  std::vector<std::string> argv{"netns", "exec", ns};
  argv.insert(argv.end(), program.begin(), program.end());
  test_support::ProcessOptions o;
  o.env = {{"HOME", home.path().string()}, {"APPDATA", std::nullopt}, {"KESTRUNE_LOG", std::nullopt},
           {"KESTRUNE_SERVER", options.server}};
  o.cwd = home.path().string();
  return test_support::run_process("/usr/sbin/ip", argv, o);
}

// `kestrune turbo ARGS` started in the background (HOME and current directory `home`).
std::unique_ptr<NetnsChild> start_turbo(const std::string& ns, const Home& home, std::vector<std::string> args,
                                        const std::string& tag) {
  const std::string old_home = ::getenv("HOME") ? ::getenv("HOME") : "";
  const fs::path old_cwd = fs::current_path();
  set_child_env(home);
  fs::current_path(home.path());
  args.insert(args.begin(), "turbo");
  auto child = std::make_unique<NetnsChild>(ns, test_support::kestrune_binary(), std::move(args), "kst-turbo-" + tag);
  fs::current_path(old_cwd);
  ::unsetenv("KESTRUNE_SERVER");
  ::setenv("HOME", old_home.c_str(), 1);
  return child;
}

// The bytes a "Stripes" line gives for A and B, read back from its format_size text.
std::pair<double, double> stripes_of(const std::string& err) {
  static const std::regex line("  Stripes: A carried ([0-9.]+) (B|KiB|MiB), B carried ([0-9.]+) (B|KiB|MiB) \u2014 both BLAKE3-verified\\.\n");
  std::smatch m;
  if (!std::regex_search(err, m, line)) return {-1, -1};
  auto scale = [](const std::string& unit) { return unit == "B" ? 1.0 : unit == "KiB" ? 1024.0 : 1024.0 * 1024.0; };
  return {std::stod(m[1]) * scale(m[2]), std::stod(m[3]) * scale(m[4])};
}

void expect_no_temporary(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    EXPECT_EQ(e.path().filename().string().rfind(".kestrune-", 0), std::string::npos) << e.path();
  }
}

// Flag off, nothing cached and no service to ask: the three lines and success, even for a ticket that
// does not parse. With the fake web service answering {"turbo_mode":true} and nothing cached, the run
// goes on after the awaited fetch and the file arrives; the service switched dark again, a home whose
// cache says off (and counts as fresh) asks once more and refuses.
TEST(TurboRoad, TheGateRefusesWithoutTheFlagAndOpensOnceTheServiceLightsIt) {
  auto pair = make_pair();
  for (const std::string ticket : {"blobnotaticket", "   "}) {
    Home home;
    auto r = turbo(pair->b().name(), home, {ticket});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, kRefusal);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(home.sqlite("SELECT value FROM settings WHERE key = 'features_cache'"), "");
  }

  Home src;
  const fs::path file = src.path() / "gate.bin";
  write_random(file, 300'000, 93);
  auto s = start_send(pair->a().name(), file, "turbo-gate");
  auto ca = test_support::process::TestCa::shared();
  ASSERT_TRUE(ca.has_value()) << ca.error().chain();
  auto leaf = (*ca)->leaf("turbo-service", {}, {VethPair::kV4B});
  ASSERT_TRUE(leaf.has_value()) << leaf.error().chain();
  auto bundle = (*ca)->bundle();
  ASSERT_TRUE(bundle.has_value()) << bundle.error().chain();
  test_support::process::Child service(
      {"/usr/sbin/ip", "netns", "exec", pair->b().name(), test_support::binary_dir() + "/tools/fake_service/fake_service",
       "--listen", std::string(VethPair::kV4B) + ":8443", "--tls", leaf->chain.string(), leaf->key.string(),
       "--features", R"({"turbo_mode":true})"},
      src.path() / "service.out", src.path() / "service.err",
      test_support::process::Child::Options{.command_pipe = true, .env = {}, .cwd = {}});
  ASSERT_TRUE(service.wait_for_output("listening https", 10s)) << service.report();
  ASSERT_TRUE(await_ticket(*s)) << s->child->report();
  const TurboOptions lit{std::string("https://") + VethPair::kV4B + ":8443",
                         {{*bundle, test_support::process::kSystemBundle}}};
  Home home;
  auto r = turbo(pair->b().name(), home, {s->ticket}, lit);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, testing::StartsWith(kHeader + "\u2714 Received 292.97 KiB in "));
  EXPECT_TRUE(same_file(file, home.path() / "kestrune-download"));
  EXPECT_THAT(service.out(), testing::HasSubstr("request GET /v1/features "));
  EXPECT_EQ(home.sqlite("SELECT value FROM settings WHERE key = 'features_cache'"), "{\"turbo_mode\":true}\n");

  const std::size_t from = service.out().size();
  ASSERT_TRUE(service.send_line(R"(features {"turbo_mode":false})"));
  ASSERT_TRUE(service.wait_for_output("ok features", 5s, from)) << service.report();
  Home dark;
  dark.set_setting("features_cache", R"({"turbo_mode":false})");
  auto refused = turbo(pair->b().name(), dark, {s->ticket}, lit);
  EXPECT_EQ(refused.status, 0) << refused.err;
  EXPECT_EQ(refused.err, kRefusal);
  EXPECT_FALSE(fs::exists(dark.path() / "kestrune-download"));
  s->child->interrupt(SIGINT);
  EXPECT_EQ(s->child->wait(20s), 0) << s->child->report();
}

// A 64 MiB file: the report with both stripes carrying close to half, no history row; small sizes
// (the empty file, one byte, halves inside one chunk, at a chunk-group edge) bit-exact; a relative
// output under the working folder reported as typed; the default name after a receive took the first.
TEST(TurboRoad, FilesOfEverySizeArriveEqualWithTheReport) {
  auto pair = make_pair();
  Home src;
  const fs::path big = src.path() / "big.bin";
  write_random(big, 64 * kTurboMiB, 90);
  // Every sender starts at once: each spends its first seconds waiting to be online.
  const std::vector<std::size_t> sizes{0, 1, 3000, 16384, 16385};
  auto s = start_send(pair->a().name(), big, "turbo-big");
  std::vector<std::unique_ptr<Sender>> small;
  for (std::size_t size : sizes) {
    const fs::path file = src.path() / ("small-" + std::to_string(size));
    write_random(file, size, static_cast<unsigned>(size));
    small.push_back(start_send(pair->a().name(), file, "turbo-small-" + std::to_string(size)));
  }
  ASSERT_TRUE(await_ticket(*s)) << s->child->report();
  for (auto& one : small) ASSERT_TRUE(await_ticket(*one)) << one->child->report();
  {
    Home home;
    light_turbo(home);
    auto r = turbo(pair->b().name(), home, {s->ticket});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_file(big, home.path() / "kestrune-download"));
    EXPECT_THAT(r.err, testing::StartsWith(kHeader + "\u2714 Received 64.00 MiB in "));
    EXPECT_THAT(r.err, testing::ContainsRegex("in [0-9]+\\.[0-9]s \\([0-9.]+ [KMG]iB/s\\) \u2192 kestrune-download\n"));
    const auto [a, b] = stripes_of(r.err);
    EXPECT_GT(a, 0.4 * 64 * kTurboMiB) << r.err;
    EXPECT_GT(b, 0.4 * 64 * kTurboMiB) << r.err;
    EXPECT_GE(a + b, 0.999 * 64 * kTurboMiB) << r.err;  // the shown sizes are rounded to two decimals
    EXPECT_THAT(r.err, testing::HasSubstr("\n  Benchmark honestly: on one network, two connections may not beat one.\n  Path: "));
    EXPECT_EQ(home.sqlite("SELECT COUNT(*) FROM sqlite_master WHERE name = 'transfers'"), "0\n");
  }

  for (std::size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(sizes[i]);
    Home home;
    light_turbo(home);
    fs::create_directories(home.path() / "sub");
    auto r = turbo(pair->b().name(), home, {small[i]->ticket, "-o", "sub/out.bin"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_file(src.path() / ("small-" + std::to_string(sizes[i])), home.path() / "sub" / "out.bin"));
    EXPECT_THAT(r.err, testing::HasSubstr("/s) \u2192 sub/out.bin\n"));
    expect_no_temporary(home.path() / "sub");
  }

  // After a receive took "kestrune-download", turbo takes "kestrune-download (2)".
  Home home;
  light_turbo(home);
  auto first = receive(pair->b().name(), home, {small[2]->ticket});
  ASSERT_EQ(first.status, 0) << first.err;
  auto r = turbo(pair->b().name(), home, {small[2]->ticket});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, testing::HasSubstr("\u2192 kestrune-download (2)\n"));
  EXPECT_TRUE(same_file(src.path() / "small-3000", home.path() / "kestrune-download (2)"));
  for (auto& one : small) {
    one->child->interrupt(SIGINT);
    EXPECT_EQ(one->child->wait(20s), 0) << one->child->report();
  }
  s->child->interrupt(SIGINT);
  EXPECT_EQ(s->child->wait(20s), 0) << s->child->report();
}

TEST(TurboRoad, AFolderTicketIsRefusedAfterTheHeader) {
  auto pair = make_pair();
  Home src;
  write_random(src.path() / "folder" / "a.bin", 5000, 1);
  write_random(src.path() / "folder" / "b.bin", 7000, 2);
  auto s = start_send(pair->a().name(), src.path() / "folder", "turbo-folder");
  ASSERT_TRUE(await_ticket(*s)) << s->child->report();
  Home home;
  light_turbo(home);
  auto r = turbo(pair->b().name(), home, {s->ticket});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kHeader + "Error: turbo works on single files \u2014 use the normal receive for folders\n");
  EXPECT_FALSE(fs::exists(home.path() / "kestrune-download"));
  s->child->interrupt(SIGINT);
  EXPECT_EQ(s->child->wait(20s), 0) << s->child->report();
}

// The sender killed while both halves run, the output naming a file that exists: a stripe's error and
// status 1 within 60 s, the file as it was byte for byte and no temporary file beside it; the restarted
// sender's ticket then completes.
TEST(TurboRoad, AKilledSenderFailsAStripeAndLeavesTheNamedFileAsItWas) {
  auto pair = make_pair();
  Home src;
  const fs::path file = src.path() / "large.bin";
  write_random(file, 256 * kTurboMiB, 91);
  auto s = start_send(pair->a().name(), file, "turbo-killed");
  ASSERT_TRUE(await_ticket(*s)) << s->child->report();
  Home home;
  light_turbo(home);
  const fs::path kept = home.path() / "kept.bin";
  write_text(kept, "the user's own file\n");
  auto t = start_turbo(pair->b().name(), home, {s->ticket, "-o", "kept.bin"}, "killed");
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (home.store_allocated() < 64 * kTurboMiB && t->wait(0ms) == -1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GE(home.store_allocated(), 64 * kTurboMiB) << t->report();
  s->child->kill();
  EXPECT_EQ(t->wait(60s), 1) << t->report();
  EXPECT_THAT(t->report(), testing::ContainsRegex("Error: stripe [AB] failed: "));
  EXPECT_EQ(read_text(kept), "the user's own file\n");
  expect_no_temporary(home.path());

  {
    const std::string old_home = ::getenv("HOME") ? ::getenv("HOME") : "";
    set_child_env(s->home);
    s->child = std::make_unique<NetnsChild>(pair->a().name(), test_support::kestrune_binary(),
                                            std::vector<std::string>{"send", file.string()}, "kst-turbo-killed2");
    ::unsetenv("KESTRUNE_SERVER");
    ::setenv("HOME", old_home.c_str(), 1);
  }
  ASSERT_TRUE(await_ticket(*s)) << s->child->report();
  auto r = turbo(pair->b().name(), home, {s->ticket, "-o", "kept.bin"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(same_file(file, kept));
  s->child->interrupt(SIGINT);
  EXPECT_EQ(s->child->wait(20s), 0) << s->child->report();
}

// An export that fails (the output's file system is full) leaves the file the user named as it was and
// no temporary file: the blob goes to a temporary name beside the output, renamed over it only once
// whole. Runs in a mount namespace of the test's own, the output folder a 4 MiB tmpfs.
TEST(TurboRoad, AFailedExportLeavesTheNamedFileAsItWas) {
  if (::unshare(CLONE_NEWNS) != 0) FAIL() << "unshare(CLONE_NEWNS): " << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  auto pair = make_pair();
  Home src;
  const fs::path file = src.path() / "sixteen.bin";
  write_random(file, 16 * kTurboMiB, 92);
  auto s = start_send(pair->a().name(), file, "turbo-full");
  ASSERT_TRUE(await_ticket(*s)) << s->child->report();
  Home home;
  light_turbo(home);
  const fs::path out = home.path() / "out";
  fs::create_directories(out);
  ASSERT_EQ(::mount("tmpfs", out.c_str(), "tmpfs", 0, "size=4m"), 0) << std::strerror(errno);
  write_text(out / "kept.bin", "the user's own file\n");
  auto r = turbo(pair->b().name(), home, {s->ticket, "-o", "out/kept.bin"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, testing::HasSubstr("No space left on device")) << r.err;
  const std::string kept = read_text(out / "kept.bin");
  EXPECT_TRUE(kept == "the user's own file\n") << "kept.bin now holds " << kept.size() << " bytes";
  expect_no_temporary(out);
  ::umount2(out.c_str(), MNT_DETACH);
  s->child->interrupt(SIGINT);
  EXPECT_EQ(s->child->wait(20s), 0) << s->child->report();
}

}  // namespace
