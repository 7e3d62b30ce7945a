#pragma once
// What an endpoint's driver is configured with.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/async/clock.h"
#include "platform/quic/connection.h"
#include "platform/quic/endpoint.h"
#include "platform/quic/crypto/reset_key.h"
#include "platform/quic/crypto/token_key.h"
#include "platform/quic/crypto/token_store.h"

namespace platform::quic::driver {

struct EndpointConfig {
  // Every connection's transport settings.
  ConnectionConfig transport;
  // Derives the stateless reset tokens of our connection ids; none: a fresh key.
  std::shared_ptr<const crypto::ResetKey> reset_key;
  // Bytes a connection may hold that its streams' writers wrote and the peer has not acknowledged,
  // across all its streams (one stream alone may fill it); a write waits beyond it.
  std::uint64_t send_window = 10'000'000;
  // What all connections together may hold received for the application (stream bytes not read,
  // DATAGRAM payloads not taken); beyond it the connection holding the most is closed.
  std::uint64_t receive_budget = 256ull << 20;
  // Connections (client and server) at once; connect() refuses more.
  std::size_t max_connections = 4096;
  // What clients may make a server hold (incoming attempts beyond these are refused before accept()
  // sees them), and when an attempt must prove its address with a Retry first.
  IncomingLimits incoming;
  AddressValidationConfig address_validation;
  // Whether a bulk transfer's datagrams are sealed and sent on a thread of the endpoint's own while
  // its task builds the next ones (from the first turn that builds a few dozen datagrams on, when
  // the task's thread may run on more than one core).
  bool send_off_thread = true;
  // Whether large received batches are decrypted partly on a thread of the endpoint's own while its
  // task handles their first datagrams (from the first such batch on, when the task's thread may run
  // on more than one core).
  bool open_off_thread = true;
  // Timers and now; none: the real clock. Must outlive the endpoint.
  async::Clock* clock = nullptr;
  // Seals and opens the tokens this endpoint hands out as a server; none: a fresh key.
  std::shared_ptr<const crypto::TokenKey> token_key;
  // Where client connections keep the tokens servers gave them (shareable across endpoints); none:
  // the endpoint's own.
  std::shared_ptr<crypto::TokenStore> token_store;
};

}  // namespace platform::quic::driver
