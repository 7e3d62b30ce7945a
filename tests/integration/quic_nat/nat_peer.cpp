// quic_nat_peer: the program the namespace tests run on each host. It drives our sans-I/O QUIC core
// on a real UDP socket (port 5000 on every address) and reports what happened on standard output,
// one line per fact; it exits 0 when its part ran to the end and 1 (with a message on standard error)
// when something failed or timed out.
//
//   observe OBS_IP OBS_PORT CA_PEM          asks the address-discovery fixture which address it sees
//   relay PORT_C PORT_S                     forwards datagrams between the first client on PORT_C and
//                                           the server that registered on PORT_S
//   server RELAY_IP PORT_S OBS_IP OBS_PORT CA_PEM
//   client RELAY_IP PORT_C OBS_IP OBS_PORT CA_PEM
//   failover RELAY_IP PORT_C OBS_IP OBS_PORT CA_PEM
//   paths RELAY_IP PORT_C OBS_IP OBS_PORT CA_PEM
//   rounds RELAY_IP PORT_C OBS_IP OBS_PORT CA_PEM
//   watch OBS_IP OBS_PORT CA_PEM COUNT      connects to the address-discovery fixture through the
//                                           driver and prints the first COUNT addresses its
//                                           observed-address watch reports, one "observed A:P" each
//   nc-server PORT                          accepts one connection through the driver on PORT and
//                                           echoes its first stream, reporting its path events
//   nc-client SERVER_IP PORT CHANGES        the other end: echo lines every 100 ms over a path from
//                                           the host's own address, and the endpoint's network change
//                                           after each of CHANGES changes of the host's addresses
//                                           (see below)
//
// Server and client first learn their public address from the observer (on the same socket, so it is
// the NAT mapping the other side can reach), connect through the relay, advertise that address as
// their candidate, and the client starts one reach-out round. A direct path that opens then carries
// an echo exchange alone: the client abandons the relayed path 0 first. In failover mode the client
// keeps path 0 as a backup instead, gives the direct path a short idle timeout and sends an echo line
// every 100 ms: it reports "control ok" once the direct path stayed up for three idle timeouts, then
// (after the test cut the direct path) the direct path's abandonment, and exits 0 once lines sent
// after it came back over the relay.
//
// Paths mode (two paths, the relayed 0 and a direct one): our path status moves the bulk of an echo
// exchange, "moved NAME relay SENT RECEIVED direct SENT RECEIVED" saying which path carried what;
// then paths to dead addresses fill the limit of 8 ("limit opened IDS open 8 refused ERROR"), twice,
// the second time after the first batch was discarded; last, a fresh direct path carries an echo.
// Rounds mode (behind address-and-port-dependent NATs): each round's probe path is given up
// ("round N abandoned ID REASON"), and a round with every path id in use is refused ("round refused
// KIND: PATH ERROR").
//
// The network-change client works through the driver's handles. It moves its traffic to a path
// opened from the host's address (so the path cannot follow a new source address by itself) and
// closes path 0, then watches the machine's addresses. Each time they changed and a default route is
// there it hands the endpoint a hint built from them: a path whose local address is still held
// stays; one whose address is gone is abandoned and a fresh path to the server opens from the new
// address. Either way lines sent after the change must come back ("echoes continued N over PATH").

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>

#include "corvane/socket/hint.h"
#include "platform/async/clock.h"
#include "platform/async/join_handle.h"
#include "platform/async/runtime.h"
#include "platform/async/timeout.h"
#include "platform/quic/crypto/raw_public_key.h"
#include "platform/quic/crypto/tls_config.h"
#include "platform/quic/driver/endpoint.h"
#include "platform/quic/driver/udp_datagram_socket.h"
#include "udp_loop.h"

