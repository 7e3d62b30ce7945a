// devices: the list of the user's own devices, optionally after pulling them from the account.

#include "cli/commands/print.h"

#include "cli/commands/commands.h"
#include "core/cloud/account.h"
#include "core/contacts.h"
#include "core/text_util.h"
#include "platform/text/terminal_safe.h"

namespace cli::commands {

Result<void> run(CliCommand::Devices args) {
  // Runs before the list is read, so the listing below reflects the state after the sync. If the
  // sync fails, the command ends here and the local devices are not shown.
  if (args.sync) {
    auto added = core::cloud::sync_my_devices();
    if (!added) return tl::unexpected(added.error());
    print_to(stderr, "✔ Synced — {} new device(s) linked from your account.\n", *added);
  }
  auto devices = core::list_devices();
  if (!devices) return tl::unexpected(devices.error());
  // Having no devices is a success; the hint goes out instead of a table.
  if (devices->empty()) {
    print_to(stderr, "No paired devices yet.\n");
    print_to(stderr, "Pair one: run 'kestrune pair-code' on another device, then\n");
    print_to(stderr, "'kestrune pair <code>' here — or enroll both on your number and use --sync.\n");
    return {};
  }
  print_to(stderr, "Your devices:\n");
  for (const auto& d : *devices) {
    // The name is made safe before it is padded, so the width applies to the text actually shown.
    print_to(stderr, "  {} {}\n", core::pad(platform::text::terminal_safe(d.name), 16, true),
             platform::text::terminal_safe(d.device_id));
  }
  return {};
}

}  // namespace cli::commands
