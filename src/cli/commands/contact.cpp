// contact add | list | remove: the named contacts of the local database.

#include "cli/commands/print.h"

#include "cli/commands/commands.h"
#include "core/contacts.h"
#include "core/text_util.h"
#include "platform/text/terminal_safe.h"

namespace cli::commands {
namespace {

// Names and device texts come from users and from peers; they are shown, never obeyed.
using platform::text::terminal_safe;

// One overload per form of the contact command, chosen by std::visit below; an alternative without
// an overload would not compile.
struct ContactVisitor {
  Result<void> operator()(const ContactCommand::Add& a) const {
    auto rec = core::add_contact(a.name, a.device_id);
    if (!rec) return tl::unexpected(rec.error());
    // Shows the record that came back from the call, not the arguments as typed.
    print_to(stderr, "✔ Contact saved: {} → {}\n", terminal_safe(rec->name), terminal_safe(rec->device_id));
    return {};
  }
  Result<void> operator()(const ContactCommand::List&) const {
    auto list = core::list_contacts();
    if (!list) return tl::unexpected(list.error());
    // An empty list is a success with a hint, not an error.
    if (list->empty()) {
      print_to(stderr, "No contacts yet. Add one: kestrune contact add \"Name\" <device-id>\n");
      return {};
    }
    for (const auto& c : *list)
      print_to(stderr, "{} {} {}\n", core::pad(std::to_string(c.id), 4, true), core::pad(terminal_safe(c.name), 20, true),
               terminal_safe(c.device_id));
    return {};
  }
  Result<void> operator()(const ContactCommand::Remove& r) const {
    auto removed = core::remove_contact(r.name_or_id);
    if (!removed) return tl::unexpected(removed.error());
    // Two layers: a failed call has already returned above, while the value inside tells whether
    // something was removed. A name or id that matched nothing is reported and still ends as a
    // success.
    if (*removed) {
      print_to(stderr, "✔ Removed.\n");
    } else {
      print_to(stderr, "Nothing matched '{}'.\n", terminal_safe(r.name_or_id));
    }
    return {};
  }
};

}  // namespace

Result<void> run(CliCommand::Contact args) { return std::visit(ContactVisitor{}, args.value); }

}  // namespace cli::commands
