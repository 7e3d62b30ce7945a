#include "cli/dispatch.h"

#include <type_traits>
#include <utility>
#include <variant>

#include "cli/commands/commands.h"
#include "cli/grammar.h"
#include "platform/log/log.h"

namespace cli {

namespace {

template <class Args>
platform::async::asio::awaitable<platform::error::Result<void>> run_one(Args args) {
  using Outcome = decltype(commands::run(std::move(args)));
  if constexpr (std::is_same_v<Outcome, platform::error::Result<void>>) {
    co_return commands::run(std::move(args));
  } else {
    co_return co_await commands::run(std::move(args));
  }
}

}  // namespace

// Every alternative of `CliCommand` reaches the `commands::run` overload for its argument type; a new
// handler is added in commands/, never here (see commands/unavailable.cpp).
platform::async::asio::awaitable<platform::error::Result<void>> dispatch(CliCommand command) {
  KESTRUNE_DEBUG("cli", "running subcommand", {"command", command_name(command)});
  co_return co_await std::visit([](auto&& args) { return run_one(std::move(args)); }, std::move(command.value));
}

}  // namespace cli
