/*
 * Spawns a child with redirected output and error, drains both streams into strings under one
 * 60-second deadline, then reaps the child and reports how it ended. The options are turned into
 * descriptors before the fork; the child puts them in place, applies its limits, environment and
 * folder, and executes the program. The parent drops its writing ends and polls the reading ends
 * until both reach end of file.
 */
#include "support/cli/kestrune_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "support/paths.h"

namespace test_support {

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& options) {
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec is not copied by dup2, so the program keeps its redirected standard streams but
  // not these originals.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const bool pty = options.stderr_pty_columns != 0;
  if (!pty && pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const bool own_stdout = options.broken_stdout || options.closed_stdout || !options.stdout_path.empty();
  // Nobody reads this pipe, so its reading end goes before the fork; with broken_stdout the child
  // still gets the writing end and its writes find no reader.
  if (own_stdout) {
    close(out_pipe[0]);
    out_pipe[0] = -1;
  }
  int stdout_file = -1;
  if (!options.stdout_path.empty()) {
    stdout_file = open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (stdout_file < 0) throw std::runtime_error("cannot open " + options.stdout_path);
  }

  std::vector<std::string> argv_storage;
  argv_storage.push_back(program);
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers reach into argv_storage, which must not grow or change from here until execv.
  for (std::string& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  if (pty) {
    winsize ws{};
    ws.ws_col = options.stderr_pty_columns;
    ws.ws_row = 24;
    termios raw{};
    cfmakeraw(&raw);
    int leader = -1;
    pid = forkpty(&leader, nullptr, &raw, &ws);
    if (pid > 0) {
      fcntl(leader, F_SETFD, FD_CLOEXEC);
      err_pipe[0] = leader;
      err_pipe[1] = -1;
    }
  } else {
    pid = fork();
  }
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // With a pseudo-terminal it already is standard input, output and error; output goes back to its pipe.
    if (options.closed_stdout) {
      close(STDOUT_FILENO);
    } else {
      dup2(stdout_file >= 0 ? stdout_file : out_pipe[1], STDOUT_FILENO);
    }
    if (!pty) dup2(err_pipe[1], STDERR_FILENO);
    if (options.max_open_files != 0) {
      rlimit lim{options.max_open_files, options.max_open_files};
      if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(127);
    }
    for (const auto& [name, value] : options.env) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
    // An ignored signal stays ignored across exec, so without this a parent that ignores SIGPIPE
    // would pass that on.
    signal(SIGPIPE, SIG_DFL);  // what a shell gives a program
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  // While the parent held a writing end, read would never report end of file and the loop would
  // run to its deadline.
  close(out_pipe[1]);
  if (err_pipe[1] >= 0) close(err_pipe[1]);
  if (stdout_file >= 0) close(stdout_file);

  ProcessResult result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  // Standard error is always read; with stdout_path set, for example, the count starts at 0 + 1 =
  // 1.
  int open_count = (out_pipe[0] >= 0 ? 1 : 0) + 1;
  bool timed_out = false;
  while (open_count > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    // The time left is computed anew each round, so steady output cannot extend the limit; poll
    // skips negative descriptors.
    int n = poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {  // a terminal's leader reads EIO once the child is gone
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  // A child still running here ends with signal 9 and status -1, and the output read so far is
  // kept.
  if (timed_out) kill(pid, SIGKILL);
  for (pollfd& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int wstatus = 0;
  while (wait4(pid, &wstatus, 0, &result.usage) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) result.signal = WTERMSIG(wstatus);
  return result;
}

ProcessResult run_kestrune(const std::vector<std::string>& args, const ProcessOptions& options) {
  return run_process(kestrune_binary(), args, options);
}

}  // namespace test_support
