// The command line as outside input: the input's bytes, split at NUL bytes, are the words after the
// program path. Any word list must end in a parse or in a help/version/error outcome with the right
// stream and status, never in a crash or an assertion.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/grammar.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> words(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      words.emplace_back();
    } else {
      words.back().push_back(static_cast<char>(data[i]));
    }
  }
  if (size == 0) words.clear();
  auto parsed = cli::parse_args(words);
  if (!parsed) {
    const cli::ParseExit& exit = parsed.error();
    const bool is_stdout = exit.stream == cli::ParseExit::Stream::Stdout;
    if (exit.text.empty() || exit.text.back() != '\n') std::abort();
    if (is_stdout != (exit.status == 0)) std::abort();
    if (exit.status != 0 && exit.status != 2) std::abort();
  } else if (cli::command_name(parsed->command).empty()) {
    std::abort();
  }
  return 0;
}
