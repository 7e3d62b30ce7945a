#pragma once
// The offline mailbox of the web service: a push that cannot reach its recipient parks its `Offer`
// there (`park_offer`), and an inbox collects what was parked for it when it starts
// (`check_mailbox`). Both calls carry the account token (`cloud_token`); the service keeps, hands out
// and forgets the items as it likes, and nothing here ever acknowledges one.
//
// Blocking, one HTTPS request each on a client of its own (service_client.h); call from a thread that
// may block (the runtime's blocking pool). Nothing is logged or retried.

#include <string>
#include <string_view>
#include <vector>

#include "core/cloud/service_client.h"
#include "core/signal/offer.h"
#include "platform/error/error.h"

namespace core::cloud {

// One parked offer as the service listed it.
struct MailboxItem {
  std::string from_device;  // the sender's ID as the service gives it; empty when not a string
  signal::Offer offer;
  bool operator==(const MailboxItem&) const = default;
};

inline constexpr std::string_view kMailboxPath = "/v1/offers";

// The request body of a park: {"payload":{...},"to_device":...}, compact, keys in ascending byte
// order at both levels, "note" only when the offer has one.
std::string park_offer_body(std::string_view to_device, const signal::Offer& offer);

// Parks `offer` for `to_device` (passed unchanged). No time limit. Errors:
//   "not enrolled — offline delivery needs enrollment"  no token (or the settings unreadable); nothing sent
//   "could not park the offer"   no reply, or a status of 400 and above (the client's error is the cause)
//   "server refused the offer"   a status from 300 to 399
// The reply's body is not read.
platform::error::Result<void> park_offer(std::string_view to_device, const signal::Offer& offer);

// The items of a mailbox reply's body, in its order: a JSON array (nesting bounded as every reply),
// each element's "payload" read as an `Offer` (object or array form; an element without one that
// decodes is dropped) and "from_device" taken when it is a string. A body that is not a JSON array
// fails with "error decoding response body". Pure.
platform::error::Result<std::vector<MailboxItem>> read_mailbox_body(std::string_view body);

// The offers parked for this device. Without a token: an empty list and nothing sent. Errors:
//   "could not check the mailbox"  no reply, or a status of 400 and above (the client's error is the cause)
//   a body over 10,485,760 bytes: the client's own TooLarge error, without context
//   read_mailbox_body's error, without context
platform::error::Result<std::vector<MailboxItem>> check_mailbox();

}  // namespace core::cloud
