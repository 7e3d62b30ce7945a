// `kestrune web` as a user meets it: the program in A of a VethPair under a HOME of its own, with the
// test CA bound over the system bundle in a mount namespace of its own; in B the fake gateway (which
// pulls with our own requester, `blob_peer fetch`), curl and headless Chromium with chromedriver. The
// printed link, opened in the browser, gives back the file under its name; also after the device
// has gone. Needs root and Debian's chromium: without either the test fails saying so.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/gateway_lab.h"
#include "support/browser/browser.h"
#include "support/cli/home.h"
#include "support/net/namespace.h"
#include "support/paths.h"
#include "support/process/child.h"
#include "support/process/test_ca.h"
#include "support/process/trust_mount.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::Home;
using test_support::net::VethPair;
using test_support::e2e::FakeGateway;
using test_support::e2e::GatewayLab;
using test_support::process::sh_quote;
using test_support::process::write_random;

constexpr const char* kToken = "tok-web-e2e";

std::string slurp(const fs::path& p) { return test_support::process::slurp(p); }

// A lab whose gateways pull with our own requester.
GatewayLab web_lab() {
  return GatewayLab({.name = "web-e2e",
                     .leaf_ips = {VethPair::kV4B, "127.0.0.1", "::1"},
                     .gateway_args = {"--blob-peer", test_support::binary_dir() + "/tools/blob_peer/blob_peer"}});
}

// curl of `url` in B into `out`; its exit status.
int curl_fetch(GatewayLab& lab, const std::string& url, const fs::path& out) {
  return lab.curl("-o " + sh_quote(out.string()) + " " + sh_quote(url));
}

const std::string kRegistered = "  Registered. The gateway is now pulling the file from this device...\n";

std::string header(const std::string& name) {
  return "\xE2\x9A\xA1 Kestrune \xE2\x80\x94 preparing a browser link for '" + name + "'...\n";
}

std::string success(const std::string& size, const std::string& days, const std::string& link) {
  return "\n  \xE2\x9C\x94 Uploaded to the gateway (" + size + ").\n" +
         "  You can close this now \xE2\x80\x94 the link works for " + days + " days,\n" +
         "  even while you're offline.\n\n  Share this link (opens in any browser, no app needed):\n\n      " + link + "\n\n";
}

// The link line of a success, or empty.
std::string link_of(const std::string& err) {
  const std::string mark = "\n      ";
  const auto at = err.rfind(mark);
  if (at == std::string::npos) return {};
  return err.substr(at + mark.size(), err.find('\n', at + 1) - at - mark.size());
}

