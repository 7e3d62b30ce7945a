/*
 * Declares the whole command line as a tree of nodes and turns the program's arguments into a
 * typed `CliCommand`. `parse_cli` drops the program name and calls `parse_args`, which matches the
 * words against the tree; `to_command` then picks the alternative by subcommand name while a
 * `Reader` pulls its values out of the matches by id. The ids are plain strings shared by the tree
 * and `to_command`, so both must change together. An outcome that is not a command, such as help
 * text or an error, travels back as a `ParseExit`, which `parse_cli` prints before ending the
 * process.
 */
#include "cli/grammar.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "cli/standard_output.h"
#include "cli/version.h"

namespace cli {

namespace {

constexpr ValueKind kPath = ValueKind::Path;
constexpr ValueKind kText = ValueKind::Text;
constexpr ValueKind kU32 = ValueKind::U32;
constexpr ValueKind kU64 = ValueKind::U64;
// Passed to `positional`, so that a row of the tree reads as required or optional instead of
// showing a bare bool.
constexpr bool kRequired = true;
constexpr bool kOptional = false;
// Takes the place of the short letter for an option that has only its long form, such as `top`.
constexpr char kNoShort = '\0';

// In `CliCommand` order.
constexpr std::string_view kCommandNames[] = {
    "send",   "receive", "turbo",  "health", "history", "id",   "pair-code", "pair", "qr",      "scan",  "name",
    "devices", "enroll", "verify", "lookup", "push",    "listen", "drop",    "web",  "contact", "index", "find"};
// Checks the count only. `command_name` looks names up by variant index, so a new alternative
// needs its name at the same position; two swapped names would still compile and label each
// other's commands.
static_assert(std::size(kCommandNames) == std::variant_size_v<decltype(CliCommand::value)>);

// Version, closing help text and nested subcommands keep their defaults here; `make_tree` sets
// them afterwards on the nodes that have them.
CommandNode command(std::string name, std::string about, std::vector<ArgSpec> args = {}) {
  CommandNode c;
  c.name = std::move(name);
  c.about = std::move(about);
  c.args = std::move(args);
  return c;
}

CommandNode make_tree() {
  CommandNode root = command("kestrune", "⚡ Kestrune — any file, any device, at the speed of light");
  root.version = std::string(kVersion);
  root.after_help =
      "QUICK START:\n"
      "  kestrune send <file>      share a file, get a ticket\n"
      "  kestrune receive <ticket> download it on the other machine\n"
      "  kestrune qr               link your own phone/PC in one scan\n"
      "  kestrune drop             receive from any browser, no app needed";

  // Built ahead of the root's list because its children are assigned once the node exists; it is
  // then moved into its place in that list.
  CommandNode contact = command("contact", "Manage contacts (name + device ID)");
  contact.subcommands = {
      command("add", "Add a contact: kestrune contact add \"Alex\" <device-id>",
              {positional("name", kText, kRequired, ""), positional("device_id", kText, kRequired, "")}),
      command("list", "List all contacts"),
      command("remove", "Remove a contact by name or id", {positional("name_or_id", kText, kRequired, "")}),
  };

  // The way a value is declared decides how `to_command` must read it. One with a default, such as
  // `top` with "10", goes through the plain readers, which treat absence as an error; one declared
  // with `std::nullopt`, such as `output`, needs an `optional_` reader, or leaving it out would be
  // reported as a missing argument.
  root.subcommands = {
      command("send", "Share a file: prints a ticket for the recipient, keeps serving until Ctrl-C",
              {positional("file", kPath, kRequired, "Path of the file to share")}),
      command("receive", "Receive a file using a ticket from the sender",
              {positional("ticket", kText, kRequired, "The ticket string the sender gave you"),
               option("output", 'o', kPath, std::nullopt,
                      "Where to save the file (default: ./kestrune-download, auto-numbered — never overwrites)")}),
      command("turbo", "Receive over TWO parallel connections (Turbo prototype, flag-gated)",
              {positional("ticket", kText, kRequired, "The ticket string the sender gave you"),
               option("output", 'o', kPath, std::nullopt,
                      "Where to save the file (default: ./kestrune-download, auto-numbered)")}),
      command("health", "Storage insights: breakdown, big files, duplicates, junk (scan only)",
              {positional("path", kPath, kRequired, "The folder to scan (on demand — nothing runs in the background)"),
               option("top", kNoShort, kU32, "10", "How many of the largest files to show"),
               option("dup_budget_mb", kNoShort, kU64, "2048",
                      "Max data the duplicate pass may hash (MB, 0 = skip duplicates)")}),
      command("history", "Show the transfer history of this device",
              {option("limit", 'l', kU32, "20", "How many entries to show")}),
      command("id", "Print this device's ID (give it to friends so they can add you)"),
      command("pair-code", "Show this device's pairing code (enter it on your other device)"),
      command("pair", "Pair one of YOUR OWN devices so you can send to yourself",
              {positional("code", kText, kRequired, "The other device's pairing code (its ID or address code)"),
               option("name", 'n', kText, "My device", "A name for it (e.g. \"My Laptop\")")}),
      command("qr", "Show a pairing QR — scanning it links BOTH devices at once",
              {option("out", 'o', kPath, "kestrune-inbox", "Where files pushed to this device land while the code is up"),
               option("ttl", kNoShort, kU64, "300", "How long the code stays valid, in seconds"),
               flag("raw", "Print only the payload (for piping into your own QR renderer)")}),
      command("scan", "Finish a pairing using the code from another device's QR",
              {positional("payload", kText, kRequired, "The kspair1:… payload from the QR (scanned or typed)"),
               option("out", 'o', kPath, "kestrune-inbox", "Where files pushed to this device land afterwards"),
               flag("wait", "Keep listening after pairing so files can arrive right away")}),
      command("name", "Show or set this device's friendly name (what pairing shows others)",
              {positional("name", kText, kOptional, "The new name; omit to print the current one")}),
      command("devices", "List your paired devices (use --sync to pull them from the server)",
              {flag("sync", "Auto-discover all devices enrolled under your phone number")}),
      command("enroll", "Enroll this device with your phone number (step 1: get the code)",
              {positional("phone", kText, kRequired, "")}),
      command("verify", "Complete enrollment with the SMS code (step 2)",
              {positional("phone", kText, kRequired, ""), positional("code", kText, kRequired, "")}),
      command("lookup", "Find contacts on Kestrune by phone number and save them",
              {positional("phone", kText, kRequired, "Phone number to look up (e.g. +15555550123)"),
               option("name", 'n', kText, std::nullopt, "Save as contact with this name")}),
      command("push", "Push a file/folder DIRECTLY to a contact (they must be listening)",
              {positional("path", kPath, kRequired, "File or folder to send"),
               required_option("to", 't', kText, "Contact name, device ID, or address code"),
               option("note", 'n', kText, std::nullopt, "A short note that rides with the file (\"sign page 4, twice\")")}),
      command("listen", "Listen for incoming pushes from your contacts (auto-download)",
              {option("out", 'o', kPath, "kestrune-inbox", "Where incoming files land")}),
      command("drop", "Open a drop link so ANYONE (no app) can send files INTO this device",
              {option("out", 'o', kPath, "kestrune-inbox", "Where arriving files are saved"),
               option("ttl", kNoShort, kU32, "30", "Minutes the drop link stays open"),
               flag("raw", "Print only the URL (for piping into your own QR renderer)"),
               flag("drain", "Pull whatever is already waiting and exit — don't open a new link")}),
      command("web", "Create a web link so ANYONE (no app) can download a file in a browser",
              {positional("path", kPath, kRequired, "File to share via a browser link"),
               option("keep_days", 'k', kU32, "7",
                      "Days the link stays alive (store-and-forward window for offline recipients)")}),
      std::move(contact),
      command("index", "Index a folder so its files are instantly searchable",
              {positional("dir", kPath, kRequired, "Folder to index (re-run any time to refresh)")}),
      command("find", "Instantly search your indexed files by name",
              {positional_with_default("query", kText, "", "Part of the file name (empty = most recent files)"),
               option("limit", 'l', kU32, "25", "Max results")}),
  };
  return root;
}

// Reads the leaf's values by id. The grammar guarantees presence; a missing value (a tree that
// disagrees with this reader) is still rendered as a command-line error rather than trusted.
class Reader {
 public:
  explicit Reader(const ArgMatches& matches) : matches_(matches) {}

