#include "corvane_blobs/provider/error.h"

#include "corvane_blobs/api/progress_error.h"

namespace corvane_blobs::provider {

std::uint64_t ProgressError::code() const noexcept {
  switch (kind()) {
    case ProgressErrorKind::Limit: return 2;
    case ProgressErrorKind::Permission: return 1;
    case ProgressErrorKind::Internal: return 3;
  }
  return 3;
}

std::uint64_t stream_error_code(const Error& err) {
  // Refusals come as either form: the provider's own, or the blob API's inside an export error.
  std::uint64_t code = 3;
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (auto* p = dynamic_cast<const ProgressError*>(e)) code = p->code();
    if (auto* p = dynamic_cast<const api::ProgressError*>(e)) code = p->code();
  }
  return code;
}

}  // namespace corvane_blobs::provider
