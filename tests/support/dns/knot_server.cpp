/*
 * Runs knotd in a test's network namespace and counts the DNS packets leaving such a namespace.
 * The start writes configuration and zone into a temporary folder, forks the daemon and polls it
 * with kdig until it answers, exits or ten seconds pass. The server object owns folder and process
 * from early on, so its destructor also cleans up after a failed start. The counter is separate:
 * it installs nftables rules and later reads their totals back from nft's text output.
 */
#include "support/dns/knot_server.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

namespace test_support::dns {

using platform::error::Error;
using platform::error::unexpected;

// The escapes are decimal, as zone files want them: the strings "a b" and "c" become "a\032b" "c".
// An empty list gives an empty result.
std::string txt_rdata(const std::vector<std::string>& strings) {
  std::string out;
  for (const std::string& s : strings) {
    if (!out.empty()) out += ' ';
    out += '"';
    for (unsigned char c : s) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        out += static_cast<char>(c);
      } else {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\%03u", c);
        out += buf;
      }
    }
    out += '"';
  }
  return out;
}

platform::error::Result<std::unique_ptr<KnotServer>> KnotServer::start(const test_support::net::Namespace& ns,
                                                                       KnotOptions options) {
  std::unique_ptr<KnotServer> server(new KnotServer());
  std::string tmpl = (std::filesystem::temp_directory_path() / "kestrune-knot-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return unexpected(Error("mkdtemp failed"));
  server->dir_ = tmpl;
  const std::string& dir = server->dir_;
  std::string listen;
  for (const std::string& l : options.listen) listen += (listen.empty() ? "" : ", ") + l;
  {
    // The inner scope closes the stream, which flushes the file before knotd is started to read
    // it; the zone file below is handled the same way.
    std::ofstream conf(dir + "/knot.conf");
    conf << "server:\n    rundir: \"" << dir << "\"\n    listen: [ " << listen << " ]\n"
         << "database:\n    storage: \"" << dir << "\"\n"
         << "log:\n  - target: stderr\n    any: warning\n"
         << "acl:\n  - id: loopback_update\n    address: [ 127.0.0.0/8, ::1 ]\n    action: update\n"
         << "template:\n  - id: default\n    storage: \"" << dir << "\"\n    file: \"%s.zone\"\n"
         << "zone:\n  - domain: test.\n    acl: loopback_update\n";
  }
  {
    std::ofstream zone(dir + "/test.zone");
    zone << "$ORIGIN test.\n$TTL 3600\n"
         << "@ 3600 SOA ns.test. admin.test. 1 3600 600 86400 60\n@ 3600 NS ns.test.\nns 3600 A 127.0.0.1\n";
    for (const ZoneRecord& r : options.records) {
      zone << r.owner << ' ' << r.ttl << ' ' << r.type << ' ' << r.rdata << '\n';
    }
  }
  const std::string conf = dir + "/knot.conf";
  const std::string log = dir + "/knotd.log";
  const std::string ns_name = ns.name();
  pid_t pid = ::fork();
  if (pid < 0) return unexpected(Error("fork failed"));
  if (pid == 0) {
    // The configuration logs to stderr, so this file holds the reason when knotd exits early.
    std::FILE* f = std::freopen(log.c_str(), "w", stderr);
    (void)f;
    ::execl("/usr/sbin/ip", "ip", "netns", "exec", ns_name.c_str(), "/usr/sbin/knotd", "-c", conf.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // From here on a failing return makes the destructor stop the process; ip replaces itself with
  // knotd, so the id stays right.
  server->pid_ = pid;
  // Ready when it answers the zone's SOA on the first listen address.
  const std::string first = options.listen.front();
  const auto at = first.find('@');
  const std::string addr = first.substr(0, at);
  const std::string port = at == std::string::npos ? "53" : first.substr(at + 1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    auto out = ns.sh("kdig +short +time=1 +retry=0 @" + addr + " -p " + port + " test. SOA 2>/dev/null");
    if (out && out->find("ns.test.") != std::string::npos) return server;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // The process is already reaped, so the destructor must not signal an id the system may have
      // given to another process.
      server->pid_ = -1;
      std::ifstream in(log);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      return unexpected(Error("knotd exited: " + text));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return unexpected(Error("knotd did not answer within 10 s"));
}

KnotServer::~KnotServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // Waiting before the folder is removed keeps knotd from using its storage while it is being
    // deleted.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

platform::error::Result<std::unique_ptr<QueryCounter>> QueryCounter::install(const test_support::net::Namespace& ns) {
  // The output hook sees packets sent from inside the namespace, and matching the destination port
  // leaves out a local server's replies. Install it once per namespace: a second call would append
  // the rules again and double the counts.
  auto r = ns.sh(
      "nft add table inet kestrune_dns_count && "
      "nft add chain inet kestrune_dns_count out \"{ type filter hook output priority 0; }\" && "
      "nft add rule inet kestrune_dns_count out udp dport 53 counter && "
      "nft add rule inet kestrune_dns_count out tcp dport 53 counter");
  if (!r) return unexpected(std::move(r.error()));
  return std::unique_ptr<QueryCounter>(new QueryCounter(ns));
}

long QueryCounter::packets() const {
  auto out = ns_.sh("nft list chain inet kestrune_dns_count out");
  if (!out) return -1;
  long total = 0;
  static const std::regex kPackets("packets ([0-9]+)");
  // There is one match per rule, so "packets 3" for UDP and "packets 2" for TCP add up to 5.
  for (auto it = std::sregex_iterator(out->begin(), out->end(), kPackets); it != std::sregex_iterator(); ++it) {
    total += std::stol((*it)[1].str());
  }
  return total;
}

}  // namespace test_support::dns
