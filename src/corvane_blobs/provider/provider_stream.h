#pragma once
// One request stream of a provider connection: read the request within its limits, announce it,
// serve it, close the stream by the outcome.
//
// Reading (protocol/request.h): the kind byte, then the body (Get, GetMany, Observe: up to 1 MiB,
// ending with the stream; Push: a length prefix and that many bytes). A request that cannot be read
// ends the task with the read error, and both halves are released without a reset or a stop: the
// requester reads a clean, empty end (our receive half's drop sends STOP_SENDING 0). The body is
// held only as far as it arrives.
//
// Then, in this order:
//   - with a set of served roots, a Get, GetMany or Observe of a hash the set does not allow is
//     refused: DEBUG "request for a hash that is not served", stream reset with code 1;
//   - the request-received event (events.h); a refusal resets the send stream with its code (1, 2 or
//     3), also for a push, and nothing further is read;
//   - Push: the handler (handle_push.h) reads the pushed blobs from the receive half; a failure stops
//     the receive half with `stream_error_code` (3 unless a consumer's refusal is its source). Nothing
//     is written on the send half, which finishes when released;
//   - Get, GetMany, Observe: the requester must have finished its side (a byte more is an error,
//     without a reset); the receive half is released, the send half goes to the handler;
//   - the handler; a failure resets the send stream with `stream_error_code` (Observe: always 3).
//     On success the send half is dropped, which finishes it: the requester reads a clean end;
//   - the tracker's completed or aborted update with the request's statistics (a push's: nothing
//     written, the request bytes read), then the tracker goes, which ends the consumer's channel.
// With the default event settings a push is refused (code 1) before anything past its request is read.
//
// The task's outcome is discarded by the connection handler; nothing is logged for a failure here.

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "corvane_blobs/api/store_client.h"
#include "corvane_blobs/provider/events.h"
#include "corvane_blobs/provider/served_roots.h"
#include "platform/error/error.h"
#include "platform/quic/driver/recv_stream.h"
#include "platform/quic/driver/send_stream.h"

namespace corvane_blobs::provider {

// What the connection handler hands a stream task.
struct ProviderStream {
  platform::quic::driver::SendStream send_stream;
  platform::quic::driver::RecvStream recv_stream;
  std::uint64_t connection_id = 0;
  std::chrono::steady_clock::time_point accepted_at;
  EventSender events;
  // Request bytes read, for the transfer statistics: the body (Get, GetMany, Observe) or the encoded
  // size of the decoded push request; neither the kind byte nor the length prefix.
  std::uint64_t request_bytes_read = 0;
};

// The error that ended a request, with its dynamic type (an IoError of the reading, a ProgressError
// refusal, a handler error).
using StreamResult = platform::error::Result<void, std::shared_ptr<const platform::error::Error>>;

// `served` may be null: every hash is served.
asio::awaitable<StreamResult> handle_provider_stream(ProviderStream stream, api::StoreClient store,
                                                     std::shared_ptr<const ServedRoots> served);

}  // namespace corvane_blobs::provider
