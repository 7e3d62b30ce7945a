// Address discovery and hole punching between real processes, each host in its own network namespace
// behind a NAT router of its own (nftables masquerade), with the observer and the relay on the public
// segment. Needs root: without it every test fails with the lab's message.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/net/net_lab.h"
#include "support/paths.h"
#include "support/process/child.h"
#include "support/process/test_ca.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::net::Host;
using test_support::net::Mapping;
using test_support::net::NetLab;

const std::string kObserverPort = "7842";
const std::string kRelayClientPort = "4000";
const std::string kRelayServerPort = "4001";

std::string peer_program() { return test_support::binary_dir() + "/tests/integration/quic_nat/quic_nat_peer"; }
std::string qad_fixture() { return test_support::binary_dir() + "/tools/qad_fixture/qad_fixture"; }

using test_support::process::Child;
using test_support::process::slurp;

std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A certificate for the observer's address, signed by a CA of its own, made once per process.
class QuicNatTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("kestrune-quic-nat-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    auto ca = test_support::process::TestCa::shared();
    if (!ca) return;
    auto leaf = (*ca)->leaf("observer", {}, {NetLab::kObserver});
    if (!leaf) return;
    ca_pem_ = (*ca)->ca_pem();
    leaf_ = *leaf;
    certs_ok_ = true;
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  void SetUp() override { ASSERT_TRUE(certs_ok_) << "certtool could not make the observer's certificate"; }

  std::unique_ptr<NetLab> lab(Mapping m) {
    auto l = NetLab::create(m, m);
    if (!l) ADD_FAILURE() << l.error().chain();
    return l ? std::move(*l) : nullptr;
  }
  std::unique_ptr<Child> start(const NetLab& lab, Host h, const std::string& name, std::vector<std::string> argv) {
    return std::make_unique<Child>(lab.in(h, std::move(argv)), dir_ / (name + ".out"), dir_ / (name + ".err"));
  }
  std::unique_ptr<Child> start_observer(const NetLab& lab) {
    auto c = start(lab, Host::Inet, "observer",
                   {qad_fixture(), kObserverPort, leaf_.chain.string(), leaf_.key.string()});
    EXPECT_TRUE(c->wait_for_output("listening", 5s)) << c->report();
    return c;
  }
  std::vector<std::string> observer_args() const {
    return {NetLab::kObserver, kObserverPort, ca_pem_.string()};
  }
  // The relay on the public segment and the server behind NAT 2, up once the observer reported its
  // public address; a client on host A meets it through the relay's client port.
  struct RelayedServer {
    std::unique_ptr<Child> relay;
    std::unique_ptr<Child> server;
  };
  void start_relayed_server(const NetLab& lab, RelayedServer& out) {
    out.relay = start(lab, Host::Inet, "relay", {peer_program(), "relay", kRelayClientPort, kRelayServerPort});
    ASSERT_TRUE(out.relay->wait_for_output("relay ready", 5s)) << out.relay->report();
    out.server = start(lab, Host::B, "server",
                       cat({peer_program(), "server", NetLab::kObserver, kRelayServerPort}, observer_args()));
    ASSERT_TRUE(out.server->wait_for_output("observed", 10s)) << out.server->report();
  }

  static inline fs::path dir_;
  static inline fs::path ca_pem_;
  static inline test_support::process::Leaf leaf_;
  static inline bool certs_ok_ = false;
};

TEST_F(QuicNatTest, ObserverReportsEachHostsNatPublicAddress) {
  struct Case {
    const char* name;
    Mapping mapping;
    bool port_kept;  // the NAT keeps the host's source port
  };
  for (const Case& c : {Case{"endpoint-independent", Mapping::EndpointIndependent, true},
                        Case{"address-and-port-dependent", Mapping::AddressAndPortDependent, false}}) {
    SCOPED_TRACE(c.name);
    auto l = lab(c.mapping);
    ASSERT_TRUE(l);
    auto observer = start_observer(*l);
    for (auto [host, public_ip] : {std::pair{Host::A, NetLab::kNat1Public}, std::pair{Host::B, NetLab::kNat2Public}}) {
      auto peer = start(*l, host, "observe", cat({peer_program(), "observe"}, observer_args()));
      ASSERT_EQ(peer->wait(10s), 0) << peer->report();
      const std::string expected = std::string("observed ") + public_ip + ":";
      const std::string out = peer->out();
      ASSERT_EQ(out.rfind(expected, 0), 0u) << out;
      if (c.port_kept) {
        EXPECT_EQ(out, expected + "5000\n");
      }
    }
  }
}

