#pragma once
// Cancels a token when its owner's state goes, however it goes: a normal end, an abort that destroys
// a task's frame, or unwinding. Holders of clones of the token can so observe that the owner stopped.
//
//   DropGuard stop_guard(router_token);   // a local of the task body: cancelled with its frame
//
// Move-only; a moved-from guard cancels nothing.

#include <optional>
#include <utility>

#include "platform/async/cancellation_token.h"

namespace platform::async {

class DropGuard {
 public:
  explicit DropGuard(CancellationToken token) : token_(std::move(token)) {}
  DropGuard(DropGuard&& o) noexcept : token_(std::exchange(o.token_, std::nullopt)) {}
  DropGuard& operator=(DropGuard&& o) noexcept {
    if (this != &o) {
      if (token_) token_->cancel();
      token_ = std::exchange(o.token_, std::nullopt);
    }
    return *this;
  }
  DropGuard(const DropGuard&) = delete;
  DropGuard& operator=(const DropGuard&) = delete;
  ~DropGuard() {
    if (token_) token_->cancel();
  }

 private:
  std::optional<CancellationToken> token_;
};

}  // namespace platform::async
