// Name servers over TLS and HTTPS: the resolver against dnsdist forwarding to Knot DNS, and against
// the scripted HTTPS server for answers that are wrong, all in a network namespace of the test's own.
// The TLS context's only root is the test CA.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/ssl/context.hpp>

#include "corvane_dns/dns/dns_resolver.h"
#include "platform/async/runtime.h"
#include "platform/dns/message.h"
#include "support/dns/knot_server.h"
#include "support/http/scripted_server.h"
#include "support/net/namespace.h"
#include "support/process/child.h"
#include "support/process/test_ca.h"

namespace corvane_dns::dns {
namespace {

using namespace std::chrono_literals;
namespace async = platform::async;
namespace fs = std::filesystem;
using test_support::dns::KnotServer;
using test_support::dns::txt_rdata;
using test_support::process::Leaf;
using test_support::process::TestCa;

// Gives null when the CA could not be made. SetUp asserts on the same CA first, so the tests get
// here with one present; a null handed to resolver_of would mean no TLS configuration at all.
std::shared_ptr<boost::asio::ssl::context> test_ca_context() {
  auto ca = TestCa::shared();
  if (!ca) return nullptr;
  auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  ctx->load_verify_file((*ca)->ca_pem().string());
  return ctx;
}

// Polls until a TCP connect to the loopback port succeeds, for about ten seconds of waiting at
// most (1000 tries, 10 ms apart). The connect happens in the calling thread's network namespace,
// so the caller must already have entered the one under test.
bool listening(std::uint16_t port) {
  for (int i = 0; i < 1000; ++i) {
    // A new socket for each try, because the state of a socket whose connect failed is
    // unspecified.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (up) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The system's servers are left out, so an answer can only come from this one server. A null tls
// is allowed and leaves the resolver without a TLS configuration.
DnsResolver resolver_of(std::uint16_t port, DnsProtocol protocol, std::shared_ptr<boost::asio::ssl::context> tls) {
  Builder b;
  b.use_system_defaults = false;
  b.nameservers = {{{boost::asio::ip::make_address("127.0.0.1"), port}, protocol}};
  b.tls_client_config = std::move(tls);
  return b.build();
}

template <class R>
std::string secure_text_of(const R& r) {
  if (!r) return "error: " + r.error().chain();
  std::string out;
  for (const auto& v : *r) {
    if (!out.empty()) out += " ";
    // Chosen at compile time, since the strings member exists only on the TXT type.
    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, TxtStrings>) {
      std::string rec;
      for (const auto& s : v.strings) rec += (rec.empty() ? "" : "|") + s;
      out += "[" + rec + "]";
    } else {
      out += v.to_string();
    }
  }
  return out;
}

// knot on 127.0.0.1:53 and dnsdist in front of it: TLS on 853 and DoH on 443 with a certificate for
// 127.0.0.1, TLS on 854 and DoH on 444 with one for another name.
class SecureDns : public ::testing::Test {
 protected:
  // The order matters: knot runs in the namespace, dnsdist's files go into knot's directory, and
  // the thread must be inside the namespace before it probes the ports.
  void SetUp() override {
    auto ns = test_support::net::Namespace::create_lone();
    ASSERT_TRUE(ns) << ns.error().message();
    ns_ = std::move(*ns);
    auto knot = KnotServer::start(*ns_, {.listen = {"127.0.0.1@53"},
                                         .records = {{"a", "A", "192.0.2.1"},
                                                     {"a", "A", "192.0.2.2"},
                                                     {"alias", "CNAME", "a"},
                                                     {"two", "TXT", txt_rdata({"hello", "world"})}}});
    ASSERT_TRUE(knot) << knot.error().message();
    knot_ = std::move(*knot);
    auto ca = TestCa::shared();
    ASSERT_TRUE(ca) << ca.error().message();
    auto good = (*ca)->leaf("dnsdist-ip", {}, {"127.0.0.1"});
    auto other = (*ca)->leaf("dnsdist-other", {"other.test"}, {});
    ASSERT_TRUE(good && other);
    // Kept for the scripted HTTPS servers, which need a certificate the client accepts.
    good_ = *good;
    const fs::path conf = fs::path(knot_->dir()) / "dnsdist.conf";
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before dnsdist reads it. Plain DNS goes to port 5300 because knot already holds 53.
    std::ofstream(conf) << "setSecurityPollSuffix(\"\")\n"
                        << "setLocal(\"127.0.0.1:5300\")\n"
                        << "newServer({address=\"127.0.0.1:53\"})\n"
                        << "addTLSLocal(\"127.0.0.1:853\", \"" << good->chain.string() << "\", \"" << good->key.string() << "\")\n"
                        << "addDOHLocal(\"127.0.0.1:443\", \"" << good->chain.string() << "\", \"" << good->key.string()
                        << "\", \"/dns-query\")\n"
                        << "addTLSLocal(\"127.0.0.1:854\", \"" << other->chain.string() << "\", \"" << other->key.string() << "\")\n"
                        << "addDOHLocal(\"127.0.0.1:444\", \"" << other->chain.string() << "\", \"" << other->key.string()
                        << "\", \"/dns-query\")\n";
    // "ip netns exec" places dnsdist in the namespace by name, as this thread has not entered it
    // yet.
    dnsdist_ = std::make_unique<test_support::process::Child>(
        std::vector<std::string>{"ip", "netns", "exec", ns_->name(), "dnsdist", "--supervised", "--disable-syslog", "-C",
                                 conf.string()},
        fs::path(knot_->dir()) / "dnsdist.out", fs::path(knot_->dir()) / "dnsdist.err");
    auto entered = ns_->enter();
    ASSERT_TRUE(entered) << entered.error().message();
    entered_.emplace(std::move(*entered));
    // A started process is not yet a listening one; without this wait the first lookup could be
    // refused. On a timeout the failure shows the port and dnsdist's report.
    for (std::uint16_t port : {853, 443, 854, 444}) ASSERT_TRUE(listening(port)) << port << "\n" << dnsdist_->report();
    // Created after entering, because on Linux a new thread inherits the network namespace of the
    // thread that creates it, and the worker has to reach these loopback servers.
    rt_ = async::Runtime::create({.worker_threads = 1}).value();
  }
  // The runtime stops first, then the thread leaves the namespace, then dnsdist ends. Knot and the
  // namespace go afterwards, when the fixture's members are destroyed.
  void TearDown() override {
    rt_.reset();
    entered_.reset();
    dnsdist_.reset();
  }

  std::string v4(const DnsResolver& r, std::string name) { return secure_text_of(rt_->block_on(r.inner()->lookup_ipv4(std::move(name)))); }
  std::string txt(const DnsResolver& r, std::string name) { return secure_text_of(rt_->block_on(r.inner()->lookup_txt(std::move(name)))); }

  // Members are destroyed in reverse order of declaration, so the namespace outlives what runs in
  // it, and knot's directory outlives dnsdist, which keeps its configuration and output there.
  std::unique_ptr<test_support::net::Namespace> ns_;
  std::unique_ptr<KnotServer> knot_;
  std::unique_ptr<test_support::process::Child> dnsdist_;
  std::optional<test_support::net::Namespace::Entered> entered_;
  std::unique_ptr<async::Runtime> rt_;
  Leaf good_;
};

TEST_F(SecureDns, TlsAndHttpsAnswerAsUdpDoes) {
  const DnsResolver udp = resolver_of(53, DnsProtocol::Udp, nullptr);
  // Pins the plain answer to literal addresses, so the comparisons below cannot pass on two equal
  // errors.
  ASSERT_EQ(v4(udp, "a.test."), "192.0.2.1 192.0.2.2");
  for (const auto& [port, protocol] : {std::pair{std::uint16_t{853}, DnsProtocol::Tls}, std::pair{std::uint16_t{443}, DnsProtocol::Https}}) {
    SCOPED_TRACE(port);
    const DnsResolver secure = resolver_of(port, protocol, test_ca_context());
    EXPECT_EQ(v4(secure, "a.test."), v4(udp, "a.test."));
    EXPECT_EQ(v4(secure, "ALIAS.test"), v4(udp, "alias.test."));  // the CNAME chain, names without case
    EXPECT_EQ(txt(secure, "two.test."), "[hello|world]");
    EXPECT_EQ(txt(secure, "two.test."), txt(udp, "two.test."));
    EXPECT_TRUE(v4(secure, "missing.test.").starts_with("error: Failed to resolve")) << v4(secure, "missing.test.");
  }
}

TEST_F(SecureDns, AnotherCertificateNameOrNoTlsConfigurationFails) {
  for (const auto& [port, protocol] : {std::pair{std::uint16_t{854}, DnsProtocol::Tls}, std::pair{std::uint16_t{444}, DnsProtocol::Https}}) {
    SCOPED_TRACE(port);
    // The temporary resolver lives to the end of this full expression, and block_on finishes the
    // lookup within it.
    auto r = rt_->block_on(resolver_of(port, protocol, test_ca_context()).inner()->lookup_ipv4("a.test."));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), DnsQueryErrorKind::Resolve);
    // The kind alone would not do: a malformed answer is a Resolve error too, so the chain has to
    // name the handshake.
    EXPECT_NE(r.error().chain().find("tls handshake failed"), std::string::npos) << r.error().chain();
  }
  // Without a TLS configuration nothing is sent: the scripted server sees no connection.
  auto server = test_support::http::ScriptedServer::start({.address = "127.0.0.1", .tls = good_},
                                                          [](const test_support::http::Recorded&) { return test_support::http::Reply{}; });
  // This server holds the good certificate, so the missing TLS context is the only reason left for
  // the lookups to fail.
  ASSERT_TRUE(server);
  for (DnsProtocol protocol : {DnsProtocol::Tls, DnsProtocol::Https}) {
    auto r = rt_->block_on(resolver_of((*server)->port(), protocol, nullptr).inner()->lookup_ipv4("a.test."));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), DnsQueryErrorKind::Resolve);
    EXPECT_NE(r.error().chain().find("no TLS configuration for this name server"), std::string::npos) << r.error().chain();
  }
  // Zero connections shows that the refusal comes before any connect, not during the handshake.
  EXPECT_EQ((*server)->accepted(), 0);
}

