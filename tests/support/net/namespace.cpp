/*
 * Creates, enters and deletes Linux network namespaces by running the `ip` tool through
 * run_command. Names carry the creating process's id, which is how a later process tells leftovers
 * from namespaces in use. create_lone and VethPair::create both check for root, clear leftovers,
 * take a new prefix, then add and configure. Once a Namespace object exists, an early return on a
 * failed step deletes it through its destructor.
 */
#include "support/net/namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <tuple>
#include <vector>

#include "support/net/net_lab.h"

namespace test_support::net {

using platform::error::Error;
using platform::error::Result;

namespace {

// owner_of reads digits from index 3, this prefix's length, so the two change together.
constexpr const char* kPrefix = "kst";

// Atomic, so threads asking at the same time still get different numbers.
std::atomic<int> g_next_set{0};

// "kst<pid>-<n>-<host>" -> pid, or 0 when the name is not one of ours.
pid_t owner_of(const std::string& name) {
  if (name.rfind(kPrefix, 0) != 0) return 0;
  const std::size_t dash = name.find('-');
  // A dash at index 3 means there are no digits between prefix and dash.
  if (dash == std::string::npos || dash == 3) return 0;
  pid_t pid = 0;
  // For "kst4711-0-a" the dash is at 7 and pid grows 4, 47, 471, 4711. A name such as "kstore-1"
  // fails at 'o' and gives 0, so it is left alone.
  for (std::size_t i = 3; i < dash; ++i) {
    if (name[i] < '0' || name[i] > '9') return 0;
    pid = pid * 10 + (name[i] - '0');
  }
  return pid;
}

// Reads errno, so it has to run before any other call that may change it.
Error os_error(const std::string& what) { return Error(what + ": " + std::strerror(errno)); }

Result<void, Error> run_all(const std::vector<std::string>& cmds, const char* what) {
  for (const auto& c : cmds)
    if (auto r = run_command(c); !r) return tl::unexpected(Error(std::string(what) + ": " + r.error().chain()));
  return {};
}

}  // namespace

Result<void, Error> require_root() {
  if (::geteuid() != 0)
    return tl::unexpected(Error("the network-namespace tests need root (CAP_NET_ADMIN) to create namespaces"));
  return {};
}

std::string next_namespace_prefix() {
  return std::string(kPrefix) + std::to_string(::getpid()) + "-" + std::to_string(g_next_set++) + "-";
}

void remove_stale_namespaces() {
  auto list = run_command("ip netns list");
  // Clean-up is best effort: when the list cannot be read, the caller simply goes on.
  if (!list) return;
  std::istringstream in(*list);
  std::string line;
  while (std::getline(in, line)) {
    // `ip netns list` may add " (id: 0)" after a name; without a space, find gives npos and the
    // whole line is taken.
    const std::string name = line.substr(0, line.find(' '));
    const pid_t pid = owner_of(name);
    // Other sets made by this process may still be in use.
    if (pid == 0 || pid == ::getpid()) continue;
    // Signal 0 delivers nothing and only tests for the process; EPERM means it exists but belongs
    // to someone else.
    if (::kill(pid, 0) == 0 || errno == EPERM) continue;  // its process still runs
    (void)run_command("ip netns delete " + name);
  }
}

Result<std::unique_ptr<Namespace>, Error> Namespace::add(const std::string& name) {
  if (auto r = run_command("ip netns add " + name); !r)
    return tl::unexpected(Error("creating a network namespace: " + r.error().chain()));
  // Wrapped only after the command succeeded, so the destructor never deletes a namespace that
  // this call did not make.
  return std::unique_ptr<Namespace>(new Namespace(name));
}

Result<std::unique_ptr<Namespace>, Error> Namespace::create_lone() {
  if (auto r = require_root(); !r) return tl::unexpected(r.error());
  remove_stale_namespaces();
  auto ns = add(next_namespace_prefix() + "lone");
  if (!ns) return ns;
  if (auto r = (*ns)->ip("link set lo up"); !r) return tl::unexpected(Error("bringing lo up: " + r.error().chain()));
  return ns;
}

Namespace::~Namespace() { (void)run_command("ip netns delete " + name_ + " 2>/dev/null"); }

Result<std::string, Error> Namespace::ip(const std::string& args) const {
  return run_command("ip -n " + name_ + " " + args);
}

// The command is placed between single quotes, so it must not contain any itself.
Result<std::string, Error> Namespace::sh(const std::string& command) const {
  return run_command("ip netns exec " + name_ + " sh -c '" + command + "'");
}

Result<Namespace::Entered, Error> Namespace::enter() const {
  // Opened before the switch, because afterwards this path would name the new namespace.
  const int back = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (back < 0) return tl::unexpected(os_error("opening this thread's network namespace"));
  const int target = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
  if (target < 0) {
    // Built before close, which may overwrite errno.
    auto e = os_error("opening namespace " + name_);
    ::close(back);
    return tl::unexpected(e);
  }
  // Moves only the calling thread, so the Entered must also be destroyed on that thread.
  const int r = ::setns(target, CLONE_NEWNET);
  auto e = os_error("entering namespace " + name_);
  ::close(target);
  if (r != 0) {
    ::close(back);
    return tl::unexpected(e);
  }
  return Entered(back);
}

Namespace::Entered::~Entered() {
  // A moved-from object holds -1 and must not switch the thread back a second time.
  if (back_ < 0) return;
  (void)::setns(back_, CLONE_NEWNET);
  ::close(back_);
}

Result<std::unique_ptr<VethPair>, Error> VethPair::create(Options options) {
  if (auto r = require_root(); !r) return tl::unexpected(r.error());
  remove_stale_namespaces();
  const std::string prefix = next_namespace_prefix();
  auto a = Namespace::add(prefix + "a");
  if (!a) return tl::unexpected(a.error());
  auto b = Namespace::add(prefix + "b");
  if (!b) return tl::unexpected(b.error());
  std::unique_ptr<VethPair> pair(new VethPair(std::move(*a), std::move(*b)));
  const std::string na = pair->a().name();
  const std::string nb = pair->b().name();
  const std::string dev = kDevice;
  // Creating the peer directly inside the second namespace lets both ends have the same device
  // name; the namespaces must exist by then.
  std::vector<std::string> cmds{"ip -n " + na + " link set lo up", "ip -n " + nb + " link set lo up",
                                "ip -n " + na + " link add " + dev + " type veth peer name " + dev + " netns " + nb};
  const std::string nodad = options.dad ? "" : " nodad";
  for (const auto& [ns, v4, v6] : {std::tuple{na, kV4A, kV6A}, std::tuple{nb, kV4B, kV6B}}) {
    // Has to precede bringing the link up, since that is when the kernel makes the link-local
    // address; `nodad` covers only the addresses added by hand.
    if (!options.dad) cmds.push_back("ip netns exec " + ns + " sysctl -qw net.ipv6.conf." + dev + ".accept_dad=0");
    cmds.push_back("ip -n " + ns + " addr add " + v4 + "/24 dev " + dev);
    cmds.push_back("ip -n " + ns + " addr add " + v6 + "/64 dev " + dev + nodad);
  }
  for (const auto& ns : {na, nb}) cmds.push_back("ip -n " + ns + " link set " + dev + " up");
  if (auto r = run_all(cmds, "building the veth pair"); !r) return tl::unexpected(r.error());
  return pair;
}

Result<void, Error> enter_private_network() {
  if (auto r = require_root(); !r) return tl::unexpected(r.error());
  std::error_code ec;
  std::size_t threads = 0;
  // The kernel lists one entry here for each thread of the process.
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++threads;
  if (ec) return tl::unexpected(Error("listing this process's threads: " + ec.message()));
  if (threads != 1)
    return tl::unexpected(Error("entering a private network needs a process without other threads (" +
                                std::to_string(threads) + " running)"));
  // Unshare moves only the calling thread, hence the count above.
  if (::unshare(CLONE_NEWNET) != 0) return tl::unexpected(os_error("making a private network namespace"));
  // The command's shell is a child of this thread and inherits the new namespace, so this is the
  // new `lo`.
  if (auto r = run_command("ip link set lo up"); !r)
    return tl::unexpected(Error("bringing lo up: " + r.error().chain()));
  return {};
}

}  // namespace test_support::net
