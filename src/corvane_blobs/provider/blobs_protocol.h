#pragma once
// `BlobsProtocol`: the handler of the blob transfer protocol ("/corvane-bytes/4") for the protocol
// router (corvane/protocol/protocol_handler.h: register it under `protocol::kBlobsAlpn`). Every
// connection the router hands over is served by `accept` in its own task; `accept` always succeeds,
// since a connection's failures end only that connection and are the handler's to log. Every
// bidirectional stream the peer opens carries one request and is served by a detached task of its
// own (provider_stream.h), inside span "stream" (`stream_id` = QUIC stream id / 4) nested in span
// "connection" (`connection_id` = the connection's stable id). The spans travel with the tasks.
//
// Unidirectional streams are not part of the protocol: each one the peer opens is accepted and
// dropped at once (STOP_SENDING 0, its data discarded), so none can pin memory in the QUIC core.
//
// Memory a peer can make one connection hold: at most 100 open requests (the QUIC limit on
// concurrent streams), each with its request body as far as it arrived (at most 1 MiB) and an export
// buffer of 32 items (up to 32 chunk groups of 16 KiB), plus the connection's one send window. The
// number of connections is the router's bound.
//
// With the default event settings (no consumer) no event is sent, a push is refused with code 1 and
// Get, GetMany and Observe are served. With a consumer (events.h) the connection is announced before
// its first stream is accepted (a refusal closes it with code 1 "permission", 2 "limit" or 3
// "internal"), and its end is reported whatever the connected mode; a push the consumer lets through
// is verified and imported (handle_push.h). With a set of served roots (served_roots.h), only those roots
// and the children their hash sequences list are served.
//
// `shutdown` shuts the store down; it stops neither connections nor stream tasks. A failure is
// logged (ERROR "error shutting down store: ...") and the shutdown completes anyway.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "corvane/connection.h"
#include "corvane/protocol/protocol_handler.h"
#include "corvane_blobs/api/store_client.h"
#include "corvane_blobs/provider/events.h"
#include "corvane_blobs/provider/served_roots.h"

namespace corvane_blobs::provider {

struct BlobsInner {
  api::StoreClient store;
  EventSender events;
  std::shared_ptr<const ServedRoots> served;  // null: every hash is served
};

class BlobsProtocol final : public corvane::protocol::ProtocolHandler {
 public:
  // `events` absent: the default sender.
  explicit BlobsProtocol(api::StoreClient store, std::optional<EventSender> events = std::nullopt,
                         std::shared_ptr<const ServedRoots> served = nullptr);

  // Serves one connection until it ends or is refused; never fails.
  asio::awaitable<platform::error::Result<void, corvane::AcceptError>> accept(
      corvane::Connection connection) const override;
  asio::awaitable<void> shutdown() const override;

  // "BlobsProtocol { inner: BlobsInner { store: StoreClient, events: EventSender { .. } } }"
  std::string debug() const override;

 private:
  std::shared_ptr<const BlobsInner> inner_;
};

// The connection event, then the stream loop until the connection yields no further stream, then
// the connection-ended event. A refusal by the connection event closes the connection with the
// refusal's code and reason ("limit", "permission", "internal") and logs DEBUG "closing connection: ".
asio::awaitable<void> handle_provider_connection(corvane::Connection connection, api::StoreClient store,
                                                 EventSender events, std::uint64_t connection_id,
                                                 std::shared_ptr<const ServedRoots> served);

}  // namespace corvane_blobs::provider
