#pragma once
// The inbox listener of the commands that receive pushes (`listen`, `qr`, `scan`), started on a
// downloads folder that is made first.

#include <filesystem>

#include "core/signal/inbox.h"
#include "platform/async/executor.h"
#include "platform/error/error.h"

namespace cli::commands {

// Makes `out` (and missing parents), then starts the inbox listener there. Errors: the folder's (an
// I/O error), or `start_inbox_listener`'s. Must run on a runtime task.
platform::async::asio::awaitable<platform::error::Result<core::signal::InboxListener>> start_listener_in(
    const std::filesystem::path& out);

}  // namespace cli::commands
