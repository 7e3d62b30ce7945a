/*
 * Keeps parked items as JSON text in one list per device and hands the whole list over on a GET.
 * Each answer carries its event line, which the caller prints, so refusals are reported as well.
 */
#include "mailbox.h"

#include <nlohmann/json.hpp>

namespace fake_service {

using Json = nlohmann::json;

MailboxAnswer Mailbox::answer(const std::string& method, const std::optional<std::string>& device,
                              const std::string& body) {
  if (!device) return {401, R"({"message":"unknown token"})", "mailbox refused " + method + " unknown token"};
  if (method == "POST") {
    const Json v = Json::parse(body, nullptr, false);
    // The payload must be present but may be any JSON value, null included.
    if (v.is_discarded() || !v.is_object() || !v.contains("to_device") || !v["to_device"].is_string() ||
        !v.contains("payload")) {
      return {400, R"({"message":"bad park"})", "mailbox refused POST bad body"};
    }
    const std::string to = v["to_device"].get<std::string>();
    Json element = Json::object();
    // The sender comes from the token, so a "from_device" in the body has no effect.
    element["from_device"] = *device;
    element["payload"] = v["payload"];
    items_[to].push_back(element.dump());
    return {201, R"({"ok":true})", "mailbox parked for " + to + " from " + *device};
  }
  if (method == "GET") {
    // Emptied before the answer is built, so a second GET gets "[]". The erase also removes the
    // empty entry that the lookup makes for a device with no items.
    std::vector<std::string> mine = std::move(items_[*device]);
    items_.erase(*device);
    std::string out = "[";
    // Joined as raw text, because an element from `add` need not be valid JSON.
    for (std::size_t i = 0; i < mine.size(); ++i) out += (i ? "," : "") + mine[i];
    out += "]";
    return {200, out, "mailbox handed " + std::to_string(mine.size()) + " to " + *device};
  }
  return {405, R"({"message":"no such method"})", "mailbox refused " + method};
}

}  // namespace fake_service
