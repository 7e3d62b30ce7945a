/*
 * Turns the four request bodies into bytes and back, and reads one request off a stream piece by
 * piece. Each encode method and its decode counterpart must keep the same field order, since
 * nothing in the bytes names a field. RequestReader goes from the kind byte either to a body that
 * runs to the end of the stream or, for a push, through a length prefix to a body of that length.
 * Both paths meet in decode_body, which stores the outcome that take() hands over.
 */
#include "corvane_blobs/protocol/request.h"

#include <algorithm>

#include "platform/text/debug_text.h"

namespace corvane_blobs::protocol {

using platform::codec::DecodeError;
using platform::codec::DecodeResult;
using platform::codec::Reader;
using platform::codec::Writer;
using platform::error::IoError;
using platform::error::IoKind;
using platform::error::unexpected;

std::optional<BlobRequestKind> blob_request_kind(std::uint8_t byte) {
  switch (byte) {
    case 0: return BlobRequestKind::Get;
    case 1: return BlobRequestKind::Observe;
    case 8: return BlobRequestKind::Push;
    case 9: return BlobRequestKind::GetMany;
    default: return std::nullopt;
  }
}

namespace {

DecodeResult<Hash> read_hash(Reader& r) {
  auto raw = r.array<32>();
  if (!raw) return unexpected(std::move(raw.error()));
  return Hash(*raw);
}

// Writes no length, so the receiver finds the end of such a request only by the end of the stream.
// A push, which has data behind it, builds its bytes itself.
template <class Body>
std::vector<std::uint8_t> with_kind(BlobRequestKind kind, const Body& body) {
  Writer w;
  w.u8(static_cast<std::uint8_t>(kind));
  body.encode(w);
  return std::move(w).take();
}

}  // namespace

void GetRequest::encode(Writer& w) const {
  w.bytes(hash.as_bytes());
  ranges.encode(w);
}

DecodeResult<GetRequest> GetRequest::decode(Reader& r) {
  auto hash = read_hash(r);
  if (!hash) return unexpected(std::move(hash.error()));
  auto ranges = ChildRangesSeq::decode(r);
  if (!ranges) return unexpected(std::move(ranges.error()));
  return GetRequest{*hash, std::move(*ranges)};
}

std::vector<std::uint8_t> GetRequest::to_request_bytes() const { return with_kind(BlobRequestKind::Get, *this); }

GetRequest GetRequest::from_content(const format::HashAndFormat& content) {
  std::vector<trellane::ChildRangesEntry> entries{{0, ChunkRangeSet::all()}};
  // An entry applies to later children too until the next one replaces it, so without the empty
  // set at child 1 a raw blob's request would also ask for children.
  if (content.format == format::ContentFormat::Raw) entries.push_back({1, ChunkRangeSet()});
  return GetRequest{content.hash, *ChildRangesSeq::from_entries(std::move(entries))};
}

std::string GetRequest::debug() const {
  return platform::text::DebugStruct("Get").field("hash", hash.to_hex()).finish_non_exhaustive();
}

void GetManyRequest::encode(Writer& w) const {
  w.varint(hashes.size());
  for (const auto& h : hashes) w.bytes(h.as_bytes());
  ranges.encode(w);
}

DecodeResult<GetManyRequest> GetManyRequest::decode(Reader& r) {
  // The argument is the least number of bytes one element takes: a count of 3 needs 96 bytes still
  // unread, or it is refused before the reserve below.
  auto count = r.count(Hash::kLength);
  if (!count) return unexpected(std::move(count.error()));
  GetManyRequest out;
  out.hashes.reserve(static_cast<std::size_t>(*count));  // bounded by the bytes present
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto hash = read_hash(r);
    if (!hash) return unexpected(std::move(hash.error()));
    out.hashes.push_back(*hash);
  }
  auto ranges = ChildRangesSeq::decode(r);
  if (!ranges) return unexpected(std::move(ranges.error()));
  out.ranges = std::move(*ranges);
  return out;
}

std::vector<std::uint8_t> GetManyRequest::to_request_bytes() const {
  return with_kind(BlobRequestKind::GetMany, *this);
}

