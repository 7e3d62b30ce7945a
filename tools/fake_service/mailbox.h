#pragma once
// The fake service's offline mailbox, behind POST and GET /v1/offers (see main.cpp).
//
// A park keeps `payload` for `to_device` with the poster's device (found by its token) as
// `from_device`; a check hands each of the caller's items out once, in the order parked. Both need a
// token that `token TOKEN DEVICE_ID` made known (else 401). `add` stores an element exactly as given,
// so tests can hand out what no client would park.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fake_service {

struct MailboxAnswer {
  unsigned status = 200;
  std::string body;
  std::string event;  // the event line to print
};

class Mailbox {
 public:
  // The answer to METHOD /v1/offers for `token` (the bearer token, empty when none) and the device
  // it names (nothing when unknown).
  MailboxAnswer answer(const std::string& method, const std::optional<std::string>& device, const std::string& body);
  // Keeps `element` (any text) for `device`.
  void add(const std::string& device, std::string element) { items_[device].push_back(std::move(element)); }

 private:
  std::map<std::string, std::vector<std::string>> items_;  // device -> array elements
};

}  // namespace fake_service
