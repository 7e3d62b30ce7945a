/*
 * Turns a TransportParameters value into its wire form and back: a run of entries, each a varint
 * id, a varint length and that many value bytes. The encoder leaves out what equals the default or
 * is unset, and the decoder starts from a default value, so an omitted parameter keeps its
 * default. Decoding takes one entry at a time, refuses duplicates of the ids it tracks, checks
 * ranges before storing, and stops at the first error without returning a partial result.
 */
#include "platform/quic/transport_parameters.h"

#include <algorithm>
#include <bitset>

namespace platform::quic {
namespace {

namespace id = transport_parameter_id;

// The length in the middle is the encoded size of the value, not the value itself: 1200 goes out
// as the id, then 2, then a two-byte varint.
void put_varint_param(WireWriter& w, std::uint64_t pid, std::uint64_t v) {
  w.varint(pid);
  w.varint(varint_size(v));
  w.varint(v);
}

void put_bytes_param(WireWriter& w, std::uint64_t pid, ByteSpan b) {
  w.varint(pid);
  w.varint(b.size());
  w.bytes(b);
}

// The frame type stays at its default of 0, as no frame is to blame for a bad parameter.
TransportError param_error(const char* reason) {
  return transport_error(TransportErrorCode::TransportParameterError, reason);
}

}  // namespace

Bytes encode_transport_parameters(const TransportParameters& p) {
  Bytes out;
  WireWriter w(out);
  // A default instance to compare against, so the defaults are stated in one place and match what
  // the decoder assumes for an omitted entry.
  const TransportParameters d;
  if (p.original_destination_connection_id)
    put_bytes_param(w, id::kOriginalDestinationConnectionId, p.original_destination_connection_id->bytes());
  if (p.max_idle_timeout_ms != d.max_idle_timeout_ms) put_varint_param(w, id::kMaxIdleTimeout, p.max_idle_timeout_ms);
  if (p.stateless_reset_token) put_bytes_param(w, id::kStatelessResetToken, *p.stateless_reset_token);
  if (p.max_udp_payload_size != d.max_udp_payload_size)
    put_varint_param(w, id::kMaxUdpPayloadSize, p.max_udp_payload_size);
  // A limit of 0 is not written: in QUIC a missing limit already means 0.
  if (p.initial_max_data) put_varint_param(w, id::kInitialMaxData, p.initial_max_data);
  if (p.initial_max_stream_data_bidi_local)
    put_varint_param(w, id::kInitialMaxStreamDataBidiLocal, p.initial_max_stream_data_bidi_local);
  if (p.initial_max_stream_data_bidi_remote)
    put_varint_param(w, id::kInitialMaxStreamDataBidiRemote, p.initial_max_stream_data_bidi_remote);
  if (p.initial_max_stream_data_uni) put_varint_param(w, id::kInitialMaxStreamDataUni, p.initial_max_stream_data_uni);
  if (p.initial_max_streams_bidi) put_varint_param(w, id::kInitialMaxStreamsBidi, p.initial_max_streams_bidi);
  if (p.initial_max_streams_uni) put_varint_param(w, id::kInitialMaxStreamsUni, p.initial_max_streams_uni);
  if (p.ack_delay_exponent != d.ack_delay_exponent) put_varint_param(w, id::kAckDelayExponent, p.ack_delay_exponent);
  if (p.max_ack_delay_ms != d.max_ack_delay_ms) put_varint_param(w, id::kMaxAckDelay, p.max_ack_delay_ms);
  // A flag without a value: the entry's presence says it all, so its length is 0.
  if (p.disable_active_migration) {
    w.varint(id::kDisableActiveMigration);
    w.varint(0);
  }
  if (p.preferred_address) {
    const PreferredAddress& a = *p.preferred_address;
    // Built in a buffer of its own because the length has to go out before the value. Addresses,
    // ports, length byte and token take 41 bytes, so an 8-byte connection id makes 49.
    Bytes v;
    WireWriter pw(v);
    pw.bytes(a.ipv4);
    pw.u16(a.ipv4_port);
    pw.bytes(a.ipv6);
    pw.u16(a.ipv6_port);
    pw.u8(static_cast<std::uint8_t>(a.cid.size()));
    pw.bytes(a.cid.bytes());
    pw.bytes(a.reset_token);
    put_bytes_param(w, id::kPreferredAddress, v);
  }
  if (p.active_connection_id_limit != d.active_connection_id_limit)
    put_varint_param(w, id::kActiveConnectionIdLimit, p.active_connection_id_limit);
  if (p.initial_source_connection_id)
    put_bytes_param(w, id::kInitialSourceConnectionId, p.initial_source_connection_id->bytes());
  if (p.retry_source_connection_id)
    put_bytes_param(w, id::kRetrySourceConnectionId, p.retry_source_connection_id->bytes());
  if (p.max_datagram_frame_size) put_varint_param(w, id::kMaxDatagramFrameSize, p.max_datagram_frame_size);
  // This and the next two are optionals, so the test is for presence: a path id of 0 is still
  // sent, unlike the plain limits above.
  if (p.initial_max_path_id) put_varint_param(w, id::kInitialMaxPathId, *p.initial_max_path_id);
  if (p.address_discovery) put_varint_param(w, id::kAddressDiscovery, *p.address_discovery);
  if (p.nat_traversal) put_varint_param(w, id::kNatTraversal, *p.nat_traversal);
  return out;
}

// `sender` is the side that wrote the bytes, not the side decoding them; it decides whether
// server-only parameters are acceptable.
tl::expected<TransportParameters, TransportError> decode_transport_parameters(ByteSpan bytes, Side sender) {
  using tl::unexpected;
  TransportParameters p;
  // One bit for each id from 0 to 0x20; larger ids must not be used as an index.
  std::bitset<0x21> seen;
  WireReader r(bytes);
  bool seen_max_path_id = false;
  bool seen_address_discovery = false;
  bool seen_nat_traversal = false;
  while (!r.empty()) {
    auto pid = r.varint();
    auto len = r.varint();
    if (!pid || !len) return unexpected(param_error("truncated transport parameter"));
    // Cutting the value out here moves the outer reader to the next entry, whichever branch
    // follows, and keeps value parsing from running into that entry.
    auto value = r.bytes(*len);
    if (!value) return unexpected(param_error("transport parameter longer than the extension"));
    // This id and the next two are matched before the 0x20 cut-off and have flags of their own,
    // since the bitset ends there.
    if (*pid == id::kNatTraversal) {
      if (seen_nat_traversal) return unexpected(param_error("duplicate transport parameter"));
      seen_nat_traversal = true;
      WireReader vr(*value);
      auto v = vr.varint();
      // The varint must fill the declared length exactly: a two-byte varint in an entry of length
      // 4 is refused.
      if (!v || !vr.empty()) return unexpected(param_error("integer transport parameter malformed"));
      if (*v == 0) return unexpected(param_error("nat_traversal limit of 0"));
      p.nat_traversal = *v;
      continue;
    }
    if (*pid == id::kAddressDiscovery) {
      if (seen_address_discovery) return unexpected(param_error("duplicate transport parameter"));
      seen_address_discovery = true;
      WireReader vr(*value);
      auto v = vr.varint();
      if (!v || !vr.empty()) return unexpected(param_error("integer transport parameter malformed"));
      // Checked on the full 64-bit value, before the cast to 8 bits could turn 256 into a
      // valid-looking 0.
      if (*v > 2) return unexpected(param_error("address_discovery value above 2"));
      p.address_discovery = static_cast<std::uint8_t>(*v);
      continue;
    }
    if (*pid == id::kInitialMaxPathId) {
      if (seen_max_path_id) return unexpected(param_error("duplicate transport parameter"));
      seen_max_path_id = true;
      WireReader vr(*value);
      auto v = vr.varint();
      if (!v || !vr.empty()) return unexpected(param_error("integer transport parameter malformed"));
      // Again ahead of the narrowing cast; 0 is accepted here, unlike for nat_traversal.
      if (*v > 0xffffffffu) return unexpected(param_error("initial_max_path_id beyond 2^32-1"));
      p.initial_max_path_id = static_cast<std::uint32_t>(*v);
      continue;
    }
    // This also keeps the index into `seen` in range. Ids skipped here are not tracked, so
    // repeating one is no error.
    if (*pid > 0x20) continue;  // unknown or reserved: ignored
    // Comes before the switch, so a repeated reserved id up to 0x20 is refused too, even though
    // its value is ignored.
    if (seen[*pid]) return unexpected(param_error("duplicate transport parameter"));
    seen[*pid] = true;

    WireReader vr(*value);
    // Reads the whole value as one varint; a cut-off varint and leftover bytes both come back as
    // nullopt. It consumes `vr`, so it can serve only once per entry.
    auto as_varint = [&]() -> std::optional<std::uint64_t> {
      auto v = vr.varint();
      if (!v || !vr.empty()) return std::nullopt;
      return v;
    };
    auto as_cid = [&]() -> std::optional<ConnectionId> { return ConnectionId::from(*value); };

    // These describe the server's own connection ids, address and reset token, so a client sending
    // one is refused before anything is stored.
    const bool server_only = *pid == id::kOriginalDestinationConnectionId || *pid == id::kStatelessResetToken ||
                             *pid == id::kPreferredAddress || *pid == id::kRetrySourceConnectionId;
    if (server_only && sender == Side::Client) return unexpected(param_error("server-only transport parameter from a client"));

    switch (*pid) {
      case id::kOriginalDestinationConnectionId:
      case id::kInitialSourceConnectionId:
      case id::kRetrySourceConnectionId: {
        auto cid = as_cid();
        if (!cid) return unexpected(param_error("connection id parameter longer than 20 bytes"));
        if (*pid == id::kOriginalDestinationConnectionId) p.original_destination_connection_id = *cid;
        else if (*pid == id::kInitialSourceConnectionId) p.initial_source_connection_id = *cid;
        else p.retry_source_connection_id = *cid;
        break;
      }
      case id::kStatelessResetToken: {
        // The copy below writes as many bytes as the value has into a fixed-size token, so the
        // length must be settled first.
        if (value->size() != 16) return unexpected(param_error("stateless_reset_token is not 16 bytes"));
        StatelessResetToken t{};
        std::copy(value->begin(), value->end(), t.begin());
        p.stateless_reset_token = t;
        break;
      }
      case id::kDisableActiveMigration:
        if (!value->empty()) return unexpected(param_error("disable_active_migration carries a value"));
        p.disable_active_migration = true;
        break;
      case id::kPreferredAddress: {
        PreferredAddress a;
        // Same field order as the encoder writes. The fixed part is read in one go and tested
        // once, before any result is dereferenced.
        auto v4 = vr.bytes(4);
        auto p4 = vr.u16();
        auto v6 = vr.bytes(16);
        auto p6 = vr.u16();
        auto cl = vr.u8();
        if (!v4 || !p4 || !v6 || !p6 || !cl) return unexpected(param_error("truncated preferred_address"));
        // The unchecked dereference of ConnectionId::from below relies on this bound.
        if (*cl == 0 || *cl > ConnectionId::kMaxLength)
          return unexpected(param_error("preferred_address connection id length outside 1..20"));
        auto cid = vr.bytes(*cl);
        auto tok = vr.bytes(16);
        // The token must end the value; bytes after it make the entry malformed.
        if (!cid || !tok || !vr.empty()) return unexpected(param_error("malformed preferred_address"));
        std::copy(v4->begin(), v4->end(), a.ipv4.begin());
        std::copy(v6->begin(), v6->end(), a.ipv6.begin());
        a.ipv4_port = *p4;
        a.ipv6_port = *p6;
        a.cid = *ConnectionId::from(*cid);
        std::copy(tok->begin(), tok->end(), a.reset_token.begin());
        p.preferred_address = a;
        break;
      }
      case id::kMaxIdleTimeout:
      case id::kMaxUdpPayloadSize:
      case id::kInitialMaxData:
      case id::kInitialMaxStreamDataBidiLocal:
      case id::kInitialMaxStreamDataBidiRemote:
      case id::kInitialMaxStreamDataUni:
      case id::kInitialMaxStreamsBidi:
      case id::kInitialMaxStreamsUni:
      case id::kAckDelayExponent:
      case id::kMaxAckDelay:
      case id::kActiveConnectionIdLimit:
      case id::kMaxDatagramFrameSize: {
        auto v = as_varint();
        if (!v) return unexpected(param_error("integer transport parameter malformed"));
        switch (*pid) {
          case id::kMaxIdleTimeout: p.max_idle_timeout_ms = *v; break;
          case id::kMaxUdpPayloadSize:
            // 1200 is the smallest datagram size each QUIC endpoint has to support, so 1200 passes
            // and 1199 does not.
            if (*v < 1200) return unexpected(param_error("max_udp_payload_size below 1200"));
            p.max_udp_payload_size = *v;
            break;
          case id::kInitialMaxData: p.initial_max_data = *v; break;
          case id::kInitialMaxStreamDataBidiLocal: p.initial_max_stream_data_bidi_local = *v; break;
          case id::kInitialMaxStreamDataBidiRemote: p.initial_max_stream_data_bidi_remote = *v; break;
          case id::kInitialMaxStreamDataUni: p.initial_max_stream_data_uni = *v; break;
          case id::kInitialMaxStreamsBidi:
          case id::kInitialMaxStreamsUni:
            // A stream id spends its two low bits on the type and must fit a 62-bit varint, which
            // leaves room for 2^60 streams of each type; exactly 2^60 is allowed.
            if (*v > (std::uint64_t{1} << 60)) return unexpected(param_error("initial_max_streams beyond 2^60"));
            (*pid == id::kInitialMaxStreamsBidi ? p.initial_max_streams_bidi : p.initial_max_streams_uni) = *v;
            break;
          case id::kAckDelayExponent:
            // The exponent is a power of two applied to reported ACK delays, so 20 already scales
            // them by 1048576.
            if (*v > 20) return unexpected(param_error("ack_delay_exponent above 20"));
            p.ack_delay_exponent = *v;
            break;
          case id::kMaxAckDelay:
            // Here the bound itself is refused: 16383 passes, 16384 does not.
            if (*v >= (1u << 14)) return unexpected(param_error("max_ack_delay of 2^14 ms or more"));
            p.max_ack_delay_ms = *v;
            break;
          case id::kActiveConnectionIdLimit:
            if (*v < 2) return unexpected(param_error("active_connection_id_limit below 2"));
            p.active_connection_id_limit = *v;
            break;
          case id::kMaxDatagramFrameSize: p.max_datagram_frame_size = *v; break;
        }
        break;
      }
      default: break;  // reserved ids inside 0x11..0x1f: ignored
    }
  }
  // No parameter is required here; a caller that needs one, such as a connection id, has to test
  // its optional.
  return p;
}

}  // namespace platform::quic
