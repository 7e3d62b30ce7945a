#pragma once
// One blocking HTTPS request on a client of its own.
//
// Every call makes a new libcurl easy handle, performs the one request and drops the handle: no
// connection, session or pool outlives a call. The handle speaks HTTPS only (an "http://" URL fails
// before anything is sent), never follows a redirect (a 3xx is a reply like any other), verifies the
// peer's certificate and name against the system's CA bundle, uses the proxy variables as libcurl
// reads them and sends the user agent "kestrune/1.3.2". A host that is "invalid" or under ".invalid"
// fails before libcurl sees it, so no resolver is ever asked for it.
//
// Any thread may call `perform`; calls share nothing. `init_https_client` must have run once, before
// the process starts a second thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/error/error.h"

namespace core::cloud {

// What the client does with a reply whose status is 400 or above.
enum class StatusTreatment {
  FailTheCall,        // the call fails with an HttpsError naming the status
  ReachTheOperation,  // the reply is returned like any other
};

enum class HttpsErrorKind {
  Transport,   // no reply: bad URL, refused scheme, name, connection, TLS, a time limit (libcurl's text)
  InvalidName, // the host lies under ".invalid"; nothing was asked of anyone
  Status,      // FailTheCall and a status of 400 or above (the message names it)
  TooLarge,    // the body went past the cap
  Sink,        // the caller's sink refused the body
};

class HttpsError : public platform::error::KindedError<HttpsErrorKind> {
 public:
  using KindedError::KindedError;
};

// The largest body `perform` keeps in memory: one byte more fails the call with TooLarge.
inline constexpr std::size_t kReplyBodyCap = 10'485'760;

struct HttpsRequest {
  std::string method = "GET";  // "GET", "POST" or "DELETE"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // name, value
  std::string body;                                          // sent for POST
  std::optional<std::chrono::milliseconds> time_limit;       // overall; none sets no limit
  StatusTreatment statuses = StatusTreatment::FailTheCall;
  // When set, each piece of the body is handed here instead of being kept (no cap applies); false
  // stops the transfer with a Sink error. Called on the calling thread, during `perform`.
  std::function<bool(std::span<const char>)> sink;
  // The most bytes one read of the body hands over (libcurl's receive buffer); 0 keeps its default.
  std::size_t read_size = 0;
  // When set, called once with the final reply's status and headers (names in lower case) before the
  // first piece of its body reaches `sink`, or after the transfer when the body is empty; false stops
  // the transfer with a Sink error. Called on the calling thread, during `perform`.
  std::function<bool(long status, const std::vector<std::pair<std::string, std::string>>& headers)> on_head;
};

// Limits on the connection itself, not on the request: a connect that does not finish, or a transfer
// that stalls below `low_speed_bytes` a second for `low_speed_time`, fails with Transport. A slow but
// moving download is never cut. Tests lower them; the program uses the defaults.
struct ConnectionLimits {
  std::chrono::milliseconds connect{30'000};
  std::chrono::seconds low_speed_time{60};
  long low_speed_bytes = 1;
};

struct HttpsReply {
  long status = 0;
  std::string body;  // empty when the request had a sink
};

// Initialises libcurl once for the process. Call before any second thread starts; later calls do
// nothing.
void init_https_client();

// Performs `request`. Errors: see HttpsErrorKind; a Transport error's message is libcurl's own.
platform::error::Result<HttpsReply, HttpsError> perform(const HttpsRequest& request,
                                                        const ConnectionLimits& limits = {});

}  // namespace core::cloud
