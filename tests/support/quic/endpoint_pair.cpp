/*
 * Drives a client and a server endpoint over the simulated network on one virtual clock, `now`.
 * Each step sends what both sides have ready, moves the clock to the next delivery or deadline,
 * then hands over datagrams and fires timers. Connecting, transferring and running for a time are
 * loops over that step. Random bytes and keys come from fixed seeds, so no real clock or system
 * randomness is used here.
 */
#include "support/quic/endpoint_pair.h"

#include <algorithm>

#include "platform/quic/crypto/raw_public_key.h"

namespace platform::quic::testing {

Endpoint::RandomSource seeded_random(std::uint64_t seed) {
  // The state lives in the closure, so a copy of the source continues on its own from the point
  // where it was copied.
  return [state = seed](std::span<std::uint8_t> out) mutable {
    for (auto& b : out) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      // Takes the top byte because the low bits of a generator modulo 2^64 repeat after short
      // periods.
      b = static_cast<std::uint8_t>(state >> 56);
    }
  };
}

std::shared_ptr<const crypto::TlsContext> test_tls_context(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return std::make_shared<const crypto::TlsContext>(seed, crypto::default_crypto_provider());
}

PeerAddress peer_of(SimAddress a) {
  PeerAddress p;
  // An IPv4-mapped IPv6 address (::ffff:a.b.c.d), with the host in bytes 12 to 15, highest first:
  // 0x0a000001 becomes 10, 0, 0, 1.
  p.ip = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  for (int i = 0; i < 4; ++i) p.ip[12 + i] = static_cast<std::uint8_t>(a.host >> (24 - 8 * i));
  p.port = a.port;
  return p;
}

SimAddress sim_of(const PeerAddress& p) {
  std::uint32_t h = 0;
  for (int i = 0; i < 4; ++i) h = (h << 8) | p.ip[12 + i];
  return SimAddress{h, p.port};
}

// Each side gets a seed of its own, and neighbouring pairs share none: seed 1 gives 3 and 4, seed
// 2 gives 5 and 6.
EndpointPair::EndpointPair(std::uint64_t seed, ConnectionConfig client_config, ConnectionConfig server_config)
    : net(seed), client(client_config, seeded_random(seed * 2 + 1)), server(server_config, seeded_random(seed * 2 + 2)) {}

bool EndpointPair::connect() {
  auto server_ctx = test_tls_context(9);
  auto sc = crypto::make_server_tls_config(server_ctx, false);
  auto cc = crypto::make_client_tls_config(test_tls_context(8), false);
  sc->alpn_protocols = cc->alpn_protocols = {"test/1"};
  server.set_server_config(*sc);
  // The client names the server by its public key, which is why the server's context is made
  // first.
  client_handle =
      client.connect(*cc, crypto::endpoint_server_name(server_ctx->public_key()), peer_of(server_addr), now);
  return run_until([&] {
    if (!server_handle) {
      if (auto h = server.accept()) server_handle = *h;
    }
    return server_handle && client.connection(client_handle) && client_conn().is_established() &&
           server.connection(server_handle) && server_conn().is_established();
  });
}

// Replaces the whole list, including addresses added with add_client_address.
void EndpointPair::client_moves_to(SimAddress a) { client_addrs = {a}; }

bool EndpointPair::step(Instant limit) {
  while (auto t = client.poll_transmit(now)) {
    SimAddress from = client_addrs.front();
    if (t->src_ip) {
      // The port is a filler, as hosts alone are compared. A source IP that matches no client
      // address leaves from the primary one.
      const SimAddress want = sim_of(PeerAddress{*t->src_ip, 0});
      for (const SimAddress& a : client_addrs)
        if (a.host == want.host) from = a;
    }
    net.send(from, sim_of(t->destination), t->contents, now);
  }
  while (auto t = server.poll_transmit(now)) {
    if (on_server_send) on_server_send(SimDatagram{server_addr, sim_of(t->destination), t->contents, now});
    net.send(server_addr, sim_of(t->destination), t->contents, now);
  }
  std::optional<Instant> next = net.next_delivery();
  for (auto t : {client.next_deadline(), server.next_deadline()})
    if (t && (!next || *t < *next)) next = t;
  // Nothing is due in time, so the clock goes straight to the limit.
  if (!next || *next > limit) {
    now = std::max(now, limit);
    return false;
  }
  // A deadline may already have passed; the clock must not run backwards to it.
  now = std::max(now, *next);
  for (auto& d : net.deliver_until(now)) {
    if (d.to == server_addr) {
      if (on_server_receive) on_server_receive(d);
      server.receive(peer_of(d.from), d.bytes, now, Ecn::NotEct, peer_of(d.to).ip);
    } else if (std::find(client_addrs.begin(), client_addrs.end(), d.to) != client_addrs.end()) {
      client.receive(peer_of(d.from), d.bytes, now, Ecn::NotEct, peer_of(d.to).ip);
    }
  }
  // Deadlines are asked for again, since the datagrams just received may have moved them.
  if (auto t = client.next_deadline(); t && *t <= now) client.on_timeout(now);
  if (auto t = server.next_deadline(); t && *t <= now) server.on_timeout(now);
  return true;
}

bool EndpointPair::run_until(const std::function<bool()>& done, Duration limit) {
  const Instant stop = now + limit;
  for (int steps = 0; !done(); ++steps) {
    // The step count ends a run in which events keep coming without the clock moving. `done` is
    // asked once more because the last step may have met it.
    if (now >= stop || steps > 2000000 || !step(stop)) return done();
  }
  return true;
}

void EndpointPair::run_for(Duration d) {
  const Instant stop = now + d;
  for (int steps = 0; now < stop && steps < 2000000; ++steps) {
    if (!step(stop)) break;
  }
  // Stopping at the step cap still ends at the promised time.
  now = std::max(now, stop);
}

Bytes pattern(std::size_t n) {
  Bytes b(n);
  // The product alone repeats every 256 bytes; the shifted term adds one per 4096, so swapped
  // blocks show up: byte 0 is 0, byte 4096 is 1.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + (i >> 12));
  return b;
}

Bytes transfer(EndpointPair& p, const Bytes& data, Duration limit) {
  auto id = p.client_conn().open_stream(true);
  if (!id) return {};
  p.client_conn().write(*id, data);
  p.client_conn().finish(*id);
  Bytes got;
  std::optional<std::uint64_t> sid;
  p.run_until(
      [&] {
        // Checked first because the lines below dereference the server's connection. What was read
        // up to then is still returned.
        if (!p.alive()) return true;
        if (!sid) sid = p.server_conn().accept_stream(true);
        if (sid) p.server_conn().read(*sid, got, 1 << 20);
        return sid && p.server_conn().read_finished(*sid);
      },
      limit);
  return got;
}

}  // namespace platform::quic::testing
