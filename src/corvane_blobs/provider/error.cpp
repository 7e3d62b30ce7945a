#include "corvane_blobs/provider/error.h"

namespace corvane_blobs::provider {

std::uint64_t stream_error_code(const Error& err) {
  std::uint64_t code = 3;
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (auto* p = dynamic_cast<const ProgressError*>(e)) code = p->code();
  }
  return code;
}

}  // namespace corvane_blobs::provider
