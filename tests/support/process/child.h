#pragma once
// A child process with standard output and error in files the test reads while it runs, and
// optionally a pipe to its standard input for commands; killed when dropped still running.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace test_support::process {

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Child {
 public:
  struct Options {
    bool command_pipe = false;  // standard input is a pipe fed by `send_line` (else /dev/null)
    std::vector<std::string> env;  // "NAME=VALUE" added to (or replacing in) the inherited environment
    std::filesystem::path cwd;     // the working directory (empty: the test's)
  };

  Child(const std::vector<std::string>& argv, std::filesystem::path out, std::filesystem::path err)
      : Child(argv, std::move(out), std::move(err), Options{}) {}
  Child(const std::vector<std::string>& argv, std::filesystem::path out, std::filesystem::path err, Options options)
      : out_(std::move(out)), err_(std::move(err)) {
    // Emptied before the fork: a wait for output must never read what an earlier child of the same
    // name left there.
    std::ofstream(out_, std::ios::trunc).flush();
    std::ofstream(err_, std::ios::trunc).flush();
    int pipe_fds[2] = {-1, -1};
    if (options.command_pipe && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      const int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int i = options.command_pipe ? pipe_fds[0] : ::open("/dev/null", O_RDONLY);
      if (o < 0 || e < 0 || i < 0) ::_exit(126);
      ::dup2(i, 0);
      ::dup2(o, 1);
      ::dup2(e, 2);
      for (const auto& kv : options.env) ::putenv(const_cast<char*>(kv.c_str()));
      if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    if (options.command_pipe) {
      ::close(pipe_fds[0]);
      commands_ = pipe_fds[1];
    }
  }
  ~Child() {
    if (commands_ >= 0) ::close(commands_);
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Sends `sig` while it runs (`ip netns exec` and `unshare` exec in place, so that is the program).
  void signal(int sig) {
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
  }

  // Writes `line` and a line feed to its standard input (Options::command_pipe).
  bool send_line(const std::string& line) {
    if (commands_ < 0) return false;
    const std::string text = line + "\n";
    return ::write(commands_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  // Closes its standard input's pipe: the child reads the end of its input.
  void close_commands() {
    if (commands_ >= 0) ::close(commands_);
    commands_ = -1;
  }

  // The exit code once it exited within `limit`; -1 if it did not (or died by a signal).
  int wait(std::chrono::milliseconds limit) {
    const auto stop = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        break;
      }
      if (std::chrono::steady_clock::now() > stop) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return *status_;
  }
  // True once its standard output holds `text` (at or after offset `from`).
  bool wait_for_output(const std::string& text, std::chrono::milliseconds limit, std::size_t from = 0) {
    const auto stop = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < stop) {
      const std::string o = out();
      if (o.size() > from && o.find(text, from) != std::string::npos) return true;
      if (status_) return false;
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return out().find(text, from) != std::string::npos;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::string out() const { return slurp(out_); }
  std::string err() const { return slurp(err_); }
  std::string report() const { return "stdout:\n" + out() + "stderr:\n" + err(); }

 private:
  pid_t pid_ = -1;
  int commands_ = -1;
  std::optional<int> status_;
  std::filesystem::path out_, err_;
};

}  // namespace test_support::process