TEST_F(SecureDns, ABadAnswerOverHttpsIsAResolveError) {
  const DnsResolver udp = resolver_of(53, DnsProtocol::Udp, nullptr);
  struct Case {
    const char* name;
    // Gets its own copy of the encoded answer and returns the body to send.
    std::function<std::string(std::vector<std::uint8_t>)> mangle;
  };
  // A DNS message begins with its two-byte id, so flipping the low bit of m[1] turns an id of 0
  // into 1 and the reply no longer matches the query. Cutting three bytes leaves the last record
  // incomplete, and the empty body lacks even a header.
  const Case cases[] = {
      {"a wrong id", [](std::vector<std::uint8_t> m) { m[1] ^= 1; return std::string(m.begin(), m.end()); }},
      {"a truncated message", [](std::vector<std::uint8_t> m) { return std::string(m.begin(), m.end() - 3); }},
      {"no message at all", [](std::vector<std::uint8_t>) { return std::string(); }},
  };
  // The handler below holds a reference to c, which stays valid because each pass destroys its
  // server before moving on to the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Answers each query with knot's answer over UDP, mangled.
    auto server = test_support::http::ScriptedServer::start(
        {.address = "127.0.0.1", .tls = good_}, [&c](const test_support::http::Recorded& req) {
          test_support::http::Reply reply;
          auto q = platform::dns::parse_message({reinterpret_cast<const std::uint8_t*>(req.body.data()), req.body.size()});
          if (!q) return reply;
          // The query itself is turned into the answer, so its id and question carry over and
          // match unless the case changes them.
          platform::dns::Message a = *q;
          // Sets the QR bit, which marks a DNS message as a response.
          a.header.flags |= 0x8000;
          a.answers.push_back({q->questions[0].name, platform::dns::rr_type::kA, platform::dns::kClassIn, 60,
                               std::array<std::uint8_t, 4>{192, 0, 2, 1}});
          reply.headers = {{"Content-Type", "application/dns-message"}};
          reply.body = {c.mangle(platform::dns::write_message(a).value())};
          return reply;
        });
    ASSERT_TRUE(server);
    auto r = rt_->block_on(resolver_of((*server)->port(), DnsProtocol::Https, test_ca_context()).inner()->lookup_ipv4("a.test."));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), DnsQueryErrorKind::Resolve) << r.error().chain();
    const auto seen = (*server)->requests();
    // Exactly one request: a bad answer is not asked for again.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    // The builder was given only an address and a port, so this path is the resolver's default.
    EXPECT_EQ(seen[0].target, "/dns-query");
  }
  // The same server unmangled answers, which shows the cases above fail for their fault alone.
  auto server = test_support::http::ScriptedServer::start({.address = "127.0.0.1", .tls = good_}, [](const test_support::http::Recorded& req) {
    test_support::http::Reply reply;
    auto q = platform::dns::parse_message({reinterpret_cast<const std::uint8_t*>(req.body.data()), req.body.size()});
    if (!q) return reply;
    platform::dns::Message a = *q;
    a.header.flags |= 0x8000;
    a.answers.push_back({q->questions[0].name, platform::dns::rr_type::kA, platform::dns::kClassIn, 60,
                         std::array<std::uint8_t, 4>{192, 0, 2, 1}});
    auto wire = platform::dns::write_message(a).value();
    // No Content-Type is set on this reply, and the lookup must still succeed.
    reply.body = {std::string(wire.begin(), wire.end())};
    return reply;
  });
  ASSERT_TRUE(server);
  // One address, where knot would give two, so the answer is the scripted server's.
  EXPECT_EQ(v4(resolver_of((*server)->port(), DnsProtocol::Https, test_ca_context()), "a.test."), "192.0.2.1");
}

TEST_F(SecureDns, EachServerIsAskedInOrderOnlyWhenTheOneBeforeFailed) {
  Builder b;
  b.use_system_defaults = false;
  const auto lo = boost::asio::ip::make_address("127.0.0.1");
  // Nothing listens on 127.0.0.9:53; 854 holds a certificate for another name; 443 answers.
  b.nameservers = {{{boost::asio::ip::make_address("127.0.0.9"), 53}, DnsProtocol::Udp},
                   {{lo, 854}, DnsProtocol::Tls},
                   {{lo, 443}, DnsProtocol::Https},
                   {{lo, 853}, DnsProtocol::Tls}};
  b.tls_client_config = test_ca_context();
  const DnsResolver resolver = b.build();
  // Both of knot's addresses arrive, so the lookup went past the two failing entries instead of
  // ending at the first error.
  EXPECT_EQ(v4(resolver, "a.test."), "192.0.2.1 192.0.2.2");
  // A name that does not exist fails as it does over UDP.
  EXPECT_TRUE(v4(resolver, "missing.test.").starts_with("error: Failed to resolve")) << v4(resolver, "missing.test.");
}

}  // namespace
}  // namespace corvane_dns::dns
