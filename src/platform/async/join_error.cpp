/*
 * Turns the ways a task can end without a value into errors that pair a readable message with the
 * exception itself, which resume() later throws again in the joiner.
 */
#include "platform/async/join_error.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace platform::async {

JoinError::JoinError(JoinErrorKind kind, std::string message, std::exception_ptr e, error::Location where)
    : KindedError(kind, std::move(message), where), exception_(std::move(e)) {}

JoinError JoinError::panicked(const error::Panic& p) {
  return JoinError(JoinErrorKind::Panicked,
                   "task panicked at " + std::string(p.where().file) + ":" + std::to_string(p.where().line) +
                       ": " + p.message(),
                   std::make_exception_ptr(p), p.where());
}

JoinError JoinError::failed(std::exception_ptr e) {
  std::string what = "unknown exception";
  try {
    // An exception_ptr gives no access to its object, so it is thrown again to read its text; e
    // must not be null. A thrown int, say, leaves "task failed: unknown exception".
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
  }
  return JoinError(JoinErrorKind::Failed, "task failed: " + what, std::move(e), error::Location::current());
}

JoinError JoinError::cancelled() {
  return JoinError(JoinErrorKind::Cancelled, "task was cancelled", nullptr, error::Location::current());
}

void JoinError::resume() const {
  // Null here marks a cancelled task, which has no exception to pass on.
  if (exception_) std::rethrow_exception(exception_);
  throw boost::system::system_error(boost::asio::error::operation_aborted);
}

}  // namespace platform::async
