#pragma once
// `Resolver`: the DNS resolver platform: A, AAAA and TXT queries of a name against the name servers of
// a configuration, through c-ares, with an answer cache and the hosts file in front.
//
// What a query does, in order:
//   1. A name under "invalid" (invalid_name.h) fails at once with InvalidDomain; nothing is read or sent.
//   2. A name that is not a valid DNS name (name.h) fails with BadName; nothing is sent.
//   3. A and AAAA only: the hosts file read when the resolver was built answers the name when it lists
//      it with an address of the family (in file order). TXT never comes from there.
//   4. A cached answer of the same name and type, while fresh, answers.
//   5. No name server at all: NoNameServers.
//   6. `ares_search` (the search list and ndots apply; a trailing dot makes a name absolute) on the
//      main channel (the configuration's servers, UDP with TCP after a truncated answer, EDNS payload
//      1232); when that fails for another reason than a negative answer, the channel of the TCP-only
//      extra servers when there is one. Failures: Query with c-ares's status and text; an answer our
//      codec cannot read, BadAnswer.
//   7. When that failed for another reason than a negative answer (or there are no UDP or TCP
//      servers), each server over TLS or HTTPS in configuration order, one after the other until one
//      answers (secure_transport.h): the name is sent as written, made absolute (no search list);
//      its answer is read like c-ares's (a failing RCODE or an empty answer is Query with c-ares's
//      status for it). Without a TLS configuration such a server fails with Secure ("no TLS
//      configuration for this name server") and nothing is sent. The error is the last server's.
// The records returned are those of the queried type owned by the answer's question name or by a name
// that its CNAME chain in the same answer leads to (at most 8 links, names compared without case), in
// answer order; records of other owners are skipped.
//
// Cache: positive answers (at least one record) only, by name and type, kept for the smallest TTL of
// the records returned (a TTL with its top bit set counts as 0; at most `max_positive_ttl`; TTL 0 not
// kept), at most `cache_entries` entries, the least recently used evicted. Ages are measured on the
// resolver's clock. Copies of a Resolver share one cache and one channel.
//
// Threads: the channels are driven on one strand, of the context of the first query that reaches them:
// the caller's own runtime worker (from a thread of a runtime that is no worker, one of that runtime's
// workers; outside any runtime, the caller's context). A query from that context is sent and answered
// on its own thread; one from elsewhere is handed over and back. When that context goes, the channels
// leave it and the queries in flight there are sent again from the next context that asks. Any
// thread may query, copy or drop a Resolver. A query resumes on its caller's executor; cancelling it
// (or dropping it) discards the answer when it comes.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "platform/async/clock.h"
#include "platform/async/executor.h"
#include "platform/dns/message.h"
#include "platform/dns/resolve_error.h"

namespace boost::asio::ssl {
class context;
}

namespace platform::dns {

enum class Transport { Udp, Tcp, Tls, Https };

struct NameServer {
  boost::asio::ip::address ip;
  std::uint16_t port = 53;
  Transport transport = Transport::Udp;
  // Tls and Https: the server name checked against the certificate; Https: the URL path.
  std::string tls_name;
  std::string http_path;
};

// Where the system's configuration files are read from. Only tests change them.
struct SystemPaths {
  std::string resolv_conf = "/etc/resolv.conf";
  std::string hosts = "/etc/hosts";
};
SystemPaths system_paths();
void set_system_paths(SystemPaths paths);

// The configuration a Resolver is built from.
struct ResolverConfig {
  // The resolv.conf file c-ares takes the local domain, search list and options from; nullopt: none
  // (no domain, no search list, c-ares's default options).
  std::optional<std::string> resolv_conf;
  // In order; each entry is one server with one transport.
  std::vector<NameServer> name_servers;
};

// The system's configuration: resolv.conf at `system_paths()`, its name servers read through c-ares.
// A missing file is no failure (resolv.conf(5)'s default, the local name server). Fails, with a text
// naming the path and the reason, when the file exists but cannot be read (permissions, an I/O error,
// a directory).
error::Result<ResolverConfig> read_system_config();

struct ResolverOptions {
  std::chrono::seconds max_positive_ttl{300};
  // Negative answers are never cached here; a non-zero value is not supported.
  std::chrono::seconds max_negative_ttl{0};
  std::size_t cache_entries = 1024;
};

class Resolver {
 public:
  // Fails only when c-ares cannot make a channel (out of memory, or a configuration it refuses).
  // `tls` is kept for name servers over TLS and HTTPS. `clock` (null: the real clock) must outlive
  // every copy. The hosts file is read from `system_paths().hosts` now (missing or unreadable: empty).
  static error::Result<Resolver> build(ResolverConfig config, ResolverOptions options,
                                       std::shared_ptr<boost::asio::ssl::context> tls,
                                       async::Clock* clock = nullptr);

  // The records of `type` (rr_type::kA, kAaaa or kTxt) for `name`, as described above.
  async::asio::awaitable<error::Result<std::vector<Record>, ResolveError>> query(std::string name,
                                                                                 std::uint16_t type) const;

  // Answers cached before this call count as absent.
  void clear_cache() const;

  // The name servers in use, in order.
  const std::vector<NameServer>& name_servers() const;

  // "Resolver { name_servers: [udp 192.0.2.1:53, ...] }".
  std::string debug() const;

  class State;

 private:
  explicit Resolver(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace platform::dns
