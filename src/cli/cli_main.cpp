#include "cli/cli_main.h"

#include <utility>

#include "cli/dispatch.h"
#include "cli/grammar.h"
#include "platform/log/setup.h"

namespace cli {

platform::async::asio::awaitable<platform::error::Result<void>> cli_main(int argc, const char* const* argv) {
  platform::log::init_from_environment("KESTRUNE_LOG");
  Cli cli = parse_cli(argc, argv);
  co_return co_await dispatch(std::move(cli.command));
}

}  // namespace cli
