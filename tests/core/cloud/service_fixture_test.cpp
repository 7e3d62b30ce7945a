// The service client against the fake web service, in a network namespace of the test process's own
// (only `lo`), trusting the test CA through the system bundle bound over in a mount namespace of its
// own, with /etc/resolv.conf naming a UDP socket of the test that must never receive a query. Needs
// root: without it `main` says so and every test fails.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "cli/cli_entry.h"
#include "core/cloud/account_token.h"
#include "core/cloud/feature_flags.h"
#include "core/cloud/service_client.h"
#include "core/cloud/service_process.h"
#include "core/scratch.h"
#include "core/settings.h"
#include "support/log/captured_log.h"
#include "support/net/namespace.h"
#include "support/paths.h"
#include "support/process/child.h"
#include "support/process/test_ca.h"
#include "support/process/trust_mount.h"

namespace core::cloud {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::process::Child;
using test_support::process::TestCa;

// The default hands an error status back as an ordinary reply, so a test that wants a 404 to fail
// the call has to pass FailTheCall itself.
HttpsRequest get(const std::string& url, StatusTreatment statuses = StatusTreatment::ReachTheOperation) {
  HttpsRequest r;
  r.url = url;
  r.statuses = statuses;
  return r;
}

// The token is stored before the first call, so `authorization=-` on the enroll and features lines
// shows that those kinds of call leave it out, not that there was none to send.
TEST_F(ServiceFixture, RequestsCarryTheirExactBytesAndTheTokenOnlyWhereUsed) {
  Service service(g_leaf);
  // Has to follow the service, whose port is known only once the child listens. The variable is
  // unset again when the scope ends.
  ServerVariable server(service.url());
  ASSERT_TRUE(write_account_token("tok-123").has_value());
  Json body;
  // The keys go in as ttl_days, ticket, size, filename, while the expected line has them sorted,
  // so the comparison also fixes the key order of the body.
  body["ttl_days"] = 3;
  body["ticket"] = "blob1";
  body["size"] = 42;
  body["filename"] = "a b.txt";
  ASSERT_TRUE(call_service(ServiceCall::CreateWebLink, "/v1/weblink", body).has_value());
  Json enroll;
  enroll["phone"] = "+15550100";
  ASSERT_TRUE(call_service(ServiceCall::EnrollPhone, "/v1/enroll", enroll).has_value());
  ASSERT_TRUE(call_service(ServiceCall::FetchFeatureFlags, "/v1/features").has_value());
  // No route is scripted for this path, hence the 404. The slash of `../x` has to travel as `%2F`,
  // or the code would spread over two path segments.
  const auto drops = call_service(ServiceCall::RevokeDropCode, "/v1/dropcode/" + path_parameter("../x"));
  ASSERT_FALSE(drops.has_value());  // 404 fails the call
  EXPECT_EQ(drops.error().chain(), "could not reach the gateway: The requested URL returned error: 404");
  const auto lines = service.requests();
  // An assertion and not an expectation, because the indexing below would run past the end of a
  // shorter list.
  ASSERT_EQ(lines.size(), 4u) << service.report();
  EXPECT_EQ(lines[0],
            "request POST /v1/weblink content-type=application/json; charset=utf-8 authorization=Bearer tok-123 "
            R"(body={"filename":"a b.txt","size":42,"ticket":"blob1","ttl_days":3})");
  EXPECT_EQ(lines[1], R"(request POST /v1/enroll content-type=application/json; charset=utf-8 authorization=- body={"phone":"+15550100"})");
  EXPECT_EQ(lines[2], "request GET /v1/features content-type=- authorization=- body=-");
  EXPECT_EQ(lines[3], "request DELETE /v1/dropcode/..%2Fx content-type=- authorization=Bearer tok-123 body=-");
}

// An enroll call hands error statuses on as replies, so it succeeds even for a 400. The refusal
// appears only when read_server_reply looks at the status and the body.
TEST_F(ServiceFixture, RepliesOverTheWireReadAsTheirJsonOrTheirRefusal) {
  Service service(g_leaf);
  ServerVariable server(service.url());
  struct Case {
    std::string route;
    std::string outcome;  // the JSON's dump, or "refused: MESSAGE"
  };
  // The service's message is used only when it is a string: `{"message":12}` and a body that is
  // not JSON both fall back to the text with the status code. A 200 with an unreadable body is no
  // refusal but reads as a JSON null.
  const Case cases[] = {
      {R"(route POST /v1/enroll 400 {"message":"too many tries"})", "refused: too many tries"},
      {"route POST /v1/enroll 400 not-json", "refused: the server refused the request (HTTP 400)"},
      {R"(route POST /v1/enroll 400 {"message":12})", "refused: the server refused the request (HTTP 400)"},
      {"route POST /v1/enroll 200 not-json", "null"},
      {R"(route POST /v1/enroll 201 {"ok":true})", R"({"ok":true})"},
      {"route POST /v1/enroll 404", "refused: the server refused the request (HTTP 404)"},
      {"route POST /v1/enroll 302", "refused: the server refused the request (HTTP 302)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    // Every pass scripts the same route again, so the newest command has to decide the answer.
    service.command(c.route);
    auto reply = call_service(ServiceCall::EnrollPhone, "/v1/enroll", Json::object());
    ASSERT_TRUE(reply.has_value()) << reply.error().chain();
    auto value = read_server_reply(std::move(*reply));
    EXPECT_EQ(value ? value->dump() : "refused: " + value.error().message(), c.outcome);
  }
  // The 302 was not followed: one request per call.
  EXPECT_EQ(service.requests().size(), std::size(cases));
}

// The cap is inclusive: 10485760 bytes, which is 10 x 1024 x 1024, must arrive whole, and 10485761
// must fail as TooLarge instead of coming back shortened.
TEST_F(ServiceFixture, BodiesUpToTheCapAreReadAndOneByteMoreIsRefused) {
  Service service(g_leaf);
  service.command("size GET /big 10485760");
  auto full = perform(get(service.url() + "/big"));
  ASSERT_TRUE(full.has_value()) << full.error().message();
  EXPECT_EQ(full->body.size(), kReplyBodyCap);
  service.command("size GET /big 10485761");
  auto over = perform(get(service.url() + "/big"));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind(), HttpsErrorKind::TooLarge);
  // A sink takes any length.
  std::size_t seen = 0;
  // The route still serves 10485761 bytes, so this asks for the very body that was just refused.
  // Its pieces go to the sink, and the count must come to the cap plus one.
  HttpsRequest sunk = get(service.url() + "/big");
  sunk.sink = [&](std::span<const char> piece) {
    seen += piece.size();
    return true;
  };
  ASSERT_TRUE(perform(sunk).has_value());
  EXPECT_EQ(seen, kReplyBodyCap + 1);
}

TEST_F(ServiceFixture, ErrorStatusesFailTheCallOrReachTheOperation) {
  Service service(g_leaf);
  service.command("route GET /gone 404 {}");
  service.command("route GET /moved 302");
  auto failed = perform(get(service.url() + "/gone", StatusTreatment::FailTheCall));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), HttpsErrorKind::Status);
  EXPECT_EQ(failed.error().message(), "The requested URL returned error: 404");
  auto reached = perform(get(service.url() + "/gone"));
  ASSERT_TRUE(reached.has_value());
  EXPECT_EQ(reached->status, 404);
  // A redirect is no error status under either treatment: both return the 302 itself, even the one
  // that turns a 404 into a failure.
  for (auto treatment : {StatusTreatment::FailTheCall, StatusTreatment::ReachTheOperation}) {
    auto moved = perform(get(service.url() + "/moved", treatment));
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(moved->status, 302);
  }
  // Two requests for /gone and two for /moved, so no call was repeated behind the caller's back.
  EXPECT_EQ(service.requests().size(), 4u);
}

