#pragma once
// Runs the real `kestrune` binary of the build tree as a child process and collects what it wrote.

#include <sys/resource.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

struct ProcessResult {
  std::string out;  // standard output
  std::string err;  // standard error
  int status = -1;  // exit status when it exited normally, else -1
  int signal = 0;   // the signal that ended it, else 0
  rusage usage{};   // the child's resource usage as wait4 reported it (ru_maxrss: peak RSS in KiB)
};

struct ProcessOptions {
  // Variables to set (a value) or remove (nullopt) in the child's environment; the rest is inherited.
  std::map<std::string, std::optional<std::string>> env;
  std::string cwd;  // empty: inherit
  // Give the child a standard output whose reading end is already closed (a broken pipe).
  bool broken_stdout = false;
  // Give the child this file as its standard output instead of a pipe (e.g. "/dev/full"); `out`
  // stays empty.
  std::string stdout_path;
  // Start the child with its standard output closed (a shell's `>&-`).
  bool closed_stdout = false;
  // Limit the child's open descriptors (a shell's `ulimit -n`); 0: inherit.
  unsigned max_open_files = 0;
  // Give the child a pseudo-terminal of this many columns as its standard error (its controlling
  // terminal, made with forkpty), so what it draws only on a terminal is drawn; `err` holds the bytes
  // as written (the terminal is raw: no "\n" -> "\r\n"). 0: a pipe.
  unsigned short stderr_pty_columns = 0;
};

// Runs `program` with `args` (argv[0] is `program`); kills it after 60 s so a hang fails the test.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& options = {});

// `run_process` on binary_dir()/kestrune.
ProcessResult run_kestrune(const std::vector<std::string>& args, const ProcessOptions& options = {});

}  // namespace test_support
