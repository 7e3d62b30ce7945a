#pragma once
// What HTTP/3 allows on each kind of stream, sans-I/O: the stream's bytes in, in pieces of any size;
// headers, body pieces and settings out; a violation as the error the connection closes with.

#include <cstdint>
#include <functional>
#include <optional>

#include "h3_frame.h"

namespace quic_interop {

// The stream type at the start of a unidirectional stream.
class StreamTypeReader {
 public:
  // Consumes from `input` until the type is whole; then returns it (and keeps returning it).
  std::optional<std::uint64_t> feed(ByteSpan& input);

 private:
  Bytes head_;
  std::optional<std::uint64_t> type_;
};

// The peer's control stream: SETTINGS first and only once; no request frames.
class ControlStreamReader {
 public:
  // Errors: MissingSettings when another frame comes first, FrameUnexpected for a second SETTINGS or
  // a frame that belongs on request streams, the settings' own errors.
  tl::expected<void, H3Error> feed(ByteSpan input);
  const std::optional<Settings>& settings() const noexcept { return settings_; }

 private:
  FrameReader frames_;
  std::optional<Settings> settings_;
};

// One request or response on a request stream: HEADERS (after any interim 1xx responses), DATA
// frames, optionally trailing HEADERS. A body longer than a given content-length fails at once, a
// shorter one at the end of the stream.
class MessageReader {
 public:
  enum class Kind { Request, Response };
  explicit MessageReader(Kind kind, std::size_t max_section_size = 65536)
      : kind_(kind), max_section_size_(max_section_size), frames_(max_section_size) {}

  // Body bytes go to `on_body` as they pass. Errors: FrameUnexpected (DATA before HEADERS, frames
  // after trailers, frames that belong on the control stream), MessageError (no or bad :status in a
  // response, a body that disagrees with content-length, a bad content-length), IdError (a push the
  // client never allowed), header decoding errors.
  tl::expected<void, H3Error> feed(ByteSpan input, const std::function<void(ByteSpan)>& on_body);
  // The stream ended. Errors: FrameError when it ended inside a frame, RequestIncomplete without
  // headers, MessageError when the body is shorter than content-length.
  tl::expected<void, H3Error> finish();

  // The final header section, once received.
  const std::optional<std::vector<Header>>& headers() const noexcept { return headers_; }
  std::optional<std::string> header(std::string_view name) const;
  std::uint64_t body_bytes() const noexcept { return body_bytes_; }

 private:
  tl::expected<void, H3Error> on_headers(ByteSpan payload);

  Kind kind_;
  std::size_t max_section_size_;
  FrameReader frames_;
  std::optional<std::vector<Header>> headers_;
  bool trailers_ = false;
  std::optional<std::uint64_t> content_length_;
  std::uint64_t body_bytes_ = 0;
};

}  // namespace quic_interop
