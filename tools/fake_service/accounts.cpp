/*
 * Turns one HTTP request into an account answer, or into nothing when the route is not an account
 * route. State builds up in order: enroll leaves a code under the normalised number, a verify that
 * matches it creates or extends the account and puts a new token in the shared table, and the two
 * token routes read what verify left. Enroll and verify both normalise the phone before they touch
 * a map, so "+1 555" and "+1555" reach the same entries.
 */
#include "accounts.h"

#include <openssl/evp.h>

#include <cstdio>
#include <random>
#include <set>

#include <nlohmann/json.hpp>

namespace fake_service {
namespace {

using Json = nlohmann::json;

const Answer kBadRequest{400, R"({"message":"bad request"})"};
const Answer kUnknownToken{401, R"({"message":"unknown token"})"};

std::string normalise(const std::string& phone) {
  std::string out;
  for (char c : phone) {
    if ((c >= '0' && c <= '9') || c == '+') out.push_back(c);
  }
  return out;
}

// The high half of each byte goes first, so 0xa5 becomes "a5" and the 32-byte digest 64 lowercase
// characters. `lookup` compares these strings exactly, so a hash sent in uppercase matches no
// account.
std::string sha256_hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char k[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(k[digest[i] >> 4]);
    out.push_back(k[digest[i] & 15]);
  }
  return out;
}

// One device, opened on first use and shared by the code and token draws.
std::random_device& entropy() {
  static std::random_device rd;
  return rd;
}

// The body as a JSON object with these string members, or nothing.
std::optional<Json> object_with(const std::string& body, std::initializer_list<const char*> keys) {
  // With exceptions off, malformed text parses to a discarded value, which is not an object and so
  // falls out at the next check.
  Json value = Json::parse(body, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  for (const char* key : keys) {
    if (!value.contains(key) || !value[key].is_string()) return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<Answer> Accounts::answer(const std::string& method, const std::string& path, const std::string& body,
                                       const std::string& authorization) {
  if (method == "POST" && path == "/v1/enroll") return enroll(body);
  if (method == "POST" && path == "/v1/verify") return verify(body);
  const bool lookup_route = method == "POST" && path == "/v1/lookup";
  const bool devices_route = method == "GET" && path == "/v1/mydevices";
  // A foreign route returns nothing before the token is looked at, so the caller can try its other
  // handlers instead of sending a 401.
  if (!lookup_route && !devices_route) return std::nullopt;
  const std::string prefix = "Bearer ";
  if (authorization.rfind(prefix, 0) != 0) return kUnknownToken;
  const auto token = tokens_.find(authorization.substr(prefix.size()));
  if (token == tokens_.end()) return kUnknownToken;
  return lookup_route ? lookup(body) : my_devices(token->second);
}

Answer Accounts::enroll(const std::string& body) {
  const auto request = object_with(body, {"phone"});
  if (!request) return kBadRequest;
  const std::string number = normalise((*request)["phone"].get<std::string>());
  const auto now = std::chrono::steady_clock::now();
  // A refused request leaves `sent` alone, so retrying does not lengthen the wait: after a code at
  // 0 s, a request at 59 s is refused and one at 60 s passes.
  if (auto it = codes_.find(number); it != codes_.end() && now - it->second.sent < std::chrono::seconds(60)) {
    return Answer{429, R"({"message":"slow down: the service's own words, never shown"})"};
  }
  // The remainder is 0 to 899999, so the code runs from 100000 to 999999 and has six digits
  // without padding; a draw of 900005 gives 100005.
  const std::string code = std::to_string(100000 + entropy()() % 900000);
  codes_[number] = Code{code, now};
  say_("sms " + number + " " + code);
  return Answer{200, "{}"};
}

Answer Accounts::verify(const std::string& body) {
  const auto request = object_with(body, {"code", "device_id", "phone"});
  if (!request) return kBadRequest;
  const std::string number = normalise((*request)["phone"].get<std::string>());
  const auto code = codes_.find(number);
  // A number that never enrolled gets the same answer as a wrong code.
  if (code == codes_.end() || code->second.code != (*request)["code"].get<std::string>()) {
    return Answer{400, R"({"message":"wrong code"})"};
  }
  const std::string device = (*request)["device_id"].get<std::string>();
  // The first successful verify of a number creates its account here; later ones find it and write
  // the same hash again.
  Account& account = accounts_[number];
  account.hash = sha256_hex(number);
  bool known = false;
  for (const auto& d : account.devices) known = known || d == device;
  if (!known) account.devices.push_back(device);
  std::string token;
  // Four 32-bit draws, each padded to eight hex digits, make a 32-character token; `part` has room
  // for the eight and the terminating null.
  for (int i = 0; i < 4; ++i) {
    char part[9];
    std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(entropy()()));
    token += part;
  }
  tokens_[token] = device;
  return Answer{200, Json{{"token", token}}.dump()};
}

Answer Accounts::lookup(const std::string& body) const {
  const Json request = Json::parse(body, nullptr, false);
  if (!request.is_object() || !request.contains("phone_hashes") || !request["phone_hashes"].is_array()) {
    return kBadRequest;
  }
  Json out = Json::array();
  std::set<std::string> seen;
  for (const Json& hash : request["phone_hashes"]) {
    // One element that is not a string refuses the whole request, even when earlier hashes have
    // already matched.
    if (!hash.is_string()) return kBadRequest;
    if (!seen.insert(hash.get<std::string>()).second) continue;
    for (const auto& [number, account] : accounts_) {
      if (account.hash != hash.get<std::string>()) continue;
      for (const auto& device : account.devices) out.push_back(Json{{"phone_hash", account.hash}, {"device_id", device}});
    }
  }
  return Answer{200, out.dump()};
}

// Accounts are searched in the order of their numbers, and the first one holding the device
// supplies the list.
Answer Accounts::my_devices(const std::string& device) const {
  for (const auto& [number, account] : accounts_) {
    for (const auto& d : account.devices) {
      if (d == device) return Answer{200, Json(account.devices).dump()};
    }
  }
  return Answer{200, Json(std::vector<std::string>{device}).dump()};
}

}  // namespace fake_service
