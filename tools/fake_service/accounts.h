#pragma once
// The fake service's accounts: the least an account needs, kept in memory.
//
//   POST /v1/enroll {"phone"}      keeps a fresh six-digit code for the number and prints
//                                  "sms NUMBER CODE" (what the service would text); a second request
//                                  for the number within 60 s answers 429 {"message"}
//   POST /v1/verify {"code","device_id","phone"}   the number's current code answers {"token": a
//                                  fresh token} and adds the device to the number's account (once);
//                                  any other code 400 {"message":"wrong code"}
//   POST /v1/lookup {"phone_hashes"} (token)   per distinct hash, in request order, of a number with
//                                  an account: one {"phone_hash","device_id"} per device, in
//                                  enrollment order
//   GET /v1/mydevices (token)      the account's device IDs, the caller's own included (a token of the
//                                  `token` command without an account: that device alone)
//
// Numbers are keyed normalised as the client hashes them (ASCII digits and "+" kept), and NUMBER in
// the event is that form. A code stays good until the next enroll of its number replaces it, so
// several devices can verify with one. An unknown or missing token answers 401 {"message":"unknown
// token"}. A body that is not the JSON the route needs answers 400 {"message":"bad request"}.
// Single-threaded: used on the io_context's one thread.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fake_service {

struct Answer {
  unsigned status = 200;
  std::string body;  // JSON
};

class Accounts {
 public:
  // `tokens` (token -> device ID) is the service's one token table, shared with the `token` command;
  // `say` prints an event line. Both must outlive this.
  Accounts(std::map<std::string, std::string>& tokens, std::function<void(const std::string&)> say)
      : tokens_(tokens), say_(std::move(say)) {}

  // The answer to one of the routes above, or nothing when (method, path) is none of them.
  std::optional<Answer> answer(const std::string& method, const std::string& path, const std::string& body,
                               const std::string& authorization);

 private:
  struct Code {
    std::string code;
    std::chrono::steady_clock::time_point sent;
  };
  struct Account {
    std::string hash;                  // SHA-256 hex of the normalised number
    std::vector<std::string> devices;  // in enrollment order
  };

  Answer enroll(const std::string& body);
  Answer verify(const std::string& body);
  Answer lookup(const std::string& body) const;
  Answer my_devices(const std::string& device) const;

  std::map<std::string, std::string>& tokens_;
  std::function<void(const std::string&)> say_;
  std::map<std::string, Code> codes_;         // normalised number -> last code sent
  std::map<std::string, Account> accounts_;   // normalised number -> account
};

}  // namespace fake_service
