/*
 * Turns settings and header lists into HTTP/3 frames, and splits incoming bytes back into frames.
 * The encoders build the payload first, because its length goes in front of it.
 * `FrameReader::next` alternates between gathering a header and consuming a payload, with its
 * position held in members so that input may stop at any byte; callers repeat it until it returns
 * nullopt.
 */
#include "h3_frame.h"

#include <algorithm>

#include "platform/quic/wire.h"

namespace quic_interop {
namespace {

using platform::quic::WireReader;
using platform::quic::WireWriter;

bool is_known(std::uint64_t type) {
  switch (static_cast<FrameType>(type)) {
    case FrameType::Data:
    case FrameType::Headers:
    case FrameType::CancelPush:
    case FrameType::Settings:
    case FrameType::PushPromise:
    case FrameType::Goaway:
    case FrameType::MaxPushId:
      return true;
  }
  return false;
}

// In HTTP/2 these are PRIORITY, PING, WINDOW_UPDATE and CONTINUATION. They are absent from
// `FrameType`, so without this test they would be skipped as unknown.
bool is_reserved_from_http2(std::uint64_t type) { return type == 0x02 || type == 0x06 || type == 0x08 || type == 0x09; }

}  // namespace

std::optional<std::uint64_t> Settings::get(SettingId id) const {
  for (const auto& [k, v] : values)
    if (k == static_cast<std::uint64_t>(id)) return v;
  return std::nullopt;
}

void write_frame_header(Bytes& out, std::uint64_t type, std::uint64_t length) {
  WireWriter w(out);
  w.varint(type);
  w.varint(length);
}

// Capacity 0 and blocked streams 0 give the payload 01 00 07 00, so the frame is 04 04 01 00 07
// 00: type, length 4, then the pairs.
Bytes encode_settings_frame(const Settings& settings) {
  Bytes payload;
  WireWriter w(payload);
  for (const auto& [k, v] : settings.values) {
    w.varint(k);
    w.varint(v);
  }
  Bytes out;
  write_frame_header(out, static_cast<std::uint64_t>(FrameType::Settings), payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes encode_headers_frame(const std::vector<Header>& headers) {
  const Bytes section = qpack_encode_field_section(headers);
  Bytes out;
  write_frame_header(out, static_cast<std::uint64_t>(FrameType::Headers), section.size());
  out.insert(out.end(), section.begin(), section.end());
  return out;
}

tl::expected<Settings, H3Error> decode_settings(ByteSpan payload) {
  WireReader r(payload);
  Settings s;
  while (!r.empty()) {
    auto id = r.varint();
    auto value = r.varint();
    if (!id || !value) return tl::unexpected(h3_error(H3ErrorCode::FrameError, "truncated setting"));
    if (*id >= 0x02 && *id <= 0x05) return tl::unexpected(h3_error(H3ErrorCode::SettingsError, "HTTP/2 setting"));
    for (const auto& [k, v] : s.values)
      if (k == *id) return tl::unexpected(h3_error(H3ErrorCode::SettingsError, "repeated setting"));
    s.values.emplace_back(*id, *value);
  }
  return s;
}

tl::expected<std::optional<FrameReader::Event>, H3Error> FrameReader::next(ByteSpan& input) {
  for (;;) {
    if (!in_frame_) {
      // Gather the header a byte at a time until both varints are whole (at most 16 bytes).
      while (!input.empty()) {
        header_.push_back(input.front());
        input = input.subspan(1);
        WireReader r(header_);
        auto type = r.varint();
        auto length = r.varint();
        // Not whole yet: the bytes stay in `header_`, across calls if need be. A DATA frame of 300
        // bytes starts 00 41 2c, and only the third byte completes the length.
        if (!type || !length) continue;
        header_.clear();
        if (is_reserved_from_http2(*type))
          return tl::unexpected(h3_error(H3ErrorCode::FrameUnexpected, "frame type reserved from HTTP/2"));
        type_ = *type;
        left_ = *length;
        in_frame_ = true;
        skipping_ = !is_known(type_);
        // DATA is exempt since it is passed on rather than stored, and so are skipped frames.
        if (!skipping_ && type_ != static_cast<std::uint64_t>(FrameType::Data) && left_ > max_payload_)
          return tl::unexpected(h3_error(H3ErrorCode::ExcessiveLoad, "frame larger than accepted"));
        payload_.clear();
        break;
      }
      if (!in_frame_) return std::nullopt;
    }
    // The minimum is taken in 64 bits before narrowing, so a huge declared length cannot wrap.
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left_, input.size()));
    const ByteSpan piece = input.first(take);
    input = input.subspan(take);
    left_ -= take;
    if (type_ == static_cast<std::uint64_t>(FrameType::Data)) {
      // Leaves the frame before its last piece is returned, so the next call starts on a header.
      // With 300 bytes left and 100 given, the piece is 100 and `left_` becomes 200.
      if (left_ == 0) in_frame_ = false;
      if (take == 0 && in_frame_) return std::nullopt;
      if (take > 0) return Event{Data{piece}};
      continue;  // an empty DATA frame
    }
    if (!skipping_) payload_.insert(payload_.end(), piece.begin(), piece.end());
    if (left_ > 0) return std::nullopt;
    in_frame_ = false;
    if (skipping_) continue;
    // `payload_` is moved out here and cleared when the next header completes.
    return Event{Frame{type_, std::move(payload_)}};
  }
}

}  // namespace quic_interop
