#pragma once
// Why a spawned task produced no value.

#include <exception>
#include <string>

#include "platform/error/error.h"
#include "platform/error/panic.h"

namespace platform::async {

enum class JoinErrorKind {
  Panicked,   // an assertion or panic inside the task
  Failed,     // an exception escaped the task
  Cancelled,  // aborted through its join handle, or dropped by the runtime's shutdown
};

class JoinError : public error::KindedError<JoinErrorKind> {
 public:
  // Messages: "task panicked at FILE:LINE: MESSAGE", "task failed: WHAT", "task was cancelled".
  static JoinError panicked(const error::Panic& p);
  static JoinError failed(std::exception_ptr e);
  static JoinError cancelled();

  bool is_panic() const noexcept { return kind() == JoinErrorKind::Panicked; }
  bool is_cancelled() const noexcept { return kind() == JoinErrorKind::Cancelled; }

  // The exception that ended the task (a `Panic` for a panic); null when cancelled.
  const std::exception_ptr& exception() const noexcept { return exception_; }

  // Rethrows the task's exception in the caller, so a panic keeps unwinding (or, on a thread without a
  // panic guard, ends the process as a panic there would). Cancelled: throws operation_aborted.
  [[noreturn]] void resume() const;

 private:
  JoinError(JoinErrorKind kind, std::string message, std::exception_ptr e, error::Location where);
  std::exception_ptr exception_;
};

}  // namespace platform::async
