/*
 * Builds a NAT lab of five namespaces out of shell commands and lets a test change it while
 * programs run inside. NetLab::create composes the whole command list in dependency order, then
 * runs it up to the first failure; the lab object exists by then, so its destructor clears a
 * half-built lab. The methods that change the network check their arguments first, then feed
 * nftables rules or `ip` calls to the router or host concerned. All of them go through
 * run_command, which turns a nonzero status into an error with the output.
 */
#include "support/net/net_lab.h"

#include <array>
#include <cstdio>

#include <boost/asio/ip/address_v4.hpp>

#include "support/net/namespace.h"

namespace test_support::net {

using platform::error::Error;
using platform::error::Result;

namespace {

// In the order of Host, because ns() uses the enum value as an index; create also picks names by
// these positions.
constexpr std::array<const char*, 5> kHostNames{"a", "b", "nat1", "nat2", "inet"};

// The text is later put between single quotes in a shell command, so it must not contain any.
// remap refers to the table `nat` and chain `post` by name. Replies get through the filter because
// connection tracking no longer counts them as new.
std::string ruleset(Mapping m) {
  const char* flags = m == Mapping::AddressAndPortDependent ? " fully-random" : "";
  return std::string("table ip nat {\n"
                     "  chain post { type nat hook postrouting priority srcnat; oifname \"wan\" masquerade") +
         flags +
         "; }\n"
         "}\n"
         "table inet filter {\n"
         // Unsolicited packets from outside never reach the router or the host behind it.
         "  chain inbound { type filter hook input priority 0; iifname \"wan\" ct state new drop; }\n"
         "  chain forwarding { type filter hook forward priority 0; iifname \"wan\" ct state new drop; }\n"
         "}\n";
}

}  // namespace

Result<std::string, Error> run_command(const std::string& command) {
  // The parentheses make the redirection cover every part of a pipeline, while a command's own
  // `2>/dev/null` still takes effect.
  std::FILE* p = ::popen(("(" + command + ") 2>&1").c_str(), "r");
  if (p == nullptr) return tl::unexpected(Error("cannot start: " + command));
  // Output is read to its end before pclose, since a child blocked on a full pipe would never
  // exit.
  std::string out;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  // This is a wait status, not an exit code: exit 1 shows up as 256. For a pipeline it is that of
  // the last command, so `printf | nft` reports nft's result.
  const int status = ::pclose(p);
  if (status != 0) return tl::unexpected(Error("command failed (" + std::to_string(status) + "): " + command + "\n" + out));
  return out;
}

void NetLab::remove_stale() { remove_stale_namespaces(); }

Result<std::unique_ptr<NetLab>, Error> NetLab::create(Mapping nat1, Mapping nat2) {
  if (auto r = require_root(); !r) return tl::unexpected(r.error());
  remove_stale();
  const std::string base = next_namespace_prefix();
  std::vector<std::string> names;
  for (const char* h : kHostNames) names.push_back(base + h);
  // From here on the destructor removes whatever was made.
  std::unique_ptr<NetLab> lab(new NetLab(names));
  // The lab received a copy of the vector, so these references into the local one stay valid
  // throughout.
  const std::string& a = names[0];
  const std::string& b = names[1];
  const std::string& n1 = names[2];
  const std::string& n2 = names[3];
  const std::string& inet = names[4];

  std::vector<std::string> cmds;
  // All namespaces come first, because the veth commands below place their peers in other
  // namespaces.
  for (const auto& n : names) cmds.push_back("ip netns add " + n);
  for (const auto& n : names) cmds.push_back("ip -n " + n + " link set lo up");
  // The bridge joins both routers' public sides, and its own address makes this namespace the
  // observer.
  cmds.push_back("ip -n " + inet + " link add br0 type bridge");
  cmds.push_back("ip -n " + inet + " addr add " + kObserver + "/24 dev br0");
  cmds.push_back("ip -n " + inet + " link set br0 up");
  struct Router {
    const std::string& ns;
    const std::string& host;
    const char* wan_peer;
    const char* public_ip;
    const char* lan_net;
    const char* host_ip;
    Mapping mapping;
  };
  for (const Router& r : {Router{n1, a, "w1", kNat1Public, "10.0.1", kHostA, nat1},
                          Router{n2, b, "w2", kNat2Public, "10.0.2", kHostB, nat2}}) {
    const std::string ipr = "ip -n " + r.ns + " ";
    // The peers need distinct names, w1 and w2, since both land in the same namespace; `wan`,
    // `lan` and `eth0` can repeat because each is in its own.
    cmds.push_back(ipr + "link add wan type veth peer name " + r.wan_peer + " netns " + inet);
    cmds.push_back(ipr + "link add lan type veth peer name eth0 netns " + r.host);
    cmds.push_back("ip -n " + inet + " link set " + r.wan_peer + " master br0");
    cmds.push_back("ip -n " + inet + " link set " + r.wan_peer + " up");
    cmds.push_back(ipr + "addr add " + r.public_ip + "/24 dev wan");
    cmds.push_back(ipr + "addr add " + std::string(r.lan_net) + ".1/24 dev lan");
    cmds.push_back(ipr + "link set wan up");
    cmds.push_back(ipr + "link set lan up");
    cmds.push_back("ip -n " + r.host + " addr add " + r.host_ip + "/24 dev eth0");
    cmds.push_back("ip -n " + r.host + " link set eth0 up");
    // Needs eth0 addressed and up, otherwise the gateway is unreachable and the route is refused.
    cmds.push_back("ip -n " + r.host + " route add default via " + r.lan_net + ".1");
    // A per-namespace setting, without which the router would not pass packets between `lan` and
    // `wan`.
    cmds.push_back("ip netns exec " + r.ns + " sysctl -qw net.ipv4.ip_forward=1");
    // Passing the rules as an argument to '%s' keeps printf from interpreting them; nft reads them
    // from standard input.
    cmds.push_back("printf '%s' '" + ruleset(r.mapping) + "' | ip netns exec " + r.ns + " nft -f -");
  }
  for (const auto& c : cmds)
    if (auto r = run_command(c); !r) return tl::unexpected(Error("building the namespace lab: " + r.error().chain()));
  return lab;
}

NetLab::~NetLab() {
  // Processes still inside a namespace keep it alive only as long as they run; the tests end theirs.
  for (const auto& n : names_) (void)run_command("ip netns delete " + n + " 2>/dev/null");
}

std::vector<std::string> NetLab::in(Host h, std::vector<std::string> argv) const {
  // The arguments stay separate and no shell is involved, so unlike in sh() they need no quoting.
  std::vector<std::string> out{"/usr/sbin/ip", "netns", "exec", ns(h)};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

Result<void, Error> NetLab::cut(Host router, const std::string& address) const {
  if (router != Host::Nat1 && router != Host::Nat2) return tl::unexpected(Error("only a NAT router can cut"));
  // Parsed only to check it, before the text goes into a rule and a shell command.
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address_v4(address, ec);
  if (ec) return tl::unexpected(Error("not an IPv4 address: " + address));
  // Ahead of the NAT's own filter, so neither established flows nor new ones pass.
  const std::string rules = "table inet cut {\n"
                            "  chain forwarding { type filter hook forward priority -10; ip daddr " + address +
                            " drop; ip saddr " + address + " drop; }\n"
                            "}\n";
  if (auto r = run_command("printf '%s' '" + rules + "' | ip netns exec " + ns(router) + " nft -f -"); !r)
    return tl::unexpected(Error("cutting the lab's network: " + r.error().chain()));
  return {};
}

namespace {

// `address` as IPv4 inside `prefix` (three octets and a dot), not its network or broadcast address.
bool ipv4_in(const std::string& address, const std::string& prefix) {
  boost::system::error_code ec;
  const auto a = boost::asio::ip::make_address_v4(address, ec);
  if (ec || address.rfind(prefix, 0) != 0) return false;
  const auto last = a.to_bytes()[3];
  return last != 0 && last != 255;
}

}  // namespace

Result<void, Error> NetLab::remap(Host router, const std::string& public_ip, std::uint16_t port) const {
  if (router != Host::Nat1 && router != Host::Nat2) return tl::unexpected(Error("only a NAT router can remap"));
  // Both routers sit on one segment, so sharing a public address would make them clash.
  const char* other = router == Host::Nat1 ? kNat2Public : kNat1Public;
  if (!ipv4_in(public_ip, "203.0.113.") || public_ip == kObserver || public_ip == other || port == 0)
    return tl::unexpected(Error("not a public address and port for a router: " + public_ip + ":" + std::to_string(port)));
  const std::string& n = ns(router);
  // The rule first, so the mappings made once the old address is gone use the new port; removing
  // the address is what makes the kernel drop the mappings masqueraded onto it.
  const std::string rule = "flush chain ip nat post\n"
                           "add rule ip nat post oifname \"wan\" meta l4proto { tcp, udp } masquerade to :" +
                           std::to_string(port) + "\n";
  // Flushing before adding also allows the old address to be given again, which `ip addr add`
  // refuses while it is present. A failure ends the sequence with the earlier steps still in
  // effect.
  for (const std::string& c : {"printf '%s' '" + rule + "' | ip netns exec " + n + " nft -f -",
                               "ip -n " + n + " addr flush dev wan",
                               "ip -n " + n + " addr add " + public_ip + "/24 dev wan"})
    if (auto r = run_command(c); !r) return tl::unexpected(Error("remapping a router: " + r.error().chain()));
  return {};
}

Result<void, Error> NetLab::readdress(Host host, const std::string& address) const {
  if (host != Host::A && host != Host::B) return tl::unexpected(Error("only host A or B can be readdressed"));
  const std::string net = host == Host::A ? "10.0.1." : "10.0.2.";
  if (!ipv4_in(address, net) || address == net + "1")
    return tl::unexpected(Error("not an address for the host's network: " + address));
  const std::string ipn = "ip -n " + ns(host) + " ";
  // Flushing the old address also takes the default route, which is set again over the new one.
  for (const std::string& c : {ipn + "addr flush dev eth0", ipn + "addr add " + address + "/24 dev eth0",
                               ipn + "route add default via " + net + "1"})
    if (auto r = run_command(c); !r) return tl::unexpected(Error("readdressing a host: " + r.error().chain()));
  return {};
}

// As the command is wrapped in single quotes, it cannot contain one.
Result<std::string, Error> NetLab::sh(Host h, const std::string& command) const {
  return run_command("ip netns exec " + ns(h) + " sh -c '" + command + "'");
}

}  // namespace test_support::net