  // The empty text returned for an absent value is only a filler: `get` has noted the id, and
  // `parse_args` then drops the command built with it.
  std::string text(const std::string& id) { return get<std::string>(id).value_or(std::string()); }
  std::filesystem::path path(const std::string& id) { return text(id); }
  std::uint64_t u64(const std::string& id) { return get<std::uint64_t>(id).value_or(0); }
  // Numbers of both widths are held as `std::uint64_t`, so this narrows the 64-bit value. The cast
  // keeps the low 32 bits (4294967296 would become 0), so the range has to be settled when the
  // line is matched.
  std::uint32_t u32(const std::string& id) { return static_cast<std::uint32_t>(u64(id)); }
  // A flag the user left off must still be in the matches as false; with no entry at all it counts
  // as missing.
  bool flag(const std::string& id) { return get<bool>(id).value_or(false); }
  // Uses `find` rather than `get`, so absence is an ordinary answer and is not recorded as
  // missing.
  std::optional<std::string> optional_text(const std::string& id) { return find<std::string>(id); }
  // Paths are held as text in the matches, hence the lookup by `std::string` and the conversion
  // afterwards.
  std::optional<std::filesystem::path> optional_path(const std::string& id) {
    auto v = find<std::string>(id);
    if (!v) return std::nullopt;
    return std::filesystem::path(*v);
  }

