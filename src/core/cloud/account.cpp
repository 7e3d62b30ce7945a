/*
 * Turns four account operations into single JSON requests through `call_service` and keeps the
 * token, number and devices they yield in local storage. A missing reply is dealt with first, then
 * the shape of the reply, and local data is written only after both. Failures come back as
 * `CloudError`: `BadReply` for a malformed reply, while errors of the application core pass
 * through `local`. Enrolling has to come first, because `verify_phone` needs the code sent for it
 * and stores the token.
 */
#include "core/cloud/account.h"

#include <sodium.h>

#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/cloud/account_token.h"
#include "core/contacts.h"
#include "core/data_dir.h"
#include "core/settings.h"

namespace core::cloud {
namespace {

using platform::error::unexpected;

constexpr std::string_view kWaitForCode = "a code was just sent — wait a minute before requesting another";
constexpr std::string_view kBadResponse = "bad server response";

// A failure of the local state, shown exactly as the application core worded it.
CloudError local(CoreError cause) {
  // The message is read here, before the next statement moves `cause` away.
  CloudError err(CloudErrorKind::Local, cause.message());
  err.set_cause(std::move(cause));
  err.set_transparent();
  return err;
}

// The reply body read as one JSON array, or the reader's own complaint.
CloudResult<Json> read_array(const std::string& body, std::string_view expected) {
  auto value = parse_reply_json(body);
  if (!value) return unexpected(CloudError(CloudErrorKind::BadReply, "the reply is not valid JSON"));
  if (!value->is_array()) {
    return unexpected(CloudError(CloudErrorKind::BadReply,
                                 fmt::format("expected {}, found {}", expected, value->type_name())));
  }
  return std::move(*value);
}

// A text field of a reply element: missing, or not a string, reads as empty.
std::string text_field(const Json& element, const char* key) {
  // An element of the wrong shape reads like one without the key, so one odd element does not fail
  // a whole lookup.
  if (!element.is_object()) return {};
  const auto it = element.find(key);
  return it != element.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Formatting does not change the hash: "+1 (555) 010-0199" and "+15550100199" both reduce to the
// latter. No country code is added, so "5550100199" hashes differently.
std::string hash_phone_number(std::string_view phone) {
  std::string normalised;
  for (const char c : phone) {
    if ((c >= '0' && c <= '9') || c == '+') normalised.push_back(c);
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(normalised.data()), normalised.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof digest);
  for (const unsigned char b : digest) {
    // High half first: the byte 0xA7 becomes "a", then "7".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

CloudResult<void> enroll_phone(std::string_view phone) {
  Json body;
  body["phone"] = std::string(phone);
  auto reply = call_service(ServiceCall::EnrollPhone, "/v1/enroll", body);
  if (!reply) return unexpected(std::move(reply.error()));
  // The service's wording of a rate limit is not shown: ours says what to do.
  if (reply->status == 429) return unexpected(CloudError(CloudErrorKind::Refused, std::string(kWaitForCode)));
  // Called for its error alone: what an accepted reply contains is not used.
  auto value = read_server_reply(std::move(*reply));
  if (!value) return unexpected(std::move(value.error()));
  return {};
}

CloudResult<void> verify_phone(std::string_view phone, std::string_view code) {
  // Fetched before the request, so a device without an ID does not use up the code.
  auto device = device_id_text();
  if (!device) return unexpected(local(std::move(device.error())));
  Json body;
  body["code"] = std::string(code);
  body["device_id"] = std::move(*device);
  body["phone"] = std::string(phone);
  auto reply = call_service(ServiceCall::VerifyPhone, "/v1/verify", body);
  if (!reply) return unexpected(std::move(reply.error()));
  auto value = read_server_reply(std::move(*reply));
  if (!value) return unexpected(std::move(value.error()));
  // An empty token is no token: stored, every later call would send a bare "Bearer " and fail.
  const auto token = value->is_object() ? value->find("token") : value->end();
  // The order of the tests matters: the iterator is dereferenced only once it is known to point at
  // a member, and `get_ref` would throw on a value that is not a string.
  if (!value->is_object() || token == value->end() || !token->is_string() || token->get_ref<const std::string&>().empty()) {
    return unexpected(CloudError(CloudErrorKind::BadReply, std::string(kBadResponse)));
  }
  // The token is stored first, so a failure here leaves `cloud_phone` as it was.
  if (auto stored = write_account_token(token->get_ref<const std::string&>()); !stored) {
    return unexpected(local(std::move(stored.error())));
  }
  if (auto stored = put_setting("cloud_phone", phone); !stored) return unexpected(local(std::move(stored.error())));
  return {};
}

CloudResult<std::vector<PhoneMatch>> lookup_phones(const std::vector<std::string>& phones) {
  std::vector<std::string> hashes;
  hashes.reserve(phones.size());
  // `hashes[i]` belongs to `phones[i]`; the matching below relies on the two staying parallel.
  for (const std::string& phone : phones) hashes.push_back(hash_phone_number(phone));
  Json body;
  body["phone_hashes"] = hashes;
  auto reply = call_service(ServiceCall::LookupPhones, "/v1/lookup", body);
  if (!reply) return unexpected(std::move(reply.error()));
  auto list = read_array(reply->body, "an array");
  if (!list) return unexpected(std::move(list.error()));
  std::vector<PhoneMatch> matches;
  for (const Json& element : *list) {
    // A missing "phone_hash" reads as empty, which equals no 64-digit hash, so such an element is
    // skipped.
    const std::string hash = text_field(element, "phone_hash");
    for (std::size_t i = 0; i < hashes.size(); ++i) {
      if (hashes[i] == hash) {
        matches.push_back(PhoneMatch{phones[i], text_field(element, "device_id")});
        // One match per reply element: if `phones` holds "+1 555" and "+1555", both hash alike and
        // the first spelling gets it.
        break;
      }
    }
  }
  return matches;
}

CloudResult<std::uint32_t> sync_my_devices() {
  auto reply = call_service(ServiceCall::SyncMyDevices, "/v1/mydevices");
  if (!reply) return unexpected(std::move(reply.error()));
  auto list = read_array(reply->body, "an array of texts");
  if (!list) return unexpected(std::move(list.error()));
  // The whole reply is checked and copied before the database is opened, so one element of the
  // wrong type rejects the reply with no contact written.
  std::vector<std::string> listed;
  for (const Json& element : *list) {
    if (!element.is_string()) {
      return unexpected(CloudError(CloudErrorKind::BadReply,
                                   fmt::format("expected an array of texts, found {} in it", element.type_name())));
    }
    listed.push_back(element.get<std::string>());
  }
  auto self = device_id_text();
  if (!self) return unexpected(local(std::move(self.error())));
  auto db = history_db_path();
  if (!db) return unexpected(local(std::move(db.error())));
  auto contacts = query_contacts(*db, std::nullopt);
  if (!contacts) return unexpected(local(std::move(contacts.error())));
  // Taken once: the walk's own upserts do not count as known.
  std::set<std::string, std::less<>> known;
  for (const ContactRecord& c : *contacts) known.insert(c.device_id);

  std::uint32_t number = 0;
  std::uint32_t added = 0;
  for (const std::string& id : listed) {
    if (id == *self) continue;
    // Counted before the check for known contacts, so a name follows the position in the reply.
    // For a reply of this device, A, B and C with B already known, A becomes "My device 1", C
    // becomes "My device 3", and the result is 2.
    ++number;
    if (known.contains(id)) continue;
    auto stored = upsert_contact(*db, fmt::format("My device {}", number), id, "device");
    if (!stored) return unexpected(local(std::move(stored.error())));
    ++added;
  }
  return added;
}

}  // namespace core::cloud