TEST_F(QuicNatTest, RoundOpensADirectPathBehindEndpointIndependentNatsOnly) {
  struct Case {
    const char* name;
    Mapping mapping;
    bool direct;
  };
  for (const Case& c : {Case{"endpoint-independent", Mapping::EndpointIndependent, true},
                        Case{"address-and-port-dependent", Mapping::AddressAndPortDependent, false}}) {
    SCOPED_TRACE(c.name);
    auto l = lab(c.mapping);
    ASSERT_TRUE(l);
    auto observer = start_observer(*l);
    RelayedServer relayed;
    ASSERT_NO_FATAL_FAILURE(start_relayed_server(*l, relayed));
    auto& server = relayed.server;
    auto client = start(*l, Host::A, "client",
                        cat({peer_program(), "client", NetLab::kObserver, kRelayClientPort}, observer_args()));
    ASSERT_EQ(client->wait(20s), 0) << client->report() << "server " << server->report();
    ASSERT_EQ(server->wait(10s), 0) << server->report();
    const std::string out = client->out();
    const std::string server_out = server->out();
    EXPECT_NE(out.find("connected\n"), std::string::npos) << out;
    if (c.direct) {
      // The server's candidate is its NAT's mapping; the path opens to it and carries the echo alone.
      EXPECT_NE(out.find(std::string("probed ") + NetLab::kNat2Public + ":5000\n"), std::string::npos) << out;
      EXPECT_NE(out.find(std::string(" ") + NetLab::kNat2Public + ":5000\necho ok\n"), std::string::npos) << out;
      EXPECT_NE(server_out.find(std::string(" ") + NetLab::kNat1Public + ":5000\n"), std::string::npos) << server_out;
      EXPECT_NE(server_out.find("established "), std::string::npos) << server_out;
      EXPECT_NE(server_out.find("abandoned 0 remote abandoned\n"), std::string::npos) << server_out;
    } else {
      EXPECT_NE(out.find(std::string("probed ") + NetLab::kNat2Public + ":"), std::string::npos) << out;
      EXPECT_NE(out.find("no direct path\n"), std::string::npos) << out;
      // The caller hears why: the probe path failed its validation.
      EXPECT_NE(out.find("abandoned 1 validation failed\n"), std::string::npos) << out;
      EXPECT_EQ(server_out.find("established "), std::string::npos) << server_out;
    }
  }
}

TEST_F(QuicNatTest, ADirectPathThatDiesIsAbandonedAndTrafficContinuesOverTheRelay) {
  auto l = lab(Mapping::EndpointIndependent);
  ASSERT_TRUE(l);
  auto observer = start_observer(*l);
  RelayedServer relayed;
  ASSERT_NO_FATAL_FAILURE(start_relayed_server(*l, relayed));
  auto& server = relayed.server;
  auto client = start(*l, Host::A, "client",
                      cat({peer_program(), "failover", NetLab::kObserver, kRelayClientPort}, observer_args()));
  // Control: echoes run over the uncut direct path for three of its idle timeouts without it dropping.
  ASSERT_TRUE(client->wait_for_output("control ok", 15s)) << client->report() << "server " << server->report();
  // The NATs lose each other; both still reach the relay.
  ASSERT_TRUE(l->cut(Host::Nat1, NetLab::kNat2Public).has_value());
  ASSERT_EQ(client->wait(10s), 0) << client->report() << "server " << server->report();
  ASSERT_EQ(server->wait(5s), 0) << server->report();

  const std::string out = client->out();
  const std::string direct_prefix = std::string("direct ");
  const auto d = out.find(direct_prefix);
  ASSERT_NE(d, std::string::npos) << out;
  const std::string direct = out.substr(d + direct_prefix.size(), out.find(' ', d + direct_prefix.size()) - d - direct_prefix.size());
  EXPECT_NE(out.find(std::string(" ") + NetLab::kNat2Public + ":5000\n", d), std::string::npos) << out;
  const auto control = out.find("control ok");
  const auto abandoned = out.find("abandoned " + direct + " timed out\n");
  ASSERT_NE(abandoned, std::string::npos) << out;
  EXPECT_LT(control, abandoned) << out;
  EXPECT_EQ(out.find("abandoned "), abandoned) << "only the direct path goes down:\n" << out;
  EXPECT_NE(out.find("echoes continued ", abandoned), std::string::npos) << out;
  // The server learns of it from the client, over the relay.
  EXPECT_NE(server->out().find("abandoned " + direct + " "), std::string::npos) << server->out();
}

