/*
 * Opens the inbox only once its downloads folder exists, so a folder that cannot be made ends the
 * attempt before any listener has started.
 */
#include "cli/commands/inbox_folder.h"

#include <system_error>

namespace cli::commands {

platform::async::asio::awaitable<platform::error::Result<core::signal::InboxListener>> start_listener_in(
    const std::filesystem::path& out) {
  std::error_code ec;
  // A directory that is already there leaves ec clear, so repeated runs pass.
  std::filesystem::create_directories(out, ec);
  if (ec) co_return tl::unexpected(platform::error::Error(platform::error::IoError::from_errno(ec.value(), "")));
  auto start_op = core::signal::start_inbox_listener(out);
  auto started = co_await std::move(start_op);
  if (!started) co_return tl::unexpected(std::move(started.error()));
  co_return std::move(*started);
}

}  // namespace cli::commands
