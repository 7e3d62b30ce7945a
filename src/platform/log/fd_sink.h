#pragma once
// The sink that writes formatted lines to a file descriptor (standard output for the program).
//
// Each line is formatted into one buffer and written with one write() under the sink's lock (a short
// write is continued under the same lock), so lines from different threads never interleave. A failing
// write is reported once on standard error with the error text; later failures are dropped silently
// and the program goes on.

#include <mutex>

#include "platform/log/subscriber.h"

namespace platform::log {

class FdSink : public Sink {
 public:
  // `fd` is not owned and must stay open while the sink is in use.
  FdSink(int fd, bool colour) noexcept : fd_(fd), colour_(colour) {}

  void write(const Event& event) override;

 private:
  int fd_;
  bool colour_;
  std::mutex mutex_;
  bool failure_reported_ = false;
};

}  // namespace platform::log
