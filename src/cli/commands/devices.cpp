// devices: the list of the user's own devices, optionally after pulling them from the account.

#include "cli/commands/print.h"

#include "cli/cli_error.h"
#include "cli/commands/commands.h"
#include "core/contacts.h"
#include "core/settings.h"
#include "core/text_util.h"
#include "platform/text/terminal_safe.h"

namespace cli::commands {

Result<void> run(CliCommand::Devices args) {
  if (args.sync) {
    // Pulling the account's devices needs the account token, stored only once enrolled.
    // Only an absent token means "not enrolled"; a database that cannot be read says so itself.
    auto token = core::get_setting("cloud_token");
    if (!token) return tl::unexpected(token.error());
    if (!*token) return tl::unexpected(platform::error::Error("enroll this device first"));
    return tl::unexpected(platform::error::Error(not_available("devices --sync")));
  }
  auto devices = core::list_devices();
  if (!devices) return tl::unexpected(devices.error());
  if (devices->empty()) {
    print_to(stderr, "No paired devices yet.\n");
    print_to(stderr, "Pair one: run 'kestrune pair-code' on another device, then\n");
    print_to(stderr, "'kestrune pair <code>' here — or enroll both on your number and use --sync.\n");
    return {};
  }
  print_to(stderr, "Your devices:\n");
  for (const auto& d : *devices) {
    print_to(stderr, "  {} {}\n", core::pad(platform::text::terminal_safe(d.name), 16, true),
             platform::text::terminal_safe(d.device_id));
  }
  return {};
}

}  // namespace cli::commands
