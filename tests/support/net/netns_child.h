#pragma once
// A test's peer program run as a child process inside a network namespace (`ip netns exec`), its
// standard output and error kept in files the test reads while it runs; killed when dropped running.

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

namespace test_support::net {

class NetnsChild {
 public:
  // Where the program's standard output goes: the file `out()` reads, /dev/full, or nowhere (closed).
  enum class Stdout { File, Full, Closed };
  // `file_tag` names the output files (with this process's id), so parallel tests do not share them.
  NetnsChild(const std::string& ns, const std::string& program, std::vector<std::string> args,
             const std::string& file_tag, Stdout stdout_to = Stdout::File)
      : out_(std::filesystem::temp_directory_path() / (file_tag + "-" + std::to_string(::getpid()) + ".out")),
        err_(std::filesystem::temp_directory_path() / (file_tag + "-" + std::to_string(::getpid()) + ".err")) {
    std::vector<std::string> argv{"/usr/sbin/ip", "netns", "exec", ns, program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::ofstream(out_, std::ios::trunc).flush();
    std::ofstream(err_, std::ios::trunc).flush();
    pid_ = ::fork();
    if (pid_ == 0) {
      const int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (o < 0 || e < 0) ::_exit(126);
      if (stdout_to == Stdout::Full) {
        const int full = ::open("/dev/full", O_WRONLY);
        if (full < 0) ::_exit(126);
        ::dup2(full, 1);
      } else if (stdout_to == Stdout::Closed) {
        ::close(1);
      } else {
        ::dup2(o, 1);
      }
      ::dup2(e, 2);
      std::vector<char*> raw;
      for (auto& a : argv) raw.push_back(a.data());
      raw.push_back(nullptr);
      ::execv(raw[0], raw.data());
      ::_exit(127);
    }
  }
  ~NetnsChild() {
    kill();
    std::error_code ec;
    std::filesystem::remove(out_, ec);
    std::filesystem::remove(err_, ec);
  }
  NetnsChild(const NetnsChild&) = delete;
  NetnsChild& operator=(const NetnsChild&) = delete;

  void kill() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      status_ = -1;
    }
  }
  // Sends `sig` to the program (`ip netns exec` execs it in place, so the child is the program).
  void interrupt(int sig) {
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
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
  // The first output line starting with `prefix` (without it), once it appears within `limit`.
  std::optional<std::string> line(const std::string& prefix, std::chrono::milliseconds limit) {
    const auto stop = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::istringstream in(out());
      for (std::string l; std::getline(in, l);)
        if (l.rfind(prefix, 0) == 0) return l.substr(prefix.size());
      if (std::chrono::steady_clock::now() > stop) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::string out() const { return slurp(out_); }
  std::string err() const { return slurp(err_); }
  std::string report() const { return "stdout:\n" + out() + "stderr:\n" + slurp(err_); }

 private:
  static std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path out_, err_;
};

}  // namespace test_support::net
