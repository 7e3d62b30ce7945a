#pragma once
// Error values shared by every module.
//
// An `Error` carries a human-readable message, the place where it arose and optionally the error that
// caused it (kept with its full type, so callers further up can still inspect it). Each module derives
// its own error type from `KindedError<Kind>` with an enumerated kind and sorts errors by kind through
// named predicates. Errors never carry secrets: their messages end up on the console and in logs.
//
// Two renderings exist: `chain()` is the one-line form "msg: cause: cause" used in log fields and
// contexts; `report()` is what a failed command prints before exiting with status 1.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "platform/error/location.h"

namespace platform::error {

class Error {
 public:
  explicit Error(std::string message, Location where = Location::current());
  virtual ~Error() = default;
  Error(const Error&) = default;
  Error(Error&&) noexcept = default;
  Error& operator=(const Error&) = default;
  Error& operator=(Error&&) noexcept = default;

  const std::string& message() const noexcept { return message_; }

  // A transparent error (one that only names where its cause passed through, such as
  // "ProgressError::Internal") shows its cause's text in its place: `display()`, `chain()` and
  // `report()` skip it. Without a cause it shows its own message.
  Error& set_transparent() {
    transparent_ = true;
    return *this;
  }
  bool is_transparent() const noexcept { return transparent_ && cause_ != nullptr; }
  // The text this error shows: its message, or for a transparent error its cause's `display()`.
  const std::string& display() const noexcept;
  const Location& where() const noexcept { return where_; }

  // The direct cause, or null. The pointee lives as long as any copy of this error.
  const Error* cause() const noexcept { return cause_.get(); }
  const std::shared_ptr<const Error>& shared_cause() const noexcept { return cause_; }

  // Sets the cause, keeping its dynamic type. Returns *this for chaining.
  template <class E>
  Error& set_cause(E cause) {
    cause_ = std::make_shared<const E>(std::move(cause));
    return *this;
  }
  Error& set_shared_cause(std::shared_ptr<const Error> cause) {
    cause_ = std::move(cause);
    return *this;
  }

  // "msg: cause: cause ..." on one line (transparent levels skipped).
  std::string chain() const;

  // The report of a failed command, without its final line feed (the caller writes the report and
  // then exactly one line feed):
  //
  //   Error: outer message            Error: outer message
  //
  //   Caused by:                      Caused by:
  //       the only cause                  0: first cause
  //                                       1: second cause, whose message
  //                                          goes on on a second line
  //
  // With one cause, its line is indented by four spaces; with several, each index is right-aligned in
  // five characters and followed by ": ". Further lines of a multi-line cause message are indented by
  // four spaces (one cause) or seven (numbered) so they align under the first. Without causes the
  // report is the first line alone.
  std::string report() const;

 private:
  std::string message_;
  Location where_;
  std::shared_ptr<const Error> cause_;
  bool transparent_ = false;
};

// An error whose variety callers can test: `Kind` is a module's enumeration.
template <class Kind>
class KindedError : public Error {
 public:
  KindedError(Kind kind, std::string message, Location where = Location::current())
      : Error(std::move(message), where), kind_(kind) {}

  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// Returns `err` with `cause` set as its cause.
template <class E, class C>
E with_cause(E err, C cause) {
  err.set_cause(std::move(cause));
  return err;
}

// Wraps `cause` in a plain error with the one-line context `message` (the "caller adds a context" habit).
template <class C>
Error context(std::string message, C cause, Location where = Location::current()) {
  Error err(std::move(message), where);
  err.set_cause(std::move(cause));
  return err;
}

template <class T, class E = Error>
using Result = tl::expected<T, E>;

using tl::unexpected;

// Finds the first error in the chain of `err` (itself included) whose dynamic type is `E`.
template <class E>
const E* find_in_chain(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (auto* hit = dynamic_cast<const E*>(e)) return hit;
  }
  return nullptr;
}

}  // namespace platform::error