// The words after `prefix` of each output line that starts with it, in order.
std::vector<std::vector<std::string>> lines_after(const std::string& out, const std::string& prefix) {
  std::vector<std::vector<std::string>> all;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(prefix, 0) != 0) continue;
    std::istringstream words(line.substr(prefix.size()));
    all.emplace_back();
    for (std::string w; words >> w;) all.back().push_back(w);
  }
  return all;
}

std::uint64_t num(const std::string& s) { return std::stoull(s); }

struct PairRun {
  std::string client, server;
};

class QuicNatPathsTest : public QuicNatTest {
 protected:
  // Observer, relay, server and a client in `mode`, in a lab whose NATs both map as `m`; both peers
  // must exit 0. Their output.
  void run_pair(Mapping m, const std::string& mode, PairRun& out) {
    auto l = lab(m);
    ASSERT_TRUE(l);
    auto observer = start_observer(*l);
    RelayedServer relayed;
    ASSERT_NO_FATAL_FAILURE(start_relayed_server(*l, relayed));
    auto& server = relayed.server;
    auto client = start(*l, Host::A, mode, cat({peer_program(), mode, NetLab::kObserver, kRelayClientPort}, observer_args()));
    // Generous: these only bound a hang.
    ASSERT_EQ(client->wait(90s), 0) << client->report() << "server " << server->report();
    ASSERT_EQ(server->wait(20s), 0) << server->report();
    out = {client->out(), server->out()};
  }
};

// Two paths between the processes, the relayed path 0 and a direct one: marking one Backup and the
// other Available moves the bulk of an echo exchange to the available one, in both directions (the
// server follows the status it was told). Then the limit: 8 paths at once, the ninth refused with
// "path id limit reached"; once those are discarded 6 more open with new ids (the server raised its
// limit also for ids it never saw used), and a fresh direct path with a higher id still carries data.
TEST_F(QuicNatPathsTest, StatusMovesTrafficAndThePathLimitHolds) {
  PairRun r;
  ASSERT_NO_FATAL_FAILURE(run_pair(Mapping::EndpointIndependent, "paths", r));
  const std::string& out = r.client;
  constexpr std::uint64_t kBulk = 256 * 1024;
  struct Move {
    const char* name;
    std::uint64_t bulk;
    bool on_direct;
  };
  for (const Move& m : {Move{"to-direct", kBulk, true}, Move{"to-relay", kBulk, false}, Move{"to-fresh", kBulk / 4, true}}) {
    SCOPED_TRACE(m.name);
    // "relay SENT RECEIVED direct SENT RECEIVED"
    const auto moved = lines_after(out, std::string("moved ") + m.name + " ");
    ASSERT_EQ(moved.size(), 1u) << out;
    const auto& w = moved[0];
    ASSERT_EQ(w.size(), 6u) << out;
    const std::uint64_t relay_sent = num(w[1]), relay_received = num(w[2]);
    const std::uint64_t direct_sent = num(w[4]), direct_received = num(w[5]);
    const std::uint64_t used_sent = m.on_direct ? direct_sent : relay_sent;
    const std::uint64_t used_received = m.on_direct ? direct_received : relay_received;
    const std::uint64_t other_sent = m.on_direct ? relay_sent : direct_sent;
    const std::uint64_t other_received = m.on_direct ? relay_received : direct_received;
    EXPECT_GE(used_sent, m.bulk) << out;
    EXPECT_GE(used_received, m.bulk) << out;
    EXPECT_LT(other_sent, m.bulk / 8) << out;
    EXPECT_LT(other_received, m.bulk / 8) << out;
  }

  const auto directs = lines_after(out, "direct ");
  ASSERT_EQ(directs.size(), 2u) << out;
  const std::uint64_t first_direct = num(directs[0][0]);
  EXPECT_EQ(directs[0][1], std::string(NetLab::kNat2Public) + ":5000") << out;
  EXPECT_EQ(directs[1][1], std::string(NetLab::kNat2Public) + ":5000") << out;
  const auto limits = lines_after(out, "limit opened ");
  ASSERT_EQ(limits.size(), 2u) << out;
  std::uint64_t highest = first_direct;
  for (const auto& w : limits) {
    // "IDS... open 8 refused path id limit reached": 6 ids with paths 0 and the direct one open.
    ASSERT_EQ(w.size(), 6u + 2 + 5) << out;
    for (std::size_t i = 0; i < 6; ++i) {
      EXPECT_EQ(num(w[i]), highest + 1) << "ids are consecutive and never reused\n" << out;
      highest = num(w[i]);
    }
    EXPECT_EQ(w[6], "open");
    EXPECT_EQ(w[7], "8");
    EXPECT_EQ(w[8] + " " + w[9] + " " + w[10] + " " + w[11] + " " + w[12], "refused path id limit reached") << out;
  }
  // Past the initial maximum path id of 7, the ids keep coming.
  EXPECT_GT(highest, 7u);
  const std::uint64_t fresh = num(directs[1][0]);
  EXPECT_GT(fresh, highest) << out;
  EXPECT_NE(r.server.find("established " + std::to_string(first_direct) + " "), std::string::npos) << r.server;
  EXPECT_NE(r.server.find("established " + std::to_string(fresh) + " "), std::string::npos) << r.server;
}

