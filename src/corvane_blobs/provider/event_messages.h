#pragma once
// The messages a provider sends to an event consumer (`ProviderProto`), the updates it sends on a
// request's update channel (`ProviderRequestItem`), and their compact encoding for a consumer in
// another process (docs/formats/provider-events.md). In process they travel as values
// (event_client.h); the application attaches no consumer, so there none is ever sent. The codec is
// what a consumer in another process would read; no transport to one is built.
//
// A message is v(L) followed by L bytes: the tag (one byte, 0 to 11) and the payload's fields in
// order. Integers are unsigned LEB128 varints; hashes and endpoint ids are 32 raw bytes. The ranges of
// get, get-many and push events are the blob request's `ChildRangesSeq` wire form (deltas); those of
// observe events are a boundary count and absolute boundaries.
//
// The two ids of a request event travel connection id first, then request id: a consumer reads them
// in that order.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "corvane/public_key.h"
#include "corvane_blobs/format/hash.h"
#include "corvane_blobs/protocol/request.h"
#include "platform/codec/writer.h"
#include "trellane/chunk_range_set.h"

namespace corvane_blobs::provider {

// A connection was accepted; the remote's id when the handshake gave one.
struct ConnectionOpened {
  std::uint64_t connection_id = 0;
  std::optional<corvane::EndpointId> endpoint_id;
  friend bool operator==(const ConnectionOpened&, const ConnectionOpened&) = default;
};
// A connection's stream loop ended.
struct ConnectionEnded {
  std::uint64_t connection_id = 0;
  friend bool operator==(const ConnectionEnded&, const ConnectionEnded&) = default;
};
// A request arrived on stream `request_id` (its QUIC stream id / 4) of `connection_id`.
struct GetRequestReceived {
  std::uint64_t connection_id = 0;
  std::uint64_t request_id = 0;
  protocol::GetRequest request;
  friend bool operator==(const GetRequestReceived&, const GetRequestReceived&) = default;
};
struct GetManyRequestReceived {
  std::uint64_t connection_id = 0;
  std::uint64_t request_id = 0;
  protocol::GetManyRequest request;
  friend bool operator==(const GetManyRequestReceived&, const GetManyRequestReceived&) = default;
};
struct PushRequestReceived {
  std::uint64_t connection_id = 0;
  std::uint64_t request_id = 0;
  protocol::PushRequest request;
  friend bool operator==(const PushRequestReceived&, const PushRequestReceived&) = default;
};
struct ObserveRequestReceived {
  std::uint64_t connection_id = 0;
  std::uint64_t request_id = 0;
  format::Hash hash;
  trellane::ChunkRangeSet ranges;
  friend bool operator==(const ObserveRequestReceived&, const ObserveRequestReceived&) = default;
};
// A chunk group of `size` data bytes was just written for the request.
struct Throttle {
  std::uint64_t connection_id = 0;
  std::uint64_t request_id = 0;
  std::uint64_t size = 0;
  friend bool operator==(const Throttle&, const Throttle&) = default;
};

// The message tags, in wire order. An intercept waits for the consumer's answer; a notify does not.
enum class ProviderProtoTag : std::uint8_t {
  ConnectedIntercept = 0,
  ConnectedNotify = 1,
  ConnectionEnded = 2,
  GetIntercept = 3,
  GetNotify = 4,
  GetManyIntercept = 5,
  GetManyNotify = 6,
  PushIntercept = 7,
  PushNotify = 8,
  ObserveIntercept = 9,
  ObserveNotify = 10,
  ThrottleIntercept = 11,
};

enum class EventForm { Intercept, Notify };

// One event: its tag and payload. Built only through the constructors, so the two always agree.
class ProviderProto {
 public:
  using Payload = std::variant<ConnectionOpened, ConnectionEnded, GetRequestReceived, GetManyRequestReceived,
                               PushRequestReceived, ObserveRequestReceived, Throttle>;

  static ProviderProto connected(ConnectionOpened payload, EventForm form);
  static ProviderProto connection_ended(ConnectionEnded payload);
  static ProviderProto get(GetRequestReceived payload, EventForm form);
  static ProviderProto get_many(GetManyRequestReceived payload, EventForm form);
  static ProviderProto push(PushRequestReceived payload, EventForm form);
  static ProviderProto observe(ObserveRequestReceived payload, EventForm form);
  static ProviderProto throttle(Throttle payload);

  ProviderProtoTag tag() const noexcept { return tag_; }
  const Payload& payload() const noexcept { return payload_; }

  friend bool operator==(const ProviderProto&, const ProviderProto&) = default;

 private:
  ProviderProto(ProviderProtoTag tag, Payload payload) : tag_(tag), payload_(std::move(payload)) {}
  ProviderProtoTag tag_;
  Payload payload_;
};
using ProviderMessage = ProviderProto;

// The statistics of a request at its end: data bytes of chunk groups written, other bytes written
// (size headers, parent pairs, observe updates), request bytes read, and the time since the stream
// was accepted.
struct TransferStats {
  std::uint64_t payload_bytes_written = 0;
  std::uint64_t other_bytes_written = 0;
  std::uint64_t other_bytes_read = 0;
  std::uint64_t duration_secs = 0;
  std::uint32_t duration_nanos = 0;
  friend bool operator==(const TransferStats&, const TransferStats&) = default;
};

// The updates of one request, in tag order (0 to 3).
struct TransferStarted {
  std::uint64_t index = 0;  // the blob's child offset in the request
  format::Hash hash;
  std::uint64_t size = 0;
  friend bool operator==(const TransferStarted&, const TransferStarted&) = default;
};
struct TransferProgress {
  std::uint64_t end_offset = 0;  // just past the last chunk group written
  friend bool operator==(const TransferProgress&, const TransferProgress&) = default;
};
struct TransferCompleted {
  TransferStats stats;
  friend bool operator==(const TransferCompleted&, const TransferCompleted&) = default;
};
struct TransferAborted {
  TransferStats stats;
  friend bool operator==(const TransferAborted&, const TransferAborted&) = default;
};
using ProviderRequestItem = std::variant<TransferStarted, TransferProgress, TransferCompleted, TransferAborted>;
using RequestUpdate = ProviderRequestItem;

// The bytes of tag and fields of `message`, without the length prefix. Cannot fail.
std::uint64_t provider_message_encoded_len(const ProviderProto& message);
// Writes v(provider_message_encoded_len(message)), the tag and the fields into `out`. Cannot fail.
void serialize_provider_message(const ProviderProto& message, platform::codec::Writer& out);

// The same for an update: tag and fields, without the length prefix; then the framed form.
std::uint64_t request_update_encoded_len(const ProviderRequestItem& item);
void serialize_request_update(const ProviderRequestItem& item, platform::codec::Writer& out);

}  // namespace corvane_blobs::provider