TEST(WebE2e, TheLinkOpensInABrowserAndGivesBackTheFileUnderItsName) {
  GatewayLab lab = web_lab();
  auto gateway = lab.gateway("gateway");
  auto errors = lab.gateway("gateway-error");
  auto expired = lab.gateway("gateway-expired");
  auto slow = lab.gateway("gateway-ready");
  auto escaped = lab.gateway("gateway-escape");
  auto dying = lab.gateway("gateway-dying");

  Home photo_home, named_home, stranger, folder_home, missing_home, error_home, expired_home, ready_home, escape_home, dying_home;
  for (const Home* h : {&photo_home, &named_home, &folder_home, &error_home, &expired_home, &ready_home, &escape_home, &dying_home}) {
    h->set_setting("cloud_token", kToken);  // stored as an earlier version kept it: used unchanged
  }
  gateway->command(std::string("token ") + kToken + " device");
  const fs::path photo = photo_home.path() / "photo.bin";
  write_random(photo, 16u << 20, 1);
  const fs::path named = named_home.path() / "Фото 1.bin";
  write_random(named, 300'000, 2);
  fs::create_directories(folder_home.path() / "album");
  write_random(folder_home.path() / "album" / "a.bin", 1000, 3);
  const fs::path small = lab.dir() / "small.bin";
  write_random(small, 5000, 4);

  // Scripted registrations, each on a gateway of its own.
  for (FakeGateway* g : {errors.get(), expired.get(), slow.get(), escaped.get(), dying.get()}) {
    const std::string url = g == escaped.get() ? "https://x/w/\\u001b[2Jc" : g->url() + "/w/c1";
    g->command(R"(route POST /v1/weblink 200 {"code":"c1","url":")" + url + R"("})");
  }
  errors->command(R"(route GET /v1/weblink/c1/status 200 {"status":"error"})");
  expired->command(R"(route GET /v1/weblink/c1/status 200 {"status":"expired"})");
  slow->command(R"(route GET /v1/weblink/c1/status 200 {"status":"Ready","size":5000})");
  escaped->command(R"(route GET /v1/weblink/c1/status 200 {"status":"ready","size":5000})");
  dying->command(R"(route GET /v1/weblink/c1/status 200 {"status":"working"})");

  // All at once: each share waits its full online bound in a namespace without relays.
  auto photo_run = lab.start(photo_home, *gateway, {"web", "photo.bin", "--keep-days", "3"});
  auto named_run = lab.start(named_home, *gateway, {"web", named.string()});
  auto stranger_run = lab.start(stranger, *gateway, {"web", small.string()});
  auto folder_run = lab.start(folder_home, *gateway, {"web", "album"});
  auto missing_run = lab.start(missing_home, *gateway, {"web", "nothing-here.bin"});
  auto error_run = lab.start(error_home, *errors, {"web", small.string()});
  auto expired_run = lab.start(expired_home, *expired, {"web", small.string()});
  auto ready_run = lab.start(ready_home, *slow, {"web", small.string()});
  auto escape_run = lab.start(escape_home, *escaped, {"web", small.string()});
  auto dying_run = lab.start(dying_home, *dying, {"web", small.string()});

  // "Ready" is still working: a later "ready" ends it.
  ASSERT_TRUE(slow->wait_for("request GET /v1/weblink/c1/status", 2, 60s)) << slow->report();
  slow->command(R"(route GET /v1/weblink/c1/status 200 {"status":"ready","size":5000})");
  // A gateway that goes away while the command polls.
  ASSERT_TRUE(dying->wait_for("request GET /v1/weblink/c1/status", 1, 60s)) << dying->report();
  dying->kill();

  const auto rows = [](const Home& h) { return h.sqlite("SELECT direction, status FROM transfers;"); };
  ASSERT_EQ(photo_run->wait(120s), 0) << photo_run->report() << gateway->report();
  const std::string photo_err = photo_run->err();
  const std::string photo_link = link_of(photo_err);
  ASSERT_EQ(photo_link.rfind(gateway->url() + "/w/", 0), 0u) << photo_err;
  EXPECT_EQ(photo_err, header("photo.bin") + kRegistered + success("16.00 MiB", "3", photo_link));
  EXPECT_EQ(photo_run->out(), "");
  EXPECT_EQ(rows(photo_home), "send|stopped\n");

  ASSERT_EQ(named_run->wait(120s), 0) << named_run->report();
  const std::string named_link = link_of(named_run->err());
  EXPECT_EQ(named_run->err(), header("Фото 1.bin") + kRegistered + success("292.97 KiB", "7", named_link));

  EXPECT_EQ(stranger_run->wait(60s), 1);
  EXPECT_EQ(stranger_run->err(), header("small.bin") + "Error: web links need enrollment (run enroll/verify first)\n");
  EXPECT_EQ(rows(stranger), "send|stopped\n");
  EXPECT_EQ(folder_run->wait(60s), 1);
  EXPECT_EQ(folder_run->err(), header("album") + "Error: web links support single files for now (zip the folder first)\n");
  EXPECT_EQ(rows(folder_home), "send|stopped\n");
  EXPECT_EQ(missing_run->wait(60s), 1);
  EXPECT_EQ(missing_run->err().rfind(header("nothing-here.bin") + "Error: file or folder not found\n", 0), 0u)
      << missing_run->err();
  // Only the two enrolled files were registered.
  EXPECT_EQ(gateway->count("request POST /v1/weblink "), 2u) << gateway->report();

  EXPECT_EQ(error_run->wait(60s), 1);
  EXPECT_EQ(error_run->err(), header("small.bin") + kRegistered + "Error: the gateway could not fetch the file\n");
  EXPECT_EQ(rows(error_home), "send|stopped\n");
  EXPECT_EQ(expired_run->wait(60s), 1);
  EXPECT_EQ(expired_run->err(), header("small.bin") + kRegistered + "Error: the link expired before the upload finished\n");
  EXPECT_EQ(rows(expired_home), "send|stopped\n");
  EXPECT_EQ(ready_run->wait(60s), 0) << ready_run->report();
  EXPECT_EQ(ready_run->err(), header("small.bin") + kRegistered + success("4.88 KiB", "7", slow->url() + "/w/c1"));
  // The gateway's text reaches the terminal made safe.
  EXPECT_EQ(escape_run->wait(60s), 0) << escape_run->report();
  EXPECT_EQ(escape_run->err(), header("small.bin") + kRegistered + success("4.88 KiB", "7", "https://x/w/\xEF\xBF\xBD[2Jc"));
  EXPECT_EQ(dying_run->wait(60s), 1);
  EXPECT_EQ(dying_run->err().rfind(header("small.bin") + kRegistered + "Error: could not check the gateway\n\nCaused by:\n", 0), 0u)
      << dying_run->err();
  EXPECT_EQ(rows(dying_home), "send|stopped\n");

  // The device is gone: the gateway's copy still answers.
  const fs::path fetched = lab.dir() / "curl.bin";
  ASSERT_EQ(curl_fetch(lab, photo_link, fetched), 0);
  EXPECT_TRUE(slurp(fetched) == slurp(photo)) << "curl's copy differs";

  auto browser = test_support::browser::Browser::start(lab.pair().b(), lab.dir() / "browser", {lab.ca_pem()});
  ASSERT_TRUE(browser.has_value()) << browser.error().chain();
  (void)(*browser)->navigate(photo_link);
  auto saved = (*browser)->wait_for_download("photo.bin", 60s);
  ASSERT_TRUE(saved.has_value()) << saved.error().chain();
  EXPECT_TRUE(slurp(*saved) == slurp(photo)) << "the browser's copy differs";
  (void)(*browser)->navigate(named_link);
  auto saved_named = (*browser)->wait_for_download("Фото 1.bin", 60s);
  ASSERT_TRUE(saved_named.has_value()) << saved_named.error().chain();
  EXPECT_TRUE(slurp(*saved_named) == slurp(named)) << "the browser's copy differs";

  // The browser trusts only what its NSS database holds: a page from another CA is refused and no
  // request reaches the server.
  auto other = test_support::process::TestCa::create("Other CA");
  ASSERT_TRUE(other.has_value()) << other.error().chain();
  auto foreign_leaf = other->leaf("foreign", {}, {VethPair::kV4B});
  ASSERT_TRUE(foreign_leaf.has_value()) << foreign_leaf.error().chain();
  FakeGateway foreign(lab.pair(), *foreign_leaf, lab.dir(), "foreign", lab.gateway_args());
  foreign.command("route GET /page 200 {}");
  ASSERT_TRUE((*browser)->navigate(foreign.url() + "/page").has_value());
  auto source = (*browser)->page_source();
  ASSERT_TRUE(source.has_value()) << source.error().chain();
  EXPECT_NE(source->find("<title>Privacy error</title>"), std::string::npos) << source->substr(0, 2000);
  EXPECT_NE(source->find("ERR_CERT_AUTHORITY_INVALID"), std::string::npos);
  EXPECT_EQ(foreign.count("request "), 0u) << foreign.report();
}

}  // namespace
