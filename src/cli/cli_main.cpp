#include "cli/cli_main.h"

#include "cli/dispatch.h"
#include "cli/grammar.h"

namespace cli {

platform::error::Result<void> cli_main(int argc, const char* const* argv) {
  Cli cli = parse_cli(argc, argv);
  return dispatch(std::move(cli.command));
}

}  // namespace cli
