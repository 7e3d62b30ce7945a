/*
 * Pins down how calls to the service are built and how their replies are read: the URL from
 * KESTRUNE_SERVER, the path parameters, the JSON bodies, and the split between a value and a
 * refusal. No test needs a server. The helpers are called directly, and the calls that go through
 * call_service stop early, for want of a token or because the host is under .invalid. The kind of
 * error tells which of the two ended the call.
 */
#include "core/cloud/service_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "core/scratch.h"

namespace core::cloud {
namespace {

// KESTRUNE_SERVER set (or removed) for the life of the object.
class ServerVariable {
 public:
  explicit ServerVariable(std::optional<std::string> value) {
    // Copied into a string before the variable changes, since setenv and unsetenv may invalidate
    // the pointer getenv returned.
    if (const char* old = getenv("KESTRUNE_SERVER")) old_ = old;
    if (value) {
      setenv("KESTRUNE_SERVER", value->c_str(), 1);
    } else {
      unsetenv("KESTRUNE_SERVER");
    }
  }
  ~ServerVariable() {
    // Unset and empty are kept apart: a variable that didn't exist before is removed again, not
    // left behind as an empty one.
    if (old_) {
      setenv("KESTRUNE_SERVER", old_->c_str(), 1);
    } else {
      unsetenv("KESTRUNE_SERVER");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(ServiceClient, BaseAndEndpointUrlsUseTheVariableUnchanged) {
  struct Case {
    std::optional<std::string> variable;
    std::string url;
  };
  // The value and the path are simply joined, so a trailing slash gives "//v1" and spaces are
  // kept. Of these rows, only the unset variable and the one that isn't valid UTF-8 fall back to
  // the default.
  const Case cases[] = {
      {"https://127.0.0.1:8443", "https://127.0.0.1:8443/v1/features"},
      {"https://example.test/", "https://example.test//v1/features"},
      {" https://x ", " https://x /v1/features"},
      {"", "/v1/features"},
      {std::string("https://\xff\xfe"), "https://service.kestrune.invalid/v1/features"},
      {std::nullopt, "https://service.kestrune.invalid/v1/features"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable.value_or("(unset)"));
    ServerVariable server(c.variable);
    EXPECT_EQ(endpoint_url("/v1/features"), c.url);
  }
}

// The built-in default, and any host under .invalid, is refused before libcurl (which would ask the
// system's resolver).
TEST(ServiceClient, InvalidNamesAreNeverLookedUp) {
  core_test::ScratchHome home;
  // The rows show that the check ignores case and a trailing dot, works without a scheme, and
  // covers the bare name "invalid" with a port.
  for (const std::optional<std::string>& variable :
       {std::optional<std::string>(), std::optional<std::string>("https://x.INVALID."),
        std::optional<std::string>("service.kestrune.invalid"), std::optional<std::string>("https://invalid:8443")}) {
    SCOPED_TRACE(variable.value_or("(unset)"));
    ServerVariable server(variable);
    // This call needs no token: the scratch home has none, and still the error is about the name
    // and not about enrollment.
    auto reply = call_service(ServiceCall::FetchFeatureFlags, "/v1/features");
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().kind(), CloudErrorKind::NoReply);
    EXPECT_EQ(reply.error().report(),
              "Error: could not fetch the feature flags\n\nCaused by:\n"
              "    no such name: the .invalid domain is never resolved (RFC 6761)");
  }
}

// Without a token a call that needs one ends with its enrollment text; the unresolvable server shows
// that nothing was attempted (the error would be NoReply otherwise).
TEST(ServiceClient, CallsNeedingTheTokenStopWithoutOne) {
  core_test::ScratchHome home;
  ServerVariable server(std::nullopt);
  const std::pair<ServiceCall, std::string> cases[] = {
      {ServiceCall::LookupPhones, "not enrolled — run enrollment first"},
      {ServiceCall::SyncMyDevices, "enroll this device first"},
      {ServiceCall::CreateWebLink, "web links need enrollment (run enroll/verify first)"},
      {ServiceCall::ListDrops, "drop links need enrollment (run enroll/verify first)"},
      {ServiceCall::RevokeDropCode, "drop links need enrollment (run enroll/verify first)"},
      {ServiceCall::DownloadDrop, "drop links need enrollment (run enroll/verify first)"},
      {ServiceCall::DeleteDrop, "drop links need enrollment (run enroll/verify first)"},
  };
  for (const auto& [call, text] : cases) {
    // One path serves for all the rows, because the text depends only on which call is made.
    auto reply = call_service(call, "/v1/x");
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().kind(), CloudErrorKind::NotEnrolled);
    EXPECT_EQ(reply.error().report(), "Error: " + text);
  }
  // A settings read that fails counts as no token.
  unsetenv("HOME");
  // The server variable is still removed here, so a call that got past the token check would end
  // as NoReply.
  auto reply = call_service(ServiceCall::ListDrops, "/v1/drops");
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind(), CloudErrorKind::NotEnrolled);
}

TEST(ServiceClient, PathParametersCannotChangeThePath) {
  // Letters, digits and "-_.~" pass, other bytes are encoded one by one, so the two bytes of "é"
  // give %C3%A9. A parameter that is just "." or ".." is encoded as well, since such a segment has
  // a meaning of its own in a path; "..." and "a..b" are ordinary names. In "../admin" encoding
  // the slash is enough.
  const std::pair<std::string, std::string> cases[] = {
      {"Ab3-_.~x", "Ab3-_.~x"},
      {"a/b", "a%2Fb"},
      {"x?y#z", "x%3Fy%23z"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"...", "..."},
      {"a..b", "a..b"},
      {"../admin", "..%2Fadmin"},
      {"sp ce%", "sp%20ce%25"},
      {"\xc3\xa9", "%C3%A9"},
      {"", ""},
  };
  for (const auto& [raw, encoded] : cases) EXPECT_EQ(path_parameter(raw), encoded) << raw;
}

TEST(ServiceClient, ServerRepliesReadAsTheirJsonOrTheirRefusal) {
  struct Case {
    long status;
    std::string body;
    std::optional<std::string> json;  // the value's dump when the reply is a success
    std::string refusal;
  };
  // Each 2xx status is a success even when the body isn't JSON; the value is then null. Any other
  // status here is a refusal, the redirect 302 included. Its text is the body's "message" if that
  // is a string, else a sentence with the status. The message is returned as decoded, with the
  // escape character still in it.
  const Case cases[] = {
      {200, R"({"a":1})", R"({"a":1})", ""},
      {204, "", "null", ""},
      {200, "not json", "null", ""},
      {299, " [1,2] ", "[1,2]", ""},
      {400, R"({"message":"bad code"})", std::nullopt, "bad code"},
      {400, R"({"message":"line\u001b[2J"})", std::nullopt, "line\x1b[2J"},
      {400, "not json", std::nullopt, "the server refused the request (HTTP 400)"},
      {400, R"({"message":7})", std::nullopt, "the server refused the request (HTTP 400)"},
      {404, R"(["message"])", std::nullopt, "the server refused the request (HTTP 404)"},
      {302, "", std::nullopt, "the server refused the request (HTTP 302)"},
      {500, R"({"error":"x"})", std::nullopt, "the server refused the request (HTTP 500)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    auto value = read_server_reply(HttpsReply{c.status, c.body});
    if (c.json) {
      ASSERT_TRUE(value.has_value());
      EXPECT_EQ(value->dump(), *c.json);
    } else {
      ASSERT_FALSE(value.has_value());
      EXPECT_EQ(value.error().kind(), CloudErrorKind::Refused);
      EXPECT_EQ(value.error().message(), c.refusal);
      EXPECT_EQ(value.error().cause(), nullptr);
    }
  }
}

TEST(ServiceClient, BodiesAreCompactWithKeysAscending) {
  Json body;
  body["ttl_days"] = 7;
  body["ticket"] = "blobabc";
  body["size"] = 12345678901LL;
  body["filename"] = "r\xc3\xa9sum\xc3\xa9 \"1\".pdf";
  EXPECT_EQ(write_body(body), R"({"filename":"résumé \"1\".pdf","size":12345678901,"ticket":"blobabc","ttl_days":7})");
  EXPECT_EQ(write_body(Json::object()), "{}");
}

// nested(2) is "[[]]": the depth counts the arrays, the innermost empty one included.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ServiceClient, RepliesNestDeeperThanSixtyFourLevelsReadAsNotJson) {
  EXPECT_TRUE(parse_reply_json(nested(64)).has_value());
  EXPECT_FALSE(parse_reply_json(nested(65)).has_value());
  // The object counts as a level too: 1 + 63 = 64 is accepted, 1 + 64 = 65 is not.
  EXPECT_TRUE(parse_reply_json(R"({"a":)" + nested(63) + "}").has_value());
  EXPECT_FALSE(parse_reply_json(R"({"a":)" + nested(64) + "}").has_value());
  // A reply at the size cap made only of opening brackets stops at the bound.
  EXPECT_FALSE(parse_reply_json(std::string(kReplyBodyCap, '[')).has_value());
  auto deep = read_server_reply(HttpsReply{200, nested(65)});
  // Too deep a body is treated like any other that isn't JSON: with status 200 the reply is still
  // a success, holding null.
  ASSERT_TRUE(deep.has_value());
  EXPECT_TRUE(deep->is_null());
  // Trailing text and bad UTF-8 are not JSON either.
  EXPECT_FALSE(parse_reply_json("{} x").has_value());
  // The byte 0xFF occurs nowhere in valid UTF-8, so the string is rejected although its quotes
  // match.
  EXPECT_FALSE(parse_reply_json("\"\xff\"").has_value());
  EXPECT_TRUE(parse_reply_json(" {} \n").has_value());
}

}  // namespace
}  // namespace core::cloud
