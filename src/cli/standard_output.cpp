#include "cli/standard_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace cli {
namespace {

// 0 until a write of standard output fails; then the errno of that first failure.
std::atomic<int> first_error{0};

void remember(int err) {
  int none = 0;
  first_error.compare_exchange_strong(none, err == 0 ? EIO : err, std::memory_order_relaxed);
}

}  // namespace

void claim_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() takes the lowest free number, which is this one: the ones below are taken already.
    int got = ::open("/dev/null", O_RDONLY);
    if (got >= 0 && got != fd) ::close(got);
  }
}

void note_write(std::FILE* stream, std::size_t written, std::size_t size) {
  if (stream == stdout && written < size) remember(errno);
}

std::optional<std::string> finish_standard_output() {
  errno = 0;
  if (std::fflush(stdout) != 0) remember(errno);
  // A failure that stdio saw but no caller noted (a write made with stdio directly).
  if (std::ferror(stdout) != 0) remember(EIO);
  int err = first_error.load(std::memory_order_relaxed);
  if (err == 0 || err == EPIPE) return std::nullopt;
  return "writing to standard output: " + std::string(std::strerror(err));
}

}  // namespace cli