// Behind address-and-port-dependent NATs each round starts, and the caller learns that its probe path
// failed its validation; rounds go on past the initial eight path ids, and with every path id in use
// a round is refused as a whole with the path's reason.
TEST_F(QuicNatPathsTest, RoundsBehindAddressAndPortDependentNatsReportTheirFailure) {
  PairRun r;
  ASSERT_NO_FATAL_FAILURE(run_pair(Mapping::AddressAndPortDependent, "rounds", r));
  const std::string& out = r.client;
  const auto rounds = lines_after(out, "round ");
  ASSERT_EQ(rounds.size(), 10u) << out;
  std::uint64_t last = 0;
  for (std::size_t i = 0; i < 9; ++i) {
    const auto& w = rounds[i];
    ASSERT_EQ(w.size(), 5u) << out;
    EXPECT_EQ(w[0], std::to_string(i + 1));
    EXPECT_EQ(w[1], "abandoned");
    EXPECT_GT(num(w[2]), last) << out;
    last = num(w[2]);
    EXPECT_EQ(w[3] + " " + w[4], "validation failed") << out;
  }
  EXPECT_GT(last, 7u);
  EXPECT_NE(out.find(" open 8 refused path id limit reached\n"), std::string::npos) << out;
  EXPECT_NE(out.find("round refused failed to establish paths: path id limit reached\n"), std::string::npos) << out;
  EXPECT_EQ(r.server.find("established "), std::string::npos) << r.server;
}

}  // namespace

namespace {

// A host watching its observed address through the driver's handle sees the report change when its
// NAT maps it afresh: the router gets a new public address (or keeps its address) and a new port,
// and forgets its old mappings, as a home router does when its provider renumbers it.
TEST_F(QuicNatTest, ObservedAddressWatchReportsTheNatsNewMapping) {
  struct Case {
    const char* name;
    const char* new_ip;
    std::uint16_t new_port;
  };
  for (const Case& c : {Case{"new port on the same address", NetLab::kNat1Public, 6000},
                        Case{"new address and port", "203.0.113.3", 6001}}) {
    SCOPED_TRACE(c.name);
    auto l = lab(Mapping::EndpointIndependent);
    ASSERT_TRUE(l);
    auto observer = start_observer(*l);
    auto watcher = start(*l, Host::A, "watch", cat(cat({peer_program(), "watch"}, observer_args()), {"2"}));
    // Before the change the NAT keeps the host's port.
    const std::string before = std::string("observed ") + NetLab::kNat1Public + ":5000\n";
    ASSERT_TRUE(watcher->wait_for_output(before, 30s)) << watcher->report();
    // What the lab refuses changes nothing (the next report is the remap's).
    EXPECT_FALSE(l->remap(Host::Nat1, NetLab::kNat2Public, c.new_port));
    EXPECT_FALSE(l->remap(Host::A, c.new_ip, c.new_port));
    const auto remapped = l->remap(Host::Nat1, c.new_ip, c.new_port);
    ASSERT_TRUE(remapped) << remapped.error().chain();
    ASSERT_EQ(watcher->wait(60s), 0) << watcher->report() << "observer " << observer->report();
    EXPECT_EQ(watcher->out(), before + "observed " + c.new_ip + ":" + std::to_string(c.new_port) + "\n");
  }
}

}  // namespace

