/*
 * Handles the unidirectional streams of an HTTP/3 connection by polling, without blocking. Each
 * `poll` first makes sure our control stream is open, then takes in newly accepted peer streams,
 * then reads every known one until it is dry or finished. Progress stays in the members between
 * calls, so the caller simply polls again on later turns and closes the connection when an error
 * comes back.
 */
#include "h3_connection.h"

#include "platform/quic/wire.h"

namespace quic_interop {

const std::optional<Settings>& H3Connection::peer_settings() const noexcept {
  // The function returns a reference, so the empty answer needs an object that outlives the call.
  static const std::optional<Settings> none;
  if (!peer_control_) return none;
  return peer_.at(*peer_control_).control.settings();
}

tl::expected<void, H3Error> H3Connection::poll(platform::quic::Connection& c) {
  if (!control_) {
    // When no stream can be opened yet, `control_` stays empty and the next call tries again.
    if (auto id = c.open_stream(false)) {
      control_ = id;
      Bytes out;
      platform::quic::WireWriter(out).varint(static_cast<std::uint64_t>(StreamType::Control));
      // No dynamic table: capacity 0 and no blocked streams are the defaults, said explicitly.
      Settings ours{{{static_cast<std::uint64_t>(SettingId::QpackMaxTableCapacity), 0},
                     {static_cast<std::uint64_t>(SettingId::QpackBlockedStreams), 0}}};
      const Bytes settings = encode_settings_frame(ours);
      out.insert(out.end(), settings.begin(), settings.end());
      c.write(*id, out);
    }
  }
  while (auto id = c.accept_stream(false)) peer_.emplace(*id, PeerStream{});
  for (auto it = peer_.begin(); it != peer_.end();) {
    const std::uint64_t id = it->first;
    PeerStream& ps = it->second;
    bool done = false;
    for (;;) {
      buffer_.clear();
      const std::size_t n = c.read(id, buffer_, 65536);
      // A view into `buffer_`, which is cleared on the next pass and shared by all streams, so
      // readers must copy whatever they keep.
      ByteSpan input(buffer_);
      const bool had_type = ps.type.feed(input).has_value();
      if (auto type = ps.type.feed(input); type && !had_type) {
        const bool critical = *type == static_cast<std::uint64_t>(StreamType::Control) ||
                              *type == static_cast<std::uint64_t>(StreamType::QpackEncoder) ||
                              *type == static_cast<std::uint64_t>(StreamType::QpackDecoder);
        if (*type == static_cast<std::uint64_t>(StreamType::Push))
          return tl::unexpected(h3_error(side_ == platform::quic::Side::Client ? H3ErrorCode::IdError
                                                                                : H3ErrorCode::StreamCreationError,
                                         "push stream"));
        if (critical) {
          if (critical_.count(*type))
            return tl::unexpected(h3_error(H3ErrorCode::StreamCreationError, "second critical stream of a type"));
          critical_[*type] = id;
          if (*type == static_cast<std::uint64_t>(StreamType::Control)) peer_control_ = id;
        }
      }
      if (peer_control_ == id && !input.empty())
        if (auto r = ps.control.feed(input); !r) return r;
      // Encoder and decoder streams, and streams of unknown types, are drained and ignored.
      if (c.read_finished(id)) {
        for (const auto& [type, sid] : critical_)
          if (sid == id) return tl::unexpected(h3_error(H3ErrorCode::ClosedCriticalStream, "critical stream ended"));
        done = true;
        break;
      }
      if (n == 0) break;
    }
    // Erasing invalidates the iterator, so the walk goes on from the one `erase` returns.
    it = done ? peer_.erase(it) : std::next(it);
  }
  return {};
}

}  // namespace quic_interop
