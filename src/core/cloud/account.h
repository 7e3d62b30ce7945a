#pragma once
// The account on the web service, keyed by a phone number, and the directory it opens.
//
// Enrollment is two calls: `enroll_phone` asks the service to text a code to the number, and
// `verify_phone` sends the number, the code and this device's ID and keeps the account token it gets
// back (protected, account_token.h) with the number as typed under `cloud_phone`. Once enrolled,
// `lookup_phones` finds other people's devices by number (only SHA-256 hashes of the normalised
// numbers leave the device) and `sync_my_devices` adds the account's other devices to the contacts
// as the user's own.
//
// All four calls are blocking, make one request each on a client of their own and retry nothing;
// they run on the caller's thread and share nothing but history.db. No token and no phone number
// is logged.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/cloud/service_client.h"

namespace core::cloud {

// One user found by `lookup_phones`.
struct PhoneMatch {
  std::string phone;      // the caller's text exactly as passed in
  std::string device_id;  // as the service returned it (empty when it sent none): not checked here
  bool operator==(const PhoneMatch&) const = default;
};

// SHA-256 of the number's ASCII digits and "+" kept in order (every other character, non-ASCII
// digits included, dropped), as 64 lower-case hex digits. The empty text hashes like any other.
std::string hash_phone_number(std::string_view phone);

// POST /v1/enroll {"phone"} with the number as typed. Errors: NoReply "could not reach the Kestrune
// server"; Refused "a code was just sent — wait a minute before requesting another" for a 429
// whatever its body; otherwise Refused with the reply's "message" or the HTTP status text.
CloudResult<void> enroll_phone(std::string_view phone);

// POST /v1/verify {"code","device_id","phone"}; on success stores the token protected as
// `cloud_token`, then the number as typed as `cloud_phone` (a failed second store leaves the token
// stored). Errors: Local (nothing sent) when this device's ID cannot be made; NoReply and Refused as
// for `enroll_phone`; BadReply "bad server response" when the reply holds no non-empty "token" text
// (nothing stored); Local when a store fails.
CloudResult<void> verify_phone(std::string_view phone, std::string_view code);

// POST /v1/lookup {"phone_hashes": the inputs' hashes in order, duplicates kept}. Each reply element
// whose "phone_hash" equals an input's hash gives one match for the first such input; elements
// matching none are skipped. Empty: nobody found. Errors: NotEnrolled "not enrolled — run
// enrollment first" (nothing sent); NoReply "lookup failed" (also for a status of 400 or above, named
// in the cause); BadReply with the JSON reader's text when the body is not an array.
CloudResult<std::vector<PhoneMatch>> lookup_phones(const std::vector<std::string>& phones);

// GET /v1/mydevices; every listed ID other than this device's and not already a contact's is
// upserted as kind "device" named "My device N", N counting the listed IDs other than this device's
// from 1 in reply order (skipped ones use their number up). The contacts are read once, before the
// walk, so an ID listed twice is upserted twice and counted twice. Returns the count of upserts.
// Errors: NotEnrolled "enroll this device first" (nothing sent); NoReply "could not reach the
// server"; BadReply with the JSON reader's text when the body is not an array of texts; Local for
// the identity, the database or the first failing upsert (earlier upserts stay).
CloudResult<std::uint32_t> sync_my_devices();

}  // namespace core::cloud