void PushRequest::encode(Writer& w) const {
  w.bytes(hash.as_bytes());
  ranges.encode(w);
}

DecodeResult<PushRequest> PushRequest::decode(Reader& r) {
  auto hash = read_hash(r);
  if (!hash) return unexpected(std::move(hash.error()));
  auto ranges = ChildRangesSeq::decode(r);
  if (!ranges) return unexpected(std::move(ranges.error()));
  return PushRequest{*hash, std::move(*ranges)};
}

std::vector<std::uint8_t> PushRequest::to_request_bytes() const {
  // The body goes into its own writer first because its length has to stand before it. The length
  // leaves out the kind byte: a 200-byte body gives 8, then 200 as a varint, then the 200 bytes.
  Writer body;
  encode(body);
  Writer w;
  w.u8(static_cast<std::uint8_t>(BlobRequestKind::Push));
  w.varint(body.buffer().size());
  w.bytes(body.buffer());
  return std::move(w).take();
}

void ObserveRequest::encode(Writer& w) const {
  w.bytes(hash.as_bytes());
  const auto b = ranges.boundaries();
  w.varint(b.size());
  for (std::uint64_t x : b) w.varint(x);
}

DecodeResult<ObserveRequest> ObserveRequest::decode(Reader& r) {
  auto hash = read_hash(r);
  if (!hash) return unexpected(std::move(hash.error()));
  auto count = r.count(1);
  if (!count) return unexpected(std::move(count.error()));
  std::vector<std::uint64_t> boundaries;
  boundaries.reserve(static_cast<std::size_t>(*count));  // bounded by the bytes present
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto v = r.varint_u64();
    if (!v) return unexpected(std::move(v.error()));
    boundaries.push_back(*v);
  }
  auto set = ChunkRangeSet::from_boundaries(std::move(boundaries));
  if (!set) return unexpected(DecodeError::invalid_value("observe range boundaries do not strictly increase"));
  return ObserveRequest{*hash, std::move(*set)};
}

std::vector<std::uint8_t> ObserveRequest::to_request_bytes() const {
  return with_kind(BlobRequestKind::Observe, *this);
}

// The case numbers are positions in the BlobRequest variant, not wire values; reordering its
// alternatives without changing this switch would give wrong kinds.
BlobRequestKind kind_of(const BlobRequest& request) {
  switch (request.index()) {
    case 0: return BlobRequestKind::Get;
    case 1: return BlobRequestKind::Observe;
    case 2: return BlobRequestKind::Push;
    default: return BlobRequestKind::GetMany;
  }
}

std::size_t RequestReader::want() const {
  switch (state_) {
    case State::Kind:
    case State::PushPrefix: return 1;
    // One byte beyond the limit tells a body that is too long.
    case State::Body: return kMaxMessageSize + 1 - body_.size();
    case State::PushBody: return static_cast<std::size_t>(prefix_) - body_.size();
    case State::Done: return 0;
  }
  return 0;
}

void RequestReader::fail(IoKind kind, std::string message) {
  outcome_ = unexpected(IoError(kind, std::move(message)));
  state_ = State::Done;
  body_ = {};
}

