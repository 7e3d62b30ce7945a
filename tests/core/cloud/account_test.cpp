// Enrollment, lookup and the device sync against the fake web service over HTTPS, with a real
// history.db in a scratch HOME (the namespaces and the trust come from the binary's main).

#include "core/cloud/account.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>

#include "core/cloud/account_token.h"
#include "core/cloud/service_process.h"
#include "core/contacts.h"
#include "core/data_dir.h"
#include "core/keys.h"
#include "core/settings.h"
#include "support/log/captured_log.h"

namespace core::cloud {
namespace {

using core_test::test_id;

// The code the fake service "texted" to `number` (normalised), or empty.
std::string sent_code(const Service& service, const std::string& number) {
  std::smatch m;
  const std::string events = service.events();
  std::string code;
  // A bare `+` is a quantifier in a regex, so it is escaped first: `+15550100001` is searched for
  // as `sms \+15550100001 ([0-9]{6})`.
  const std::regex line("sms " + std::regex_replace(number, std::regex(R"(\+)"), R"(\+)") + " ([0-9]{6})");
  // Runs through to the last match, so after several messages to one number the newest code is
  // returned.
  for (auto it = std::sregex_iterator(events.begin(), events.end(), line); it != std::sregex_iterator(); ++it) {
    code = (*it)[1];
  }
  return code;
}

// Enrolls this HOME's device under `phone` through the fake service's own code.
void enroll_here(Service& service, const std::string& phone, const std::string& number) {
  // `phone` is the spelling sent to the service and `number` the normalised form its event log
  // uses, so callers pass both. A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_TRUE(enroll_phone(phone).has_value());
  const std::string code = sent_code(service, number);
  ASSERT_EQ(code.size(), 6u) << service.report();
  auto verified = verify_phone(phone, code);
  ASSERT_TRUE(verified.has_value()) << verified.error().chain();
}

// A failed read and a missing key both come back as "(none)".
std::string stored(std::string_view key) {
  auto value = get_setting(key);
  return value && *value ? **value : "(none)";
}

TEST(PhoneHash, KeepsAsciiDigitsAndPlusInOrder) {
  // The digest expected for `+15550109999`. The first five inputs reduce to that text once
  // everything but ASCII digits and `+` is dropped; digits of other scripts are dropped, not
  // converted. The last two keep no character at all, so both give the digest of empty input.
  const std::string plain = "d6793cafee143dab64595a0d6ef1f17cd3e7e39c1b87fdd338410e4c71cc4aaf";  // sha256sum
  const struct {
    std::string phone;
    std::string hash;
  } cases[] = {
      {"+1 (555) 010-9999", plain},
      {"+1-555-010-9999", plain},
      {"+15550109999", plain},
      {"+1555\xD9\xA3" "0109999", plain},           // an Arabic-Indic three
      {"+1555\xEF\xBC\x93" "01099tel99", plain},   // a full-width three, letters
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"ext.", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
  };
  for (const auto& c : cases) EXPECT_EQ(hash_phone_number(c.phone), c.hash) << c.phone;
  // The plus sign is part of what is hashed, so the same digits without it count as another
  // number.
  EXPECT_NE(hash_phone_number("15550109999"), plain);
}

TEST_F(ServiceFixture, EnrollAsksForACodeAndWordsARateLimitItself) {
  Service service(g_leaf);
  ServerVariable server(service.url());
  ASSERT_TRUE(enroll_phone("+1 555 010 0001").has_value());
  EXPECT_EQ(sent_code(service, "+15550100001").size(), 6u) << service.report();
  // The phone goes out as typed, although the fake logs its message under the normalised number.
  // No authorization is sent, since there is no token yet.
  EXPECT_EQ(service.requests().back(), "request POST /v1/enroll content-type=application/json; charset=utf-8 "
                                       R"(authorization=- body={"phone":"+1 555 010 0001"})");

  struct Case {
    std::string route;  // empty: the fake's own answer to a second request at once
    std::string error;
  };
  // The case without a route comes first, right after the accepted request, so the fake's own
  // limit answers it. A 429 gets the fixed wording whatever its body says, a 400 passes on the
  // server's message, and a reply without a message falls back to the status code.
  const Case cases[] = {
      {"", "a code was just sent — wait a minute before requesting another"},
      {R"(route POST /v1/enroll 429 {"message":"shown to nobody"})",
       "a code was just sent — wait a minute before requesting another"},
      {"route POST /v1/enroll 429 not-json", "a code was just sent — wait a minute before requesting another"},
      {R"(route POST /v1/enroll 400 {"message":"that is no phone number"})", "that is no phone number"},
      {"route POST /v1/enroll 503", "the server refused the request (HTTP 503)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    if (!c.route.empty()) service.command(c.route);
    auto sent = enroll_phone("+15550100001");
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().kind(), CloudErrorKind::Refused);
    EXPECT_EQ(sent.error().chain(), c.error);
  }
}

TEST_F(ServiceFixture, EnrollWithoutAServiceCarriesLibcurlsCause) {
  std::string url;
  {
    // Started only to obtain a URL; once the block ends, nothing answers there.
    Service gone(g_leaf);
    url = gone.url();
  }
  ServerVariable server(url);
  auto sent = enroll_phone("+15550100001");
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().kind(), CloudErrorKind::NoReply);
  EXPECT_EQ(sent.error().message(), "could not reach the Kestrune server");
  ASSERT_NE(sent.error().cause(), nullptr);
  // Leaving out the first letter accepts both "Connect" and "connect" in libcurl's wording.
  EXPECT_NE(sent.error().cause()->message().find("onnect"), std::string::npos) << sent.error().chain();
}

TEST_F(ServiceFixture, VerifyStoresTheTokenProtectedOnlyWhenTheReplyHoldsOne) {
  Service service(g_leaf);
  ServerVariable server(service.url());
  {
    // The home lives only for this block, so the token stored here cannot satisfy the "(none)"
    // checks further down.
    core_test::ScratchHome home;
    enroll_here(service, "+1 555 010 0001", "+15550100001");
    auto token = read_account_token();
    ASSERT_TRUE(token && *token);
    EXPECT_EQ((*token)->size(), 32u);
    // The setting must neither equal the token nor contain it, while `read_account_token` still
    // gives the token back: what is stored is a protected form, not the text itself.
    EXPECT_NE(stored("cloud_token"), **token);
    EXPECT_EQ(stored("cloud_token").find(**token), std::string::npos);
    EXPECT_EQ(stored("cloud_phone"), "+1 555 010 0001");
    EXPECT_NE(service.requests().back().find(R"("device_id":")" + *device_id_text() + R"(","phone":"+1 555 010 0001")"),
              std::string::npos)
        << service.requests().back();
  }

  struct Case {
    std::string route;  // empty: the fake's own answer to a wrong code
    std::string error;
  };
  // A 200 counts only if its body is an object whose `token` is a non-empty text. A missing,
  // numeric or empty token, an array and broken JSON all give the same error, while a refusal
  // passes on the server's message.
  const Case cases[] = {
      {"", "wrong code"},
      {R"(route POST /v1/verify 200 {"ok":true})", "bad server response"},
      {R"(route POST /v1/verify 200 {"token":12345})", "bad server response"},
      {R"(route POST /v1/verify 200 {"token":""})", "bad server response"},
      {R"(route POST /v1/verify 200 ["tok"])", "bad server response"},
      {"route POST /v1/verify 200 not-json", "bad server response"},
      {R"(route POST /v1/verify 403 {"message":"account locked"})", "account locked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    core_test::ScratchHome home;
    if (!c.route.empty()) service.command(c.route);
    // The fake's codes are six digits, so this text can never match one by chance.
    auto verified = verify_phone("+15550100001", "000000x");
    ASSERT_FALSE(verified.has_value());
    EXPECT_EQ(verified.error().chain(), c.error);
    EXPECT_EQ(stored("cloud_token"), "(none)");
    EXPECT_EQ(stored("cloud_phone"), "(none)");
  }

  // No device ID, no request.
  core_test::ScratchHome home;
  // Five bytes are not a valid key, so the device ID cannot be read and the call fails with a
  // local error.
  home.write("kestrune/identity.key", "short");
  // Earlier cases have already filled the request list, so only an unchanged count shows that
  // nothing was sent.
  const std::size_t before = service.requests().size();
  auto verified = verify_phone("+15550100001", "123456");
  ASSERT_FALSE(verified.has_value());
  EXPECT_EQ(verified.error().kind(), CloudErrorKind::Local);
  EXPECT_EQ(verified.error().chain(), "identity.key is corrupted (wrong size)");
  EXPECT_EQ(service.requests().size(), before);
}

TEST_F(ServiceFixture, LookupSendsHashesAndMatchesEachEntryToItsFirstInput) {
  Service service(g_leaf);
  ServerVariable server(service.url());
  auto none = lookup_phones({"+15550100002"});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind(), CloudErrorKind::NotEnrolled);
  EXPECT_EQ(none.error().message(), "not enrolled — run enrollment first");
  EXPECT_TRUE(service.requests().empty());

  // A second device on the fake's real account, found by a differently written number.
  std::string other;
  {
    // A separate home has its own identity key, which lets one process enroll as a second device.
    // Its ID is copied out because the home goes away with the block.
    core_test::ScratchHome home;
    enroll_here(service, "+1 555 010 0002", "+15550100002");
    other = *device_id_text();
  }
  enroll_here(service, "+15550100001", "+15550100001");
  auto found = lookup_phones({"+1 (555) 010-0002", "+15550100009"});
  ASSERT_TRUE(found.has_value()) << found.error().chain();
  // The match carries the number as the caller wrote it, not the spelling it was enrolled under,
  // and the unknown number is simply absent.
  EXPECT_EQ(*found, (std::vector<PhoneMatch>{{"+1 (555) 010-0002", other}}));
  auto nobody = lookup_phones({"+15550100009"});
  ASSERT_TRUE(nobody.has_value());
  EXPECT_TRUE(nobody->empty());

  const std::string h2 = hash_phone_number("+15550100002");
  const std::string h3 = hash_phone_number("+15550100003");
  struct Case {
    std::string reply;  // the route's status and body
    std::string outcome;
  };
  // In the first reply both H2 entries go to the first input with that hash, giving d2 and d2b.
  // The hash `ffff` belongs to no input and 7 is not an object, so both are dropped. The two H3
  // entries have a missing or numeric `device_id` and are kept with an empty one. For error
  // statuses the outcome is libcurl's text, not the server's message.
  const Case cases[] = {
      {R"(200 [{"phone_hash":"H2","device_id":"d2"},{"phone_hash":"H2","device_id":"d2b"},)"
       R"({"phone_hash":"ffff","device_id":"x"},{"phone_hash":"H3"},7,{"phone_hash":"H3","device_id":5}])",
       "+1 555 010 0002=d2 +1 555 010 0002=d2b +15550100003= +15550100003= "},
      {"200 []", ""},
      {R"(200 {"phone_hash":"H2"})", "error: expected an array, found object"},
      {"200 not-json", "error: the reply is not valid JSON"},
      {R"(500 {"message":"down"})", "error: lookup failed: The requested URL returned error: 500"},
      {R"(401 {"message":"unknown token"})", "error: lookup failed: The requested URL returned error: 401"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    // The hashes are lowercase hex, so inserting the first one cannot create an "H3" for the
    // second replacement to hit.
    const std::string body = std::regex_replace(std::regex_replace(c.reply, std::regex("H2"), h2), std::regex("H3"), h3);
    service.command("route POST /v1/lookup " + body);
    auto matches = lookup_phones({"+1 555 010 0002", "+15550100002", "+15550100003"});
    std::string outcome;
    if (!matches) {
      outcome = "error: " + matches.error().chain();
    } else {
      for (const auto& m : *matches) outcome += m.phone + "=" + m.device_id + " ";
    }
    EXPECT_EQ(outcome, c.outcome);
    // Both spellings of one number send their hash, in input order.
    EXPECT_NE(service.requests().back().find(R"(body={"phone_hashes":[")" + h2 + R"(",")" + h2 + R"(",")" + h3 + R"("]})"),
              std::string::npos)
        << service.requests().back();
  }
}

TEST_F(ServiceFixture, SyncAddsTheAccountsOtherDevicesAndRenamesNothing) {
  Service service(g_leaf);
  ServerVariable server(service.url());
  auto none = sync_my_devices();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "enroll this device first");
  EXPECT_TRUE(service.requests().empty());

  const std::string known_device = test_id(1), known_contact = test_id(2), fresh = test_id(3), fresh2 = test_id(4);
  struct Case {
    std::string name;
    std::vector<std::string> listed;  // "SELF" stands for this device
    std::string outcome;              // the count or the error, then the contacts "name=id-tail" by name
  };
  auto tail = [](const std::string& id) { return id.substr(0, 4); };
  // The number in "My device N" is the entry's place in the list with this device left out. In the
  // fourth case `known_device` is 1, `known_contact` 2, `fresh2` 3 and `fresh` 4. An ID listed
  // twice is added twice: the count is 2 and the later name, "My device 2", remains. A bad ID ends
  // the walk but does not undo earlier additions, so `fresh` stays and `fresh2` is never reached.
  const Case cases[] = {
      {"only this device", {"SELF"}, "0 | Desk=" + tail(known_device) + " Pat=" + tail(known_contact)},
      {"this device, a known one, a new one",
       {"SELF", known_contact, fresh},
       "1 | Desk=" + tail(known_device) + " My device 2=" + tail(fresh) + " Pat=" + tail(known_contact)},
      {"a new one listed twice",
       {fresh, fresh},
       "2 | Desk=" + tail(known_device) + " My device 2=" + tail(fresh) + " Pat=" + tail(known_contact)},
      {"known ones keep their names",
       {known_device, "SELF", known_contact, fresh2, fresh},
       "2 | Desk=" + tail(known_device) + " My device 3=" + tail(fresh2) + " My device 4=" + tail(fresh) +
           " Pat=" + tail(known_contact)},
      {"no device ID stops the walk",
       {fresh, "not-a-device", fresh2},
       "error: that doesn't look like a Kestrune device ID or address code | Desk=" + tail(known_device) +
           " My device 1=" + tail(fresh) + " Pat=" + tail(known_contact)},
      {"not an array of texts",
       {"NUMBER"},
       "error: expected an array of texts, found number in it | Desk=" + tail(known_device) + " Pat=" +
           tail(known_contact)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core_test::ScratchHome home;
    // Sync needs only a stored token here, because the device list is scripted; no enrollment is
    // made.
    ASSERT_TRUE(write_account_token("tok-sync").has_value());
    // Each home has its own device ID, so "SELF" can be filled in only inside the loop.
    const std::string self = *device_id_text();
    // One known ID is an own device and the other an ordinary contact; sync must leave both under
    // their names.
    ASSERT_TRUE(add_own_device("Desk", known_device).has_value());
    ASSERT_TRUE(add_contact("Pat", known_contact).has_value());
    std::string body = "[";
    for (const auto& id : c.listed) {
      // A size above 1 means an element already follows the opening bracket. The closing one is
      // added when the route is set.
      if (body.size() > 1) body += ",";
      body += id == "NUMBER" ? "7" : "\"" + (id == "SELF" ? self : id) + "\"";
    }
    service.command("route GET /v1/mydevices 200 " + body + "]");
    auto added = sync_my_devices();
    std::string outcome = added ? std::to_string(*added) : "error: " + added.error().message();
    outcome += " |";
    auto contacts = list_contacts();
    ASSERT_TRUE(contacts.has_value());
    for (const auto& r : *contacts) outcome += " " + r.name + "=" + tail(r.device_id);
    EXPECT_EQ(outcome, c.outcome);
    for (const auto& r : *contacts) {
      // `rfind` with position 0 tests for a prefix: entries named by the sync must be stored as
      // devices, not as ordinary contacts.
      if (r.name.rfind("My device", 0) == 0) {
        EXPECT_EQ(r.kind, "device");
      }
    }
  }
}

// The token and the numbers stay out of the log at the most verbose level, whatever the call.
TEST_F(ServiceFixture, NoTokenOrNumberReachesTheLog) {
  Service service(g_leaf);
  ServerVariable server(service.url());
  // Capturing starts before enrollment, so the requests that carry the number, the code and the
  // new token are covered too.
  test_support::CapturedLog log("trace");
  enroll_here(service, "+15550100001", "+15550100001");
  ASSERT_TRUE(lookup_phones({"+15550100001"}).has_value());
  ASSERT_TRUE(sync_my_devices().has_value());
  const std::string token = **read_account_token();
  // Without this check the loop below would also pass if curl's debug lines had never been
  // captured.
  EXPECT_TRUE(log.contains(platform::log::Level::Debug, "curl", ""));
  for (const auto& e : log.events()) {
    // "Bearer" catches the authorization header even if the token in it were masked, and the
    // number without `+1` also matches shorter spellings.
    for (const std::string& secret : {token, std::string("Bearer"), std::string("5550100001")}) {
      EXPECT_EQ(e.line.find(secret), std::string::npos) << e.line;
    }
  }
}

}  // namespace
}  // namespace core::cloud