namespace {

namespace quic = platform::quic;
namespace crypto = platform::quic::crypto;
using quic_interop::to_peer;
using quic_interop::to_udp;
using quic_interop::UdpLoop;
using namespace std::chrono_literals;

constexpr std::uint16_t kPeerPort = 5000;
constexpr const char* kAlpn = "kestrune-nat-test/1";
const std::string kEchoText = "carried over the direct path";
constexpr const char* kDeadHost = "203.0.113.10";  // the observer's host, where only the observer listens

[[noreturn]] void die(const std::string& message) {
  std::cerr << "quic_nat_peer: " << message << std::endl;
  std::cout.flush();
  // Without running destructors: the driver modes may still have runtime threads at work.
  std::_Exit(1);
}

std::string text(const quic::PeerAddress& a) {
  const auto ep = to_udp(a);
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

void say(const std::string& line) {
  static std::mutex mu;  // the driver modes report from several threads
  std::lock_guard lock(mu);
  std::cout << line << std::endl;
}

std::uint16_t port_arg(const char* s) {
  char* end = nullptr;
  const unsigned long v = std::strtoul(s, &end, 10);
  if (*end != '\0' || v == 0 || v > 65535) die(std::string("not a port: ") + s);
  return static_cast<std::uint16_t>(v);
}

quic::PeerAddress addr_arg(const char* ip, const char* port) {
  boost::system::error_code ec;
  const auto a = boost::asio::ip::make_address(ip, ec);
  if (ec) die(std::string("not an IP address: ") + ip);
  return to_peer(platform::udp::Endpoint(a, port_arg(port)));
}

std::string read_file(const char* path) {
  std::ifstream in(path);
  if (!in) die(std::string("cannot read ") + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::shared_ptr<const crypto::TlsContext> device(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return std::make_shared<const crypto::TlsContext>(seed, crypto::default_crypto_provider());
}
const auto kServerKey = std::uint8_t{0x51};
const auto kClientKey = std::uint8_t{0x52};

quic::ConnectionConfig device_config() {
  quic::ConnectionConfig c;
  c.max_concurrent_paths = 8;
  c.nat_traversal_limit = 32;
  c.address_discovery = quic::AddressDiscoveryRole::ReceiveOnly;
  c.initial_rtt = 100ms;
  return c;
}

std::unique_ptr<platform::udp::UdpSocket> bind_peer_socket() {
  auto s = platform::udp::UdpSocket::bind(platform::udp::Endpoint(boost::asio::ip::address_v4::any(), kPeerPort));
  if (!s) die(s.error().chain());
  return std::move(*s);
}

// Turns the loop until `done` or `limit` passes; false on timeout.
bool run_until(UdpLoop& loop, const std::function<bool()>& done, quic::Duration limit, std::function<void()> each = {}) {
  const auto stop = UdpLoop::now() + limit;
  while (!done()) {
    if (UdpLoop::now() > stop) return false;
    if (each) each();
    if (auto r = loop.turn(20ms); !r) die(r.error().chain());
  }
  return true;
}

// The address the observer reports for this socket, over a connection kept open afterwards.
quic::PeerAddress observe(quic::Endpoint& ep, UdpLoop& loop, const quic::PeerAddress& observer, const char* ca) {
  auto tls = crypto::make_x509_client_tls_config(crypto::default_crypto_provider(), read_file(ca));
  if (!tls) die(tls.error().chain());
  tls->alpn_protocols = {"/corvane-qad/0"};
  const auto h = ep.connect(*tls, to_udp(observer).address().to_string(), observer, UdpLoop::now());
  std::optional<quic::PeerAddress> seen;
  const bool ok = run_until(
      loop,
      [&] {
        if (auto* c = ep.connection(h)) seen = c->observed_address(0);
        return seen.has_value() || ep.connection(h) == nullptr;
      },
      5s);
  if (!ok || !seen) die("the observer reported no address");
  say("observed " + text(*seen));
  return *seen;
}

int run_observe(char** argv) {
  quic::ConnectionConfig config;
  config.address_discovery = quic::AddressDiscoveryRole::ReceiveOnly;
  quic::Endpoint ep(config);
  UdpLoop loop(ep, bind_peer_socket());
  observe(ep, loop, addr_arg(argv[0], argv[1]), argv[2]);
  return 0;
}

int udp_bind(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("cannot bind the relay");
  return fd;
}

int run_relay(char** argv) {
  const int fds[2] = {udp_bind(port_arg(argv[0])), udp_bind(port_arg(argv[1]))};
  std::optional<sockaddr_in> peers[2];  // [0]: the client, [1]: the registered server
  say("relay ready");
  std::array<std::uint8_t, 65536> buf{};
  for (;;) {
    pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & POLLIN)) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fds[i], buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      peers[i] = from;
      if (i == 1 && std::string(reinterpret_cast<char*>(buf.data()), static_cast<std::size_t>(n)) == "register")
        continue;
      if (const auto& to = peers[1 - i])
        ::sendto(fds[1 - i], buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<const sockaddr*>(&*to),
                 sizeof *to);
    }
  }
}

// Reports the paths a round opens, and everything else the path events say.
void report_path_events(quic::Connection& c) {
  while (auto e = c.poll_path_event()) {
    if (e->kind == quic::PathEvent::Kind::Established && e->path != 0) {
      const auto* p = c.path(e->path);
      say("established " + std::to_string(e->path) + " " + (p ? text(p->network().remote) : "?"));
    } else if (e->kind == quic::PathEvent::Kind::Abandoned) {
      say("abandoned " + std::to_string(e->path) + " " + std::string(quic::to_string(e->reason)));
    }
  }
}

int run_server(char** argv) {
  const auto relay = addr_arg(argv[0], argv[1]);
  quic::Endpoint ep(device_config());
  auto tls = crypto::make_server_tls_config(device(kServerKey), false);
  if (!tls) die(tls.error().chain());
  tls->alpn_protocols = {kAlpn};
  ep.set_server_config(*tls);
  UdpLoop loop(ep, bind_peer_socket());
  const auto candidate = observe(ep, loop, addr_arg(argv[2], argv[3]), argv[4]);

  // Register at the relay (this also opens our NAT for its replies) until the client's connection comes.
  std::optional<quic::ConnectionHandle> h;
  auto next_register = UdpLoop::now();
  const std::string reg = "register";
  auto register_at_relay = [&] {
    if (h || UdpLoop::now() < next_register) return;
    next_register = UdpLoop::now() + 200ms;
    platform::udp::Transmit t;
    t.destination = to_udp(relay);
    t.contents = std::span(reinterpret_cast<const std::uint8_t*>(reg.data()), reg.size());
    (void)loop.socket().try_send(t);
  };
  if (!run_until(
          loop,
          [&] {
            if (!h) h = ep.accept();
            return h && ep.connection(*h) && ep.connection(*h)->is_established();
          },
          10s, register_at_relay))
    die("no connection came through the relay");
  say("connected");
  if (auto r = ep.connection(*h)->add_local_candidate(candidate); !r)
    die("adding the candidate: " + std::string(quic::to_string(r.error().kind)));

  std::optional<std::uint64_t> stream;
  quic::Bytes got;
  bool echoed = false;
  run_until(
      loop, [&] { return ep.connection(*h) == nullptr || ep.connection(*h)->state() != quic::ConnectionState::Established; },
      60s, [&] {
        auto* c = ep.connection(*h);
        if (!c) return;
        report_path_events(*c);
        if (!stream) stream = c->accept_stream(true);
        if (stream && !echoed) {
          // Echoes what arrives as it arrives, and finishes once the client did.
          got.clear();
          c->read(*stream, got, 1 << 16);
          if (!got.empty()) c->write(*stream, got);
          if (c->read_finished(*stream)) {
            c->finish(*stream);
            echoed = true;
          }
        }
      });
  if (auto* c = ep.connection(*h)) report_path_events(*c);
  say("closed");
  return 0;
}

// The failover exchange on an established direct path (see the header).
void run_failover(UdpLoop& loop, quic::Connection& c, quic::PathId direct, const std::function<bool()>& alive) {
  constexpr auto kPathIdle = 1500ms;
  say("direct " + std::to_string(direct) + " " + text(c.path(direct)->network().remote));
  (void)c.set_path_status(direct, quic::PathStatus::Available);
  if (!c.set_path_status(0, quic::PathStatus::Backup)) die("marking the relayed path as backup failed");
  if (!c.set_path_max_idle_timeout(direct, kPathIdle)) die("setting the direct path's idle timeout failed");
  const auto s = c.open_stream(true);
  if (!s) die("no stream");

  // Line n is "echo n\n"; `returned` counts the lines that came back, in order.
  std::uint64_t sent = 0;
  std::uint64_t returned = 0;
  quic::Bytes back;
  auto next_line = UdpLoop::now();
  std::optional<std::uint64_t> sent_at_abandon;
  auto each = [&] {
    if (!alive()) die("the connection ended");
    while (auto e = c.poll_path_event()) {
      if (e->kind != quic::PathEvent::Kind::Abandoned) continue;
      say("abandoned " + std::to_string(e->path) + " " + std::string(quic::to_string(e->reason)));
      if (e->path == direct) sent_at_abandon = sent;
    }
    if (UdpLoop::now() >= next_line) {
      next_line += 100ms;
      const std::string line = "echo " + std::to_string(sent++) + "\n";
      c.write(*s, quic::ByteSpan(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
    }
    c.read(*s, back, 1 << 16);
    for (auto nl = std::find(back.begin(), back.end(), '\n'); nl != back.end();
         nl = std::find(back.begin(), back.end(), '\n')) {
      const std::string line(back.begin(), nl);
      back.erase(back.begin(), nl + 1);
      if (line != "echo " + std::to_string(returned)) die("echo out of order: " + line);
      ++returned;
    }
  };

  // Control: nothing is cut yet, so the direct path must outlive several idle timeouts.
  run_until(loop, [&] { return sent_at_abandon.has_value(); }, 3 * kPathIdle, each);
  if (sent_at_abandon) die("the direct path went down before anything was cut");
  if (returned + 5 < sent) die("echoes lag on the direct path: " + std::to_string(returned) + " of " + std::to_string(sent));
  say("control ok " + std::to_string(returned));

  if (!run_until(loop, [&] { return sent_at_abandon.has_value(); }, 4 * kPathIdle, each))
    die("the direct path was not abandoned after the cut");
  if (c.open_paths() != std::vector<quic::PathId>{0}) die("paths other than the relayed one remain open");
  // Five lines sent after the abandonment must come back, and only path 0 is left to carry them.
  if (!run_until(loop, [&] { return returned >= *sent_at_abandon + 5; }, 3s, each))
    die("no echoes over the relay after the abandonment: " + std::to_string(returned) + " of " +
        std::to_string(sent));
  say("echoes continued " + std::to_string(returned - *sent_at_abandon));
}

// The client's connection through the relay, once it is up, our candidate is advertised and the
// server's has arrived.
quic::ConnectionHandle dial_and_advertise(quic::Endpoint& ep, UdpLoop& loop, const quic::PeerAddress& relay,
                                          const quic::PeerAddress& candidate) {
  auto tls = crypto::make_client_tls_config(device(kClientKey), false);
  if (!tls) die(tls.error().chain());
  tls->alpn_protocols = {kAlpn};
  const auto h = ep.connect(*tls, crypto::endpoint_server_name(device(kServerKey)->public_key()), relay, UdpLoop::now());
  auto conn = [&]() -> quic::Connection* { return ep.connection(h); };
  if (!run_until(loop, [&] { return !conn() || conn()->is_established(); }, 10s) || !conn())
    die("the connection through the relay did not come up");
  say("connected");
  if (auto r = conn()->add_local_candidate(candidate); !r)
    die("adding the candidate: " + std::string(quic::to_string(r.error().kind)));
  if (!run_until(loop, [&] { return !conn() || !conn()->remote_candidates().value_or(std::vector<quic::PeerAddress>{}).empty(); }, 5s) || !conn())
    die("the server's candidate did not arrive");
  return h;
}

// A client's endpoint with its connection through the relay, dialled by dial_and_advertise after
// the observer reported our candidate. argv: relay ip, relay port, observer ip, observer port,
// observer name.
struct RelayedClient {
  quic::Endpoint ep{device_config()};
  UdpLoop loop{ep, bind_peer_socket()};
  quic::ConnectionHandle h;
  explicit RelayedClient(char** argv)
      : h(dial_and_advertise(ep, loop, addr_arg(argv[0], argv[1]),
                             observe(ep, loop, addr_arg(argv[2], argv[3]), argv[4]))) {}
};

int run_client(char** argv, bool failover) {
  RelayedClient peer(argv);
  quic::Endpoint& ep = peer.ep;
  UdpLoop& loop = peer.loop;
  const quic::ConnectionHandle h = peer.h;
  auto conn = [&]() -> quic::Connection* { return ep.connection(h); };

  auto probed = conn()->initiate_nat_traversal(UdpLoop::now());
  if (!probed) die("the round failed to start: " + std::string(quic::to_string(probed.error().kind)));
  for (const auto& a : *probed) say("probed " + text(a));

  std::optional<quic::PathId> direct;
  std::optional<quic::PathEvent> failed;  // a probe path that was given up
  run_until(loop, [&] { return direct.has_value() || failed.has_value() || !conn(); }, 10s, [&] {
    while (auto e = conn()->poll_path_event()) {
      if (e->kind == quic::PathEvent::Kind::Established && e->path != 0) direct = e->path;
      if (e->kind == quic::PathEvent::Kind::Abandoned && e->path != 0) failed = e;
    }
  });
  if (failed) say("abandoned " + std::to_string(failed->path) + " " + std::string(quic::to_string(failed->reason)));
  if (!conn()) die("the connection ended during the round");
  if (failover) {
    if (!direct) die("no direct path");
    run_failover(loop, *conn(), *direct, [&] { return conn() != nullptr; });
  } else if (!direct) {
    say("no direct path");
  } else {
    say("direct " + std::to_string(*direct) + " " + text(conn()->path(*direct)->network().remote));
    (void)conn()->set_path_status(*direct, quic::PathStatus::Available);
    if (auto r = conn()->close_path(0, UdpLoop::now()); !r) die("abandoning the relayed path failed");
    const auto s = conn()->open_stream(true);
    if (!s) die("no stream");
    conn()->write(*s, quic::ByteSpan(reinterpret_cast<const std::uint8_t*>(kEchoText.data()), kEchoText.size()));
    conn()->finish(*s);
    quic::Bytes back;
    if (!run_until(loop, [&] { return !conn() || conn()->read_finished(*s); }, 5s, [&] {
          conn()->read(*s, back, 1 << 16);
        }) || !conn())
      die("no echo over the direct path");
    conn()->read(*s, back, 1 << 16);
    if (std::string(back.begin(), back.end()) != kEchoText) die("the echo differs");
    say("echo ok");
  }
  conn()->close(0, "done", UdpLoop::now());
  run_until(loop, [&] { return false; }, 300ms);
  return 0;
}

// --- Path status and limits (modes "paths" and "rounds").

// Path events the scenario waits on, gathered as the loop turns.
struct EventLog {
  std::vector<quic::PathEvent> events;
  void pump(quic::Connection& c) {
    while (auto e = c.poll_path_event()) events.push_back(*e);
  }
  const quic::PathEvent* find(quic::PathEvent::Kind kind, quic::PathId id) const {
    for (const auto& e : events)
      if (e.kind == kind && e.path == id) return &e;
    return nullptr;
  }
};

// The client's side of a scenario: its loop, its connection (gone is fatal) and its path events.
struct Session {
  UdpLoop& loop;
  quic::Endpoint& ep;
  quic::ConnectionHandle h;
  EventLog log;
  quic::Connection& c() {
    auto* p = ep.connection(h);
    if (!p || p->state() != quic::ConnectionState::Established) die("the connection ended");
    return *p;
  }
};

// Addresses on the public segment where nothing listens: paths to them never validate.
quic::PeerAddress dead_address(std::uint16_t n) {
  return to_peer(platform::udp::Endpoint(boost::asio::ip::make_address(kDeadHost), static_cast<std::uint16_t>(6000 + n)));
}

// Opens paths to dead addresses until `c` has 8 open (the limit), retrying refusals that may pass once
// the peer's new limit and connection ids arrive; then one more must be refused. Says
// "limit opened IDS open N refused ERROR" and returns the ids opened.
std::vector<quic::PathId> fill_to_limit(Session& x, std::uint16_t& next_dead) {
  auto& loop = x.loop;
  auto& log = x.log;
  auto c = [&]() -> quic::Connection& { return x.c(); };
  std::vector<quic::PathId> opened;
  std::optional<quic::OpenPathError> last;
  if (!run_until(loop, [&] { return c().open_paths().size() >= 8; }, 20s, [&] {
        log.pump(c());
        auto r = c().open_path(quic::NetworkPath{dead_address(next_dead), std::nullopt}, quic::PathStatus::Backup,
                             UdpLoop::now());
        if (r) {
          opened.push_back(*r);
          ++next_dead;
        } else if (quic::is_retryable(r.error())) {
          last = r.error();
        } else {
          die("opening a path failed: " + std::string(quic::to_string(r.error())));
        }
      }))
    die("could not open 8 paths, " + std::to_string(c().open_paths().size()) + " open, last refusal: " +
        (last ? std::string(quic::to_string(*last)) : "none"));
  auto beyond = c().open_path(quic::NetworkPath{dead_address(next_dead), std::nullopt}, quic::PathStatus::Backup,
                            UdpLoop::now());
  if (beyond) die("a ninth path opened: " + std::to_string(*beyond));
  std::string line = "limit opened";
  for (auto id : opened) line += " " + std::to_string(id);
  say(line + " open " + std::to_string(c().open_paths().size()) + " refused " +
      std::string(quic::to_string(beyond.error())));
  return opened;
}

// Waits until each of `ids` is discarded; they must have failed their validation.
void await_discarded(Session& x, const std::vector<quic::PathId>& ids) {
  auto& loop = x.loop;
  auto& log = x.log;
  auto c = [&]() -> quic::Connection& { return x.c(); };
  auto all_gone = [&] {
    return std::all_of(ids.begin(), ids.end(), [&](quic::PathId id) { return log.find(quic::PathEvent::Kind::Discarded, id); });
  };
  if (!run_until(loop, all_gone, 30s, [&] { log.pump(c()); })) die("paths that cannot validate were not discarded");
  for (auto id : ids) {
    const auto* a = log.find(quic::PathEvent::Kind::Abandoned, id);
    if (!a || a->reason != quic::PathAbandonReason::ValidationFailed)
      die("path " + std::to_string(id) + " was not abandoned as failing its validation");
  }
}

// A round that opens a direct path: its id.
quic::PathId punch(Session& x) {
  auto& loop = x.loop;
  auto& log = x.log;
  auto c = [&]() -> quic::Connection& { return x.c(); };
  auto probed = c().initiate_nat_traversal(UdpLoop::now());
  if (!probed) die("the round failed to start: " + std::string(quic::to_string(probed.error().kind)));
  std::optional<quic::PathId> direct;
  if (!run_until(loop, [&] { return direct.has_value(); }, 10s, [&] {
        log.pump(c());
        for (const auto& e : log.events)
          if (e.kind == quic::PathEvent::Kind::Established && e.path != 0 && c().path(e.path) &&
              !c().path(e.path)->abandoned())
            direct = e.path;
      }))
    die("no direct path");
  say("direct " + std::to_string(*direct) + " " + text(c().path(*direct)->network().remote));
  return *direct;
}

// Sends `n` bytes on `stream` and reads the server's echo of them; says which path carried how much
// each way: "moved NAME relay SENT RECEIVED direct SENT RECEIVED".
void exchange(Session& x, std::uint64_t stream, quic::PathId direct,
              std::size_t n, const std::string& name) {
  auto& loop = x.loop;
  auto& log = x.log;
  auto c = [&]() -> quic::Connection& { return x.c(); };
  const auto relay0 = *c().path_stats(0);
  const auto direct0 = *c().path_stats(direct);
  quic::Bytes data(n);
  for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
  c().write(stream, data);
  std::size_t back = 0;
  quic::Bytes got;
  if (!run_until(loop, [&] { return back >= n; }, 30s, [&] {
        log.pump(c());
        got.clear();
        c().read(stream, got, 1 << 20);
        back += got.size();
      }))
    die("the echo of " + name + " did not come back: " + std::to_string(back) + " of " + std::to_string(n));
  const auto relay1 = *c().path_stats(0);
  const auto direct1 = *c().path_stats(direct);
  say("moved " + name + " relay " + std::to_string(relay1.sent_bytes - relay0.sent_bytes) + " " +
      std::to_string(relay1.received_bytes - relay0.received_bytes) + " direct " +
      std::to_string(direct1.sent_bytes - direct0.sent_bytes) + " " +
      std::to_string(direct1.received_bytes - direct0.received_bytes));
}

void prefer(Session& x, quic::PathId preferred, quic::PathId backup) {
  auto c = [&]() -> quic::Connection& { return x.c(); };
  if (!c().set_path_status(preferred, quic::PathStatus::Available) || !c().set_path_status(backup, quic::PathStatus::Backup))
    die("setting a path status failed");
}

// Two paths, the relayed path 0 and a direct one: our status moves the bulk both ways (the server's
// echo follows what we asked of it). Then the path limit: 8 at once, never a reused id, more once
// paths are discarded (the server raises its limit also for ids it never saw used), and a fresh
// direct path with a high id carries data.
int run_paths(char** argv) {
  constexpr std::size_t kBulk = 256 * 1024;
  RelayedClient peer(argv);
  UdpLoop& loop = peer.loop;
  Session x{loop, peer.ep, peer.h, {}};
  auto& log = x.log;
  auto c = [&]() -> quic::Connection& { return x.c(); };
  const quic::PathId direct = punch(x);
  const auto s = c().open_stream(true);
  if (!s) die("no stream");
  prefer(x, direct, 0);
  exchange(x, *s, direct, kBulk, "to-direct");
  prefer(x, 0, direct);
  exchange(x, *s, direct, kBulk, "to-relay");

  std::uint16_t next_dead = 0;
  const auto first = fill_to_limit(x, next_dead);
  await_discarded(x, first);
  const auto second = fill_to_limit(x, next_dead);
  await_discarded(x, second);
  if (!c().close_path(direct, UdpLoop::now())) die("closing the direct path failed");
  if (!run_until(loop, [&] { return log.find(quic::PathEvent::Kind::Discarded, direct) != nullptr; }, 10s,
                 [&] { log.pump(c()); }))
    die("the direct path was not discarded");
  const quic::PathId fresh = punch(x);
  prefer(x, fresh, 0);
  exchange(x, *s, fresh, kBulk / 4, "to-fresh");
  c().close(0, "done", UdpLoop::now());
  run_until(loop, [&] { return false; }, 300ms);
  return 0;
}

// Behind address-and-port-dependent NATs: every round starts, its probe path fails its validation,
// and ids keep coming past the initial limit; with every path id in use a round fails as a whole.
int run_rounds(char** argv) {
  constexpr int kRounds = 9;
  RelayedClient peer(argv);
  UdpLoop& loop = peer.loop;
  Session x{loop, peer.ep, peer.h, {}};
  auto& log = x.log;
  auto c = [&]() -> quic::Connection& { return x.c(); };
  for (int round = 1; round <= kRounds; ++round) {
    const std::size_t seen = log.events.size();
    auto probed = c().initiate_nat_traversal(UdpLoop::now());
    if (!probed) {
      std::string why(quic::to_string(probed.error().kind));
      if (probed.error().path_error) why += ": " + std::string(quic::to_string(*probed.error().path_error));
      die("round " + std::to_string(round) + " failed to start: " + why);
    }
    std::optional<quic::PathEvent> abandoned;
    if (!run_until(loop, [&] { return abandoned && log.find(quic::PathEvent::Kind::Discarded, abandoned->path); }, 20s, [&] {
          log.pump(c());
          for (std::size_t i = seen; i < log.events.size() && !abandoned; ++i)
            if (log.events[i].kind == quic::PathEvent::Kind::Abandoned) abandoned = log.events[i];
          for (std::size_t i = seen; i < log.events.size(); ++i)
            if (log.events[i].kind == quic::PathEvent::Kind::Established) die("a path opened behind these NATs");
        }))
      die("round " + std::to_string(round) + " did not end");
    say("round " + std::to_string(round) + " abandoned " + std::to_string(abandoned->path) + " " +
        std::string(quic::to_string(abandoned->reason)));
  }
  std::uint16_t next_dead = 0;
  (void)fill_to_limit(x, next_dead);
  auto refused = c().initiate_nat_traversal(UdpLoop::now());
  if (refused) die("a round started with every path id in use");
  say("round refused " + std::string(quic::to_string(refused.error().kind)) + ": " +
      (refused.error().path_error ? std::string(quic::to_string(*refused.error().path_error)) : "no path error"));
  c().close(0, "done", UdpLoop::now());
  run_until(loop, [&] { return false; }, 300ms);
  return 0;
}

// --- The driver's handles: the observed-address watch -------------------------------------------

namespace driver = platform::quic::driver;
namespace async = platform::async;

std::string text(const platform::udp::Endpoint& ep) {
  const auto plain = platform::udp::from_ipv6_form(ep);
  return plain.address().to_string() + ":" + std::to_string(plain.port());
}

unsigned count_arg(const char* s) {
  char* end = nullptr;
  const unsigned long v = std::strtoul(s, &end, 10);
  if (*end != '\0' || v == 0 || v > 100) die(std::string("not a count: ") + s);
  return static_cast<unsigned>(v);
}

int run_watch(char** argv) {
  const auto observer = to_udp(addr_arg(argv[0], argv[1]));
  const unsigned count = count_arg(argv[3]);
  auto tls = crypto::make_x509_client_tls_config(crypto::default_crypto_provider(), read_file(argv[2]));
  if (!tls) die(tls.error().chain());
  tls->alpn_protocols = {"/corvane-qad/0"};
  driver::EndpointConfig config;
  config.transport.address_discovery = quic::AddressDiscoveryRole::ReceiveOnly;
  config.transport.initial_rtt = 100ms;
  // Packets keep going out whatever happens to our NAT's mapping, so the observer sees the new one.
  config.transport.keep_alive = 200ms;
  auto socket = driver::UdpDatagramSocket::bind({platform::udp::Endpoint(boost::asio::ip::address_v4::any(), kPeerPort)});
  if (!socket) die(socket.error().chain());
  auto rt = async::Runtime::create({.worker_threads = 2});
  if (!rt) die(rt.error().chain());
  auto ep = driver::Endpoint::create(config, std::nullopt, std::move(*socket), **rt);
  if (!ep) die(ep.error().chain());
  return (*rt)->block_on([&]() -> boost::asio::awaitable<int> {
    auto connecting = ep->connect(*tls, observer, observer.address().to_string());
    if (!connecting) die("connecting to the observer: " + connecting.error().chain());
    auto est = connecting->established();
    auto bounded = async::timeout(async::Clock::real(), std::chrono::seconds(30), std::move(est));
    auto conn = co_await std::move(bounded);
    if (!conn) die("the connection to the observer did not come up");
    if (!*conn) die("the connection to the observer failed: " + conn->error().chain());
    driver::Connection c = **conn;
    auto watch = c.watch_observed_address(0);
    for (unsigned i = 0; i < count; ++i) {
      // Generous: this only bounds a hang, a report comes within a round trip of the change.
      auto next = watch.next();
      auto got = async::timeout(async::Clock::real(), std::chrono::seconds(60), std::move(next));
      auto seen = co_await std::move(got);
      if (!seen) die("no new observed address within 60 s");
      if (!*seen) die("the observed-address watch ended");
      say("observed " + text(**seen));
    }
    c.close(0, "done");
    auto closed = c.closed();
    auto ended = async::timeout(async::Clock::real(), std::chrono::seconds(5), std::move(closed));
    (void)co_await std::move(ended);
    co_return 0;
  }());
}

// --- The driver's handles: a network change -------------------------------------------------------

using namespace std::chrono_literals;

driver::EndpointConfig netchange_config() {
  driver::EndpointConfig c;
  c.transport = device_config();
  return c;
}

std::unique_ptr<driver::UdpDatagramSocket> bind_driver_socket(std::uint16_t port) {
  auto s = driver::UdpDatagramSocket::bind({platform::udp::Endpoint(boost::asio::ip::address_v4::any(), port)});
  if (!s) die(s.error().chain());
  return std::move(*s);
}

std::string local_text(const std::optional<quic::NetworkPath>& n) {
  if (!n || !n->local_ip) return "none";
  return platform::udp::from_ipv6_form(platform::udp::IpAddress(boost::asio::ip::address_v6(*n->local_ip))).to_string();
}

// What the path events of a connection said so far (written by report_path_events_of).
struct PathLog {
  std::mutex mu;
  std::vector<quic::PathId> established;
  std::vector<std::pair<quic::PathId, quic::PathAbandonReason>> abandoned;
  bool has_established(quic::PathId id) {
    std::lock_guard lock(mu);
    return std::find(established.begin(), established.end(), id) != established.end();
  }
  bool has_abandoned(quic::PathId id) {
    std::lock_guard lock(mu);
    return std::any_of(abandoned.begin(), abandoned.end(), [&](const auto& a) { return a.first == id; });
  }
};

boost::asio::awaitable<void> report_path_events_of(driver::Connection c, std::shared_ptr<PathLog> log) {
  for (;;) {
    auto op = c.next_path_event();
    auto e = co_await std::move(op);
    if (!e) co_return;
    std::lock_guard lock(log->mu);
    if (e->kind == quic::PathEvent::Kind::Established) {
      log->established.push_back(e->path);
      say("established " + std::to_string(e->path));
    } else if (e->kind == quic::PathEvent::Kind::Abandoned) {
      log->abandoned.emplace_back(e->path, e->reason);
      say("abandoned " + std::to_string(e->path) + " " + std::string(quic::to_string(e->reason)));
    }
  }
}

boost::asio::awaitable<void> nap(std::chrono::milliseconds d) {
  auto op = async::sleep_for(async::Clock::real(), d);
  co_await std::move(op);
}

// Turns every 100 ms until `done`, with a generous bound that only stops a hang.
template <class Each>
boost::asio::awaitable<bool> every_100ms_until(const std::function<bool()>& done, std::chrono::seconds limit, Each each) {
  const auto stop = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > stop) co_return false;
    auto step = each();
    co_await std::move(step);
    auto pause = nap(100ms);
    co_await std::move(pause);
  }
  co_return true;
}

int run_netchange_server(char** argv) {
  const std::uint16_t port = port_arg(argv[0]);
  auto tls = crypto::make_server_tls_config(device(kServerKey), false);
  if (!tls) die(tls.error().chain());
  tls->alpn_protocols = {kAlpn};
  auto rt = async::Runtime::create({.worker_threads = 2});
  if (!rt) die(rt.error().chain());
  auto ep = driver::Endpoint::create(netchange_config(), *tls, bind_driver_socket(port), **rt);
  if (!ep) die(ep.error().chain());
  say("listening");
  return (*rt)->block_on([&]() -> boost::asio::awaitable<int> {
    auto acc = ep->accept();
    auto first = async::timeout(async::Clock::real(), 60s, std::move(acc));
    auto incoming = co_await std::move(first);
    if (!incoming || !*incoming) die("no connection came");
    auto connecting = std::move(**incoming).accept();
    if (!connecting) die("accepting: " + connecting.error().chain());
    auto est = connecting->established();
    auto conn = co_await std::move(est);
    if (!conn) die("the connection failed: " + conn.error().chain());
    driver::Connection c = *conn;
    say("connected");
    auto events = async::spawn(**rt, report_path_events_of(c, std::make_shared<PathLog>()));
    auto bi_op = c.accept_bi();
    auto bi = co_await std::move(bi_op);
    if (!bi) die("no stream: " + bi.error().chain());
    auto& send = bi->first;
    auto& recv = bi->second;
    // Echoes what arrives as it arrives, until the client finishes.
    for (;;) {
      auto read = recv.read_chunk(1 << 16);
      auto chunk = co_await std::move(read);
      if (!chunk) die("reading: " + chunk.error().chain());
      if (!*chunk) break;
      auto write = send.write_all(**chunk);
      auto w = co_await std::move(write);
      if (!w) die("writing: " + w.error().chain());
    }
    (void)send.finish();
    auto closed = c.closed();
    auto ended = async::timeout(async::Clock::real(), 60s, std::move(closed));
    if (!co_await std::move(ended)) die("the client did not close");
    auto join = events.join();
    (void)co_await std::move(join);
    say("closed");
    co_return 0;
  }());
}

// The machine has an IPv4 default route (the network change is only handed over once it has one).
bool has_default_route() {
  std::ifstream routes("/proc/net/route");
  std::string line;
  std::getline(routes, line);  // the header
  while (std::getline(routes, line)) {
    std::istringstream fields(line);
    std::string iface, destination;
    if (fields >> iface >> destination && destination == "00000000") return true;
  }
  return false;
}

int run_netchange_client(char** argv) {
  const auto server = to_udp(addr_arg(argv[0], argv[1]));
  const unsigned changes = count_arg(argv[2]);
  auto tls = crypto::make_client_tls_config(device(kClientKey), false);
  if (!tls) die(tls.error().chain());
  tls->alpn_protocols = {kAlpn};
  auto rt = async::Runtime::create({.worker_threads = 2});
  if (!rt) die(rt.error().chain());
  auto ep = driver::Endpoint::create(netchange_config(), std::nullopt, bind_driver_socket(kPeerPort), **rt);
  if (!ep) die(ep.error().chain());
  auto addresses = [] {
    auto a = platform::netmon::local_addresses();
    if (!a) die("listing the local addresses: " + a.error().chain());
    return *a;
  };
  return (*rt)->block_on([&]() -> boost::asio::awaitable<int> {
    auto connecting = ep->connect(*tls, server, crypto::endpoint_server_name(device(kServerKey)->public_key()));
    if (!connecting) die("connecting: " + connecting.error().chain());
    auto est = connecting->established();
    auto bounded = async::timeout(async::Clock::real(), 30s, std::move(est));
    auto conn = co_await std::move(bounded);
    if (!conn || !*conn) die("the connection did not come up");
    driver::Connection c = **conn;
    say("connected");
    auto log = std::make_shared<PathLog>();
    auto events = async::spawn(**rt, report_path_events_of(c, log));

    // A path from the host's own address, the one path 0's packets arrive at.
    const auto zero = c.network_path(0);
    if (!zero || !zero->local_ip) die("path 0 does not know its local address");
    const auto own = boost::asio::ip::make_address(local_text(zero));
    platform::error::Result<quic::PathId, quic::OpenPathError> pinned = tl::unexpected(quic::OpenPathError::ConnectionIdsExhausted);
    bool opened = co_await every_100ms_until([&] { return pinned.has_value(); }, 30s, [&]() -> boost::asio::awaitable<void> {
      pinned = c.open_path(server, own, quic::PathStatus::Available);
      if (!pinned && !quic::is_retryable(pinned.error())) die("opening a path: " + std::string(quic::to_string(pinned.error())));
      co_return;
    });
    if (!opened) die("no path ids for a second path");
    const quic::PathId first = *pinned;
    auto noop = [] () -> boost::asio::awaitable<void> { co_return; };
    if (!co_await every_100ms_until([&] { return log->has_established(first); }, 30s, noop))
      die("the path from " + own.to_string() + " was not established");
    say("path " + std::to_string(first) + " local " + local_text(c.network_path(first)));
    if (auto r = c.close_path(0); !r) die("closing path 0 failed");

    auto bi_op = c.open_bi();
    auto bi = co_await std::move(bi_op);
    if (!bi) die("no stream: " + bi.error().chain());
    auto& send = bi->first;
    auto& recv = bi->second;
    // Line n is "echo n\n"; `returned` counts the lines that came back, in order.
    auto returned = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto reader = async::spawn(**rt, [](driver::RecvStream r, std::shared_ptr<std::atomic<std::uint64_t>> n)
                                          -> boost::asio::awaitable<void> {
      std::string pending;
      for (;;) {
        auto read = r.read_chunk(1 << 16);
        auto chunk = co_await std::move(read);
        if (!chunk || !*chunk) co_return;
        pending.append((*chunk)->begin(), (*chunk)->end());
        for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
          const std::string line = pending.substr(0, nl);
          pending.erase(0, nl + 1);
          if (line != "echo " + std::to_string(n->load())) die("echo out of order: " + line);
          n->fetch_add(1);
        }
      }
    }(std::move(recv), returned));
    std::uint64_t sent = 0;
    auto send_line = [&]() -> boost::asio::awaitable<void> {
      const std::string line = "echo " + std::to_string(sent++) + "\n";
      auto w = send.write_all(std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
      auto r = co_await std::move(w);
      if (!r) die("writing: " + r.error().chain());
    };
    if (!co_await every_100ms_until([&] { return returned->load() >= 5; }, 30s, send_line))
      die("no echoes before the change");
    // Each change of the host's addresses (the test makes them) is handed over as the socket's
    // monitor would: once the addresses differ and a default route is there. The addresses are
    // taken before the line below tells the test to change them.
    auto before = addresses().regular;
    say("echo ok " + std::to_string(returned->load()));

    quic::PathId current = first;  // the path carrying the echoes
    for (unsigned change = 1; change <= changes; ++change) {
      std::optional<corvane::socket::Hint> hint;
      if (!co_await every_100ms_until([&] { return hint.has_value(); }, 60s, [&]() -> boost::asio::awaitable<void> {
            auto step = send_line();
            co_await std::move(step);
            const auto now = addresses();
            if (now.regular != before && !now.regular.empty() && has_default_route()) {
              hint = corvane::socket::Hint::from(now);
              before = now.regular;
            }
          }))
        die("the host's addresses did not change");
      std::vector<std::string> listed;
      for (const auto& a : hint->local_addrs)
        if (!a.is_loopback() && !(a.is_v6() && a.to_v6().is_link_local())) listed.push_back(a.to_string());
      std::sort(listed.begin(), listed.end());
      std::string line = "network changed";
      for (const auto& a : listed) line += " " + a;
      say(line);
      const auto path_now = c.network_path(current);
      if (!path_now) die("the path carrying the echoes is gone");
      const bool kept = hint->may_keep_path(current, *path_now);
      const std::uint64_t sent_at_change = sent;
      ep->handle_network_change([&](const quic::NetworkPath& n) { return hint->may_keep_path(0, n); });
      // A path that may not stay is replaced: the fresh one is the next established after it.
      std::optional<quic::PathId> fresh;
      if (!co_await every_100ms_until(
              [&] {
                std::lock_guard lock(log->mu);
                for (auto id : log->established)
                  if (id > current) fresh = id;
                return (kept || fresh.has_value()) && returned->load() >= sent_at_change + 5;
              },
              60s, send_line))
        die("no echoes after the change: " + std::to_string(returned->load()) + " of " + std::to_string(sent));
      if (kept) {
        if (log->has_abandoned(current)) die("a path that could stay was abandoned");
      } else {
        if (!log->has_abandoned(current)) die("the path from the old address was not abandoned");
        current = *fresh;
        say("path " + std::to_string(current) + " local " + local_text(c.network_path(current)));
      }
      say("echoes continued " + std::to_string(returned->load() - sent_at_change) + " over " + std::to_string(current));
    }
    // The server finishes its side once it read ours; then nothing is left to say.
    (void)send.finish();
    auto j1 = reader.join();
    auto echoed = async::timeout(async::Clock::real(), 30s, std::move(j1));
    if (!co_await std::move(echoed)) die("the server did not finish the stream");
    c.close(0, "done");
    auto closed = c.closed();
    auto ended = async::timeout(async::Clock::real(), 10s, std::move(closed));
    (void)co_await std::move(ended);
    auto j2 = events.join();
    (void)co_await std::move(j2);
    co_return 0;
  }());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "observe" && argc == 5) return run_observe(argv + 2);
  if (mode == "relay" && argc == 4) return run_relay(argv + 2);
  if (mode == "server" && argc == 7) return run_server(argv + 2);
  if (mode == "client" && argc == 7) return run_client(argv + 2, false);
  if (mode == "failover" && argc == 7) return run_client(argv + 2, true);
  if (mode == "paths" && argc == 7) return run_paths(argv + 2);
  if (mode == "rounds" && argc == 7) return run_rounds(argv + 2);
  if (mode == "watch" && argc == 6) return run_watch(argv + 2);
  if (mode == "nc-server" && argc == 3) return run_netchange_server(argv + 2);
  if (mode == "nc-client" && argc == 5) return run_netchange_client(argv + 2);
  die("usage: observe OBS_IP OBS_PORT CA | relay PORT_C PORT_S | server|client|failover|paths|rounds RELAY_IP PORT OBS_IP OBS_PORT CA"
      " | watch OBS_IP OBS_PORT CA COUNT | nc-server PORT | nc-client SERVER_IP PORT CHANGES");
}
