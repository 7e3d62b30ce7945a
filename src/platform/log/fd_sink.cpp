/*
 * Turns each event into one text line and pushes its bytes to the descriptor until all are out or
 * a write fails.
 */
#include "platform/log/fd_sink.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/log/line_format.h"

namespace platform::log {

void FdSink::write(const Event& event) {
  // Formatting happens before the lock is taken, so threads wait only for each other's writes.
  const std::string line = format_line(event, colour_);
  std::lock_guard lock(mutex_);
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (!failure_reported_) {
      failure_reported_ = true;
      const std::string report =
          std::string("kestrune: cannot write a log line: ") + (n < 0 ? std::strerror(errno) : "nothing written") + "\n";
      [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, report.data(), report.size());
    }
    // The rest of this line is dropped; the next event tries the descriptor afresh.
    return;
  }
}

}  // namespace platform::log
