// relay: a relay server for tests. The program never starts it; the tests of the relay client, of the
// relay transport and of kestrune across the NAT lab, and the relayed benchmark, do. It is built from
// what the client side of the relay protocol says a server does, with its own codec (relay_codec.h)
// and its own copies of every protocol string.
//
//   relay [--listen ADDR:PORT]... [--listen-tls ADDR:PORT]... [--tls CHAIN_PEM KEY_PEM] [--qad PORT]
//         [--version v1] [--token T] [--allow KEYHEX]... [--max-clients N] [--tls-max 1.2]
//         [--ping-interval MS] [--idle-limit MS] [--handshake-timeout MS] [--restart-ms MS]
//         [--fault MODE]...
//
// ADDR is an IPv4 address or a bracketed IPv6 one ([::1]:0); port 0 binds an ephemeral port. Bind
// only loopback addresses or addresses inside a namespace the test made.
//   --listen         plain listener: HTTP and ws
//   --listen-tls     TLS listener: HTTPS and wss (needs --tls); TLS 1.2 and 1.3
//   --tls            the certificate chain (leaf first) and its key, PEM
//   --qad PORT       QUIC address discovery on that UDP port of every listen address (needs --tls)
//   --version v1     prefer corvane-relay-v1 when a client offers both
//   --token T        the upgrade needs "authorization: Bearer T" (else 401)
//   --allow KEYHEX   only these endpoint ids authenticate (repeatable; default every id)
//   --max-clients N  connections past the upgrade (256); beyond, the upgrade gets 503
//   --tls-max 1.2    TLS 1.2 at most
//   --ping-interval, --idle-limit, --handshake-timeout  in milliseconds (15000, 45000, 10000)
//   --restart-ms     the reconnect_in of Restarting (500)
//
// HTTP, on every listener: GET /relay (a query allowed) is the upgrade; GET /ping answers 200 with an
// empty body; GET /generate_204 answers 204, with "x-corvane-response: response C" when the request
// has "X-Corvane-Challenge: C". Another path 404, another method 405, a /relay request that is no
// websocket upgrade 400, a request head above 8 KiB 431. The upgrade names exactly one version:
// corvane-relay-v2 when offered, else corvane-relay-v1 when offered (with --version v1 the other way
// round), else 400.
//
// Authentication, confirmed by ServerConfirmsAuth as the first frame:
//   header (TLS only): x-corvane-relay-client-auth-v1, unpadded base64url of 113 bytes (key, 0x40,
//     signature, suffix); 32 bytes exported from the session with the label "corvane-relay
//     handshake v1" and the claimed key as context: bytes 16..31 must equal the suffix, the Ed25519
//     signature must verify over bytes 0..15;
//   challenge (no header): ServerChallenge with 16 random bytes; the answer must be one ClientAuth
//     message of 98 bytes whose signature verifies over the BLAKE3 key derivation of the challenge
//     under "corvane-relay handshake v1 challenge signature";
//   a header on a plain connection, any failed check or a key outside --allow: ServerDeniesAuth with
//     a reason naming the check, then close 1008. Anything but the one expected message (a datagram,
//     a text message) closes with 1008 before anything is forwarded. The handshake deadline runs from
//     the TCP accept to the confirmation; past it the connection is dropped.
//
// Relaying: ClientToRelayDatagram(Batch) becomes RelayToClientDatagram(Batch) for the destination's
// newest connection, the sender's authenticated key as source, ECN byte, segment size and contents
// as received. An absent destination gets the sender EndpointGone, at most once a second per
// destination; when the last connection of a key leaves, every key that exchanged datagrams with it
// (at most 4096 remembered per key) gets EndpointGone. A Ping is answered with a Pong of the same 8
// bytes; each client gets a Ping every ping interval and is closed (1000 "idle limit") when nothing
// arrived for the idle limit. Same key twice: the older connection gets Status
// SameEndpointIdConnected (v2) or Health "Another endpoint connected with the same endpoint id" (v1)
// and no more datagrams; when the newest leaves, the most recent remaining one takes over (Status
// Healthy on v2).
//
// Hardening: a message above 65,544 bytes closes with 1009, a payload above 65,536 bytes with 1008
// "frame too large"; after the handshake a ClientAuth closes with 1008, another type but 4, 5, 9 and
// 10, a type above 13, a datagram frame shorter than its header or without contents, a batch with
// segment size 0, a Ping or Pong not of 8 bytes with 1002, a text message with 1003, each with a
// reason naming the fault. Per connection at most 256 frames and 4 MiB wait to go to the client; a
// datagram for a full queue is dropped and counted, never waited for.
//
// Stopping: SIGTERM sends every client Restarting (reconnect_in --restart-ms, try_for 10 s), then
// close 1012, and exits 0 within a second; listeners reuse their address, so a new relay on the
// same port takes the clients back. SIGINT or the end of standard input closes every connection
// with 1001 and exits 0.
//
// Standard output, one line each:
//   listening ws|wss|qad ADDR PORT       per bound socket
//   request METHOD TARGET host=H protocols=P authorization=LEN|none client-auth=LEN|none
//   auth KEYHEX header|challenge
//   denied REASON
//   closed KEYHEX|- CODE REASON          the code sent, else the client's, else 1006
//   probe ping|generate_204
//   qad ADDR:PORT observed               at a connection's start and whenever its address changes
//   restarting
//   stats connections=N received_frames=N received_bytes=N sent_frames=N sent_bytes=N drops=N
// Standard input: "stats" (the line above: connections now, datagram frames and bytes received from
// clients and queued to clients, datagrams dropped at full queues) and "drop KEYHEX" (closes that
// key's connections with 1000 "dropped"). Test-only, one frame towards the newest connection of
// KEYHEX, queued like a Pong: "health KEYHEX TEXT" (Health, the rest of the line as its problem),
// "status KEYHEX BYTE" (Status with that byte), "restarting KEYHEX MS MS" (Restarting with
// reconnect_in and try_for), "gone KEYHEX IDHEX" (EndpointGone of that id) and "raw KEYHEX HEX"
// (one binary message of exactly those bytes, for malformed frames). A key without a connection, or
// wrong arguments, is complained about on standard error. A client counts from the moment its
// ServerConfirmsAuth is written.
//
// Test-only fault modes (--fault MODE, repeatable), for the client's error paths:
//   version=v1|v2|missing|list|capital|non-ascii  test-only: the upgrade answers that
//       sec-websocket-protocol (v1 and v2 also set the session's version; missing sends none; list
//       "corvane-relay-v2, corvane-relay-v1"; capital "Corvane-relay-v2"; non-ascii with a byte 0xE9)
//   status-200        test-only: the upgrade is answered 200 with a good version header, then closed
//   bad-accept        test-only: the 101 carries a wrong sec-websocket-accept
//   close-before-frame  test-only: after the upgrade the websocket is closed before any frame
//   always-challenge  test-only: a client-auth header is ignored and the client is challenged
//   deny=REASON       test-only: after the upgrade every client gets ServerDeniesAuth REASON
//   silent            test-only: TCP (and TLS) connections are accepted and nothing is read or sent
//   no-pong           test-only: a client's Ping is never answered
//   drop-after-pong   test-only: each connection is closed with 1000 "dropped after pong" right after
//       its first Pong
// The request line also lists the request's header names as sent, in order (headers=A,B,...).
//
// Threads: one io_context on two threads (every connection on a strand of its own), one thread per
// address-discovery socket, one for standard input.

