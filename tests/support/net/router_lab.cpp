/*
 * Builds three namespaces joined by two veth pairs, runs miniupnpd in the middle one, and inspects
 * the mappings it makes. Creation runs shell commands in dependency order and stops at the first
 * failure, after which the partly built lab cleans up through its destructor. The daemon's process
 * id decides whether there is something to stop: starting sets it, while stopping or noticing an
 * early exit clears it. Configuration, log and pid file share one temporary folder.
 */
#include "support/net/router_lab.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "support/net/net_lab.h"

extern char** environ;

namespace test_support::net {

using platform::error::Error;
using platform::error::Result;

// The three empty chains come first so that the jumps below can refer to them. In postrouting the
// daemon's chain runs before the general masquerade, so its own rules take precedence. The text is
// passed to the shell inside single quotes and must contain none.
const char* const RouterLab::kRouterRuleset =
    "table inet filter {\n"
    "  chain miniupnpd { }\n"
    "  chain prerouting_miniupnpd { }\n"
    "  chain postrouting_miniupnpd { }\n"
    "  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }\n"
    "  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }\n"
    "  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd;"
    " oifname \"r1\" masquerade; }\n"
    "}\n";

namespace {

Result<void, Error> run_all(const std::vector<std::string>& cmds) {
  for (const auto& c : cmds)
    if (auto r = run_command(c); !r) return tl::unexpected(Error("setting up the router lab: " + r.error().chain()));
  return {};
}

}  // namespace

Result<std::unique_ptr<RouterLab>, Error> RouterLab::create(Options options) {
  if (auto r = require_root(); !r) return tl::unexpected(r.error());
  std::unique_ptr<RouterLab> lab(new RouterLab());
  // Each namespace is owned by the lab as soon as it exists, so a failure at the second or third
  // releases the earlier ones.
  for (auto* slot : {&lab->client_, &lab->router_, &lab->outside_}) {
    auto ns = Namespace::create_lone();
    if (!ns) return tl::unexpected(ns.error());
    *slot = std::move(*ns);
  }
  const std::string c = lab->client_->name(), r = lab->router_->name(), o = lab->outside_->name();
  std::vector<std::string> cmds = {
      "ip link add c0 netns " + c + " type veth peer name r0 netns " + r,
      "ip link add r1 netns " + r + " type veth peer name o0 netns " + o,
      "ip -n " + c + " addr add 192.168.7.2/24 dev c0",
      "ip -n " + c + " link set c0 up",
      "ip -n " + r + " addr add 192.168.7.1/24 dev r0",
      "ip -n " + r + " addr add 203.0.114.1/24 dev r1",
      "ip -n " + r + " link set r0 up",
      "ip -n " + r + " link set r1 up",
      "ip netns exec " + r + " sysctl -qw net.ipv4.ip_forward=1",
      "ip -n " + o + " addr add 203.0.114.2/24 dev o0",
      "ip -n " + o + " link set o0 up",
      "printf '%s' '" + std::string(kRouterRuleset) + "' | ip netns exec " + r + " nft -f -",
  };
  if (options.default_route) cmds.push_back("ip -n " + c + " route add default via 192.168.7.1");
  if (auto res = run_all(cmds); !res) return tl::unexpected(res.error());
  char tmpl[] = "/tmp/kst-routerlab-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return tl::unexpected(Error("cannot make a temporary folder"));
  // Set only once the folder exists; after an earlier failure the path is empty and the destructor
  // removes nothing.
  lab->dir_ = tmpl;
  return lab;
}

RouterLab::~RouterLab() {
  // The daemon goes first, while its namespace and the folder holding its files still exist.
  stop_miniupnpd();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

Result<void, Error> RouterLab::start_miniupnpd(bool nat_pmp, bool upnp) {
  stop_miniupnpd();
  // Permission rules apply in order and the first match decides: a client asking for external port
  // 8080 is allowed, while one asking for port 80 falls through to the deny line.
  config_ = std::string("ext_ifname=r1\n") +
            "listening_ip=r0\n"
            "http_port=0\n"
            "enable_natpmp=" + (nat_pmp ? "yes" : "no") + "\n"
            "enable_upnp=" + (upnp ? "yes" : "no") + "\n"
            "secure_mode=yes\n"
            "uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\n"
            "allow 1024-65535 192.168.7.0/24 1024-65535\n"
            "deny 0-65535 0.0.0.0/0 0-65535\n";
  const auto conf = dir_ / "miniupnpd.conf";
  const auto pid = dir_ / "miniupnpd.pid";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the daemon reads it.
  std::ofstream(conf) << config_;
  const std::string log = log_path().string();
  std::vector<std::string> argv = {"/usr/sbin/ip", "netns", "exec", router_->name(), "/usr/sbin/miniupnpd",
                                   "-f", conf.string(), "-d", "-P", pid.string()};
  std::vector<char*> args;
  // These pointers refer to the strings inside argv, which must not change until the spawn is
  // done.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Standard error follows standard output into the log, so this must come after the open above.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t child = -1;
  int rc = posix_spawn(&child, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return tl::unexpected(Error("cannot start miniupnpd: " + std::string(std::strerror(rc))));
  // `ip netns exec` replaces itself with the program, so this id is the daemon's own. A missing
  // miniupnpd therefore does not fail the spawn but shows up below as an early exit.
  daemon_ = child;
  // Ready once it listens on the PCP/NAT-PMP port (or, with that off, on its HTTP port).
  const std::string probe =
      "ip netns exec " + router_->name() + (nat_pmp ? " ss -Hlun sport = :5351" : " ss -Hltn");
  // 200 rounds with 20 ms pauses give at least 4 seconds, plus the time the probes take.
  for (int i = 0; i < 200; ++i) {
    int status = 0;
    if (::waitpid(daemon_, &status, WNOHANG) == daemon_) {
      // waitpid has already reaped the process, so its id may be reused and must not be signalled
      // later.
      daemon_ = -1;
      std::ifstream in(log);
      std::string text((std::istreambuf_iterator<char>(in)), {});
      return tl::unexpected(Error("miniupnpd ended at once: " + text));
    }
    auto out = run_command(probe);
    // -H drops the header line, so any output means a listening socket. After a timeout the daemon
    // stays recorded, and the next stop or the destructor ends it.
    if (out && !out->empty()) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return tl::unexpected(Error("miniupnpd did not start listening"));
}

void RouterLab::stop_miniupnpd() {
  if (daemon_ < 0) return;
  ::kill(daemon_, SIGTERM);
  // Waiting until the process is gone frees its ports before a restart.
  int status = 0;
  ::waitpid(daemon_, &status, 0);
  daemon_ = -1;
}

Result<std::string, Error> RouterLab::router_mappings() const {
  auto out = router_->sh("nft list chain inet filter prerouting_miniupnpd");
  if (!out) return tl::unexpected(out.error());
  std::string rules;
  std::size_t at = 0;
  while (at < out->size()) {
    std::size_t end = out->find('\n', at);
    std::string line = out->substr(at, end == std::string::npos ? std::string::npos : end - at);
    // Keeps the rule lines and drops the table and chain lines around them; a last line without a
    // line feed still gets one.
    if (line.find("dnat") != std::string::npos) rules += line + "\n";
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return rules;
}

Result<void, Error> send_udp_from(const Namespace& from, const std::string& to_ip, std::uint16_t to_port,
                                  const std::string& payload) {
  Result<void, Error> out;
  // Network namespaces are per thread on Linux, so a separate thread leaves the caller's
  // untouched. `out` needs no lock because it is read only after the join. Success means the
  // kernel took the datagram, not that it arrived.
  std::thread t([&] {
    auto entered = from.enter();
    if (!entered) {
      out = tl::unexpected(entered.error());
      return;
    }
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(to_port);
    ::inet_pton(AF_INET, to_ip.c_str(), &to.sin_addr);
    if (::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
      out = tl::unexpected(Error("cannot send from " + from.name() + ": " + std::strerror(errno)));
    ::close(fd);
  });
  t.join();
  return out;
}

}  // namespace test_support::net
