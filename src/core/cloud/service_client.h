#pragma once
// What every call to the web service shares: where the service is, how a request is built and the
// account token attached, how a reply is read and how a failure is worded.
//
// Each call is one blocking HTTPS request on a client of its own (https_client.h), made from a plain
// thread or the runtime's blocking pool; nothing here is asynchronous and nothing is retried. Calls
// share no state but the settings table.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/cloud/https_client.h"
#include "core/cloud/service_json.h"
#include "platform/error/error.h"

namespace core::cloud {

enum class CloudErrorKind {
  NoReply,      // the call's transport text; the HttpsError is the cause
  NotEnrolled,  // the call's enrollment text: no token, or the settings could not be read
  Refused,      // an error reply: its "message", else "the server refused the request (HTTP {})"
  BadReply,     // a success reply of the wrong shape: the call's own text or the JSON reader's
  Local,        // the settings, contacts or identity failed: transparent over the CoreError (cause)
};

class CloudError : public platform::error::KindedError<CloudErrorKind> {
 public:
  using KindedError::KindedError;
};

template <class T>
using CloudResult = platform::error::Result<T, CloudError>;

// The calls of the service, each with its fixed way of being made.
enum class ServiceCall {
  EnrollPhone,
  VerifyPhone,
  LookupPhones,
  SyncMyDevices,
  FetchFeatureFlags,
  CreateWebLink,
  WebLinkStatus,
  CreateDropCode,
  RevokeDropCode,
  ListDrops,
  DownloadDrop,
  DeleteDrop,
};

struct CallProfile {
  std::string_view method;                          // of the call's (first) request
  bool uses_token;                                  // sends "authorization: Bearer {token}"
  std::optional<std::chrono::milliseconds> time_limit;  // overall; none for most calls
  StatusTreatment statuses;
  std::string_view no_reply_text;  // the message when no reply is obtained
  std::string_view no_token_text;  // the message without a token (empty for calls without one)
};

// The one table of methods, tokens, limits, status treatments and failure texts.
const CallProfile& call_profile(ServiceCall call);

// The built-in base URL (a build setting), used when KESTRUNE_SERVER is unset.
std::string_view default_server_url();

// KESTRUNE_SERVER when set and valid UTF-8, used unchanged (not trimmed; empty stays empty; a trailing
// "/" stays); else the built-in default. Read at every call.
std::string server_base_url();

// The base URL followed directly by `path` ("/v1/enroll").
std::string endpoint_url(std::string_view path);

// A path parameter (a code or an id from the service or the user) made safe to place in a path:
// every byte outside RFC 3986's unreserved set (ALPHA DIGIT "-" "." "_" "~") is percent-encoded, and
// so are the dots of "." and "..". Well-formed codes come back unchanged.
std::string path_parameter(std::string_view value);

// "Bearer {token}".
std::string authorization_value(std::string_view token);

// A POST of `url` whose replies of any status reach the caller, with the JSON content type.
HttpsRequest service_post(std::string url);

// Makes `call`'s request of `path` (with `body` for a POST) as the table says: reads the token first
// when the call uses one (NotEnrolled, nothing sent, when it is missing or unreadable), then sends.
// NoReply with the HttpsError as cause when no reply is obtained (for FailTheCall calls an error
// status counts as none). `stream` (the drop download) adds headers and takes the reply's head and
// body instead of memory.
struct ReplyStream {
  std::vector<std::pair<std::string, std::string>> headers;  // sent besides the call's own
  decltype(HttpsRequest::on_head) on_head;
  decltype(HttpsRequest::sink) sink;
  std::size_t read_size = 0;
};
CloudResult<HttpsReply> call_service(ServiceCall call, std::string_view path, const std::optional<Json>& body = {},
                                     const ConnectionLimits& limits = {}, ReplyStream stream = {});

// The reply's JSON (a body that is not JSON reads as null) for a status of 200 to 299; otherwise
// Refused with the reply's string "message" when it has one, else "the server refused the request
// (HTTP {status})". No cause.
CloudResult<Json> read_server_reply(HttpsReply reply);

}  // namespace core::cloud
