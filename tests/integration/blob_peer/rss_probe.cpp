// `kestrune_rss_probe OUT PROGRAM ARGS...`: runs PROGRAM as its child, passes SIGINT and SIGTERM on to
// it, and once it has ended writes "peak_rss_kib N" (ru_maxrss from wait4) to the file OUT; exits
// with the child's exit status (128 + the signal when a signal ended it).
//
// A child's ru_maxrss counts the memory of the process it was forked from (it starts as a copy), so
// a test that forks a program straight from its own large process measures itself. This probe is
// small when it forks, so the figure is the program's own.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

volatile sig_atomic_t child_pid = 0;

void forward(int sig) {
  if (child_pid > 0) ::kill(child_pid, sig);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: kestrune_rss_probe OUT PROGRAM [ARGS...]\n");
    return 2;
  }
  struct sigaction sa {};
  sa.sa_handler = forward;
  ::sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  // Held back until the child's id is known, so none arrives before there is someone to pass it to.
  sigset_t stop_signals, before;
  ::sigemptyset(&stop_signals);
  ::sigaddset(&stop_signals, SIGINT);
  ::sigaddset(&stop_signals, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &stop_signals, &before);
  const pid_t pid = ::fork();
  if (pid < 0) return 127;
  if (pid == 0) {
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    ::execvp(argv[2], argv + 2);
    ::_exit(127);
  }
  child_pid = pid;
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  if (std::FILE* out = std::fopen(argv[1], "w")) {
    std::fprintf(out, "peak_rss_kib %ld\n", usage.ru_maxrss);
    std::fclose(out);
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 1;
}
