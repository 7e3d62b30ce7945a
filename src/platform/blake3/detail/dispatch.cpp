// Backend choice: the widest instruction set the CPU supports, unless a test or benchmark asked for
// another with use_backend.

#include <atomic>

#include "platform/blake3/blake3.h"
#include "platform/blake3/detail/impl.h"

namespace platform::blake3 {
namespace {

// Portable comes back by reference, so it can never be null here; a null from the others marks a
// backend that cannot run, and both available_backends and use_backend rely on that test.
const detail::Impl* impl_of(Backend backend) {
  switch (backend) {
    case Backend::Portable: return &detail::portable_impl();
    case Backend::Sse41: return detail::sse41_impl();
    case Backend::Avx2: return detail::avx2_impl();
    case Backend::Avx512: return detail::avx512_impl();
  }
  return nullptr;
}

Backend best_backend() {
  // The list starts with Portable and grows from narrow to wide, so it is never empty and its last
  // entry is the widest usable backend.
  auto all = available_backends();
  return all.back();
}

// The function-local static is initialised once, on first use, even when several threads arrive
// together.
std::atomic<Backend>& active_slot() {
  static std::atomic<Backend> slot{best_backend()};
  return slot;
}

}  // namespace

std::string_view backend_name(Backend backend) {
  switch (backend) {
    case Backend::Portable: return "portable";
    case Backend::Sse41: return "sse4.1";
    case Backend::Avx2: return "avx2";
    case Backend::Avx512: return "avx512";
  }
  return "unknown";
}

std::vector<Backend> available_backends() {
  std::vector<Backend> out{Backend::Portable};
  for (Backend b : {Backend::Sse41, Backend::Avx2, Backend::Avx512}) {
    if (impl_of(b) != nullptr) out.push_back(b);
  }
  return out;
}

Backend active_backend() { return active_slot().load(std::memory_order_relaxed); }

bool use_backend(Backend backend) {
  if (impl_of(backend) == nullptr) return false;
  active_slot().store(backend, std::memory_order_relaxed);
  return true;
}

namespace detail {
// Each thread keeps the table it last looked up and repeats the lookup only after the selected
// backend changes. The null test is needed for the first call, because cached already equals
// Portable then. The result is non-null since the slot only receives backends that impl_of could
// supply.
const Impl& active_impl() {
  static thread_local Backend cached = Backend::Portable;
  static thread_local const Impl* impl = nullptr;
  Backend now = active_backend();
  if (impl == nullptr || now != cached) {
    impl = impl_of(now);
    cached = now;
  }
  return *impl;
}
}  // namespace detail

}  // namespace platform::blake3
