#pragma once
// What the driver tests share: device keys made from a fill byte, and one connection set up
// between a client and a server endpoint.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "platform/async/join_handle.h"
#include "platform/async/runtime.h"
#include "platform/quic/crypto/raw_public_key.h"
#include "platform/quic/driver/endpoint.h"

namespace platform::quic::driver::test {

inline std::shared_ptr<const crypto::TlsContext> context(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return std::make_shared<const crypto::TlsContext>(seed, crypto::default_crypto_provider());
}

// `server` accepts the next incoming connection while `client` dials it; both ends once
// established (the client's first, the server's second). `rt` must outlive the await; the rest is
// held by value, since the coroutine starts only when awaited.
inline boost::asio::awaitable<std::pair<Connection, Connection>> connect_pair(
    async::Runtime& rt, Endpoint client, Endpoint server, crypto::TlsClientConfig tls, udp::Endpoint server_addr,
    std::string server_name) {
  auto accepted = async::spawn(rt, [](Endpoint ep) -> boost::asio::awaitable<Connection> {
    auto op = ep.accept();
    auto incoming = co_await std::move(op);
    auto connecting = std::move(*incoming).accept().value();
    auto est = connecting.established();
    co_return (co_await std::move(est)).value();
  }(std::move(server)));
  auto connecting = client.connect(tls, server_addr, server_name).value();
  auto est = connecting.established();
  Connection c = (co_await std::move(est)).value();
  auto join = accepted.join();
  Connection s = (co_await std::move(join)).value();
  co_return std::pair{c, s};
}

}  // namespace platform::quic::driver::test
