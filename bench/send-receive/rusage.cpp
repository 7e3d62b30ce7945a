// Runs a command and prints what wait4 says of it, in one line:
//   wall SECONDS user SECONDS sys SECONDS maxrss_kib KIB status CODE
// Usage: kestrune_bench_rusage [--pty | --stderr FILE] [--stdout FILE] -- COMMAND...
// --pty gives the command a pseudo-terminal as its standard error (what it draws there is read and
// dropped); otherwise standard error goes to the --stderr FILE or /dev/null. Standard output goes to
// FILE or /dev/null.
// Small on purpose: the peak a child reports includes what its parent held at the fork.

#include <fcntl.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  bool use_pty = false;
  std::string stdout_path = "/dev/null";
  std::string stderr_path = "/dev/null";
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (std::strcmp(argv[i], "--pty") == 0) {
      use_pty = true;
    } else if (std::strcmp(argv[i], "--stdout") == 0 && i + 1 < argc) {
      stdout_path = argv[++i];
    } else if (std::strcmp(argv[i], "--stderr") == 0 && i + 1 < argc) {
      stderr_path = argv[++i];
    } else {
      break;
    }
  }
  if (i >= argc - 1 || std::strcmp(argv[i], "--") != 0) {
    std::fprintf(stderr, "usage: kestrune_bench_rusage [--pty | --stderr FILE] [--stdout FILE] -- COMMAND...\n");
    return 2;
  }
  char** command = argv + i + 1;
  const int out = ::open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int leader = -1;
  int err = -1;
  if (use_pty) {
    if (::openpty(&leader, &err, nullptr, nullptr, nullptr) != 0) {
      std::perror("openpty");
      return 1;
    }
  } else {
    err = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  }
  if (out < 0 || err < 0) {
    std::perror("open");
    return 1;
  }
  const auto began = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("fork");
    return 1;
  }
  if (pid == 0) {
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (leader >= 0) ::close(leader);
    ::execvp(command[0], command);
    ::_exit(127);
  }
  ::close(out);
  ::close(err);
  std::thread drain;
  if (leader >= 0) {
    drain = std::thread([leader] {
      char buf[65536];
      while (::read(leader, buf, sizeof buf) > 0) {
      }  // EIO once the command and its children are gone
    });
  }
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  if (drain.joinable()) drain.join();
  const auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::printf("wall %.3f user %.3f sys %.3f maxrss_kib %ld status %d\n", wall, secs(usage.ru_utime),
              secs(usage.ru_stime), usage.ru_maxrss, code);
  return 0;
}
