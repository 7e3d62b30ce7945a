/*
 * Interprets the bytes of single HTTP/3 streams on top of `FrameReader`. `StreamTypeReader` strips
 * the leading type of a unidirectional stream, `ControlStreamReader` checks the frames that follow
 * on a control stream, and `MessageReader` follows one request or response through headers, body
 * and trailers. Each keeps its state between calls, so chunks may be cut anywhere. A message is
 * known to be complete only after `finish` succeeds at the end of the stream.
 */
#include "h3_stream.h"

#include "platform/quic/wire.h"

namespace quic_interop {
namespace {

constexpr auto kHeaders = static_cast<std::uint64_t>(FrameType::Headers);
constexpr auto kSettings = static_cast<std::uint64_t>(FrameType::Settings);
constexpr auto kPushPromise = static_cast<std::uint64_t>(FrameType::PushPromise);

// A decimal of at most 19 digits, nothing else.
std::optional<std::uint64_t> parse_decimal(std::string_view s) {
  // Nineteen nines is below 2^64 - 1 (about 1.8 * 10^19), so the sum below cannot overflow. "204"
  // builds up as 2, 20, 204.
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

}  // namespace

std::optional<std::uint64_t> StreamTypeReader::feed(ByteSpan& input) {
  // Takes one byte at a time so that nothing after the type is consumed: from 00 04 04 it leaves
  // 04 04. Once the type is known, further calls leave `input` untouched and return the same
  // value.
  while (!type_ && !input.empty()) {
    head_.push_back(input.front());
    input = input.subspan(1);
    platform::quic::WireReader r(head_);
    type_ = r.varint();
  }
  return type_;
}

tl::expected<void, H3Error> ControlStreamReader::feed(ByteSpan input) {
  for (;;) {
    auto ev = frames_.next(input);
    if (!ev) return tl::unexpected(ev.error());
    if (!*ev) return {};
    if (std::holds_alternative<FrameReader::Data>(**ev))
      return tl::unexpected(h3_error(H3ErrorCode::FrameUnexpected, "DATA on the control stream"));
    auto& frame = std::get<FrameReader::Frame>(**ev);
    // `settings_` doubles as the marker that SETTINGS has arrived, so a second such frame falls to
    // the check below.
    if (!settings_) {
      if (frame.type != kSettings)
        return tl::unexpected(h3_error(H3ErrorCode::MissingSettings, "control stream must begin with SETTINGS"));
      auto s = decode_settings(frame.payload);
      if (!s) return tl::unexpected(s.error());
      settings_ = std::move(*s);
      continue;
    }
    if (frame.type == kSettings || frame.type == kHeaders || frame.type == kPushPromise)
      return tl::unexpected(h3_error(H3ErrorCode::FrameUnexpected, "frame not allowed on the control stream"));
    // GOAWAY, MAX_PUSH_ID, CANCEL_PUSH: nothing for a single exchange to act on.
  }
}

// Searches the headers of the request or final response and returns the first exact match; interim
// responses and trailers are never visible here.
std::optional<std::string> MessageReader::header(std::string_view name) const {
  if (!headers_) return std::nullopt;
  for (const Header& h : *headers_)
    if (h.name == name) return h.value;
  return std::nullopt;
}

tl::expected<void, H3Error> MessageReader::on_headers(ByteSpan payload) {
  auto fields = qpack_decode_field_section(payload, max_section_size_);
  if (!fields) return tl::unexpected(fields.error());
  // A second section after the final headers is the trailers. It has been decoded, so malformed
  // ones still fail, but its fields are dropped.
  if (headers_) {  // trailers
    trailers_ = true;
    return {};
  }
  std::optional<std::string> status;
  std::optional<std::string> length;
  for (const Header& h : *fields) {
    if (h.name == ":status") status = h.value;
    if (h.name == "content-length") {
      // Repeats are compared as text: "5" twice passes, "5" and "05" conflict.
      if (length && *length != h.value)
        return tl::unexpected(h3_error(H3ErrorCode::MessageError, "conflicting content-length"));
      length = h.value;
    }
  }
  if (kind_ == Kind::Response) {
    auto code = status ? parse_decimal(*status) : std::nullopt;
    // The length test rejects "0200", and the lower bound rejects "099". `code` is set only if
    // `status` is, so the dereference is valid.
    if (!code || status->size() != 3 || *code < 100)
      return tl::unexpected(h3_error(H3ErrorCode::MessageError, "response without a valid :status"));
    // Returning before `headers_` is set makes the next HEADERS frame count as the first, and
    // discards the interim content-length.
    if (*code < 200) return {};  // interim response: the final one follows
  }
  if (length) {
    content_length_ = parse_decimal(*length);
    if (!content_length_) return tl::unexpected(h3_error(H3ErrorCode::MessageError, "bad content-length"));
  }
  headers_ = std::move(*fields);
  return {};
}

tl::expected<void, H3Error> MessageReader::feed(ByteSpan input, const std::function<void(ByteSpan)>& on_body) {
  for (;;) {
    auto ev = frames_.next(input);
    if (!ev) return tl::unexpected(ev.error());
    if (!*ev) return {};
    if (auto* data = std::get_if<FrameReader::Data>(&**ev)) {
      // After only an interim response `headers_` is still empty, so DATA is refused then too.
      if (!headers_ || trailers_)
        return tl::unexpected(h3_error(H3ErrorCode::FrameUnexpected, "DATA outside a message body"));
      // A piece beyond content-length is refused whole: it is neither counted nor handed on.
      if (content_length_ && body_bytes_ + data->bytes.size() > *content_length_)
        return tl::unexpected(h3_error(H3ErrorCode::MessageError, "body longer than content-length"));
      // With content-length 10, pieces of 6 and 4 bring the count to 10; one more byte would make
      // 11 and be refused above.
      body_bytes_ += data->bytes.size();
      on_body(data->bytes);
      continue;
    }
    auto& frame = std::get<FrameReader::Frame>(**ev);
    if (frame.type == kHeaders) {
      if (trailers_) return tl::unexpected(h3_error(H3ErrorCode::FrameUnexpected, "HEADERS after trailers"));
      if (auto r = on_headers(frame.payload); !r) return r;
      continue;
    }
    // A client that granted no push id sees any promise as exceeding its limit. In a request the
    // same frame is simply unexpected.
    if (frame.type == kPushPromise && kind_ == Kind::Response)
      return tl::unexpected(h3_error(H3ErrorCode::IdError, "push beyond the allowed push id"));
    return tl::unexpected(h3_error(H3ErrorCode::FrameUnexpected, "frame not allowed on a request stream"));
  }
}

// Call once the peer has ended the stream. A cut frame is reported first, as the later checks mean
// little without whole frames; a body of 6 bytes against content-length 10 fails last.
tl::expected<void, H3Error> MessageReader::finish() {
  if (!frames_.at_frame_boundary()) return tl::unexpected(h3_error(H3ErrorCode::FrameError, "stream ended inside a frame"));
  if (!headers_) return tl::unexpected(h3_error(H3ErrorCode::RequestIncomplete, "stream ended before its headers"));
  if (content_length_ && body_bytes_ != *content_length_)
    return tl::unexpected(h3_error(H3ErrorCode::MessageError, "body shorter than content-length"));
  return {};
}

}  // namespace quic_interop
