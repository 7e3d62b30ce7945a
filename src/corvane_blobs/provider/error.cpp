#include "corvane_blobs/provider/error.h"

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
  const ProgressError* innermost = nullptr;
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (auto* p = dynamic_cast<const ProgressError*>(e)) innermost = p;
  }
  return innermost != nullptr ? innermost->code() : 3;
}

}  // namespace corvane_blobs::provider
