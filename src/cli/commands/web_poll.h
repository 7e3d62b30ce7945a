#pragma once
// The wait of `kestrune web` for the gateway's copy: one status check at once, then one two seconds
// after each answer that is not final, until "ready", "error" or "expired", a failed check or the
// six-hour deadline. Taken apart from the command so a test drives it on a virtual clock.

#include <chrono>
#include <functional>

#include "core/cloud/web_link.h"
#include "platform/async/clock.h"
#include "platform/async/executor.h"
#include "platform/error/error.h"

namespace cli::commands {

inline constexpr std::chrono::seconds kWebPollInterval{2};
inline constexpr std::chrono::seconds kWebGiveUpAfter{21'600};

// One status check, awaited; its error ends the wait unchanged.
using WebStatusCheck =
    std::function<platform::async::asio::awaitable<platform::error::Result<core::cloud::WebLinkStatus>>()>;

// The "ready" status, or the error the command ends with. The deadline is tested before each check,
// never during the wait between checks. `clock` must outlive the wait.
platform::async::asio::awaitable<platform::error::Result<core::cloud::WebLinkStatus>> wait_for_web_link(
    platform::async::Clock& clock, platform::async::Clock::TimePoint deadline, WebStatusCheck check);

}  // namespace cli::commands