// No reply: each gives the call's transport text with libcurl's message as the cause, and nothing
// reaches a service that is not trusted or not spoken to over HTTPS.
TEST_F(ServiceFixture, CallsWithoutAReplyCarryLibcurlsCause) {
  Service service(g_leaf);
  Service foreign(g_foreign_leaf);
  struct Case {
    std::optional<std::string> server;
    std::string cause_part;
  };
  // Searches from the end because `https:` holds a colon too. The colon stays in the result, for
  // example `:40123`, ready to be appended to a host.
  const std::string port = service.url().substr(service.url().rfind(':'));
  // With nullopt the variable is unset, and the address used then ends at a `.invalid` name. The
  // last two cases show that the check for such names ignores letter case, a trailing dot and a
  // port.
  const Case cases[] = {
      {foreign.url(), "certificate"},
      {"http://127.0.0.1" + port, "\"http\""},  // refused by libcurl before connecting
      {"", "URL"},
      {std::nullopt, "no such name: the .invalid domain is never resolved (RFC 6761)"},
      {"https://Kestrune.INVALID.", "no such name"},
      {"https://localhost.invalid:1", "no such name"},
  };
  ASSERT_TRUE(write_account_token("tok-secret").has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server.value_or("(unset)"));
    // Built in each pass and destroyed at its end, so no case inherits the address of the one
    // before.
    ServerVariable server(c.server);
    auto reply = call_service(ServiceCall::ListDrops, "/v1/drops");
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().kind(), CloudErrorKind::NoReply);
    EXPECT_EQ(reply.error().message(), "could not reach the gateway");
    ASSERT_NE(reply.error().cause(), nullptr);
    EXPECT_NE(reply.error().cause()->message().find(c.cause_part), std::string::npos) << reply.error().chain();
  }
  // The foreign service is really dialled, but the failed certificate check ends the handshake
  // before a request is sent, so the token does not leave either. For the `.invalid` names
  // TearDown adds its own check that the resolver socket heard nothing.
  EXPECT_TRUE(service.requests().empty()) << service.report();
  EXPECT_TRUE(foreign.requests().empty()) << foreign.report();
}

