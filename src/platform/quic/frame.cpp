/*
 * Translates QUIC frames between wire bytes and the Frame variant, and classifies frame types by
 * number. parse_frame reads the type and hands the rest to parse_body, which either builds the
 * frame itself or passes the same reader on to a helper for a frame family; the first failure
 * returns a TransportError naming the type. Encoding visits the variant and writes fields in the
 * order the parsers read them, so a change to one side needs the same change on the other. The
 * parsers do not check whether a frame may appear in the packet at hand; frame_allowed_in answers
 * that separately.
 */
#include "platform/quic/frame.h"

#include <algorithm>

#include "platform/error/assert.h"

namespace platform::quic {
namespace {

using tl::unexpected;

// Carries the type of the frame being parsed along with the message, so the resulting error says
// which frame was malformed.
TransportError encoding_error(std::uint64_t type, const char* what) {
  return transport_error(TransportErrorCode::FrameEncodingError, what, type);
}

// Reads a varint or fails the frame.
#define QUIC_READ_VARINT(var, what)                                \
  auto var##_opt = r.varint();                                    \
  if (!var##_opt) return unexpected(encoding_error(type, what));  \
  const std::uint64_t var = *var##_opt

// Decodes ranges from the highest packet number downwards, each one relative to the range before
// it. For example, largest 100 and first 10 give 90..100; a following gap 3 and len 5 give hi = 90
// - 3 - 2 = 85 and the range 80..85. PATH_ACK shares this body once its path id has been read.
tl::expected<Frame, TransportError> parse_ack(WireReader& r, std::uint64_t type) {
  QUIC_READ_VARINT(largest, "truncated ACK");
  QUIC_READ_VARINT(delay, "truncated ACK");
  QUIC_READ_VARINT(count, "truncated ACK");
  QUIC_READ_VARINT(first, "truncated ACK");
  // All values are unsigned, so a length larger than the number it is subtracted from would wrap
  // to a huge packet number instead of going negative. The two checks in the loop guard the later
  // ranges in the same way.
  if (first > largest) return unexpected(encoding_error(type, "ACK range below zero"));
  AckFrame ack;
  ack.ack_delay = delay;
  // Each further range takes at least two bytes, so a count beyond that is a lie; checking it
  // first keeps the loop (and the vector) bounded by the payload size.
  if (count > r.remaining() / 2) return unexpected(encoding_error(type, "truncated ACK"));
  ack.ranges.reserve(static_cast<std::size_t>(count) + 1);
  std::uint64_t smallest = largest - first;
  ack.ranges.push_back({smallest, largest});
  for (std::uint64_t i = 0; i < count; ++i) {
    QUIC_READ_VARINT(gap, "truncated ACK");
    QUIC_READ_VARINT(len, "truncated ACK");
    // The wire gap is one less than the number of packets missing between two ranges, and the next
    // range ends one below those, hence the 2. Varints stay below 2^62, so gap + 2 cannot
    // overflow.
    if (smallest < gap + 2) return unexpected(encoding_error(type, "ACK range below zero"));
    const std::uint64_t hi = smallest - gap - 2;
    if (hi < len) return unexpected(encoding_error(type, "ACK range below zero"));
    smallest = hi - len;
    ack.ranges.push_back({smallest, hi});
  }
  // ECN counts follow the last range and are announced by the type alone, so a caller parsing
  // another ACK-like frame has to pass kAckEcn to have them read.
  if (type == frame_type::kAckEcn) {
    QUIC_READ_VARINT(ect0, "truncated ACK ECN counts");
    QUIC_READ_VARINT(ect1, "truncated ACK ECN counts");
    QUIC_READ_VARINT(ce, "truncated ACK ECN counts");
    ack.ecn = EcnCounts{ect0, ect1, ce};
  }
  return ack;
}

tl::expected<std::uint32_t, TransportError> read_path_id(WireReader& r, std::uint64_t type) {
  auto v = r.varint();
  if (!v) return unexpected(encoding_error(type, "truncated path id"));
  // A varint can hold up to 2^62-1, and the cast below would silently fold larger values onto a
  // valid id: 2^32 would become path 0.
  if (*v > 0xffffffffu) return unexpected(encoding_error(type, "path id beyond 2^32-1"));
  return static_cast<std::uint32_t>(*v);
}

// Reads the body shared by NEW_CONNECTION_ID and PATH_NEW_CONNECTION_ID. The type is used only to
// label errors, so the same code serves both frames.
tl::expected<Frame, TransportError> parse_new_cid(WireReader& r, std::uint64_t type) {
  QUIC_READ_VARINT(seq, "truncated NEW_CONNECTION_ID");
  QUIC_READ_VARINT(prior, "truncated NEW_CONNECTION_ID");
  auto len = r.u8();
  if (!len) return unexpected(encoding_error(type, "truncated NEW_CONNECTION_ID"));
  // This check has to come before ConnectionId::from, whose result is dereferenced below without a
  // test.
  if (*len < 1 || *len > ConnectionId::kMaxLength)
    return unexpected(encoding_error(type, "NEW_CONNECTION_ID length outside 1..20"));
  if (prior > seq) return unexpected(encoding_error(type, "Retire Prior To above Sequence Number"));
  auto cid = r.bytes(*len);
  auto token = r.bytes(16);
  // Both reads are tested together: a short id or a short 16-byte reset token means the same
  // truncated frame.
  if (!cid || !token) return unexpected(encoding_error(type, "truncated NEW_CONNECTION_ID"));
  NewConnectionIdFrame f{seq, prior, *ConnectionId::from(*cid), {}};
  std::copy(token->begin(), token->end(), f.reset_token.begin());
  return f;
}

// IPv4 addresses are kept in the 16-byte form with ten zero bytes, two 0xff bytes and then the
// four address bytes. This prefix is the only mark of the family; the encoder uses it to choose
// both the frame type and the address length.
bool is_v4_mapped(const IpAddress& ip) {
  static const std::array<std::uint8_t, 12> prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(prefix.begin(), prefix.end(), ip.begin());
}

// An address field: IPv4 (4 bytes) when the type's low bit is 0, IPv6 (16) when it is 1, then a port.
std::optional<PeerAddress> read_address(WireReader& r, std::uint64_t type) {
  // The low bit is meaningful only for types defined as an IPv4/IPv6 pair, so callers must deal
  // with other types, such as REMOVE_ADDRESS, before coming here.
  const bool v6 = type & 1;
  auto ip = r.bytes(v6 ? 16 : 4);
  auto port = r.bytes(2);
  if (!ip || !port) return std::nullopt;
  PeerAddress a;
  if (v6) {
    std::copy(ip->begin(), ip->end(), a.ip.begin());
  } else {
    // Only bytes 10 to 15 are written in this branch. The first ten must already be zero from
    // PeerAddress's own initialisation, or is_v4_mapped would not recognise the address.
    a.ip[10] = a.ip[11] = 0xff;
    std::copy(ip->begin(), ip->end(), a.ip.begin() + 12);
  }
  // The port is in network byte order: bytes 0x1f 0x90 give 0x1f90, which is 8080.
  a.port = static_cast<std::uint16_t>(((*port)[0] << 8) | (*port)[1]);
  return a;
}

tl::expected<Frame, TransportError> parse_observed(WireReader& r, std::uint64_t type) {
  QUIC_READ_VARINT(seq, "truncated OBSERVED_ADDRESS");
  auto a = read_address(r, type);
  if (!a) return unexpected(encoding_error(type, "truncated OBSERVED_ADDRESS"));
  return ObservedAddressFrame{seq, *a};
}

tl::expected<Frame, TransportError> parse_nat_traversal(WireReader& r, std::uint64_t type) {
  namespace ft = frame_type;
  // Every frame in this family begins with one varint. It is the sequence number for ADD_ADDRESS
  // and REMOVE_ADDRESS and the round for PUNCH_ME_NOW, so it is read before the type is examined.
  QUIC_READ_VARINT(first, "truncated NAT traversal frame");
  if (type == ft::kRemoveAddress) return RemoveAddressFrame{first};
  if (type == ft::kAddAddressV4 || type == ft::kAddAddressV6) {
    auto a = read_address(r, type);
    if (!a) return unexpected(encoding_error(type, "truncated ADD_ADDRESS"));
    return AddAddressFrame{first, *a};
  }
  // What remains is taken to be one of the PUNCH_ME_NOW types, because parse_body sends only the
  // range from kAddAddressV4 to kRemoveAddress here and the others have returned above.
  QUIC_READ_VARINT(paired, "truncated PUNCH_ME_NOW");
  auto a = read_address(r, type);
  if (!a) return unexpected(encoding_error(type, "truncated PUNCH_ME_NOW"));
  return PunchMeNowFrame{first, paired, *a};
}

tl::expected<Frame, TransportError> parse_multipath(WireReader& r, std::uint64_t type) {
  namespace ft = frame_type;
  // These two frames carry a path id as their whole content, not as a prefix to other fields. They
  // are handled first, and their value gets the same 32-bit limit as any other path id.
  if (type == ft::kMaxPathId || type == ft::kPathsBlocked) {
    auto m = read_path_id(r, type);
    if (!m) return unexpected(m.error());
    if (type == ft::kMaxPathId) return MaxPathIdFrame{*m};
    return PathsBlockedFrame{*m};
  }
  auto path = read_path_id(r, type);
  if (!path) return unexpected(path.error());
  switch (type) {
    case ft::kPathAck:
    case ft::kPathAckEcn: {
      // parse_ack recognises only the plain ACK types, so the PATH_ACK type is mapped to the
      // matching one to have ECN counts read or skipped. The error then names the plain type and
      // is changed back to the type that was on the wire.
      auto ack = parse_ack(r, type == ft::kPathAckEcn ? ft::kAckEcn : ft::kAck);
      if (!ack) {
        ack.error().frame_type = type;
        return unexpected(ack.error());
      }
      // parse_ack produces no alternative other than AckFrame, so std::get cannot throw here.
      return PathAckFrame{*path, std::get<AckFrame>(std::move(*ack))};
    }
    case ft::kPathAbandon: {
      QUIC_READ_VARINT(code, "truncated PATH_ABANDON");
      return PathAbandonFrame{*path, code};
    }
    case ft::kPathStatusBackup:
    case ft::kPathStatusAvailable: {
      QUIC_READ_VARINT(seq, "truncated PATH_STATUS");
      return PathStatusFrame{type == ft::kPathStatusAvailable, *path, seq};
    }
    case ft::kPathNewConnectionId: {
      auto f = parse_new_cid(r, type);
      if (!f) return unexpected(f.error());
      return PathNewConnectionIdFrame{*path, std::get<NewConnectionIdFrame>(*f)};
    }
    case ft::kPathRetireConnectionId: {
      QUIC_READ_VARINT(seq, "truncated PATH_RETIRE_CONNECTION_ID");
      return PathRetireConnectionIdFrame{*path, seq};
    }
    case ft::kPathCidsBlocked: {
      QUIC_READ_VARINT(seq, "truncated PATH_CIDS_BLOCKED");
      return PathCidsBlockedFrame{*path, seq};
    }
    default: break;
  }
  return unexpected(encoding_error(type, "unknown frame type"));
}

tl::expected<Frame, TransportError> parse_body(WireReader& r, std::uint64_t type) {
  namespace ft = frame_type;
  // STREAM occupies eight consecutive types whose low three bits are flags, so it is matched as a
  // range before the switch. The parser is separate and public because it returns a plain
  // StreamFrame, which is wrapped into the variant here.
  if (type >= ft::kStream && type <= ft::kStream + 7) {
    auto f = parse_stream_frame(r, type);
    if (!f) return unexpected(std::move(f.error()));
    return *f;
  }
  switch (type) {
    case ft::kPing: return PingFrame{};
    case ft::kAck:
    case ft::kAckEcn: return parse_ack(r, type);
    case ft::kResetStream: {
      QUIC_READ_VARINT(id, "truncated RESET_STREAM");
      QUIC_READ_VARINT(code, "truncated RESET_STREAM");
      QUIC_READ_VARINT(size, "truncated RESET_STREAM");
      return ResetStreamFrame{id, code, size};
    }
    case ft::kStopSending: {
      QUIC_READ_VARINT(id, "truncated STOP_SENDING");
      QUIC_READ_VARINT(code, "truncated STOP_SENDING");
      return StopSendingFrame{id, code};
    }
    case ft::kCrypto: {
      QUIC_READ_VARINT(off, "truncated CRYPTO");
      QUIC_READ_VARINT(len, "truncated CRYPTO");
      auto data = r.bytes(len);
      if (!data) return unexpected(encoding_error(type, "CRYPTO data beyond the packet"));
      // bytes() has already succeeded, so len is no larger than the payload and off is below 2^62;
      // the 64-bit sum cannot wrap. The end of the data, not just its start, has to stay within
      // the varint range.
      if (off + len > kMaxVarint) return unexpected(encoding_error(type, "CRYPTO offset beyond 2^62-1"));
      return CryptoFrame{off, *data};
    }
    case ft::kNewToken: {
      QUIC_READ_VARINT(len, "truncated NEW_TOKEN");
      if (len == 0) return unexpected(encoding_error(type, "empty NEW_TOKEN"));
      auto token = r.bytes(len);
      if (!token) return unexpected(encoding_error(type, "truncated NEW_TOKEN"));
      return NewTokenFrame{*token};
    }
    case ft::kMaxData: {
      QUIC_READ_VARINT(max, "truncated MAX_DATA");
      return MaxDataFrame{max};
    }
    case ft::kMaxStreamData: {
      QUIC_READ_VARINT(id, "truncated MAX_STREAM_DATA");
      QUIC_READ_VARINT(max, "truncated MAX_STREAM_DATA");
      return MaxStreamDataFrame{id, max};
    }
    case ft::kMaxStreamsBidi:
    case ft::kMaxStreamsUni: {
      QUIC_READ_VARINT(max, "truncated MAX_STREAMS");
      // Stream ids use their two low bits for the stream's kind, which leaves 60 bits for
      // counting. A larger count would permit ids that no varint can express.
      if (max > kMaxStreamCount) return unexpected(encoding_error(type, "MAX_STREAMS beyond 2^60"));
      return MaxStreamsFrame{type == ft::kMaxStreamsBidi, max};
    }
    case ft::kDataBlocked: {
      QUIC_READ_VARINT(limit, "truncated DATA_BLOCKED");
      return DataBlockedFrame{limit};
    }
    case ft::kStreamDataBlocked: {
      QUIC_READ_VARINT(id, "truncated STREAM_DATA_BLOCKED");
      QUIC_READ_VARINT(limit, "truncated STREAM_DATA_BLOCKED");
      return StreamDataBlockedFrame{id, limit};
    }
    case ft::kStreamsBlockedBidi:
    case ft::kStreamsBlockedUni: {
      QUIC_READ_VARINT(limit, "truncated STREAMS_BLOCKED");
      if (limit > kMaxStreamCount) return unexpected(encoding_error(type, "STREAMS_BLOCKED beyond 2^60"));
      return StreamsBlockedFrame{type == ft::kStreamsBlockedBidi, limit};
    }
    case ft::kNewConnectionId: return parse_new_cid(r, type);
    case ft::kRetireConnectionId: {
      QUIC_READ_VARINT(seq, "truncated RETIRE_CONNECTION_ID");
      return RetireConnectionIdFrame{seq};
    }
    case ft::kPathChallenge:
    case ft::kPathResponse: {
      // Challenge and response have the same layout, eight opaque bytes, so they share the parsing
      // and differ only in the frame type returned.
      auto data = r.bytes(8);
      if (!data) return unexpected(encoding_error(type, "truncated PATH_CHALLENGE/PATH_RESPONSE"));
      std::array<std::uint8_t, 8> d{};
      std::copy(data->begin(), data->end(), d.begin());
      if (type == ft::kPathChallenge) return PathChallengeFrame{d};
      return PathResponseFrame{d};
    }
    case ft::kConnectionCloseTransport:
    case ft::kConnectionCloseApplication: {
      ConnectionCloseFrame f;
      f.application = type == ft::kConnectionCloseApplication;
      QUIC_READ_VARINT(code, "truncated CONNECTION_CLOSE");
      f.error_code = code;
      // Only the transport form has a field for the frame type that caused the error. Reading it
      // for the application form would take the reason length for a frame type and shift
      // everything after it.
      if (!f.application) {
        QUIC_READ_VARINT(ftype, "truncated CONNECTION_CLOSE");
        f.frame_type = ftype;
      }
      QUIC_READ_VARINT(len, "truncated CONNECTION_CLOSE");
      auto reason = r.bytes(len);
      if (!reason) return unexpected(encoding_error(type, "truncated CONNECTION_CLOSE"));
      f.reason = *reason;
      return f;
    }
    case ft::kHandshakeDone: return HandshakeDoneFrame{};
    // Without a length the datagram runs to the end of the payload, so no frame can follow it.
    // Asking for exactly the remaining bytes cannot fail, which is why the result is dereferenced
    // directly; an empty datagram is accepted.
    case ft::kDatagram: return DatagramFrame{*r.bytes(r.remaining())};
    case ft::kDatagramWithLength: {
      QUIC_READ_VARINT(len, "truncated DATAGRAM");
      auto data = r.bytes(len);
      if (!data) return unexpected(encoding_error(type, "DATAGRAM data beyond the packet"));
      return DatagramFrame{*data};
    }
    default:
      // These families are tested by predicate or range after the core types have had their turn.
      // A type that matches none of them is an error, since without knowing its layout the parser
      // could not find where the next frame starts.
      if (is_multipath_frame(type)) return parse_multipath(r, type);
      if (type == ft::kObservedAddressV4 || type == ft::kObservedAddressV6) return parse_observed(r, type);
      if (type >= ft::kAddAddressV4 && type <= ft::kRemoveAddress) return parse_nat_traversal(r, type);
      break;
  }
  return unexpected(encoding_error(type, "unknown frame type"));
}

}  // namespace

// The type's low bits decide which fields are present: 0x04 an offset, 0x02 a length, 0x01 the end
// of the stream. The type itself must already have been consumed from the reader.
tl::expected<StreamFrame, TransportError> parse_stream_frame(WireReader& r, std::uint64_t type) {
  QUIC_READ_VARINT(id, "truncated STREAM");
  StreamFrame f;
  f.stream_id = id;
  f.fin = type & 0x01;
  if (type & 0x04) {
    QUIC_READ_VARINT(off, "truncated STREAM");
    f.offset = off;
  }
  // With no length field the data fills the rest of the payload. This is measured after the id and
  // offset have been read, so they are not counted as data.
  std::uint64_t len = r.remaining();
  if (type & 0x02) {
    QUIC_READ_VARINT(l, "truncated STREAM");
    len = l;
  }
  auto data = r.bytes(len);
  if (!data) return unexpected(encoding_error(type, "STREAM data beyond the packet"));
  if (f.offset + len > kMaxVarint) return unexpected(encoding_error(type, "STREAM offset beyond 2^62-1"));
  f.data = *data;
  return f;
}

#undef QUIC_READ_VARINT

// Reads one frame and leaves the reader at the start of the next, so a caller can repeat it until
// the payload is used up. On an error the reader's position is not restored.
tl::expected<ParsedFrame, TransportError> parse_frame(WireReader& r) {
  const std::size_t start = r.position();
  auto type = r.varint();
  // No type could be read, so 0 stands in for it in the error.
  if (!type) return unexpected(encoding_error(0, "truncated frame type"));
  // A varint may be written longer than necessary, but a frame type may not. The type 1 sent as
  // the two bytes 0x40 0x01 moves the reader by 2 while varint_size gives 1, and is rejected as a
  // protocol violation rather than an encoding error.
  if (r.position() - start != varint_size(*type))
    return unexpected(transport_error(TransportErrorCode::ProtocolViolation, "frame type not minimally encoded",
                                      *type));
  // A run of padding becomes a single frame instead of one per byte. n includes the type byte
  // already read, which is why rest is indexed with n - 1: for bytes 0 0 0 1 the loop ends with n
  // at 3, skips 2 and leaves the 1 as the next frame's type.
  if (*type == frame_type::kPadding) {
    std::size_t n = 1;
    ByteSpan rest = r.rest();
    while (n - 1 < rest.size() && rest[n - 1] == 0) ++n;
    r.skip(n - 1);
    return ParsedFrame{*type, PaddingFrame{n}};
  }
  auto body = parse_body(r, *type);
  if (!body) return unexpected(std::move(body.error()));
  return ParsedFrame{*type, std::move(*body)};
}

// The two PATH_ACK types lie outside the contiguous block of the other multipath types. The range
// test relies on kPathAbandon and kPathCidsBlocked staying the lowest and highest of that block.
bool is_multipath_frame(std::uint64_t type) {
  namespace ft = frame_type;
  return type == ft::kPathAck || type == ft::kPathAckEcn || (type >= ft::kPathAbandon && type <= ft::kPathCidsBlocked);
}

// Decides by type alone whether a packet of the given kind may carry the frame. Extension frames
// are settled first and limited to 1-RTT. Unknown types are not filtered out for 0-RTT or 1-RTT,
// so rejecting them is left to the parser.
bool frame_allowed_in(std::uint64_t type, PacketType packet) {
  namespace ft = frame_type;
  if (is_multipath_frame(type) || type == ft::kObservedAddressV4 || type == ft::kObservedAddressV6 ||
      (type >= ft::kAddAddressV4 && type <= ft::kRemoveAddress))
    return packet == PacketType::OneRtt;
  switch (packet) {
    case PacketType::Initial:
    case PacketType::Handshake:
      // Only the transport form of CONNECTION_CLOSE is allowed during the handshake; the
      // application form has to wait for 0-RTT or 1-RTT packets.
      return type == ft::kPadding || type == ft::kPing || type == ft::kAck || type == ft::kAckEcn ||
             type == ft::kCrypto || type == ft::kConnectionCloseTransport;
    case PacketType::ZeroRtt:
      // This is a list of exclusions, so a new frame type is allowed in 0-RTT unless it is added
      // here or to the extension test above.
      return !(type == ft::kAck || type == ft::kAckEcn || type == ft::kCrypto || type == ft::kNewToken ||
               type == ft::kPathResponse || type == ft::kRetireConnectionId || type == ft::kHandshakeDone);
    case PacketType::OneRtt: return true;
    default: return false;
  }
}

// A peer may send these frames on a path it is only testing. A packet holding any other frame is
// non-probing, so the answer for a packet needs this to be true of all its frames.
bool is_probing_frame(std::uint64_t type) {
  namespace ft = frame_type;
  return type == ft::kPadding || type == ft::kPathChallenge || type == ft::kPathResponse ||
         type == ft::kNewConnectionId || type == ft::kObservedAddressV4 || type == ft::kObservedAddressV6;
}

// Lists the exceptions, so every other type, unknown ones included, counts as requiring an
// acknowledgement. If ACK frames were not excepted, two endpoints could go on acknowledging each
// other's acknowledgements.
bool is_ack_eliciting(std::uint64_t type) {
  namespace ft = frame_type;
  return !(type == ft::kPadding || type == ft::kAck || type == ft::kAckEcn || type == ft::kPathAck ||
           type == ft::kPathAckEcn ||
           type == ft::kConnectionCloseTransport || type == ft::kConnectionCloseApplication);
}

// Writes everything up to the data, which the caller must append with exactly length bytes. The
// length is always included, so further frames may follow, and a zero offset is left out because
// the parser assumes 0 when the field is absent. The buffer holds one type byte plus three varints
// of at most 8 bytes.
void encode_stream_frame_header(WireWriter& w, std::uint64_t stream_id, std::uint64_t offset, std::size_t length,
                                bool fin) {
  namespace ft = frame_type;
  // Built on the stack and appended at once: it precedes the data of almost every packet sent.
  std::uint8_t b[1 + 3 * 8];
  std::size_t n = 0;
  auto put = [&](std::uint64_t v) {
    const std::size_t len = varint_size(v);
    detail::put_varint(b + n, v, len);
    n += len;
  };
  put(ft::kStream | (offset ? 0x04 : 0) | 0x02 | (fin ? 0x01 : 0));
  put(stream_id);
  if (offset) put(offset);
  put(length);
  w.bytes(ByteSpan(b, n));
}

// Must give the same size that encode_stream_frame_header writes, including the omitted zero
// offset. For stream 4, offset 0 and length 100 it is 1 + 1 + 2 = 4 bytes; offset 1000 adds 2. A
// longer length can itself need a wider varint, which matters when fitting data into a packet.
std::size_t stream_frame_header_size(std::uint64_t stream_id, std::uint64_t offset, std::size_t length) {
  return 1 + varint_size(stream_id) + (offset ? varint_size(offset) : 0) + varint_size(length);
}

// Convenience form that runs the overload below over a fresh buffer, for callers that are not
// already assembling a packet.
Bytes encode_frame(const Frame& frame) {
  Bytes b;
  WireWriter w(b);
  encode_frame(w, frame);
  return b;
}

void encode_frame(WireWriter& w, const Frame& frame) {
  namespace ft = frame_type;
  // One overload per alternative of Frame: std::visit does not compile if an alternative has none.
  // ack_body and new_cid_body are kept apart from the type because the multipath variants put a
  // path id between the two.
  struct Visitor {
    WireWriter& w;
    // The length counts the type byte as well, since PADDING is nothing but zero bytes; a length
    // of 0 writes nothing.
    void operator()(const PaddingFrame& f) {
      for (std::size_t i = 0; i < f.length; ++i) w.u8(0);
    }
    void operator()(const PingFrame&) { w.varint(ft::kPing); }
    void operator()(const AckFrame& f) {
      w.varint(f.ecn ? ft::kAckEcn : ft::kAck);
      ack_body(f);
    }
    void ack_body(const AckFrame& f) {
      KESTRUNE_ASSERT(!f.ranges.empty(), "an ACK frame has at least one range");
      w.varint(f.ranges[0].largest);
      w.varint(f.ack_delay);
      // The count covers only the ranges after the first, which has its own field. With an empty
      // vector this would wrap, hence the assertion above.
      w.varint(f.ranges.size() - 1);
      w.varint(f.ranges[0].largest - f.ranges[0].smallest);
      for (std::size_t i = 1; i < f.ranges.size(); ++i) {
        // Ranges have to be in descending order with at least one missing packet between
        // neighbours, otherwise the subtraction below would wrap. After 90..100 the next range may
        // end at 88 at most, giving gap 0; one ending at 89 should have been merged.
        KESTRUNE_ASSERT(f.ranges[i].largest + 2 <= f.ranges[i - 1].smallest, "ACK ranges descend with gaps");
        w.varint(f.ranges[i - 1].smallest - f.ranges[i].largest - 2);
        w.varint(f.ranges[i].largest - f.ranges[i].smallest);
      }
      if (f.ecn) {
        w.varint(f.ecn->ect0);
        w.varint(f.ecn->ect1);
        w.varint(f.ecn->ce);
      }
    }
    void operator()(const ResetStreamFrame& f) {
      w.varint(ft::kResetStream);
      w.varint(f.stream_id);
      w.varint(f.error_code);
      w.varint(f.final_size);
    }
    void operator()(const StopSendingFrame& f) {
      w.varint(ft::kStopSending);
      w.varint(f.stream_id);
      w.varint(f.error_code);
    }
    void operator()(const CryptoFrame& f) {
      w.varint(ft::kCrypto);
      w.varint(f.offset);
      w.varint(f.data.size());
      w.bytes(f.data);
    }
    void operator()(const NewTokenFrame& f) {
      w.varint(ft::kNewToken);
      w.varint(f.token.size());
      w.bytes(f.token);
    }
    void operator()(const StreamFrame& f) {
      encode_stream_frame_header(w, f.stream_id, f.offset, f.data.size(), f.fin);
      w.bytes(f.data);
    }
    void operator()(const MaxDataFrame& f) {
      w.varint(ft::kMaxData);
      w.varint(f.maximum);
    }
    void operator()(const MaxStreamDataFrame& f) {
      w.varint(ft::kMaxStreamData);
      w.varint(f.stream_id);
      w.varint(f.maximum);
    }
    void operator()(const MaxStreamsFrame& f) {
      w.varint(f.bidi ? ft::kMaxStreamsBidi : ft::kMaxStreamsUni);
      w.varint(f.maximum);
    }
    void operator()(const DataBlockedFrame& f) {
      w.varint(ft::kDataBlocked);
      w.varint(f.limit);
    }
    void operator()(const StreamDataBlockedFrame& f) {
      w.varint(ft::kStreamDataBlocked);
      w.varint(f.stream_id);
      w.varint(f.limit);
    }
    void operator()(const StreamsBlockedFrame& f) {
      w.varint(f.bidi ? ft::kStreamsBlockedBidi : ft::kStreamsBlockedUni);
      w.varint(f.limit);
    }
    void operator()(const NewConnectionIdFrame& f) {
      w.varint(ft::kNewConnectionId);
      new_cid_body(f);
    }
    void new_cid_body(const NewConnectionIdFrame& f) {
      w.varint(f.sequence);
      w.varint(f.retire_prior_to);
      // The id length is a single byte, not a varint like most other lengths here, matching the u8
      // read in parse_new_cid.
      w.u8(static_cast<std::uint8_t>(f.cid.size()));
      w.bytes(f.cid.bytes());
      w.bytes(f.reset_token);
    }
    void operator()(const RetireConnectionIdFrame& f) {
      w.varint(ft::kRetireConnectionId);
      w.varint(f.sequence);
    }
    void operator()(const PathChallengeFrame& f) {
      w.varint(ft::kPathChallenge);
      w.bytes(f.data);
    }
    void operator()(const PathResponseFrame& f) {
      w.varint(ft::kPathResponse);
      w.bytes(f.data);
    }
    void operator()(const ConnectionCloseFrame& f) {
      w.varint(f.application ? ft::kConnectionCloseApplication : ft::kConnectionCloseTransport);
      w.varint(f.error_code);
      // The field is present only in the transport form, as in the parser.
      if (!f.application) w.varint(f.frame_type);
      w.varint(f.reason.size());
      w.bytes(f.reason);
    }
    void operator()(const HandshakeDoneFrame&) { w.varint(ft::kHandshakeDone); }
    void operator()(const DatagramFrame& f) {
      // Always uses the form with a length, so other frames can follow in the same packet. A
      // datagram that was parsed from the form without one is therefore written with a different
      // type.
      w.varint(ft::kDatagramWithLength);
      w.varint(f.data.size());
      w.bytes(f.data);
    }
    void operator()(const PathAckFrame& f) {
      w.varint(f.ack.ecn ? ft::kPathAckEcn : ft::kPathAck);
      w.varint(f.path_id);
      ack_body(f.ack);
    }
    void operator()(const PathAbandonFrame& f) {
      w.varint(ft::kPathAbandon);
      w.varint(f.path_id);
      w.varint(f.error_code);
    }
    void operator()(const PathStatusFrame& f) {
      w.varint(f.available ? ft::kPathStatusAvailable : ft::kPathStatusBackup);
      w.varint(f.path_id);
      w.varint(f.sequence);
    }
    void operator()(const PathNewConnectionIdFrame& f) {
      w.varint(ft::kPathNewConnectionId);
      w.varint(f.path_id);
      new_cid_body(f.id);
    }
    void operator()(const PathRetireConnectionIdFrame& f) {
      w.varint(ft::kPathRetireConnectionId);
      w.varint(f.path_id);
      w.varint(f.sequence);
    }
    void operator()(const MaxPathIdFrame& f) {
      w.varint(ft::kMaxPathId);
      w.varint(f.maximum);
    }
    void operator()(const PathsBlockedFrame& f) {
      w.varint(ft::kPathsBlocked);
      w.varint(f.maximum);
    }
    void address(const PeerAddress& a) {
      // Drops the 12-byte prefix of an IPv4 address and writes its last 4 bytes, or all 16 for
      // IPv6. typed() applies the same test, so the type's low bit always agrees with the number
      // of bytes written.
      w.bytes(ByteSpan(a.ip).subspan(is_v4_mapped(a.ip) ? 12 : 0));
      w.u8(static_cast<std::uint8_t>(a.port >> 8));
      w.u8(static_cast<std::uint8_t>(a.port));
    }
    // The IPv4 form of a type pair is the even one.
    static std::uint64_t typed(std::uint64_t v4_type, const PeerAddress& a) {
      // Relies on each IPv6 type being the IPv4 type plus one, which is also what read_address
      // assumes when it tests the low bit.
      return is_v4_mapped(a.ip) ? v4_type : v4_type + 1;
    }
    void operator()(const ObservedAddressFrame& f) {
      w.varint(typed(ft::kObservedAddressV4, f.address));
      w.varint(f.sequence);
      address(f.address);
    }
    void operator()(const AddAddressFrame& f) {
      w.varint(typed(ft::kAddAddressV4, f.address));
      w.varint(f.sequence);
      address(f.address);
    }
    void operator()(const PunchMeNowFrame& f) {
      w.varint(typed(ft::kPunchMeNowV4, f.address));
      w.varint(f.round);
      w.varint(f.paired_with);
      address(f.address);
    }
    void operator()(const RemoveAddressFrame& f) {
      w.varint(ft::kRemoveAddress);
      w.varint(f.sequence);
    }
    void operator()(const PathCidsBlockedFrame& f) {
      w.varint(ft::kPathCidsBlocked);
      w.varint(f.path_id);
      w.varint(f.next_sequence);
    }
  };
  std::visit(Visitor{w}, frame);
}

}  // namespace platform::quic
