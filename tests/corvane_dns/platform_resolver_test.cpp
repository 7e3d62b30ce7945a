/*
 * Checks which name servers a default-built resolver takes from the system configuration and which
 * names are refused without a query. Each configuration case points the system paths at a
 * temporary directory, prepares or omits resolv.conf, and only then constructs a DnsResolver,
 * whose server list and log events are compared with the expected ones. Lookups run to completion
 * on a one-worker runtime, and failures are told apart by the text of the error's cause.
 */
#include "corvane_dns/dns/platform_resolver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/async/runtime.h"
#include "support/log/captured_log.h"

namespace corvane_dns::dns {
namespace {

namespace async = platform::async;
namespace pdns = platform::dns;
namespace fs = std::filesystem;

// A resolv.conf and hosts file of the test's own, the seam restored afterwards.
class SystemFiles {
 public:
  // The paths in force are saved before they are replaced. No hosts file is created, and
  // resolv.conf exists only once a test makes it.
  SystemFiles() : saved_(pdns::system_paths()) {
    std::string tmpl = (fs::temp_directory_path() / "kestrune-resolv-XXXXXX").string();
    // mkdtemp writes the generated name over the X's, so it needs a mutable buffer.
    dir_ = ::mkdtemp(tmpl.data());
    pdns::set_system_paths({dir_ + "/resolv.conf", dir_ + "/hosts"});
  }
  // Runs on an early ASSERT return too, so a failed case still puts the saved paths back.
  ~SystemFiles() {
    pdns::set_system_paths(saved_);
    fs::remove_all(dir_);
  }
  // The temporary stream is flushed and closed at the end of the statement, so a resolver built
  // next reads the whole text.
  void resolv_conf(const std::string& text) { std::ofstream(dir_ + "/resolv.conf") << text; }
  std::string path() const { return dir_ + "/resolv.conf"; }

 private:
  pdns::SystemPaths saved_;
  std::string dir_;
};

std::string servers_of(const DnsResolver& r) {
  auto* backend = dynamic_cast<PlatformResolver*>(r.inner().get());
  std::string out;
  for (const auto& s : backend->resolver().name_servers()) {
    out += (out.empty() ? "" : " ") + std::string(s.transport == pdns::Transport::Tcp ? "tcp:" : "udp:") +
           s.ip.to_string();
  }
  return out;
}

// The source text of a failed lookup, "" when it succeeded.
std::string failure(async::Runtime& rt, const DnsResolver& r, const std::string& host) {
  auto res = rt.block_on(r.inner()->lookup_ipv4(host));
  if (res) return "";
  // Each refusal shares this outer kind and text; only the cause differs.
  EXPECT_EQ(res.error().kind(), DnsQueryErrorKind::Resolve);
  EXPECT_EQ(res.error().message(), "Failed to resolve");
  return res.error().cause() ? res.error().cause()->message() : "no source";
}

TEST(PlatformResolver, TheTestsStartWithNoUsableNameServer) {
  auto rt = async::Runtime::create({.worker_threads = 1}).value();
  // No SystemFiles here: the paths already in force must yield an empty server list.
  DnsResolver resolver;
  EXPECT_EQ(servers_of(resolver), "");
  EXPECT_EQ(failure(*rt, resolver, "example.test"), "no name servers");
}

TEST(PlatformResolver, SystemConfiguration) {
  struct Case {
    const char* name;
    std::optional<std::string> resolv_conf;  // nullopt: a directory at the path; "-": no file
    std::string servers;
    bool warns;
  };
  const std::string fallback =
      "udp:8.8.8.8 tcp:8.8.8.8 udp:8.8.4.4 tcp:8.8.4.4 udp:2001:4860:4860::8888 tcp:2001:4860:4860::8888 "
      "udp:2001:4860:4860::8844 tcp:2001:4860:4860::8844";
  // Ignored fec0 servers are dropped, and a file holding nothing else leaves an empty list, not
  // the fallback. A missing file means the local server; an unreadable one brings in the public
  // servers and a warning.
  const Case cases[] = {
      {"ignored before a real server", "nameserver fec0:0:0:ffff::1\nnameserver 192.0.2.53\n", "udp:192.0.2.53",
       false},
      {"only the ignored ones",
       "nameserver fec0:0:0:ffff::1\nnameserver fec0:0:0:ffff::2\nnameserver fec0:0:0:ffff::3\n", "", false},
      {"a directory", std::nullopt, fallback, true},
      {"missing", "-", "udp:127.0.0.1", false},
  };
  auto rt = async::Runtime::create({.worker_threads = 1}).value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SystemFiles files;
    if (!c.resolv_conf) {
      fs::create_directory(files.path());
    } else if (*c.resolv_conf != "-") {
      files.resolv_conf(*c.resolv_conf);
    }
    // Capture begins before the resolver is constructed, so a warning from reading the
    // configuration is not missed.
    test_support::CapturedLog log("corvane_dns=trace");
    DnsResolver resolver;
    EXPECT_EQ(servers_of(resolver), c.servers);
    const auto events = log.events();
    if (c.warns) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].level, platform::log::Level::Warn);
      EXPECT_EQ(events[0].target, "corvane_dns::dns");
      EXPECT_EQ(events[0].message, "Failed to read the system's DNS config, using Google DNS servers as fallback.");
      EXPECT_EQ(events[0].field("reason"), "cannot read " + files.path() + ": Is a directory");
    } else {
      EXPECT_TRUE(events.empty());
    }
    if (c.servers.empty()) EXPECT_EQ(failure(*rt, resolver, "example.test"), "no name servers");
  }
}

TEST(PlatformResolver, NamesAnsweredWithoutAQuery) {
  // A server that would be asked (nothing listens there): these names never reach it.
  Builder builder;
  builder.use_system_defaults = false;
  builder.nameservers.push_back({{boost::asio::ip::make_address("192.0.2.53"), 53}, DnsProtocol::Udp});
  DnsResolver resolver = builder.build();
  auto rt = async::Runtime::create({.worker_threads = 1}).value();
  const std::string invalid = "no such name: the .invalid domain is never resolved (RFC 6761)";
  // The bare name, a trailing dot, a subdomain and mixed case must all match.
  for (const char* name : {"invalid", "invalid.", "relay.example.invalid", "RELAY.Example.INVALID."}) {
    EXPECT_EQ(failure(*rt, resolver, name), invalid) << name;
  }
  EXPECT_EQ(failure(*rt, resolver, "a..test"), "invalid DNS name \"a..test\": empty label");
  // 64 bytes is one over the longest label DNS allows.
  EXPECT_EQ(failure(*rt, resolver, std::string(64, 'x') + ".test"),
            "invalid DNS name \"" + std::string(64, 'x') + ".test\": label of 64 bytes, maximum 63");

  Builder tls_only;
  tls_only.use_system_defaults = false;
  tls_only.nameservers.push_back({{boost::asio::ip::make_address("192.0.2.53"), 853}, DnsProtocol::Tls});
  tls_only.nameservers.push_back({{boost::asio::ip::make_address("192.0.2.53"), 443}, DnsProtocol::Https});
  // Without a TLS configuration neither is asked.
  EXPECT_EQ(failure(*rt, tls_only.build(), "example.test"), "no TLS configuration for this name server");
}

}  // namespace
}  // namespace corvane_dns::dns
