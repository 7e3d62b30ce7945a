// id, pair-code, pair and name: who this device is, and recording another own device by its code.

#include "cli/commands/print.h"

#include "cli/commands/commands.h"
#include "core/contacts.h"
#include "core/data_dir.h"
#include "core/settings.h"
#include "platform/text/terminal_safe.h"

namespace cli::commands {

Result<void> run(CliCommand::Id) {
  auto id = core::device_id_text();
  if (!id) return tl::unexpected(id.error());
  print_to(stdout, "{}\n", *id);
  return {};
}

Result<void> run(CliCommand::PairCode) {
  print_to(stderr, "On your other device, run:  kestrune pair <code> --name \"This device\"\n");
  print_to(stderr, "Pairing code for this device:\n");
  std::fflush(stderr);
  auto id = core::device_id_text();
  if (!id) return tl::unexpected(id.error());
  print_to(stdout, "{}\n", *id);
  return {};
}

Result<void> run(CliCommand::Pair args) {
  auto rec = core::add_own_device(args.name, args.code);
  if (!rec) return tl::unexpected(rec.error());
  const std::string name = platform::text::terminal_safe(rec->name);
  print_to(stderr, "✔ Paired '{}' as one of your devices.\n", name);
  print_to(stderr, "  Send to it anytime with:  kestrune push <file> --to \"{}\"\n", name);
  return {};
}

Result<void> run(CliCommand::Name args) {
  if (!args.name) {
    auto name = core::device_friendly_name();
    if (!name) return tl::unexpected(name.error());
    // The stored name, or one from the environment or /etc/hostname: shown, never obeyed.
    print_to(stdout, "{}\n", platform::text::terminal_safe(*name));
    return {};
  }
  if (auto r = core::set_device_name(*args.name); !r) return tl::unexpected(r.error());
  print_to(stderr, "✔ This device is now called '{}'.\n", platform::text::terminal_safe(*args.name));
  return {};
}

}  // namespace cli::commands
