#pragma once
// `StaggeredError`: the error of a staggered lookup (staggered.h).

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/error/stack_error.h"

namespace corvane_dns::dns {

// The error of a staggered lookup whose attempts all failed: `errors`, one per attempt in the order
// they failed. Message "no calls succeeded: [" + every error's message, nothing between them, + "]";
// alternate debug "StaggeredError { errors: [..], meta: .. }". `E` is an error of this layer.
template <class E>
class StaggeredError : public platform::error::StackError {
  static_assert(std::is_base_of_v<platform::error::Error, E>);

 public:
  explicit StaggeredError(std::vector<E> errors, platform::error::ErrorLocation where = platform::error::ErrorLocation::current())
      : StackError("StaggeredError", "", text_of(errors), where), errors_(std::move(errors)) {
    std::string list = "[";
    for (std::size_t i = 0; i < errors_.size(); ++i) list += (i ? ", " : "") + platform::error::alternate_debug(errors_[i]);
    add_field("errors", list + "]");
  }

  const std::vector<E>& errors() const noexcept { return errors_; }

 private:
  static std::string text_of(const std::vector<E>& errors) {
    std::string out = "no calls succeeded: [";
    for (const E& e : errors) out += e.message();
    return out + "]";
  }
  std::vector<E> errors_;
};

}  // namespace corvane_dns::dns
