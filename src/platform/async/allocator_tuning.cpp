/*
 * Fixes two process-wide malloc thresholds, which also turns off glibc's dynamic adjustment of
 * them.
 */
#include "platform/async/allocator_tuning.h"

#include <malloc.h>

namespace platform::async {

void tune_allocator_for_transfers() {
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

}  // namespace platform::async
