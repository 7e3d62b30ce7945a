#pragma once
// A Knot DNS server (knotd, in the foreground) inside a network namespace the test made, never on the
// host: one zone "test." from a zone file written here, rundir and storage in a temporary folder,
// dynamic updates allowed from loopback (for knsupdate). Stopped by its process id on destruction.
//
// `QueryCounter`: an nftables counter of the packets that leave a namespace for port 53 (UDP and TCP).

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "support/net/namespace.h"

namespace test_support::dns {

struct ZoneRecord {
  std::string owner;  // relative to "test." ("www") or absolute ("www.test.")
  std::string type;   // "A", "AAAA", "CNAME", "TXT", ...
  std::string rdata;  // in zone-file syntax; txt_rdata() for TXT
  std::uint32_t ttl = 3600;
};

// TXT record data for the zone file: each string quoted, every byte but letters and digits as \DDD.
std::string txt_rdata(const std::vector<std::string>& strings);

struct KnotOptions {
  std::vector<std::string> listen = {"127.0.0.1@53", "::1@53"};
  std::vector<ZoneRecord> records;
};

class KnotServer {
 public:
  // Starts knotd in `ns` and waits until it answers on the first listen address.
  static platform::error::Result<std::unique_ptr<KnotServer>> start(const test_support::net::Namespace& ns,
                                                                    KnotOptions options);
  ~KnotServer();
  KnotServer(const KnotServer&) = delete;
  KnotServer& operator=(const KnotServer&) = delete;

  // The temporary folder (configuration, zone, log).
  const std::string& dir() const { return dir_; }

 private:
  KnotServer() = default;
  std::string dir_;
  pid_t pid_ = -1;
};

class QueryCounter {
 public:
  // Adds the counter rules to `ns` (which must outlive this counter).
  static platform::error::Result<std::unique_ptr<QueryCounter>> install(const test_support::net::Namespace& ns);
  // The packets counted so far; -1 when the counter cannot be read.
  long packets() const;

 private:
  explicit QueryCounter(const test_support::net::Namespace& ns) : ns_(ns) {}
  const test_support::net::Namespace& ns_;
};

}  // namespace test_support::dns
