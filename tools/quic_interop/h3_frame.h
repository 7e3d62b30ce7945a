#pragma once
// HTTP/3 framing, sans-I/O: encoding the frames we send and an incremental reader for the frames of
// one stream.
//
// A frame is a varint type, a varint payload length and the payload. `FrameReader` takes the bytes
// of a stream as they arrive, in pieces of any size, and hands out DATA payload piece by piece as it
// passes (a body is never buffered whole) and every other known frame whole once complete — bounded
// by a maximum payload, since those are buffered. Frames of unknown types are skipped unbuffered,
// whatever their size, as the protocol requires; the frame types reserved from HTTP/2 are errors.

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "h3_error.h"
#include "qpack.h"

namespace quic_interop {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

enum class FrameType : std::uint64_t {
  Data = 0x00,
  Headers = 0x01,
  CancelPush = 0x03,
  Settings = 0x04,
  PushPromise = 0x05,
  Goaway = 0x07,
  MaxPushId = 0x0d,
};

// The first varint of a unidirectional stream.
enum class StreamType : std::uint64_t { Control = 0x00, Push = 0x01, QpackEncoder = 0x02, QpackDecoder = 0x03 };

enum class SettingId : std::uint64_t {
  QpackMaxTableCapacity = 0x01,
  MaxFieldSectionSize = 0x06,
  QpackBlockedStreams = 0x07,
};

struct Settings {
  // In the order received; unknown identifiers are kept (and ignored by users).
  std::vector<std::pair<std::uint64_t, std::uint64_t>> values;
  std::optional<std::uint64_t> get(SettingId id) const;
};

// Appends a frame header (type, payload length).
void write_frame_header(Bytes& out, std::uint64_t type, std::uint64_t length);
// A SETTINGS frame.
Bytes encode_settings_frame(const Settings& settings);
// A HEADERS frame carrying `headers` in a static-table field section.
Bytes encode_headers_frame(const std::vector<Header>& headers);
// A SETTINGS payload. Errors (SettingsError): a repeated identifier, an identifier reserved from
// HTTP/2 (0x02..0x05); FrameError when the payload ends inside a value.
tl::expected<Settings, H3Error> decode_settings(ByteSpan payload);

class FrameReader {
 public:
  struct Frame {  // a whole frame other than DATA
    std::uint64_t type;
    Bytes payload;
  };
  struct Data {  // the next piece of a DATA payload, borrowed from the input
    ByteSpan bytes;
  };
  using Event = std::variant<Frame, Data>;

  explicit FrameReader(std::size_t max_payload = 65536) : max_payload_(max_payload) {}

  // Consumes bytes from the front of `input` and returns the next event, or nullopt once `input` is
  // used up without completing one. Errors: ExcessiveLoad for a buffered frame over the maximum,
  // FrameUnexpected for a frame type reserved from HTTP/2. After an error the reader is spent.
  tl::expected<std::optional<Event>, H3Error> next(ByteSpan& input);

  // True between frames: the only place a stream may end.
  bool at_frame_boundary() const noexcept { return header_.empty() && !in_frame_; }

 private:
  std::size_t max_payload_;
  Bytes header_;  // a partly received frame header
  bool in_frame_ = false;
  std::uint64_t type_ = 0;
  std::uint64_t left_ = 0;  // payload bytes still to come
  bool skipping_ = false;
  Bytes payload_;
};

}  // namespace quic_interop
