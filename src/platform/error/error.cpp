#include "platform/error/error.h"

#include <vector>

namespace platform::error {

Error::Error(std::string message, Location where) : message_(std::move(message)), where_(where) {}

std::string Error::chain() const {
  std::string out = message_;
  for (const Error* e = cause(); e != nullptr; e = e->cause()) {
    out += ": ";
    out += e->message();
  }
  return out;
}

std::string Error::report() const {
  std::string out = "Error: " + message_;
  std::vector<const Error*> causes;
  for (const Error* e = cause(); e != nullptr; e = e->cause()) causes.push_back(e);
  if (causes.empty()) return out;
  out += "\n\nCaused by:";
  if (causes.size() == 1) {
    out += "\n    " + causes[0]->message();
    return out;
  }
  for (std::size_t i = 0; i < causes.size(); ++i) {
    out += "\n    " + std::to_string(i) + ": " + causes[i]->message();
  }
  return out;
}

}  // namespace platform::error