namespace {

const std::string kNetChangeServerPort = "7000";

// The host behind NAT 1 changes its addresses twice while its connection to a public server
// carries echoes; each time its endpoint is handed the network change with a hint built from the
// machine's addresses. A second address added beside the one in use changes nothing. Then the
// address in use is replaced: the path from it is abandoned as unusable after the change, a fresh
// path to the same server opens from the new address, and the echoes go on over it.
TEST_F(QuicNatTest, NetworkChangeReplacesThePathWhoseLocalAddressIsGone) {
  auto l = lab(Mapping::EndpointIndependent);
  ASSERT_TRUE(l);
  auto server = start(*l, Host::Inet, "nc-server", {peer_program(), "nc-server", kNetChangeServerPort});
  ASSERT_TRUE(server->wait_for_output("listening", 30s)) << server->report();
  auto client =
      start(*l, Host::A, "nc-client", {peer_program(), "nc-client", NetLab::kObserver, kNetChangeServerPort, "2"});
  ASSERT_TRUE(client->wait_for_output("echo ok", 60s)) << client->report() << "server " << server->report();
  const auto added = l->sh(Host::A, "ip addr add 10.0.1.4/24 dev eth0");
  ASSERT_TRUE(added) << added.error().chain();
  ASSERT_TRUE(client->wait_for_output(" over 1\n", 60s)) << client->report() << "server " << server->report();
  const auto moved = l->readdress(Host::A, "10.0.1.3");
  ASSERT_TRUE(moved) << moved.error().chain();
  ASSERT_EQ(client->wait(90s), 0) << client->report() << "server " << server->report();
  ASSERT_EQ(server->wait(60s), 0) << server->report();

  const std::string out = client->out();
  // Path 1 was opened from the host's address and carried the echoes alone (path 0 closed).
  ASSERT_NE(out.find(std::string("path 1 local ") + NetLab::kHostA + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("abandoned 0 application closed\n"), std::string::npos) << out;
  // The added address leaves path 1 alone.
  const auto added_seen = out.find(std::string("network changed ") + NetLab::kHostA + " 10.0.1.4\n");
  ASSERT_NE(added_seen, std::string::npos) << out;
  EXPECT_LT(out.find("echo ok "), added_seen) << out;
  const auto kept = out.find("echoes continued ", added_seen);
  ASSERT_NE(kept, std::string::npos) << out;
  const std::string kept_line = out.substr(kept, out.find('\n', kept) - kept);
  EXPECT_EQ(kept_line.substr(kept_line.rfind(' ') - 5), " over 1") << out;
  // The replaced address takes path 1 with it.
  const auto changed = out.find("network changed 10.0.1.3\n");
  ASSERT_NE(changed, std::string::npos) << out;
  EXPECT_LT(kept, changed) << out;
  const auto abandoned = out.find("abandoned 1 unusable after network change\n");
  ASSERT_NE(abandoned, std::string::npos) << out;
  EXPECT_LT(changed, abandoned) << out;
  const auto fresh = out.find("path 2 local 10.0.1.3\n");
  ASSERT_NE(fresh, std::string::npos) << out;
  EXPECT_NE(out.find("established 2\n", changed), std::string::npos) << out;
  EXPECT_NE(out.find(" over 2\n", fresh), std::string::npos) << out;
  // Nothing else went down.
  EXPECT_EQ(out.find("abandoned ", out.find("abandoned 0") + 1), abandoned) << out;
  EXPECT_EQ(out.find("abandoned ", abandoned + 1), std::string::npos) << out;
  // The server heard of it from the client, and saw the fresh path come up.
  EXPECT_NE(server->out().find("abandoned 1 remote abandoned\n"), std::string::npos) << server->out();
  EXPECT_NE(server->out().find("established 2\n"), std::string::npos) << server->out();
}

}  // namespace
