/*
 * Makes the two gateway requests for browser links and turns the JSON replies into plain structs.
 * Each function hands an error from call_service up unchanged, then reads the reply. Fields are
 * picked leniently: a missing or wrongly typed one becomes an empty text or 0, not an error.
 */
#include "core/cloud/web_link.h"

#include <utility>

namespace core::cloud {
namespace {

using platform::error::unexpected;

std::string string_field(const Json& value, const char* key) {
  if (!value.is_object()) return {};
  const auto it = value.find(key);
  // The type test comes before get, which would throw on a number or null: {"code": 5} gives an
  // empty text.
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

CloudResult<WebLink> create_web_link(std::string_view ticket, std::string_view filename, std::uint32_t ttl_days,
                                     std::uint64_t size) {
  Json body;
  body["filename"] = std::string(filename);
  body["size"] = size;
  body["ticket"] = std::string(ticket);
  body["ttl_days"] = ttl_days;
  auto reply = call_service(ServiceCall::CreateWebLink, "/v1/weblink", body);
  if (!reply) return unexpected(std::move(reply.error()));
  auto value = read_server_reply(std::move(*reply));
  if (!value) return unexpected(std::move(value.error()));
  return WebLink{string_field(*value, "code"), string_field(*value, "url")};
}

CloudResult<WebLinkStatus> web_link_status(std::string_view code) {
  auto reply = call_service(ServiceCall::WebLinkStatus, "/v1/weblink/" + path_parameter(code) + "/status");
  if (!reply) return unexpected(std::move(reply.error()));
  auto value = parse_reply_json(reply->body);
  if (!value) return unexpected(CloudError(CloudErrorKind::BadReply, "the reply is not valid JSON"));
  // Stays like this, with an empty status and size 0, when the reply is valid JSON but not an
  // object, such as [].
  WebLinkStatus status{string_field(*value, "status"), 0};
  if (value->is_object()) {
    const auto size = value->find("size");
    // Only a whole number that is not negative; -1 and 1.5 read as none.
    if (size != value->end() && size->is_number_unsigned()) status.size = size->get<std::uint64_t>();
  }
  return status;
}

}  // namespace core::cloud
