/*
 * Builds the errors an event consumer refuses or fails a request with, and turns each into a close
 * code and a debug text. Both `code` and `debug` branch on the kind the factory set, so a new kind
 * needs a branch in each.
 */
#include "corvane_blobs/api/progress_error.h"

namespace corvane_blobs::api {

namespace {
std::string progress_meta_debug(const platform::error::Location& where) {
  std::string text = platform::error::location_text(where);
  return text.empty() ? "None" : text;
}
}  // namespace

ProgressError ProgressError::limit(Location where) { return ProgressError(ProgressErrorKind::Limit, "limit", where); }
ProgressError ProgressError::permission(Location where) {
  return ProgressError(ProgressErrorKind::Permission, "permission", where);
}
ProgressError ProgressError::internal(RpcError source, Location where) {
  ProgressError e(ProgressErrorKind::Internal, "ProgressError::Internal", where);
  e.set_cause(std::move(source));
  e.set_transparent();
  return e;
}

std::uint64_t ProgressError::code() const noexcept {
  switch (kind()) {
    case ProgressErrorKind::Limit:
      return 2;
    case ProgressErrorKind::Permission:
      return 1;
    case ProgressErrorKind::Internal:
      return 3;
  }
  return 3;
}

std::string ProgressError::debug() const {
  // The closing brace is already in `meta`, so each branch below adds just its opening part.
  const std::string meta = "meta: " + progress_meta_debug(where()) + " }";
  switch (kind()) {
    case ProgressErrorKind::Limit:
      return "Limit { " + meta;
    case ProgressErrorKind::Permission:
      return "Permission { " + meta;
    case ProgressErrorKind::Internal:
      // The cast is unchecked: it relies on `internal`, the one factory of this kind, having
      // stored an `RpcError` as the cause.
      return "Internal { source: " + static_cast<const RpcError*>(cause())->debug() + ", " + meta;
  }
  return {};
}

}  // namespace corvane_blobs::api
