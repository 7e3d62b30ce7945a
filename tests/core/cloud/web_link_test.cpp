// Registering a web link and asking for its status against the fake service over HTTPS, with a real
// history.db (for the token) in a scratch HOME.

#include "core/cloud/web_link.h"

#include <gtest/gtest.h>

#include "core/cloud/account_token.h"
#include "core/cloud/service_process.h"

namespace core::cloud {
namespace {

// Flattens a status or an error with its causes into one comparable line. The status is printed as
// it came, so an empty one shows as a leading space: ` 0`.
std::string outcome(const CloudResult<WebLinkStatus>& r) {
  return r ? r->status + " " + std::to_string(r->size) : "error: " + r.error().chain();
}

// The scratch HOME starts without a token and none is written here. Registering must then fail
// before anything is sent, which the empty request log proves, while asking for a status needs no
// token.
TEST_F(ServiceFixture, WithoutATokenNothingIsRegisteredButTheStatusIsAsked) {
  Service service(g_leaf);
  ServerVariable server(service.url());
  auto link = create_web_link("blobabc", "a.bin", 7, 10);
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error().kind(), CloudErrorKind::NotEnrolled);
  EXPECT_EQ(link.error().message(), "web links need enrollment (run enroll/verify first)");
  EXPECT_TRUE(service.requests().empty()) << service.report();

  service.command(R"(route GET /v1/weblink/c1/status 200 {"status":"working"})");
  // The reply has no size, which reads as 0 and not as an error.
  EXPECT_EQ(outcome(web_link_status("c1")), "working 0");
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests()[0], "request GET /v1/weblink/c1/status content-type=- authorization=- body=-");
}

TEST_F(ServiceFixture, RegistrationSendsItsBodyWithTheTokenAndReadsCodeAndUrlAsTexts) {
  Service service(g_leaf);
  ServerVariable server(service.url());
  ASSERT_TRUE(write_account_token("tok-web").has_value());
  struct Case {
    std::string reply;   // the scripted answer to POST /v1/weblink
    std::string result;  // "code|url", or "error: CHAIN"
  };
  // Code and URL are read leniently: a missing field, a value that is not a string or a body that
  // is not JSON gives an empty text and still a success, so `{"code":7,"url":["x"]}` becomes `|`.
  // Only the error statuses give an error.
  const Case cases[] = {
      {R"(200 {"code":"c1","url":"https://g/w/c1"})", "c1|https://g/w/c1"},
      {R"(200 {"code":"c2"})", "c2|"},
      {R"(201 {"code":7,"url":["x"]})", "|"},
      {"200 not-json", "|"},
      {R"(400 {"message":"file too large for the gateway"})", "error: file too large for the gateway"},
      {"503", "error: the server refused the request (HTTP 503)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    service.command("route POST /v1/weblink " + c.reply);
    // `\xC3\xA9` is é as its two UTF-8 bytes, and the `x` after it is no hex digit, so the escape
    // ends there. The last two arguments are the days and the size, as the expected body shows.
    auto link = create_web_link("blob\xC3\xA9x", "Фото 1.bin", 3, 16'777'216);
    EXPECT_EQ(link ? link->code + "|" + link->url : "error: " + link.error().chain(), c.result);
    // The log keeps growing over the passes, so the newest line is the one that belongs to this
    // case.
    EXPECT_EQ(service.requests().back(),
              "request POST /v1/weblink content-type=application/json; charset=utf-8 authorization=Bearer tok-web "
              R"(body={"filename":"Фото 1.bin","size":16777216,"ticket":"blobéx","ttl_days":3})");
  }
}

TEST_F(ServiceFixture, StatusRepliesReadTheirSizeOnlyAsAWholeNumber) {
  Service service(g_leaf);
  ServerVariable server(service.url());
  // A negative, fractional or quoted size reads as 0 without spoiling the status, and the status
  // text is not trimmed. `[]` is valid JSON without the fields and gives ` 0`, but a body that is
  // not JSON fails the check, unlike in a registration.
  const struct {
    std::string reply;
    std::string result;
  } cases[] = {
      {R"(200 {"status":"ready","size":1048576})", "ready 1048576"},
      {R"(200 {"status":"ready","size":-1})", "ready 0"},
      {R"(200 {"status":"ready","size":1.5})", "ready 0"},
      {R"(200 {"status":"ready","size":"12"})", "ready 0"},
      {R"(200 {"status":" Ready "})", " Ready  0"},
      {R"(200 {"status":5,"size":0})", " 0"},
      {"200 []", " 0"},
      {"200 not-json", "error: the reply is not valid JSON"},
      // The status, not the service's message.
      {R"(404 {"message":"no such link"})", "error: could not check the gateway: The requested URL returned error: 404"},
      {R"(500 {"status":"ready"})", "error: could not check the gateway: The requested URL returned error: 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    service.command("route GET /v1/weblink/c9/status " + c.reply);
    EXPECT_EQ(outcome(web_link_status("c9")), c.result);
  }
}

TEST_F(ServiceFixture, CodesTravelAsOnePathSegment) {
  Service service(g_leaf);
  ServerVariable server(service.url());
  // `..` has no slash to escape, yet as a whole segment it means the parent path, so its dots must
  // be encoded. In `../x` the encoded slash is enough, and the dots stay.
  const std::string codes[] = {"a/b", "a?b=1", "x#y", "..", "wl1ab"};
  // No route is scripted, so the results are of no interest; only the request lines count.
  for (const std::string& code : codes) (void)web_link_status(code);
  const auto lines = service.requests();
  ASSERT_EQ(lines.size(), std::size(codes)) << service.report();
  const std::string paths[] = {"a%2Fb", "a%3Fb%3D1", "x%23y", "%2E%2E", "wl1ab"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i], "request GET /v1/weblink/" + paths[i] + "/status content-type=- authorization=- body=-");
  }
}

TEST_F(ServiceFixture, AStatusThatTakesPastTenSecondsFailsTheCheck) {
  Service service(g_leaf);
  ServerVariable server(service.url());
  // The scripted answer is a good one, so the delay is the only thing that can make the check
  // fail.
  service.command(R"(route GET /v1/weblink/slow/status 200 {"status":"ready"})");
  service.command("delay GET /v1/weblink/slow/status 11000");
  const auto started = std::chrono::steady_clock::now();
  auto status = web_link_status("slow");
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "could not check the gateway");
  ASSERT_NE(status.error().cause(), nullptr);
  EXPECT_NE(status.error().cause()->message().find("timed out"), std::string::npos) << status.error().chain();
  // Lies between the 10 s limit and the reply at 11 s: a call that had waited for the reply would
  // take longer than this.
  EXPECT_LT(took, 10'900ms);
}

}  // namespace
}  // namespace core::cloud
