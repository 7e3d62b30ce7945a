/*
 * Picks the reset code for a failed stream and renders the handler errors for debugging, with the
 * variant name taken from the error's kind where there is more than one.
 */
#include "corvane_blobs/provider/error.h"

namespace corvane_blobs::provider {

std::uint64_t stream_error_code(const Error& err) {
  std::uint64_t code = 3;
  // Walks the whole chain and lets each later match overwrite the code, so the innermost wins: a
  // HandleGetError around a Limit refusal gives 2, one around a plain I/O error stays at 3.
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (auto* p = dynamic_cast<const ProgressError*>(e)) code = p->code();
  }
  return code;
}

}  // namespace corvane_blobs::provider

namespace corvane_blobs::provider {

std::string HandleGetError::debug() const {
  const char* variant = kind() == HandleGetErrorKind::ExportTrellane ? "ExportTrellane" : "InvalidHashSeq";
  return util::error_debug(variant, source_debug_, where());
}

std::string HandleGetManyError::debug() const { return util::error_debug("ExportTrellane", source_debug_, where()); }

std::string HandlePushError::debug() const {
  const char* variant = "Request";
  if (kind() == HandlePushErrorKind::ExportTrellane) variant = "ExportTrellane";
  if (kind() == HandlePushErrorKind::InvalidHashSeq) variant = "InvalidHashSeq";
  return util::error_debug(variant, source_debug_, where());
}

std::string HandleObserveError::debug() const {
  const char* variant = kind() == HandleObserveErrorKind::RemoteClosed ? "RemoteClosed" : "ObserveStreamClosed";
  return util::error_debug(variant, source_debug_, where());
}

}  // namespace corvane_blobs::provider
