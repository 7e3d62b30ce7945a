#pragma once
// QUIC frames: every frame of QUIC v1, the DATAGRAM frame and the multipath frames, their parsing
// and encoding.
//
// `parse_frame` reads one frame from a decrypted packet payload. Every varint, length and offset is
// checked before use; a malformed frame yields the transport error the peer earned (mostly
// FRAME_ENCODING_ERROR) with the offending frame type. Parsed frames borrow their data (stream data,
// tokens, reasons) from the payload, which must outlive them. No allocation is sized by a count read
// from the wire.
//
// Which frames a packet type may carry is `frame_allowed_in`; state-dependent rules (stream
// direction, flow control, who may send HANDSHAKE_DONE) belong to the connection.

#include <array>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "platform/quic/connection_id.h"
#include "platform/quic/packet_header.h"
#include "platform/quic/peer_address.h"
#include "platform/quic/transport_error.h"
#include "platform/quic/wire.h"

namespace platform::quic {

namespace frame_type {
constexpr std::uint64_t kPadding = 0x00;
constexpr std::uint64_t kPing = 0x01;
constexpr std::uint64_t kAck = 0x02;
constexpr std::uint64_t kAckEcn = 0x03;
constexpr std::uint64_t kResetStream = 0x04;
constexpr std::uint64_t kStopSending = 0x05;
constexpr std::uint64_t kCrypto = 0x06;
constexpr std::uint64_t kNewToken = 0x07;
constexpr std::uint64_t kStream = 0x08;  // 0x08..0x0f: OFF=0x04 LEN=0x02 FIN=0x01
constexpr std::uint64_t kMaxData = 0x10;
constexpr std::uint64_t kMaxStreamData = 0x11;
constexpr std::uint64_t kMaxStreamsBidi = 0x12;
constexpr std::uint64_t kMaxStreamsUni = 0x13;
constexpr std::uint64_t kDataBlocked = 0x14;
constexpr std::uint64_t kStreamDataBlocked = 0x15;
constexpr std::uint64_t kStreamsBlockedBidi = 0x16;
constexpr std::uint64_t kStreamsBlockedUni = 0x17;
constexpr std::uint64_t kNewConnectionId = 0x18;
constexpr std::uint64_t kRetireConnectionId = 0x19;
constexpr std::uint64_t kPathChallenge = 0x1a;
constexpr std::uint64_t kPathResponse = 0x1b;
constexpr std::uint64_t kConnectionCloseTransport = 0x1c;
constexpr std::uint64_t kConnectionCloseApplication = 0x1d;
constexpr std::uint64_t kHandshakeDone = 0x1e;
constexpr std::uint64_t kDatagram = 0x30;         // without length: runs to the payload's end
constexpr std::uint64_t kDatagramWithLength = 0x31;
// Multipath (1-RTT only).
constexpr std::uint64_t kPathAck = 0x3e;
constexpr std::uint64_t kPathAckEcn = 0x3f;
constexpr std::uint64_t kPathAbandon = 0x3e75;
constexpr std::uint64_t kPathStatusBackup = 0x3e76;
constexpr std::uint64_t kPathStatusAvailable = 0x3e77;
constexpr std::uint64_t kPathNewConnectionId = 0x3e78;
constexpr std::uint64_t kPathRetireConnectionId = 0x3e79;
constexpr std::uint64_t kMaxPathId = 0x3e7a;
constexpr std::uint64_t kPathsBlocked = 0x3e7b;
constexpr std::uint64_t kPathCidsBlocked = 0x3e7c;
// Address discovery (1-RTT only, probing).
constexpr std::uint64_t kObservedAddressV4 = 0x9f81a6;
constexpr std::uint64_t kObservedAddressV6 = 0x9f81a7;
// NAT traversal (1-RTT only).
constexpr std::uint64_t kAddAddressV4 = 0x3d7e90;
constexpr std::uint64_t kAddAddressV6 = 0x3d7e91;
constexpr std::uint64_t kPunchMeNowV4 = 0x3d7e92;
constexpr std::uint64_t kPunchMeNowV6 = 0x3d7e93;
constexpr std::uint64_t kRemoveAddress = 0x3d7e94;
}  // namespace frame_type

// Stream ids and counts are limited to 2^60 (a stream id has 62 bits, 2 of them type bits).
constexpr std::uint64_t kMaxStreamCount = std::uint64_t{1} << 60;

struct PaddingFrame {
  std::size_t length = 1;  // consecutive padding bytes, parsed as one frame
};
struct PingFrame {};

struct AckRange {
  std::uint64_t smallest;
  std::uint64_t largest;
};
struct EcnCounts {
  std::uint64_t ect0 = 0;
  std::uint64_t ect1 = 0;
  std::uint64_t ce = 0;
  friend bool operator==(const EcnCounts&, const EcnCounts&) = default;
};
struct AckFrame {
  std::uint64_t ack_delay = 0;     // as encoded (scaled by the sender's ack_delay_exponent)
  std::vector<AckRange> ranges;    // descending, disjoint, non-adjacent; ranges[0].largest = largest acked
  std::optional<EcnCounts> ecn;
  std::uint64_t largest() const { return ranges.front().largest; }
};
struct ResetStreamFrame {
  std::uint64_t stream_id;
  std::uint64_t error_code;
  std::uint64_t final_size;
};
struct StopSendingFrame {
  std::uint64_t stream_id;
  std::uint64_t error_code;
};
struct CryptoFrame {
  std::uint64_t offset;
  ByteSpan data;
};
struct NewTokenFrame {
  ByteSpan token;
};
struct StreamFrame {
  std::uint64_t stream_id;
  std::uint64_t offset = 0;
  ByteSpan data;
  bool fin = false;
};
struct MaxDataFrame {
  std::uint64_t maximum;
};
struct MaxStreamDataFrame {
  std::uint64_t stream_id;
  std::uint64_t maximum;
};
struct MaxStreamsFrame {
  bool bidi;
  std::uint64_t maximum;
};
struct DataBlockedFrame {
  std::uint64_t limit;
};
struct StreamDataBlockedFrame {
  std::uint64_t stream_id;
  std::uint64_t limit;
};
struct StreamsBlockedFrame {
  bool bidi;
  std::uint64_t limit;
};
struct NewConnectionIdFrame {
  std::uint64_t sequence;
  std::uint64_t retire_prior_to;
  ConnectionId cid;
  StatelessResetToken reset_token;
};
struct RetireConnectionIdFrame {
  std::uint64_t sequence;
};
struct PathChallengeFrame {
  std::array<std::uint8_t, 8> data;
};
struct PathResponseFrame {
  std::array<std::uint8_t, 8> data;
};
struct ConnectionCloseFrame {
  bool application = false;   // 0x1d: an application error code; 0x1c: a transport error code
  std::uint64_t error_code = 0;
  std::uint64_t frame_type = 0;  // transport closes only
  ByteSpan reason;
};
struct HandshakeDoneFrame {};
struct DatagramFrame {
  ByteSpan data;
};
// Multipath frames. Path ids are 32 bits; a larger one on the wire is a FRAME_ENCODING_ERROR.
struct PathAckFrame {
  std::uint32_t path_id;
  AckFrame ack;
};
struct PathAbandonFrame {
  std::uint32_t path_id;
  std::uint64_t error_code;
};
struct PathStatusFrame {
  bool available;  // PATH_STATUS_AVAILABLE, else PATH_STATUS_BACKUP
  std::uint32_t path_id;
  std::uint64_t sequence;
};
struct PathNewConnectionIdFrame {
  std::uint32_t path_id;
  NewConnectionIdFrame id;
};
struct PathRetireConnectionIdFrame {
  std::uint32_t path_id;
  std::uint64_t sequence;
};
struct MaxPathIdFrame {
  std::uint32_t maximum;
};
struct PathsBlockedFrame {
  std::uint32_t maximum;
};
struct PathCidsBlockedFrame {
  std::uint32_t path_id;
  std::uint64_t next_sequence;
};
// The address the sender sees the receiver's packets come from on the path it travels on. An
// IPv4-mapped address is written in the IPv4 form.
struct ObservedAddressFrame {
  std::uint64_t sequence;
  PeerAddress address;
};
// NAT traversal: a candidate address of the sender, its withdrawal, and the client's request that
// the server probe `address` (a client candidate) paired with the server's candidate `paired_with`.
struct AddAddressFrame {
  std::uint64_t sequence;
  PeerAddress address;
};
struct PunchMeNowFrame {
  std::uint64_t round;
  std::uint64_t paired_with;
  PeerAddress address;
};
struct RemoveAddressFrame {
  std::uint64_t sequence;
};

using Frame = std::variant<PaddingFrame, PingFrame, AckFrame, ResetStreamFrame, StopSendingFrame, CryptoFrame,
                           NewTokenFrame, StreamFrame, MaxDataFrame, MaxStreamDataFrame, MaxStreamsFrame,
                           DataBlockedFrame, StreamDataBlockedFrame, StreamsBlockedFrame, NewConnectionIdFrame,
                           RetireConnectionIdFrame, PathChallengeFrame, PathResponseFrame, ConnectionCloseFrame,
                           HandshakeDoneFrame, DatagramFrame, PathAckFrame, PathAbandonFrame, PathStatusFrame,
                           PathNewConnectionIdFrame, PathRetireConnectionIdFrame, MaxPathIdFrame, PathsBlockedFrame,
                           PathCidsBlockedFrame, ObservedAddressFrame, AddAddressFrame, PunchMeNowFrame,
                           RemoveAddressFrame>;

// Whether `type` is one of the multipath frames (allowed only once multipath was negotiated).
bool is_multipath_frame(std::uint64_t type);

// The parsed frame and its wire type (for error reports).
struct ParsedFrame {
  std::uint64_t type;
  Frame frame;
};

// Reads one frame. Errors: FRAME_ENCODING_ERROR for truncated or inconsistent fields and unknown
// types; PROTOCOL_VIOLATION for a frame type not in its shortest encoding.
tl::expected<ParsedFrame, TransportError> parse_frame(WireReader& r);
// The body of a STREAM frame of wire type `type` (0x08..0x0f), whose type byte was read already;
// the same errors as parse_frame gives for it.
tl::expected<StreamFrame, TransportError> parse_stream_frame(WireReader& r, std::uint64_t type);

// Whether a frame of wire type `type` may appear in a packet of `packet`; a violation is a
// PROTOCOL_VIOLATION.
bool frame_allowed_in(std::uint64_t type, PacketType packet);

// Ack-eliciting: everything but PADDING, ACK and CONNECTION_CLOSE.
bool is_ack_eliciting(std::uint64_t type);

// Probing frames (PADDING, PATH_CHALLENGE, PATH_RESPONSE, NEW_CONNECTION_ID, OBSERVED_ADDRESS): a packet of only these
// from a new address probes a path and does not move the connection there.
bool is_probing_frame(std::uint64_t type);

// Appends the frame's encoding. Preconditions: values fit their fields (varints <= 2^62-1, ack
// ranges as documented, connection ids 1..20 bytes in NEW_CONNECTION_ID).
void encode_frame(WireWriter& w, const Frame& frame);
// The frame's encoding alone.
Bytes encode_frame(const Frame& frame);

// The encoded size of a STREAM frame header (type, id, offset when non-zero, explicit length).
std::size_t stream_frame_header_size(std::uint64_t stream_id, std::uint64_t offset, std::size_t length);
// A STREAM frame (with its Length field) up to its data, which the caller writes or places itself.
void encode_stream_frame_header(WireWriter& w, std::uint64_t stream_id, std::uint64_t offset, std::size_t length,
                                bool fin);

}  // namespace platform::quic
