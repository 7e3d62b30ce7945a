/*
 * Turns a named service call into an HTTPS request and its outcome into a reply or a worded
 * `CloudError`. `call_service` looks up the call's fixed profile, reads the account token if the
 * profile wants one, builds the request and hands it to `perform`. The operation can then pass the
 * reply to `read_server_reply`, which separates JSON results from refusals. The small URL and
 * header builders are also used by code that makes its requests without a profile.
 */
#include "core/cloud/service_client.h"

#include <cstdlib>
#include <utility>

#include "core/cloud/account_token.h"
#include "platform/log/log.h"
#include "platform/text/utf8.h"

#ifndef KESTRUNE_SERVICE_URL
#define KESTRUNE_SERVICE_URL "https://service.kestrune.invalid"
#endif

namespace core::cloud {
namespace {

using namespace std::chrono_literals;
using platform::error::unexpected;

constexpr std::string_view kReachServer = "could not reach the Kestrune server";
constexpr std::string_view kReachGateway = "could not reach the gateway";
constexpr std::string_view kDropsNeedEnrollment = "drop links need enrollment (run enroll/verify first)";

}  // namespace

// The entries are function-local statics, initialised once even with several threads, so the
// returned reference stays valid while the program runs. ReachTheOperation lets the caller see an
// error reply and its message; FailTheCall reduces a status of 400 or above to the call's
// `no_reply_text`.
const CallProfile& call_profile(ServiceCall call) {
  using enum StatusTreatment;
  static const CallProfile kEnroll{"POST", false, std::nullopt, ReachTheOperation, kReachServer, ""};
  static const CallProfile kVerify{"POST", false, std::nullopt, ReachTheOperation, kReachServer, ""};
  static const CallProfile kLookup{"POST", true, std::nullopt, FailTheCall, "lookup failed",
                                   "not enrolled — run enrollment first"};
  static const CallProfile kMyDevices{"GET", true, std::nullopt, FailTheCall, "could not reach the server",
                                      "enroll this device first"};
  // The flag fetch reports nothing; its text only names the failure in logs.
  static const CallProfile kFeatures{"GET", false, 5000ms, ReachTheOperation, "could not fetch the feature flags", ""};
  static const CallProfile kCreateWebLink{"POST", true, std::nullopt, ReachTheOperation, kReachGateway,
                                          "web links need enrollment (run enroll/verify first)"};
  static const CallProfile kWebLinkStatus{"GET", false, 10000ms, FailTheCall, "could not check the gateway", ""};
  static const CallProfile kCreateDropCode{"POST", true, std::nullopt, ReachTheOperation, kReachGateway,
                                           kDropsNeedEnrollment};
  static const CallProfile kRevokeDropCode{"DELETE", true, std::nullopt, FailTheCall, kReachGateway,
                                           kDropsNeedEnrollment};
  static const CallProfile kListDrops{"GET", true, std::nullopt, FailTheCall, kReachGateway, kDropsNeedEnrollment};
  static const CallProfile kDownloadDrop{"GET", true, std::nullopt, FailTheCall, "the gateway refused the download",
                                         kDropsNeedEnrollment};
  // Its outcome is ignored; the text only names it in logs.
  static const CallProfile kDeleteDrop{"DELETE", true, std::nullopt, FailTheCall, "could not delete the drop",
                                       kDropsNeedEnrollment};
  // There is no default case, so compilers can warn when a new `ServiceCall` is missing here.
  switch (call) {
    case ServiceCall::EnrollPhone: return kEnroll;
    case ServiceCall::VerifyPhone: return kVerify;
    case ServiceCall::LookupPhones: return kLookup;
    case ServiceCall::SyncMyDevices: return kMyDevices;
    case ServiceCall::FetchFeatureFlags: return kFeatures;
    case ServiceCall::CreateWebLink: return kCreateWebLink;
    case ServiceCall::WebLinkStatus: return kWebLinkStatus;
    case ServiceCall::CreateDropCode: return kCreateDropCode;
    case ServiceCall::RevokeDropCode: return kRevokeDropCode;
    case ServiceCall::ListDrops: return kListDrops;
    case ServiceCall::DownloadDrop: return kDownloadDrop;
    case ServiceCall::DeleteDrop: return kDeleteDrop;
  }
  // Reached only by a value outside the enumerators; it gives the function a result on every path.
  return kFeatures;
}

std::string_view default_server_url() { return KESTRUNE_SERVICE_URL; }

std::string server_base_url() {
  const char* value = std::getenv("KESTRUNE_SERVER");
  // A value that is not valid UTF-8 counts as unset, without any report.
  if (value != nullptr && platform::text::is_valid_utf8(value)) return value;
  return std::string(default_server_url());
}

std::string endpoint_url(std::string_view path) { return server_base_url() + std::string(path); }

// "a/b" becomes "a%2Fb" and ".." becomes "%2E%2E", while "a.b" stays as it is because dots are
// encoded only when they make up the whole value.
std::string path_parameter(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const bool dots_only = value == "." || value == "..";
  std::string out;
  out.reserve(value.size());
  for (const char ch : value) {
    // Plain char may be signed, and a byte such as 0xC3 would then give a negative index into
    // `kHex`; as unsigned it splits into 12 and 3, giving "%C3".
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '_' || c == '~' || (c == '.' && !dots_only);
    if (unreserved) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string authorization_value(std::string_view token) { return "Bearer " + std::string(token); }

HttpsRequest service_post(std::string url) {
  HttpsRequest request;
  request.method = "POST";
  request.url = std::move(url);
  // Only a starting value: `call_service` and the mailbox set their own treatment afterwards.
  request.statuses = StatusTreatment::ReachTheOperation;
  request.headers.emplace_back("content-type", std::string(kJsonContentType));
  return request;
}

CloudResult<HttpsReply> call_service(ServiceCall call, std::string_view path, const std::optional<Json>& body,
                                     const ConnectionLimits& limits, ReplyStream stream) {
  const CallProfile& profile = call_profile(call);
  std::optional<std::string> token;
  if (profile.uses_token) {
    auto read = read_account_token();
    // An unreadable token and an absent one give the same error, before any request is built.
    if (!read || !*read) return unexpected(CloudError(CloudErrorKind::NotEnrolled, std::string(profile.no_token_text)));
    token = std::move(**read);
  }
  HttpsRequest request;
  if (profile.method == "POST") {
    // Replaces the whole request, so this must come before the headers, limit and treatment are
    // set below.
    request = service_post(endpoint_url(path));
    // A POST without a body sends an empty JSON object. For other methods `body` is ignored.
    request.body = write_body(body.value_or(Json::object()));
  } else {
    request.method = std::string(profile.method);
    request.url = endpoint_url(path);
  }
  if (token) request.headers.emplace_back("authorization", authorization_value(*token));
  request.time_limit = profile.time_limit;
  request.statuses = profile.statuses;
  // `stream` was taken by value, so its headers and callbacks can be moved out; the extra headers
  // follow the content type and authorization.
  for (auto& header : stream.headers) request.headers.push_back(std::move(header));
  request.on_head = std::move(stream.on_head);
  request.sink = std::move(stream.sink);
  request.read_size = stream.read_size;
  // Logs the method and path but not the headers, which carry the token.
  KESTRUNE_DEBUG("core::cloud", "service request", {"method", request.method}, {"path", path});
  auto reply = perform(request, limits);
  if (!reply) {
    // The message has to be read before the error is moved into the cause below.
    KESTRUNE_DEBUG("core::cloud", "no reply", {"path", path}, {"error", reply.error().message()});
    return unexpected(platform::error::with_cause(CloudError(CloudErrorKind::NoReply, std::string(profile.no_reply_text)),
                                                  std::move(reply.error())));
  }
  KESTRUNE_DEBUG("core::cloud", "service reply", {"path", path}, {"status", static_cast<std::int64_t>(reply->status)});
  return std::move(*reply);
}

// A 204 with an empty body succeeds with null, so callers must check the shape themselves. A 409
// with {"message":"used"} is Refused with "used"; a 503 with an HTML page gets the fallback text
// ending in "(HTTP 503)". For FailTheCall calls only 3xx can be refused here, since higher
// statuses never become a reply.
CloudResult<Json> read_server_reply(HttpsReply reply) {
  Json value = parse_reply_json(reply.body).value_or(Json());
  if (reply.status >= 200 && reply.status <= 299) return value;
  if (value.is_object()) {
    const auto it = value.find("message");
    if (it != value.end() && it->is_string()) return unexpected(CloudError(CloudErrorKind::Refused, it->get<std::string>()));
  }
  return unexpected(CloudError(CloudErrorKind::Refused,
                               "the server refused the request (HTTP " + std::to_string(reply.status) + ")"));
}

}  // namespace core::cloud