  // Meaningful only after `to_command` has made its reads; empty when each value read through
  // `get` was there.
  const std::optional<std::string>& missing() const { return missing_; }

 private:
  template <class T>
  std::optional<T> find(const std::string& id) const {
    auto it = matches_.values.find(id);
    // A value of another type counts as absent, which also keeps the `std::get` below from
    // throwing.
    if (it == matches_.values.end() || !std::holds_alternative<T>(it->second)) return std::nullopt;
    return std::get<T>(it->second);
  }
  template <class T>
  std::optional<T> get(const std::string& id) {
    auto v = find<T>(id);
    // Only the first missing id is kept. Braced initialisers are evaluated left to right, so
    // `verify` with neither value reports `phone`, not `code`.
    if (!v && !missing_) missing_ = id;
    return v;
  }

  // Borrowed, so the matches must outlive the reader; `parse_args` declares them first.
  const ArgMatches& matches_;
  std::optional<std::string> missing_;
};

// Compares `name` with each subcommand in turn and builds the matching alternative, passing values
// in the order of its fields. `sub` matters for `contact` alone. An empty result means the names
// select no command, and nothing has been read from `r` in that case.
std::optional<CliCommand> to_command(const std::string& name, const std::string& sub, Reader& r) {
  using C = CliCommand;
  if (name == "send") return C{C::Send{r.path("file")}};
  if (name == "receive") return C{C::Receive{r.text("ticket"), r.optional_path("output")}};
  if (name == "turbo") return C{C::Turbo{r.text("ticket"), r.optional_path("output")}};
  if (name == "health") return C{C::Health{r.path("path"), r.u32("top"), r.u64("dup_budget_mb")}};
  if (name == "history") return C{C::History{r.u32("limit")}};
  if (name == "id") return C{C::Id{}};
  if (name == "pair-code") return C{C::PairCode{}};
  if (name == "pair") return C{C::Pair{r.text("code"), r.text("name")}};
  if (name == "qr") return C{C::Qr{r.path("out"), r.u64("ttl"), r.flag("raw")}};
  if (name == "scan") return C{C::Scan{r.text("payload"), r.path("out"), r.flag("wait")}};
  // An omitted name stays `std::nullopt` instead of becoming empty text, because this one
  // subcommand both shows and sets the name.
  if (name == "name") return C{C::Name{r.optional_text("name")}};
  if (name == "devices") return C{C::Devices{r.flag("sync")}};
  if (name == "enroll") return C{C::Enroll{r.text("phone")}};
  if (name == "verify") return C{C::Verify{r.text("phone"), r.text("code")}};
  if (name == "lookup") return C{C::Lookup{r.text("phone"), r.optional_text("name")}};
  if (name == "push") return C{C::Push{r.path("path"), r.text("to"), r.optional_text("note")}};
  if (name == "listen") return C{C::Listen{r.path("out")}};
  if (name == "drop") return C{C::Drop{r.path("out"), r.u32("ttl"), r.flag("raw"), r.flag("drain")}};
  if (name == "web") return C{C::Web{r.path("path"), r.u32("keep_days")}};
  // `ContactCommand` is a single alternative of `CliCommand`, so add, list and remove share one
  // variant index and the one name "contact" in `kCommandNames`.
  if (name == "contact") {
    if (sub == "add") return C{ContactCommand{ContactCommand::Add{r.text("name"), r.text("device_id")}}};
    if (sub == "list") return C{ContactCommand{ContactCommand::List{}}};
    if (sub == "remove") return C{ContactCommand{ContactCommand::Remove{r.text("name_or_id")}}};
    // A bare `contact` that got past the matcher would land here, and `parse_args` would answer
    // that a subcommand is required.
    return std::nullopt;
  }
  if (name == "index") return C{C::Index{r.path("dir")}};
  if (name == "find") return C{C::Find{r.text("query"), r.u32("limit")}};
  // A subcommand added to the tree without a branch above also ends here, and the user is told
  // that a subcommand is required.
  return std::nullopt;
}

}  // namespace

const CommandNode& build_cli_command() {
  // Built on the first call and kept until the program ends, so the reference handed out stays
  // valid for callers.
  static const CommandNode tree = make_tree();
  return tree;
}

// Takes the arguments without the program name. Each outcome comes back as a value, with nothing
// printed and no exit, so it can be called where ending the process is not wanted.
tl::expected<Cli, ParseExit> parse_args(const std::vector<std::string>& args) {
  const CommandNode& root = build_cli_command();
  auto matches = match_command_line(root, args);
  if (!matches) return tl::unexpected(std::move(matches.error()));

  // The matched nodes run from the root to the deepest one. This needs at least the root in the
  // list, since it is read before the size test.
  const CommandNode& leaf = *matches->commands.back();
  if (matches->commands.size() < 2) {
    return tl::unexpected(command_line_error(root, root.name, "a subcommand is required but one was not provided"));
  }
  // For `contact add` the nodes are root, contact and add, so `name` is "contact" and `sub` is
  // "add"; for `send` there are two nodes and `sub` stays empty.
  const std::string& name = matches->commands[1]->name;
  const std::string sub = matches->commands.size() > 2 ? matches->commands[2]->name : std::string();
  Reader reader(*matches);
  std::optional<CliCommand> command = to_command(name, sub, reader);
  if (!command) {
    return tl::unexpected(command_line_error(leaf, matches->path(), "a subcommand is required but one was not provided"));
  }
  // Must follow `to_command`, whose reads are what record a missing id. The command already built
  // may hold filler values and is dropped here.
  if (reader.missing()) {
    return tl::unexpected(command_line_error(leaf, matches->path(),
                                             "the following required argument was not provided: " + *reader.missing()));
  }
  return Cli{std::move(*command)};
}

// Returns only when there is a command to run; otherwise it prints the outcome and ends the
// process, so the caller has no parse error to handle.
Cli parse_cli(int argc, const char* const* argv) {
  std::vector<std::string> args;
  // Starts at 1 to skip the program name; an `argc` of 0 or 1 gives an empty list.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto parsed = parse_args(args);
  if (parsed) return std::move(*parsed);
  const ParseExit& exit = parsed.error();
  std::FILE* stream = exit.stream == ParseExit::Stream::Stdout ? stdout : stderr;
  // Hands over both the count written and the count wanted, so that a short write can be told from
  // a full one.
  note_write(stream, std::fwrite(exit.text.data(), 1, exit.text.size(), stream), exit.text.size());
  // Help or version text that did not reach standard output (other than into a broken pipe) is a
  // failure; a failed write of an error text to standard error changes nothing.
  std::optional<std::string> lost = stream == stdout ? finish_standard_output() : std::nullopt;
  // Status 1 replaces `exit.status` here, so text that was lost does not end under the status
  // chosen for text that arrived.
  if (lost) {
    std::string report = "Error: " + *lost + "\n";
    (void)std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
    std::_Exit(1);
  }
  // `std::_Exit` is not required to flush C streams, so buffered text has to go out before it.
  std::fflush(stream);
  // At once: no runtime shutdown and no destructors, so that nothing of the program runs after a
  // command-line outcome.
  std::_Exit(exit.status);
}

// The view points at a string literal, so it may outlive `command`. The variant must hold a value:
// a valueless one has no index within the table.
std::string_view command_name(const CliCommand& command) { return kCommandNames[command.value.index()]; }

}  // namespace cli
