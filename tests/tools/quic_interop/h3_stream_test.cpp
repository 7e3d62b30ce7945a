/*
 * Checks the readers that sit above HTTP/3 framing: one for request and response messages, one for
 * the control stream and one for the type that opens a unidirectional stream. Small helpers build
 * frames and join them into streams, which are then fed to a reader. Message errors can surface
 * while bytes are fed or only when the stream is finished, since a short body or a missing header
 * section is known only at the end. The readers keep state between calls, so each case starts with
 * a new one.
 */
#include "h3_stream.h"

#include <gtest/gtest.h>

#include <string>

namespace quic_interop {
namespace {

using B = std::vector<std::uint8_t>;

B headers(const std::vector<Header>& h) { return encode_headers_frame(h); }
B data(std::string_view s) {
  B out;
  write_frame_header(out, 0x00, s.size());
  out.insert(out.end(), s.begin(), s.end());
  return out;
}
// The payload is written as given, with a matching length, so the tests can make well-framed
// frames whose contents are invalid or whose type does not belong on the stream.
B frame(std::uint64_t type, B payload = {}) {
  B out;
  write_frame_header(out, type, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}
B cat(std::initializer_list<B> parts) {
  B out;
  for (const B& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Outcome {
  std::optional<H3Error> error;
  std::string body;
  std::optional<std::string> status;
};
// The finish step runs only if feeding succeeded, so the reported error is the first one. The
// status is read in either case.
Outcome read_message(MessageReader::Kind kind, const B& bytes, bool end = true) {
  MessageReader reader(kind);
  Outcome o;
  auto r = reader.feed(bytes, [&](ByteSpan b) { o.body.append(b.begin(), b.end()); });
  if (r && end) r = reader.finish();
  if (!r) o.error = r.error();
  o.status = reader.header(":status");
  return o;
}

TEST(MessageReaderTest, ResponseAfterInterimWithBodyAndTrailers) {
  // The interim 103 does not count as the final response, so a second header section may follow
  // and its 200 is the status reported. The unknown frame between the DATA frames is skipped and
  // adds nothing to the length: 2 + 3 = 5 matches content-length.
  const B bytes = cat({headers({{":status", "103"}, {"link", "</x>"}}),
                       headers({{":status", "200"}, {"content-length", "5"}}), data("he"), frame(0x21, {9}),
                       data("llo"), headers({{"x-trailer", "1"}})});
  Outcome o = read_message(MessageReader::Kind::Response, bytes);
  ASSERT_FALSE(o.error) << o.error->reason;
  EXPECT_EQ(o.status, "200");
  EXPECT_EQ(o.body, "hello");
}

TEST(MessageReaderTest, Violations) {
  // Declares a body of three bytes. Cases that test frame order after trailers therefore send
  // "abc" first, so that the length is right and only the order is wrong.
  const B ok = headers({{":status", "200"}, {"content-length", "3"}});
  // Some inputs break two rules, and the code says which one wins. A stream ending inside a DATA
  // frame also has too short a body, yet FrameError is expected. The push and GOAWAY cases send no
  // body at all, but they must fail while being fed, before the length is checked at the end. A
  // push promise is judged by direction: IdError in a response, FrameUnexpected in a request.
  const struct {
    const char* why;
    MessageReader::Kind kind;
    B bytes;
    H3ErrorCode code;
  } cases[] = {
      {"DATA before HEADERS", MessageReader::Kind::Response, data("x"), H3ErrorCode::FrameUnexpected},
      {"body longer than content-length", MessageReader::Kind::Response, cat({ok, data("abcd")}),
       H3ErrorCode::MessageError},
      {"body shorter than content-length", MessageReader::Kind::Response, cat({ok, data("ab")}),
       H3ErrorCode::MessageError},
      {"no :status", MessageReader::Kind::Response, headers({{"server", "x"}}), H3ErrorCode::MessageError},
      {"bad :status", MessageReader::Kind::Response, headers({{":status", "20x"}}), H3ErrorCode::MessageError},
      {"bad content-length", MessageReader::Kind::Response, headers({{":status", "200"}, {"content-length", "-1"}}),
       H3ErrorCode::MessageError},
      {"conflicting content-length", MessageReader::Kind::Response,
       headers({{":status", "200"}, {"content-length", "1"}, {"content-length", "2"}}), H3ErrorCode::MessageError},
      {"ends inside a frame", MessageReader::Kind::Response, cat({ok, B{0x00, 0x03, 'a'}}), H3ErrorCode::FrameError},
      {"ends without headers", MessageReader::Kind::Request, B{}, H3ErrorCode::RequestIncomplete},
      {"push the client never allowed", MessageReader::Kind::Response, cat({ok, frame(0x05, {0})}),
       H3ErrorCode::IdError},
      {"push promise from a client", MessageReader::Kind::Request, frame(0x05, {0}), H3ErrorCode::FrameUnexpected},
      {"SETTINGS on a request stream", MessageReader::Kind::Request, frame(0x04), H3ErrorCode::FrameUnexpected},
      {"GOAWAY on a request stream", MessageReader::Kind::Response, cat({ok, frame(0x07, {0})}),
       H3ErrorCode::FrameUnexpected},
      {"DATA after trailers", MessageReader::Kind::Response, cat({ok, data("abc"), headers({{"t", "1"}}), data("z")}),
       H3ErrorCode::FrameUnexpected},
      {"HEADERS after trailers", MessageReader::Kind::Response,
       cat({ok, data("abc"), headers({{"t", "1"}}), headers({{"t", "2"}})}), H3ErrorCode::FrameUnexpected},
      {"undecodable headers", MessageReader::Kind::Request, frame(0x01, {0x01, 0x00}),
       H3ErrorCode::QpackDecompressionFailed},
  };
  for (const auto& c : cases) {
    Outcome o = read_message(c.kind, c.bytes);
    ASSERT_TRUE(o.error) << c.why;
    EXPECT_EQ(o.error->code, c.code) << c.why << ": " << o.error->reason;
  }
}

TEST(MessageReaderTest, PieceBeyondContentLengthIsNeitherCountedNorHandedOn) {
  MessageReader reader(MessageReader::Kind::Response);
  std::string body;
  const auto on_body = [&](ByteSpan b) { body.append(b.begin(), b.end()); };
  ASSERT_TRUE(reader.feed(cat({headers({{":status", "200"}, {"content-length", "3"}}), data("ab")}), on_body));
  // Two bytes have been accepted out of three, and this piece would make four. It is refused as a
  // whole: not even "c", which would still fit, reaches the callback or the count.
  EXPECT_FALSE(reader.feed(data("cd"), on_body));
  EXPECT_EQ(body, "ab");
  EXPECT_EQ(reader.body_bytes(), 2u);
}

TEST(ControlStreamReaderTest, SettingsFirstAndOnce) {
  // The value 0 is sent explicitly so that the test can tell a setting that is present and zero
  // from one that is absent.
  const B settings = encode_settings_frame(Settings{{{0x01, 0}}});
  {
    ControlStreamReader r;
    ASSERT_TRUE(r.feed(cat({settings, frame(0x07, {0}), frame(0x21, {1, 2})})).has_value());
    ASSERT_TRUE(r.settings());
    EXPECT_EQ(r.settings()->get(SettingId::QpackMaxTableCapacity), 0u);
  }
  // SETTINGS must come first and only once, so most cases begin with a valid one to reach the rule
  // they test. The last case shows that the decoder's own error code is passed on.
  const struct {
    const char* why;
    B bytes;
    H3ErrorCode code;
  } cases[] = {
      {"GOAWAY first", frame(0x07, {0}), H3ErrorCode::MissingSettings},
      {"second SETTINGS", cat({settings, settings}), H3ErrorCode::FrameUnexpected},
      {"DATA", cat({settings, data("x")}), H3ErrorCode::FrameUnexpected},
      {"HEADERS", cat({settings, headers({{":status", "200"}})}), H3ErrorCode::FrameUnexpected},
      {"bad settings", frame(0x04, {0x02, 0x00}), H3ErrorCode::SettingsError},
  };
  for (const auto& c : cases) {
    ControlStreamReader r;
    auto res = r.feed(c.bytes);
    ASSERT_FALSE(res.has_value()) << c.why;
    EXPECT_EQ(res.error().code, c.code) << c.why;
  }
}

TEST(StreamTypeReaderTest, TypeAcrossPieces) {
  StreamTypeReader r;
  // The top bits 01 of 0x40 announce two bytes, so one byte gives no type yet. The second
  // completes 0x21, a value that would also fit in one byte. The span is advanced past the type
  // only, which leaves 0xaa for whoever reads the stream next.
  const B bytes{0x40, 0x21, 0xaa};  // a two-byte varint type, then stream data
  ByteSpan first = ByteSpan(bytes).first(1);
  EXPECT_FALSE(r.feed(first));
  ByteSpan rest = ByteSpan(bytes).subspan(1);
  EXPECT_EQ(r.feed(rest), 0x21u);
  EXPECT_EQ(rest.size(), 1u);
}

}  // namespace
}  // namespace quic_interop
