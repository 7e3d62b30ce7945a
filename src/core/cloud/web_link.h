#pragma once
// Browser download links: registering a shared file's ticket with the gateway, which then pulls the
// file from this device over the blob protocol and serves it at a browser URL, and asking how far
// that pull has got.
//
// Both calls are blocking, make one request each on a client of their own and retry nothing; the
// `web` command runs the status call on the runtime's blocking pool. Registering needs the account
// token; asking for the status does not send it.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/cloud/service_client.h"

namespace core::cloud {

struct WebLink {
  std::string code;  // names the link to the gateway; empty when the reply holds no "code" text
  std::string url;   // the browser URL to hand out; empty when the reply holds no "url" text
  bool operator==(const WebLink&) const = default;
};

struct WebLinkStatus {
  std::string status;      // as the gateway sent it (empty when missing or not a text)
  std::uint64_t size = 0;  // the bytes it holds: "size" when a non-negative integer, else 0
  bool operator==(const WebLinkStatus&) const = default;
};

// The final status values, compared exactly (case and spaces matter); anything else is still working.
inline constexpr std::string_view kWebLinkReady = "ready";
inline constexpr std::string_view kWebLinkError = "error";
inline constexpr std::string_view kWebLinkExpired = "expired";

// POST /v1/weblink {"filename","size","ticket","ttl_days"} with the token. Errors: NotEnrolled
// "web links need enrollment (run enroll/verify first)" (nothing sent); NoReply "could not reach
// the gateway"; Refused with the error reply's "message" or its HTTP status text.
CloudResult<WebLink> create_web_link(std::string_view ticket, std::string_view filename, std::uint32_t ttl_days,
                                     std::uint64_t size);

// GET /v1/weblink/{code}/status without the token, 10 s overall; the code travels percent-encoded as
// one path segment. Errors: NoReply "could not check the gateway" with the cause (a status of 400 or
// above, or no reply in time); BadReply with the JSON reader's text when the body is not JSON.
CloudResult<WebLinkStatus> web_link_status(std::string_view code);

}  // namespace core::cloud