void RequestReader::feed(std::span<const std::uint8_t> bytes) {
  // Bytes beyond want() are dropped, not kept for later, so a caller that passes more loses them.
  // In the Kind and PushPrefix states this leaves a single byte per call.
  bytes = bytes.first(std::min(bytes.size(), want()));
  while (!bytes.empty() && state_ != State::Done) {
    switch (state_) {
      case State::Kind: {
        auto kind = blob_request_kind(bytes[0]);
        bytes = bytes.subspan(1);
        if (!kind) return fail(IoKind::InvalidData, "failed to deserialize request type");
        kind_ = *kind;
        state_ = kind_ == BlobRequestKind::Push ? State::PushPrefix : State::Body;
        break;
      }
      case State::Body: {
        const std::size_t n = std::min(bytes.size(), want());
        body_.insert(body_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
        bytes = bytes.subspan(n);
        if (body_.size() > kMaxMessageSize) return fail(IoKind::InvalidData, "unexpected data");
        break;
      }
      case State::PushPrefix: {
        const std::uint8_t b = bytes[0];
        bytes = bytes.subspan(1);
        // Seven bits per byte, lowest group first: 0xC8 0x01 adds 72, then 1 << 7, which makes
        // 200. prefix_ and shift_ are members because the bytes come in separate calls.
        prefix_ |= static_cast<std::uint64_t>(b & 0x7f) << shift_;
        if ((b & 0x80) != 0) {
          shift_ += 7;
          // The check comes before the next byte would be read, so an eleventh byte is never taken.
          if (shift_ > 63) return fail(IoKind::InvalidData, "Varint is too large for u64");
          break;
        }
        if (prefix_ > kMaxMessageSize) return fail(IoKind::InvalidData, "length prefix too large");
        state_ = State::PushBody;
        // Reserves at most 4096 bytes up front, so a prefix that claims 1 MiB costs no such
        // allocation until the data arrives.
        body_.reserve(static_cast<std::size_t>(prefix_) > 4096 ? 4096 : static_cast<std::size_t>(prefix_));
        // With an empty body want() would be 0 while the reader is not done, and no further byte
        // would come to trigger the decode.
        if (prefix_ == 0) decode_body();
        break;
      }
      case State::PushBody: {
        const std::size_t n = std::min(bytes.size(), want());
        body_.insert(body_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
        bytes = bytes.subspan(n);
        if (body_.size() == prefix_) decode_body();
        break;
      }
      case State::Done: break;
    }
  }
}

void RequestReader::finish() {
  switch (state_) {
    case State::Kind:
    case State::PushPrefix: return fail(IoKind::UnexpectedEof, "");
    case State::Body:
    // A push body cut short is not reported as an early end: the bytes that came are decoded, and
    // the result depends on whether they hold a whole request.
    case State::PushBody: return decode_body();
    case State::Done: return;
  }
}

void RequestReader::decode_body() {
  Reader r(body_);
  // `counted` is passed by value, so body_.size() is read before this clears body_. For the kinds
  // that end with the stream it includes bytes the decoder left unread.
  auto to_outcome = [&](auto decoded, std::uint64_t counted) {
    if (!decoded) return fail(IoKind::InvalidData, decoded.error().message());
    outcome_ = ReadRequest{BlobRequest(std::move(*decoded)), counted};
    state_ = State::Done;
    body_ = {};
  };
  switch (kind_) {
    case BlobRequestKind::Get: return to_outcome(GetRequest::decode(r), body_.size());
    case BlobRequestKind::Observe: return to_outcome(ObserveRequest::decode(r), body_.size());
    case BlobRequestKind::GetMany: return to_outcome(GetManyRequest::decode(r), body_.size());
    case BlobRequestKind::Push: {
      auto decoded = PushRequest::decode(r);
      std::uint64_t counted = 0;
      if (decoded) {
        // Encodes the decoded request again to get its size, so bytes in the body after the ranges
        // do not count, unlike for the other kinds.
        Writer w;
        decoded->encode(w);
        counted = w.buffer().size();
      }
      return to_outcome(std::move(decoded), counted);
    }
  }
}

// outcome_ is empty until the state is Done, so an earlier call would dereference an empty
// optional; a second call finds a moved-from result.
platform::error::Result<ReadRequest, IoError> RequestReader::take() { return std::move(*outcome_); }

std::optional<platform::error::Result<ReadRequest, IoError>> read_request(std::span<const std::uint8_t> bytes,
                                                                         bool stream_ended) {
  RequestReader reader;
  while (!reader.done()) {
    const std::size_t n = std::min(reader.want(), bytes.size());
    // want() is at least 1 while the reader is not done, so zero here means the input has run out.
    if (n == 0) {
      if (!stream_ended) return std::nullopt;
      reader.finish();
      break;
    }
    reader.feed(bytes.first(n));
    bytes = bytes.subspan(n);
  }
  return reader.take();
}

}  // namespace corvane_blobs::protocol
