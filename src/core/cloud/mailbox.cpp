/*
 * Parks offers in the service's mailbox and reads back the ones waiting for this device. Both
 * directions take the account token first, build their request through `mailbox_request` and make
 * one `perform` call; they bypass `call_service` and word their own errors. Parking writes the
 * offer as JSON, while checking passes each listed payload to the signal module's offer parser.
 */
#include "core/cloud/mailbox.h"

#include <span>
#include <utility>

#include "core/cloud/account_token.h"

namespace core::cloud {
namespace {

using platform::error::Error;
using platform::error::Result;
using platform::error::unexpected;

constexpr std::string_view kNotEnrolled = "not enrolled — offline delivery needs enrollment";

// The token, or nothing when it is absent or the settings cannot be read (the failure is dropped).
std::optional<std::string> token() {
  auto read = read_account_token();
  if (!read || !*read) return std::nullopt;
  return std::move(**read);
}

// Leaves the body to the caller.
HttpsRequest mailbox_request(std::string_view method, std::string_view token_text) {
  HttpsRequest request;
  if (method == "POST") {
    request = service_post(endpoint_url(kMailboxPath));
  } else {
    request.method = std::string(method);
    request.url = endpoint_url(kMailboxPath);
  }
  request.headers.emplace_back("authorization", authorization_value(token_text));
  // Overrides what `service_post` set, so a status of 400 or above comes back from `perform` as an
  // error for both methods.
  request.statuses = StatusTreatment::FailTheCall;
  return request;
}

}  // namespace

std::string park_offer_body(std::string_view to_device, const signal::Offer& offer) {
  Json payload = Json::object();
  // Keys are added in ascending byte order, here and in `body`; keep that order when adding a
  // field.
  payload["file_count"] = offer.file_count;
  payload["is_folder"] = offer.is_folder;
  payload["name"] = offer.name;
  if (offer.note) payload["note"] = *offer.note;
  payload["size"] = offer.size;
  payload["ticket"] = offer.ticket;
  Json body = Json::object();
  body["payload"] = std::move(payload);
  body["to_device"] = std::string(to_device);
  return write_body(body);
}

Result<void> park_offer(std::string_view to_device, const signal::Offer& offer) {
  const auto bearer = token();
  if (!bearer) return unexpected(Error(std::string(kNotEnrolled)));
  HttpsRequest request = mailbox_request("POST", *bearer);
  request.body = park_offer_body(to_device, offer);
  auto reply = perform(request);
  if (!reply) return unexpected(platform::error::context("could not park the offer", std::move(reply.error())));
  // Only 3xx can get here: redirects are not followed, and 400 and above already failed in
  // `perform`.
  if (reply->status > 299) return unexpected(Error("server refused the offer"));
  return {};
}

// Bad elements are skipped so that one of them does not cost the rest. From [7,
// {"from_device":"a"}, {"from_device":5,"payload":P}] with P a valid offer, one item results, its
// `from_device` empty.
Result<std::vector<MailboxItem>> read_mailbox_body(std::string_view body) {
  auto parsed = parse_reply_json(body);
  if (!parsed || !parsed->is_array()) return unexpected(Error("error decoding response body"));
  std::vector<MailboxItem> items;
  for (const Json& element : *parsed) {
    if (!element.is_object()) continue;
    const auto payload = element.find("payload");
    if (payload == element.end()) continue;
    // The offer parser takes bytes, so the payload is written out again; the replace handler
    // substitutes invalid UTF-8 where dump would otherwise throw.
    const std::string text = payload->dump(-1, ' ', false, Json::error_handler_t::replace);
    auto offer = signal::parse_offer(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (!offer) continue;
    MailboxItem item;
    const auto from = element.find("from_device");
    if (from != element.end() && from->is_string()) item.from_device = from->get<std::string>();
    item.offer = std::move(*offer);
    items.push_back(std::move(item));
  }
  return items;
}

Result<std::vector<MailboxItem>> check_mailbox() {
  const auto bearer = token();
  // Not being enrolled is an ordinary empty mailbox here, whereas `park_offer` treats it as an
  // error.
  if (!bearer) return std::vector<MailboxItem>{};
  auto reply = perform(mailbox_request("GET", *bearer));
  if (!reply) {
    if (reply.error().kind() == HttpsErrorKind::TooLarge) return unexpected(Error(std::move(reply.error())));
    return unexpected(platform::error::context("could not check the mailbox", std::move(reply.error())));
  }
  return read_mailbox_body(reply->body);
}

}  // namespace core::cloud
