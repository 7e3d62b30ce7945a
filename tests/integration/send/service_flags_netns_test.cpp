// The real program with the fake web service, across the two namespaces of a VethPair: the service
// in B serving {"speed_hud":false}, trusted through a trust mount of the test CA, KESTRUNE_SERVER at
// it. Needs root: without it the namespaces cannot be made and the test fails saying so.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include "support/net/namespace.h"
#include "support/paths.h"
#include "support/process/child.h"
#include "support/process/test_ca.h"
#include "support/process/shell.h"
#include "support/process/trust_mount.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::net::VethPair;
using test_support::process::Bind;
using test_support::process::Child;
using test_support::process::joined;

// Runs one scenario whose steps depend on their order. The fake service starts first, then a send
// in B leaves its flags in one HOME and must exit before the receives that read them. A second
// send, in A, stays up to supply the ticket that three receives use in turn, each with its own
// HOME and output directory. The service's captured output doubles as the request log that the
// assertions read.
class Scratch {
 public:
  Scratch() {
    // mkdtemp overwrites the six X's in place, so it needs this mutable buffer, and path_ is
    // copied from it only afterwards.
    std::string tmpl = (fs::temp_directory_path() / "kestrune-svc-e2e-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~Scratch() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(ServiceFlagsNetns, ASendStoresTheFlagsAndAReceiveInThatHomeHidesThePath) {
  auto pair = VethPair::create();
  ASSERT_TRUE(pair.has_value()) << pair.error().chain();
  auto ca = test_support::process::TestCa::shared();
  ASSERT_TRUE(ca.has_value()) << ca.error().chain();
  // The leaf has to cover B's address, because the server URL names the service by IP rather than
  // by host name.
  auto leaf = (*ca)->leaf("e2e-service", {}, {VethPair::kV4B});
  ASSERT_TRUE(leaf.has_value()) << leaf.error().chain();
  auto bundle = (*ca)->bundle();
  ASSERT_TRUE(bundle.has_value()) << bundle.error().chain();
  const std::vector<Bind> trust{{*bundle, test_support::process::kSystemBundle}};

  Scratch dir;
  const fs::path home_b = dir.path() / "home-b";
  const fs::path file_a = dir.path() / "a.bin";
  const fs::path file_b = dir.path() / "b.bin";
  {
    // The fixed seed gives the same bytes on every run. Both files draw from one generator in
    // turn, so they differ, and the inner scope closes them before a send reads them.
    std::mt19937 rng(84);
    std::ofstream a(file_a, std::ios::binary), b(file_b, std::ios::binary);
    for (int i = 0; i < 300'000; ++i) {
      a.put(static_cast<char>(rng()));
      b.put(static_cast<char>(rng()));
    }
  }
  const std::string kestrune = test_support::kestrune_binary();
  const std::string server = std::string("https://") + VethPair::kV4B + ":8443";
  // Nests the command: the namespace switch is outermost, then the trust mount, then the program
  // itself.
  auto in_b = [&](std::vector<std::string> argv) {
    return joined({"/usr/sbin/ip", "netns", "exec", pair.value()->b().name()},
               test_support::process::trust_mount_argv(trust, argv));
  };
  // Tags must be distinct, or two children would share output files.
  auto files = [&](const std::string& tag) {
    return std::pair{dir.path() / (tag + ".out"), dir.path() / (tag + ".err")};
  };

  auto [so, se] = files("service");
  Child service(joined({"/usr/sbin/ip", "netns", "exec", pair.value()->b().name()},
                    {test_support::binary_dir() + "/tools/fake_service/fake_service", "--listen",
                     std::string(VethPair::kV4B) + ":8443", "--tls", leaf->chain.string(), leaf->key.string(),
                     "--features", R"({"speed_hud":false})"}),
                so, se, Child::Options{.command_pipe = true, .env = {}, .cwd = {}});
  ASSERT_TRUE(service.wait_for_output("listening https", 10s)) << service.report();
  // Parses the service's whole output afresh on each call; rfind with position 0 matches only at
  // the start of a line.
  auto requests = [&] {
    std::vector<std::string> out;
    std::istringstream in(service.out());
    for (std::string l; std::getline(in, l);) {
      if (l.rfind("request ", 0) == 0) out.push_back(l);
    }
    return out;
  };

  // A send in B's HOME stores the flags while it serves.
  {
    auto [o, e] = files("send-b");
    Child send(in_b({"/usr/bin/env", "HOME=" + home_b.string(), "KESTRUNE_SERVER=" + server, kestrune, "send",
                     file_b.string()}),
               o, e);
    ASSERT_TRUE(send.wait_for_output("blob", 30s)) << send.report();
    // The ticket can be printed before the request is logged, so this polls for up to 20 seconds.
    // Running out of time fails nothing here; the comparison after the send's exit does.
    const auto stop = std::chrono::steady_clock::now() + 20s;
    while (requests().empty() && std::chrono::steady_clock::now() < stop) std::this_thread::sleep_for(20ms);
    send.signal(SIGINT);
    EXPECT_EQ(send.wait(20s), 0) << send.report();
  }
  // Compares the whole list after the send has ended, so a second request fails it just as a
  // missing one does.
  ASSERT_EQ(requests(), std::vector<std::string>{"request GET /v1/features content-type=- authorization=- body=-"})
      << service.report();

  // A's ticket, received in B's HOME (the cache turns the path line off) and in a fresh one.
  auto [ao, ae] = files("send-a");
  Child send_a({"/usr/sbin/ip", "netns", "exec", pair.value()->a().name(), "/usr/bin/env",
                "HOME=" + (dir.path() / "home-a").string(), kestrune, "send", file_a.string()},
               ao, ae);
  ASSERT_TRUE(send_a.wait_for_output("blob", 30s)) << send_a.report();
  // The whole output becomes one argument of receive, so its line ending has to go.
  std::string ticket = send_a.out();
  while (!ticket.empty() && (ticket.back() == '\n' || ticket.back() == '\r')) ticket.pop_back();

  struct Case {
    std::string tag;
    fs::path home;
    std::string server;
    bool path_line;
  };
  // Only home_b was used by an earlier send. The fresh HOME has the same server yet still expects
  // the line: flags count only if stored before the run.
  const Case cases[] = {
      {"receive-home-b", home_b, server, false},
      {"receive-fresh", dir.path() / "home-fresh", server, true},
      {"receive-http", dir.path() / "home-http", std::string("http://") + VethPair::kV4B + ":8443", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    // Earlier runs may have added requests, so the plain HTTP case compares against this count,
    // not zero.
    const std::size_t before = requests().size();
    const fs::path out_dir = dir.path() / c.tag;
    fs::create_directories(out_dir);
    auto [o, e] = files(c.tag);
    // The working directory is the case's own, which is where the download is looked for below.
    Child receive(in_b({"/usr/bin/env", "HOME=" + c.home.string(), "KESTRUNE_SERVER=" + c.server, kestrune, "receive",
                        ticket}),
                  o, e, Child::Options{.command_pipe = false, .env = {}, .cwd = out_dir});
    ASSERT_EQ(receive.wait(60s), 0) << receive.report();
    EXPECT_EQ(test_support::process::slurp(out_dir / "kestrune-download"), test_support::process::slurp(file_a));
    EXPECT_EQ(receive.err().find("  Path: ") != std::string::npos, c.path_line) << receive.err();
    if (c.tag == "receive-http") {
      EXPECT_EQ(requests().size(), before) << "the fixture was reached over plain HTTP";
    }
  }
  // The sender is stopped only now because each receive fetches from it.
  send_a.signal(SIGINT);
  EXPECT_EQ(send_a.wait(20s), 0) << send_a.report();
}

}  // namespace
