#pragma once
// Requests of the blob transfer protocol (docs/formats/blob-protocol.md): one request per
// bidirectional stream, a kind byte and a body in the compact encoding (platform/codec).
//
// The four bodies have writers (the requester, and event messages that embed a request) and readers.
// `RequestReader` is the provider's sans-I/O reader of one request stream: the caller feeds it the
// bytes it asks for and tells it when the peer finished; it never asks for a byte beyond the request,
// so the data of a push stays on the stream. Every count and length is checked against the bytes that
// back it before it sizes anything; a body is held only as far as it arrives (at most 1 MiB).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvane_blobs/format/hash.h"
#include "corvane_blobs/format/hash_and_format.h"
#include "platform/codec/reader.h"
#include "platform/codec/writer.h"
#include "platform/error/error.h"
#include "platform/error/io_error.h"
#include "trellane/child_ranges_seq.h"
#include "trellane/chunk_range_set.h"

namespace corvane_blobs::protocol {

inline constexpr std::string_view kBlobsAlpn = "/corvane-bytes/4";

// The largest request body (Get, GetMany, Observe) and push length prefix value, and the largest
// whole request a requester sends (kind byte included).
inline constexpr std::size_t kMaxMessageSize = 1'048'576;

enum class BlobRequestKind : std::uint8_t { Get = 0, Observe = 1, Push = 8, GetMany = 9 };

// The kind a request's first byte names, or nullopt for the refused values (2 to 7, 10 and up).
std::optional<BlobRequestKind> blob_request_kind(std::uint8_t byte);

using format::Hash;
using trellane::ChildRangesSeq;
using trellane::ChunkRangeSet;

struct GetRequest {
  Hash hash;
  ChildRangesSeq ranges;

  // The request for the whole of `content`: a raw blob as (0, {0}), (1, {}) (nothing of any child);
  // a hash sequence as (0, {0}) (the root and every child whole).
  static GetRequest from_content(const format::HashAndFormat& content);

  // The body alone (hash, ranges).
  void encode(platform::codec::Writer& w) const;
  static platform::codec::DecodeResult<GetRequest> decode(platform::codec::Reader& r);
  // The whole request: kind byte 0 and the body.
  std::vector<std::uint8_t> to_request_bytes() const;
  // "Get { hash: <hex>, .. }".
  std::string debug() const;
  friend bool operator==(const GetRequest&, const GetRequest&) = default;
};

struct GetManyRequest {
  std::vector<Hash> hashes;  // child c is hashes[c]
  ChildRangesSeq ranges;

  // Varint count, the hashes, the ranges.
  void encode(platform::codec::Writer& w) const;
  static platform::codec::DecodeResult<GetManyRequest> decode(platform::codec::Reader& r);
  std::vector<std::uint8_t> to_request_bytes() const;
  friend bool operator==(const GetManyRequest&, const GetManyRequest&) = default;
};

struct PushRequest {
  Hash hash;
  ChildRangesSeq ranges;

  void encode(platform::codec::Writer& w) const;
  static platform::codec::DecodeResult<PushRequest> decode(platform::codec::Reader& r);
  // Kind byte 8, the varint body length, the body; the pushed data follows on the stream.
  std::vector<std::uint8_t> to_request_bytes() const;
  friend bool operator==(const PushRequest&, const PushRequest&) = default;
};

// The chunks an observer wants reported; boundaries travel as absolute values.
struct ObserveRequest {
  Hash hash;
  ChunkRangeSet ranges;

  void encode(platform::codec::Writer& w) const;
  // InvalidValue when the boundaries do not strictly increase.
  static platform::codec::DecodeResult<ObserveRequest> decode(platform::codec::Reader& r);
  std::vector<std::uint8_t> to_request_bytes() const;
  friend bool operator==(const ObserveRequest&, const ObserveRequest&) = default;
};

using BlobRequest = std::variant<GetRequest, ObserveRequest, PushRequest, GetManyRequest>;

BlobRequestKind kind_of(const BlobRequest& request);

struct ReadRequest {
  BlobRequest request;
  // The body bytes read (Get, GetMany, Observe), or the encoded size of the decoded push request;
  // neither the kind byte nor the push length prefix counts.
  std::uint64_t body_bytes = 0;
};

// Reads one request from the bytes of a stream. Protocol:
//   while (!reader.done()) { n = reader.want(); read at most n bytes; feed them, or finish() at the end }
//   then take().
// Errors (IoError), all without a byte read past the request:
//   UnexpectedEof  (empty message) the stream ended before the kind byte or inside a push prefix;
//   InvalidData    "failed to deserialize request type": kind byte not 0, 1, 8 or 9;
//                  "unexpected data": a Get, GetMany or Observe body longer than kMaxMessageSize;
//                  "Varint is too large for u64": a push prefix of more than 10 bytes (the 11th is
//                  not read); "length prefix too large": a prefix value above kMaxMessageSize;
//                  the decoder's message: a body that does not decode (bytes after a decoded body are
//                  ignored).
// A Get, GetMany or Observe body ends with the stream, so those kinds are done only after finish();
// a push is done once its prefix and body are read.
class RequestReader {
 public:
  // The most bytes the reader takes now; 0 once done().
  std::size_t want() const;
  // Takes bytes read from the stream; at most want() of them.
  void feed(std::span<const std::uint8_t> bytes);
  // The peer finished its side of the stream.
  void finish();
  bool done() const { return state_ == State::Done; }
  // The outcome; only once done(), and only once.
  platform::error::Result<ReadRequest, platform::error::IoError> take();

 private:
  enum class State { Kind, Body, PushPrefix, PushBody, Done };
  void fail(platform::error::IoKind kind, std::string message);
  void decode_body();

  State state_ = State::Kind;
  BlobRequestKind kind_ = BlobRequestKind::Get;
  std::vector<std::uint8_t> body_;
  std::uint64_t prefix_ = 0;
  unsigned shift_ = 0;
  std::optional<platform::error::Result<ReadRequest, platform::error::IoError>> outcome_;
};

// Reads a whole request held in memory; `stream_ended` says whether the bytes are all the peer sent.
// For tests and the fuzz target; nullopt when the reader still wants bytes.
std::optional<platform::error::Result<ReadRequest, platform::error::IoError>> read_request(
    std::span<const std::uint8_t> bytes, bool stream_ended);

}  // namespace corvane_blobs::protocol