#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "relay_server.h"

namespace {

int usage(const std::string& why) {
  std::cerr << "relay: " << why << "\n";
  return 2;
}

std::optional<relay_fixture::ListenAddr> parse_listen(std::string_view s) {
  const auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(s.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  char* end = nullptr;
  const std::string port(s.substr(colon + 1));
  const unsigned long p = std::strtoul(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || p > 65535) return std::nullopt;
  return relay_fixture::ListenAddr{host, static_cast<std::uint16_t>(p)};
}

std::optional<unsigned long> parse_number(const char* s) {
  char* end = nullptr;
  const unsigned long v = std::strtoul(s, &end, 10);
  if (*s == '\0' || *end != '\0') return std::nullopt;
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  relay_fixture::Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--listen" || a == "--listen-tls") {
      if (!(v = value())) return usage(a + " needs ADDR:PORT");
      auto l = parse_listen(v);
      if (!l) return usage(std::string("not ADDR:PORT: ") + v);
      (a == "--listen" ? o.listen : o.listen_tls).push_back(*l);
    } else if (a == "--tls") {
      const char* chain = value();
      const char* key = value();
      if (!chain || !key) return usage("--tls needs CHAIN_PEM KEY_PEM");
      o.chain_pem = chain;
      o.key_pem = key;
    } else if (a == "--qad") {
      if (!(v = value())) return usage("--qad needs a port");
      auto p = parse_number(v);
      if (!p || *p > 65535) return usage(std::string("not a port: ") + v);
      o.qad_port = static_cast<std::uint16_t>(*p);
    } else if (a == "--version") {
      if (!(v = value()) || std::string_view(v) != "v1") return usage("--version takes v1");
      o.prefer_v1 = true;
    } else if (a == "--token") {
      if (!(v = value())) return usage("--token needs a value");
      o.token = v;
    } else if (a == "--allow") {
      if (!(v = value())) return usage("--allow needs a key");
      auto k = relay_fixture::key_from_hex(v);
      if (!k) return usage(std::string("not a key in hex: ") + v);
      o.allow.push_back(*k);
    } else if (a == "--max-clients") {
      auto n = (v = value()) ? parse_number(v) : std::nullopt;
      if (!n) return usage("--max-clients needs a number");
      o.max_clients = *n;
    } else if (a == "--tls-max") {
      if (!(v = value()) || std::string_view(v) != "1.2") return usage("--tls-max takes 1.2");
      o.tls_max_12 = true;
    } else if (a == "--ping-interval" || a == "--idle-limit" || a == "--handshake-timeout" || a == "--restart-ms") {
      auto n = (v = value()) ? parse_number(v) : std::nullopt;
      if (!n || *n == 0) return usage(a + " needs a number of milliseconds above 0");
      const std::chrono::milliseconds ms(*n);
      if (a == "--ping-interval") o.ping_interval = ms;
      if (a == "--idle-limit") o.idle_limit = ms;
      if (a == "--handshake-timeout") o.handshake_timeout = ms;
      if (a == "--restart-ms") o.restart_ms = static_cast<std::uint32_t>(*n);
    } else if (a == "--fault") {
      if (!(v = value())) return usage("--fault needs a mode");
      const std::string f = v;
      if (f.rfind("version=", 0) == 0) {
        const std::string which = f.substr(8);
        if (which != "v1" && which != "v2" && which != "missing" && which != "list" && which != "capital" &&
            which != "non-ascii")
          return usage("unknown version fault: " + which);
        o.fault_version = which;
      } else if (f.rfind("deny=", 0) == 0) {
        o.fault_deny = f.substr(5);
      } else if (f == "status-200") {
        o.fault_status_200 = true;
      } else if (f == "bad-accept") {
        o.fault_bad_accept = true;
      } else if (f == "close-before-frame") {
        o.fault_close_before_frame = true;
      } else if (f == "always-challenge") {
        o.fault_always_challenge = true;
      } else if (f == "silent") {
        o.fault_silent = true;
      } else if (f == "no-pong") {
        o.fault_no_pong = true;
      } else if (f == "drop-after-pong") {
        o.fault_drop_after_pong = true;
      } else {
        return usage("unknown fault: " + f);
      }
    } else {
      return usage("unknown argument: " + a);
    }
  }
  if (o.listen.empty() && o.listen_tls.empty()) return usage("nothing to listen on (--listen, --listen-tls)");
  if ((!o.listen_tls.empty() || o.qad_port) && o.chain_pem.empty()) return usage("--listen-tls and --qad need --tls");
  return relay_fixture::run_relay(o);
}
