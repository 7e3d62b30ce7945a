#pragma once
// What a `Monitor` watches: something that can be read whole and that says when it may have changed.
// The kernel's network (`NetlinkNetwork`) is one; tests feed a monitor from a script of their own
// (tests/support/netmon/scripted_network.h) through this same narrow interface, so the monitor's own
// logic (coalescing, re-reads on request, publishing only what differs) runs unchanged on both.

#include <memory>
#include <variant>

#include "platform/async/channel.h"
#include "platform/async/runtime.h"
#include "platform/error/error.h"
#include "platform/error/io_error.h"
#include "platform/netmon/state.h"

namespace platform::netmon {

class Network {
 public:
  virtual ~Network() = default;

  // Reads the whole state now. Blocking: the monitor calls it on the blocking pool, one call at a
  // time, from any pool thread; a call may still run after the monitor is gone (the monitor shares
  // ownership of the network for that). Errors: the read failed; the monitor keeps its last state and
  // reads again later.
  virtual error::Result<State, error::IoError> read() = 0;

  // Starts telling the monitor about possible changes: from now until stop(), each notice of a change
  // (or of changes it may have missed) becomes a `try_send` on `changed`, whose one slot being full
  // already says so. Called once, before the first read(), on the thread creating the monitor; tasks
  // it starts run on `rt`. Errors: the notices cannot be set up (the monitor cannot be created).
  virtual error::Result<void, error::IoError> watch(async::Runtime& rt, async::Sender<std::monostate> changed) = 0;

  // Ends the notices: the tasks watch() started are cancelled and end at their current wait, dropping
  // `changed`. Any thread; idempotent.
  virtual void stop() = 0;
};

}  // namespace platform::netmon