TEST_F(ServiceFixture, AServiceThatHangsIsLeftAtTheConnectionLimits) {
  Service service(g_leaf);
  service.command("hang GET /slow");
  ConnectionLimits limits;
  // Lowers the stall limit to one second, so the first request ends by the low-speed rule and says
  // `too slow`. The second keeps the default limits and ends by its own 300 ms, which says `timed
  // out`.
  limits.low_speed_time = 1s;
  auto stalled = perform(get(service.url() + "/slow"), limits);
  ASSERT_FALSE(stalled.has_value());
  EXPECT_EQ(stalled.error().kind(), HttpsErrorKind::Transport);
  EXPECT_NE(stalled.error().message().find("too slow"), std::string::npos) << stalled.error().message();
  // The overall limit of a call (web_link_status: 10 s) is its own; here a lowered one.
  HttpsRequest limited = get(service.url() + "/slow");
  limited.time_limit = 300ms;
  auto timed = perform(limited);
  ASSERT_FALSE(timed.has_value());
  EXPECT_NE(timed.error().message().find("timed out"), std::string::npos) << timed.error().message();
  // A connection cut short of its announced length.
  service.command("cut GET /cut 5");
  // The body is ten bytes long and the connection ends before they have all come. That has to
  // surface as a transport error, not as a 200 with a short body.
  service.command("route GET /cut 200 0123456789");
  auto cut = perform(get(service.url() + "/cut"));
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().kind(), HttpsErrorKind::Transport);
}

