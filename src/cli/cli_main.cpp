#include "cli/cli_main.h"

#include <chrono>
#include <utility>

#include "cli/dispatch.h"
#include "core/blob_store.h"
#include "cli/grammar.h"
#include "platform/log/setup.h"

namespace cli {

platform::async::asio::awaitable<platform::error::Result<void>> cli_main(int argc, const char* const* argv) {
  platform::log::init_from_environment("KESTRUNE_LOG");
  Cli cli = parse_cli(argc, argv);
  auto run = dispatch(std::move(cli.command));
  platform::error::Result<void> outcome = co_await std::move(run);
  // Whatever the command opened of the store is committed and closed before the process ends, so
  // the next start finds "blobs.db" clean instead of repairing it.
  auto close = core::process_blob_store().close(std::chrono::seconds(10));
  (void)co_await std::move(close);
  co_return outcome;
}

}  // namespace cli
