#pragma once
// The process's own services of a receive: the device's endpoint bound on the current runtime, the
// process's blob store, the fetch into it, the "speed_hud" flag and warp.

#include "core/receive.h"

namespace core {

// Call from a task of the main runtime (the endpoint is bound on `Runtime::current()`).
ReceiveServices process_receive_services();

}  // namespace core
