// Connection: path MTU probes (the search itself is `Pmtud`'s, one per path).

#include "platform/quic/connection.h"
#include "platform/quic/connection_space.h"
#include "platform/quic/packet_header.h"
#include "platform/quic/packet_protection.h"

namespace platform::quic {

// A probe is a 1-RTT packet of exactly the probed size holding PING and PADDING: nothing in it is
// sent again if it is lost, and its loss is not taken as congestion.
std::optional<Bytes> Connection::poll_mtu_probe(Instant now, PathId path_id) {
  if (state_ != ConnectionState::Established || !handshake_confirmed_ || close_frame_pending_) return std::nullopt;
  Path& path = *paths_.at(path_id);
  if (path.discarded() || path.abandoned() || !path.validated() || path.pto_count > 0) return std::nullopt;
  if (peer_params_) path.mtu.set_peer_limit(peer_params_->max_udp_payload_size);
  const auto size = path.mtu.probe_due(now);
  if (!size || path.congestion().available() < *size) return std::nullopt;
  Space& keys = *spaces_[kApp];
  Space* s = find_app_space(path_id);
  const auto dcid = remote_cids_.current(path_id);
  if (!keys.tx || keys.discarded || !s || !dcid) return std::nullopt;
  Bytes out;
  const std::uint64_t pn = s->sent.next_pn();
  const std::size_t pn_len = packet_number_length(pn, s->sent.largest_acked());
  WireWriter w(out);
  const std::size_t pn_offset = write_short_header(w, *dcid, key_phase_, false, pn & 0xffffffff, pn_len);
  encode_frame(w, PingFrame{});
  out.resize(static_cast<std::size_t>(*size) - crypto::kTagSize, 0);
  seal_packet(out, 0, pn_offset, pn_len, pn, *keys.tx, path_id);
  SentPacket record;
  record.pn = pn;
  record.time_sent = now;
  record.size = out.size();
  record.ack_eliciting = true;
  record.in_flight = true;
  record.mtu_probe = true;
  record.items.push_back(SentControl{});
  path.congestion().on_packet_sent(record.size, now);
  ++path.counters().sent_packets;
  s->sent.on_sent(std::move(record));
  path.mtu.on_probe_sent(*size);
  return out;
}

}  // namespace platform::quic