// A good reply writes features_cache and features_fetched_at. A bad one writes only
// features_tried_at and leaves the earlier flags and their time as they were.
TEST_F(ServiceFixture, FetchedFlagsAreStoredAndOtherRepliesOnlyRecordTheAttempt) {
  Service service(g_leaf, R"({"turbo_mode":true,"speed_hud":false,"beta":"x"})");
  ServerVariable server(service.url());
  FeatureFlagHooks hooks = system_feature_hooks();
  // Only the clock is replaced, so the stored times can be compared exactly; the other hooks stay
  // the system's.
  hooks.now = [] { return std::int64_t{1'700'000'000}; };
  fetch_feature_flags(hooks);
  // The first dereference opens the result of the read, the second the optional inside it, which
  // is empty for a setting that was not stored. The cache is the whole object with sorted keys,
  // including `beta`, whose value is not a boolean.
  EXPECT_EQ(**get_setting("features_cache"), R"({"beta":"x","speed_hud":false,"turbo_mode":true})");
  EXPECT_EQ(get_setting_time("features_fetched_at"), 1'700'000'000);
  EXPECT_FALSE(get_setting("features_tried_at")->has_value());

  // Moves the clock on by 100 s, so that the time of an attempt cannot be mistaken for the time of
  // the successful fetch.
  hooks.now = [] { return std::int64_t{1'700'000'100}; };
  // Three replies that must not replace the cache: JSON that is not an object, text that is not
  // JSON, and a proper object that comes with status 500.
  for (const std::string command : {"features [true]", "features nope",
                                    R"(route GET /v1/features 500 {"speed_hud":true})"}) {
    SCOPED_TRACE(command);
    service.command(command);
    // Put back to 0 in each pass; otherwise the value written by the pass before would satisfy the
    // check.
    ASSERT_TRUE(put_setting("features_tried_at", "0").has_value());
    fetch_feature_flags(hooks);
    EXPECT_EQ(get_setting_time("features_tried_at"), 1'700'000'100);
    EXPECT_EQ(get_setting_time("features_fetched_at"), 1'700'000'000);
    EXPECT_EQ(**get_setting("features_cache"), R"({"beta":"x","speed_hud":false,"turbo_mode":true})");
  }
  EXPECT_FALSE(FEATURE_REFRESH_RUNNING.load());
}

// Polls every 10 ms and reads the flag before the clock, so a refresh that has ended counts as
// done even past the limit. False means that it was still running when the time was up.
bool wait_refresh_done(std::chrono::milliseconds limit) {
  const auto stop = std::chrono::steady_clock::now() + limit;
  while (FEATURE_REFRESH_RUNNING.load()) {
    if (std::chrono::steady_clock::now() > stop) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST_F(ServiceFixture, QuestionsNeverWaitAndStartOneRefreshAtATime) {
  Service service(g_leaf, R"({"turbo_mode":true})");
  ServerVariable server(service.url());
  // While a 2 s fetch runs, more questions start nothing.
  service.command("delay GET /v1/features 2000");
  // Nothing is cached yet, so the answer is false, and asking starts the refresh. The second
  // question finds it running and must not start another.
  EXPECT_FALSE(is_feature_enabled("turbo_mode"));
  EXPECT_FALSE(is_feature_enabled("turbo_mode"));
  // Waits until the fetch has reached the service, so that the third question comes after the
  // request and the count of one below covers it.
  ASSERT_TRUE(service.wait_for_requests(1, 5s));
  EXPECT_FALSE(is_feature_enabled("turbo_mode"));
  ASSERT_TRUE(wait_refresh_done(10s));
  EXPECT_EQ(service.requests().size(), 1u);
  EXPECT_TRUE(is_feature_enabled("turbo_mode"));

  // A stale cache and a service that holds the fetch: the answer comes while the fetch still runs
  // (it can only end at its 5 s limit).
  ASSERT_TRUE(put_setting("features_fetched_at", "1").has_value());
  service.command("clear");
  service.command("delay GET /v1/features 30000");
  // An old cache still answers: its age leads to a refresh but does not take the stored value
  // away.
  EXPECT_TRUE(is_feature_enabled("turbo_mode"));
  EXPECT_TRUE(FEATURE_REFRESH_RUNNING.load());
  // The fetch gives up at its 5 s limit although the reply is held for 30 s, so 10 s is enough.
  // Without this wait the refresh could outlive the service and the scratch HOME.
  ASSERT_TRUE(wait_refresh_done(10s));
  // The fetch that ran out of time still counts as an attempt and has to be recorded.
  EXPECT_TRUE(get_setting_time("features_tried_at").has_value());
}

// No event and no curl line carries the token, at the most verbose level.
TEST_F(ServiceFixture, TheTokenNeverReachesTheLog) {
  Service service(g_leaf);
  ServerVariable server(service.url());
  ASSERT_TRUE(write_account_token("tok-very-secret").has_value());
  // Starts after the token has been written, so the capture covers the two calls and not
  // write_account_token.
  test_support::CapturedLog log("trace");
  service.command(R"(route GET /v1/drops 401 {"message":"bad token"})");
  (void)call_service(ServiceCall::SyncMyDevices, "/v1/mydevices");
  (void)call_service(ServiceCall::ListDrops, "/v1/drops");
  const auto events = log.events();
  // At least one curl line must have been captured; the loop below would pass on an empty log
  // without proving anything.
  EXPECT_TRUE(log.contains(platform::log::Level::Debug, "curl", ""));
  for (const auto& e : events) EXPECT_EQ(e.line.find("tok-very-secret"), std::string::npos) << e.line;
}

// A small program that asks a flag through the program's entry with a stale cache while the service
// holds the refresh: it must end at once, cleanly, every time, at whatever stage the refresh's
// request is (not yet connected, in the handshake, waiting for the reply).
TEST_F(ServiceFixture, TheEntryEndsCleanlyWhileARefreshIsInsideARequest) {
  Service service(g_leaf);
  service.command("hang GET /v1/features");
  // A fetch time of one second after the epoch is far in the past, so every run of the program
  // finds a refresh due.
  ASSERT_TRUE(put_setting("features_fetched_at", "1").has_value());
  const std::string program = test_support::binary_dir() + "/tests/core/flag_exit_program";
  for (int run = 0; run < 50; ++run) {
    SCOPED_TRACE(run);
    const fs::path out = home_.path() / "exit.out";
    const fs::path err = home_.path() / "exit.err";
    // FLAG_EXIT_WAIT_MS grows by 12 with each run, from 0 to 49 x 12 = 588, which moves the moment
    // of the exit through the stages of the request.
    Child child({program}, out, err,
                Child::Options{.command_pipe = false, .env = {"KESTRUNE_SERVER=" + service.url(), "FLAG_EXIT_WAIT_MS=" + std::to_string(run * 12)}, .cwd = {}});
    // A crash during the exit would show as a code other than 0 or as text in the error output, so
    // both are checked in every run.
    ASSERT_EQ(child.wait(20s), 0) << child.report();
    EXPECT_EQ(child.err(), "");
    EXPECT_EQ(child.out(), "speed_hud on\n");
  }
  // Some of the runs ended with the refresh inside its request.
  EXPECT_TRUE(service.wait_for_requests(1, 5s)) << service.report();
}

}  // namespace
}  // namespace core::cloud

int main(int argc, char** argv) {
  bool listing = false;
  // Has to look at the arguments before InitGoogleTest, which removes the flags it recognizes from
  // argv.
  for (int i = 1; i < argc; ++i) listing = listing || std::string_view(argv[i]) == "--gtest_list_tests";
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests runs none of them, so it works without root and without the namespaces.
  if (listing) return RUN_ALL_TESTS();
  // Returns an empty string on success, otherwise the reason. Each step needs the ones before it,
  // so the first failure ends the setup.
  auto setup = [&]() -> std::string {
    if (::geteuid() != 0) return "these tests need root (network and mount namespaces)";
    auto ca = core::cloud::TestCa::shared();
    if (!ca) return ca.error().chain();
    auto leaf = (*ca)->leaf("service", {"localhost"}, {"127.0.0.1", "::1"});
    if (!leaf) return leaf.error().chain();
    core::cloud::g_leaf = *leaf;
    // Static, so this second CA outlives the lambda; its leaf is used by tests that run much
    // later. It is not the CA whose bundle is mounted, which is what makes the foreign service
    // untrusted.
    static auto other = core::cloud::TestCa::create("Other CA");
    if (!other) return other.error().chain();
    auto foreign = other->leaf("foreign", {"localhost"}, {"127.0.0.1", "::1"});
    if (!foreign) return foreign.error().chain();
    core::cloud::g_foreign_leaf = *foreign;
    auto bundle = (*ca)->bundle();
    if (!bundle) return bundle.error().chain();
    const auto resolv = bundle->parent_path() / "resolv.conf";
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // it is mounted. One attempt of one second keeps a stray lookup short.
    std::ofstream(resolv) << "nameserver 127.0.0.1\noptions attempts:1 timeout:1\n";
    // Linux keeps namespaces per thread and new threads inherit them, so both are entered here,
    // before a test can start a refresh. The resolver socket must be made afterwards, as a socket
    // belongs to the network namespace it was created in.
    if (auto net = test_support::net::enter_private_network(); !net) return net.error().chain();
    if (auto mounted = test_support::process::enter_trust_mount(
            {{*bundle, test_support::process::kSystemBundle}, {resolv, "/etc/resolv.conf"}});
        !mounted) {
      return mounted.error().chain();
    }
    // Close-on-exec keeps the socket out of the programs the tests start, so the test process
    // alone holds it.
    core::cloud::g_resolver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(core::cloud::g_resolver, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      return "cannot bind the test's resolver socket";
    }
    return "";
  };
  // A failed setup does not stop the program: the fixture's SetUp asserts that this text is empty,
  // so each test fails with the reason.
  core::cloud::g_setup_error = setup();
  // Comes after the mounts, so that the system bundle already holds the test CA when the client is
  // prepared, and before the first request.
  core::cloud::init_https_client();
  return RUN_ALL_TESTS();
}
