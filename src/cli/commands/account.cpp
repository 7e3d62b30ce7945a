// enroll, verify and lookup: tying this device to a phone number on the web service, and finding
// other people by theirs.

#include "cli/commands/print.h"

#include "cli/commands/commands.h"
#include "core/cloud/account.h"
#include "core/contacts.h"
#include "platform/text/terminal_safe.h"

namespace cli::commands {

using platform::text::terminal_safe;

Result<void> run(CliCommand::Enroll args) {
  if (auto sent = core::cloud::enroll_phone(args.phone); !sent) return tl::unexpected(sent.error());
  print_to(stderr, "✔ Code sent to {0}. Finish with: kestrune verify {0} <code>\n", terminal_safe(args.phone));
  return {};
}

Result<void> run(CliCommand::Verify args) {
  if (auto done = core::cloud::verify_phone(args.phone, args.code); !done) return tl::unexpected(done.error());
  print_to(stderr, "✔ Enrolled! This device is now linked to {}.\n", terminal_safe(args.phone));
  print_to(stderr, "  Friends who have your number can now find you with 'lookup'.\n");
  return {};
}

Result<void> run(CliCommand::Lookup args) {
  auto matches = core::cloud::lookup_phones({args.phone});
  if (!matches) return tl::unexpected(matches.error());
  const std::string phone = terminal_safe(args.phone);
  if (matches->empty()) {
    print_to(stderr, "✘ {} isn't on Kestrune (yet — invite them!)\n", phone);
    return {};
  }
  // The ID is the service's text: shown made safe, and saved only if it reads as a device ID.
  const std::string& device_id = matches->front().device_id;
  print_to(stderr, "✔ {} is on Kestrune: {}\n", phone, terminal_safe(device_id));
  if (args.name) {
    auto saved = core::add_contact(*args.name, device_id);
    if (!saved) return tl::unexpected(saved.error());
    const std::string name = terminal_safe(*args.name);
    print_to(stderr, "✔ Saved as contact '{}' — push files with: kestrune push <file> --to \"{}\"\n", name, name);
  }
  return {};
}

}  // namespace cli::commands
