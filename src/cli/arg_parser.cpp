/*
 * Turns the words of a command line into typed values by walking a command tree, or into the text,
 * stream and exit status to end with. match_command_line reads the words once, left to right, and
 * keeps one LevelMatcher for the command reached so far. A subcommand name replaces that matcher
 * with a fresh one, and options and positionals go through its store functions, which check each
 * value on arrival. When the words run out at a leaf, finish reports missing arguments and fills
 * in defaults, so it must run last. The first failure ends the match, and errors and help are
 * rendered for the command being matched at that point.
 */
#include "cli/arg_parser.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <utility>

#include "cli/help_text.h"
#include "platform/error/assert.h"
#include "platform/text/terminal_safe.h"
#include "platform/text/utf8.h"

namespace cli {

namespace {


// Optimal string alignment distance: edits, with a swap of two neighbours counting as one.
std::size_t edit_distance(const std::string& a, const std::string& b) {
  // d[i][j] is the distance between the first i bytes of `a` and the first j bytes of `b`. Row 0
  // and column 0 stand for the empty prefix, hence the extra row and column.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // A swap extends the result from before both letters. For "ab" and "ba" the three edits
      // above give 2, while d[0][0] + 1 gives 1.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// The candidate closest to `word`, when it is close enough to be what the user meant.
std::optional<std::string> similar(const std::string& word, const std::vector<std::string>& candidates) {
  std::optional<std::string> best;
  std::size_t best_distance = std::numeric_limits<std::size_t>::max();
  for (const std::string& c : candidates) {
    std::size_t d = edit_distance(word, c);
    // At most two edits, and at most one per three bytes of the longer word. "lst" for "list"
    // passes (3 <= 4), but "ix" for "id" does not (3 > 2), so very short words don't draw random
    // tips.
    bool close = d <= 2 && d * 3 <= std::max(word.size(), c.size());
    // The strict comparison keeps the earlier candidate on a tie, so the order of the candidates
    // matters.
    if (close && d < best_distance) {
      best = c;
      best_distance = d;
    }
  }
  return best;
}

std::string arg_display_name(const ArgSpec& arg) {
  if (arg.form == ArgForm::Positional) return "<" + arg.value_name() + ">";
  if (arg.form == ArgForm::Flag) return "--" + arg.long_name();
  return "--" + arg.long_name() + " <" + arg.value_name() + ">";
}

// The size test keeps a lone "-" out, since all_of is true for an empty range. "-5" qualifies;
// "-5x" and "-1.5" do not.
bool looks_like_negative_number(const std::string& word) {
  return word.size() > 1 && word[0] == '-' &&
         std::all_of(word.begin() + 1, word.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Checks `raw` against the argument's kind; on failure returns the reason shown after the value.
tl::expected<ArgValue, std::string> convert(const ArgSpec& arg, const std::string& raw) {
  switch (arg.kind) {
    // A path is refused only when empty and its bytes are not checked as UTF-8; a text must be
    // valid UTF-8 but may be empty.
    case ValueKind::Path:
      if (raw.empty()) return tl::unexpected(std::string("a path must not be empty"));
      return ArgValue(raw);
    case ValueKind::Text:
      if (!platform::text::is_valid_utf8(raw)) return tl::unexpected(std::string("the value is not valid UTF-8"));
      return ArgValue(raw);
    case ValueKind::U32:
    // Both widths differ only in their limit and yield the std::uint64_t alternative of ArgValue,
    // so a reader of a U32 argument must fetch that type too.
    case ValueKind::U64: {
      const std::uint64_t max = arg.kind == ValueKind::U32 ? std::numeric_limits<std::uint32_t>::max()
                                                           : std::numeric_limits<std::uint64_t>::max();
      // The empty test is needed because all_of accepts an empty string. Signs and spaces are
      // refused; leading zeros pass, so "007" is 7.
      if (raw.empty() || !std::all_of(raw.begin(), raw.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return tl::unexpected(std::string("expected a decimal whole number (digits 0-9 only)"));
      }
      std::uint64_t value = 0;
      for (char c : raw) {
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so value * 10 + digit can't wrap. For U32 with value
        // 429496729, digit 5 passes because (4294967295 - 5) / 10 is 429496729, while digit 6
        // lowers the bound to 429496728 and is refused.
        if (value > (max - digit) / 10) {
          return tl::unexpected("the number is too large (the largest allowed is " + std::to_string(max) + ")");
        }
        value = value * 10 + digit;
      }
      return ArgValue(value);
    }
  }
  return tl::unexpected(std::string("unknown value kind"));
}

// Matching state of one command level.
class LevelMatcher {
 public:
  LevelMatcher(const CommandNode& command, std::string path) : command_(&command), path_(std::move(path)) {}

  ParseExit error(const std::string& message, const std::string& tip = "") const {
    return command_line_error(*command_, path_, message, tip);
  }

  ParseExit help() const { return {render_help(*command_, path_), ParseExit::Stream::Stdout, 0}; }

  // Stores `raw` for `arg`, refusing a second occurrence and a value of the wrong kind.
  std::optional<ParseExit> store(const ArgSpec& arg, const std::string& raw) {
    // insert reports false when the id is already present. A returned ParseExit means failure and
    // nullopt means success, so callers test for a value to stop.
    if (!seen_.insert(arg.id).second) {
      return error("the argument '" + arg_display_name(arg) + "' cannot be used multiple times");
    }
    auto value = convert(arg, raw);
    if (!value) {
      return error("invalid value '" + displayable(raw) + "' for '" + arg_display_name(arg) + "': " + value.error());
    }
    values_[arg.id] = *value;
    return std::nullopt;
  }

  std::optional<ParseExit> store_flag(const ArgSpec& arg) {
    if (!seen_.insert(arg.id).second) {
      return error("the argument '" + arg_display_name(arg) + "' cannot be used multiple times");
    }
    values_[arg.id] = true;
    return std::nullopt;
  }

  const ArgSpec* find_long(const std::string& name) const {
    for (const ArgSpec& arg : command_->args) {
      if (arg.form != ArgForm::Positional && arg.long_name() == name) return &arg;
    }
    return nullptr;
  }

  const ArgSpec* find_short(char letter) const {
    for (const ArgSpec& arg : command_->args) {
      if (arg.form != ArgForm::Positional && arg.short_name == letter) return &arg;
    }
    return nullptr;
  }

  // Each call uses up a slot: it skips as many positionals as were handed out before and returns
  // the next in declaration order, or null once all are taken. Options in between don't count.
  const ArgSpec* next_positional() {
    std::size_t seen = 0;
    for (const ArgSpec& arg : command_->args) {
      if (arg.form != ArgForm::Positional) continue;
      if (seen++ == positionals_taken_) {
        ++positionals_taken_;
        return &arg;
      }
    }
    return nullptr;
  }

  // The names carry their dashes because they are compared with the word as typed. Help and
  // version are added by hand, as they are matched apart from the command's args.
  std::vector<std::string> long_names() const {
    std::vector<std::string> out;
    for (const ArgSpec& arg : command_->args) {
      if (arg.form != ArgForm::Positional) out.push_back("--" + arg.long_name());
    }
    out.push_back("--help");
    if (command_->version) out.push_back("--version");
    return out;
  }

  // Checks required arguments and fills in defaults and absent flags.
  tl::expected<std::map<std::string, ArgValue>, ParseExit> finish() {
    // Gathers every missing argument before failing, so one error lists them all in declaration
    // order.
    std::string missing;
    for (const ArgSpec& arg : command_->args) {
      if (arg.required && !seen_.count(arg.id)) missing += "\n  " + arg_display_name(arg);
    }
    if (!missing.empty()) return tl::unexpected(error("the following required arguments were not provided:" + missing));
    for (const ArgSpec& arg : command_->args) {
      if (seen_.count(arg.id)) continue;
      if (arg.form == ArgForm::Flag) {
        // An absent flag gets an explicit false, so a flag's id is always in the result. An
        // optional argument without a default gets no entry, and that absence is how a caller
        // tells it was not given.
        values_[arg.id] = false;
      } else if (arg.default_value) {
        // Defaults take the same conversion as typed values and so have the same variant type. A
        // bad one is a mistake in the command tree rather than in the user's input, hence the
        // assertion.
        auto value = convert(arg, *arg.default_value);
        KESTRUNE_ASSERT(value.has_value(), "every default of the command tree is a valid value of its kind");
        values_[arg.id] = *value;
      }
    }
    // Moving empties the member, so finish can be called only once per matcher.
    return std::move(values_);
  }

  const CommandNode& command() const { return *command_; }
  const std::string& path() const { return path_; }

 private:
  // A pointer rather than a reference, so that a matcher can be assigned over when matching
  // descends a level. The command is not owned and must outlive the matcher.
  const CommandNode* command_;
  std::string path_;
  std::map<std::string, ArgValue> values_;
  // Ids that were typed, apart from `values_`, which finish also fills with defaults.
  std::set<std::string> seen_;
  std::size_t positionals_taken_ = 0;
};

std::vector<std::string> subcommand_names(const CommandNode& command) {
  std::vector<std::string> out;
  for (const CommandNode& sub : command.subcommands) out.push_back(sub.name);
  // "help" is not taken from the tree, so it is added here to be suggested for typos. Being last,
  // it loses a tie to a real subcommand.
  out.push_back("help");
  return out;
}

// `word` is none of the subcommands of `parent`; the error shows the usage of `shown` (the command
// that was being matched: `parent` itself, or the help subcommand below it).
ParseExit unrecognized_subcommand(const CommandNode& parent, const CommandNode& shown, const std::string& path,
                                  const std::string& word) {
  std::string tip;
  if (auto near = similar(word, subcommand_names(parent))) tip = "a similar subcommand exists: '" + *near + "'";
  return command_line_error(shown, path, "unrecognized subcommand '" + displayable(word) + "'", tip);
}

// `help [COMMAND]...` below `command`: the help of the command that the words name.
ParseExit help_subcommand(const CommandNode& command, const std::string& path, const std::vector<std::string>& words) {
  const CommandNode* target = &command;
  std::string target_path = path;
  for (const std::string& word : words) {
    // Help about help itself: words after it are not looked at.
    if (word == "help" && target->has_subcommands()) {
      return {render_help(help_subcommand_node(), target_path + " help"), ParseExit::Stream::Stdout, 0};
    }
    const CommandNode* sub = target->find_subcommand(word);
    // The tip draws on the subcommands of the level reached, while the usage stays that of the
    // help command at the starting path.
    if (sub == nullptr) return unrecognized_subcommand(*target, help_subcommand_node(), path + " help", word);
    target = sub;
    target_path += " " + sub->name;
  }
  return {render_help(*target, target_path), ParseExit::Stream::Stdout, 0};
}

}  // namespace

std::string ArgMatches::path() const {
  std::string out;
  for (const CommandNode* c : commands) {
    if (!out.empty()) out += ' ';
    out += c->name;
  }
  return out;
}

std::string displayable(const std::string& text) { return platform::text::terminal_safe(text); }

ParseExit command_line_error(const CommandNode& command, const std::string& path, const std::string& message,
                             const std::string& tip) {
  std::string text = "error: " + message + "\n\n";
  if (!tip.empty()) text += "  tip: " + tip + "\n\n";
  text += render_usage(command, path) + "\n\nFor more information, try '--help'.\n";
  return {std::move(text), ParseExit::Stream::Stderr, 2};
}

tl::expected<ArgMatches, ParseExit> match_command_line(const CommandNode& root, const std::vector<std::string>& args) {
  ArgMatches matches;
  matches.commands.push_back(&root);
  LevelMatcher level(root, root.name);
  bool only_positionals = false;
  bool consumed_here = false;  // whether any word was read at the current level

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    // A lone "-" and an empty word are ordinary words, and after "--" so is everything else,
    // including "-h".
    const bool option_like = !only_positionals && word.size() > 1 && word[0] == '-';
    consumed_here = true;

    if (option_like && word == "--") {
      only_positionals = true;
      continue;
    }
    // Help wins as soon as it is read: later words are never checked, but an earlier mistake has
    // already ended the match.
    if (option_like && (word == "-h" || word == "--help")) return tl::unexpected(level.help());
    if (option_like && level.command().version && (word == "-V" || word == "--version")) {
      return tl::unexpected(
          ParseExit{level.command().name + " " + *level.command().version + "\n", ParseExit::Stream::Stdout, 0});
    }

    if (option_like && word.rfind("--", 0) == 0) {
      std::size_t eq = word.find('=');
      // Splits at the first '=', so "--out=a=b" gives the name "out" and the value "a=b".
      std::string name = word.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      const ArgSpec* arg = level.find_long(name);
      if (arg == nullptr) {
        std::string shown = displayable(word.substr(0, eq));
        std::string tip;
        // Only the part before '=' is compared, as a long value would otherwise swamp the
        // distance.
        if (auto near = similar(word.substr(0, eq), level.long_names())) tip = "a similar argument exists: '" + *near + "'";
        return tl::unexpected(level.error("unexpected argument '" + shown + "' found", tip));
      }
      if (arg->form == ArgForm::Flag) {
        if (eq != std::string::npos) {
          return tl::unexpected(level.error("unexpected value '" + displayable(word.substr(eq + 1)) + "' for '" +
                                            arg_display_name(*arg) + "' found; no more were expected"));
        }
        if (auto failure = level.store_flag(*arg)) return tl::unexpected(*failure);
        continue;
      }
      std::optional<std::string> value;
      if (eq != std::string::npos) {
        // An attached value is taken as it stands, even if empty or starting with '-'; this is how
        // to pass a value that looks like an option.
        value = word.substr(eq + 1);
      } else if (i + 1 < args.size()) {
        const std::string& next = args[i + 1];
        // The increment consumes the value so the loop doesn't read it again. An option-like word
        // is left alone, so "--out --help" reports a missing value instead of showing help.
        if (next.size() <= 1 || next[0] != '-' || looks_like_negative_number(next)) value = args[++i];
      }
      if (!value) {
        return tl::unexpected(
            level.error("a value is required for '" + arg_display_name(*arg) + "' but none was supplied"));
      }
      if (auto failure = level.store(*arg, *value)) return tl::unexpected(*failure);
      continue;
    }

    if (option_like) {
      const ArgSpec* arg = level.find_short(word[1]);
      if (arg == nullptr) {
        return tl::unexpected(level.error("unexpected argument '" + displayable(word) + "' found"));
      }
      // Everything after the letter is its value. Short flags can't be bundled: in "-ab" with `a`
      // a flag, "b" is an unexpected value.
      std::string rest = word.substr(2);
      if (arg->form == ArgForm::Flag) {
        if (!rest.empty()) {
          return tl::unexpected(level.error("unexpected value '" + displayable(rest) + "' for '" +
                                            arg_display_name(*arg) + "' found; no more were expected"));
        }
        if (auto failure = level.store_flag(*arg)) return tl::unexpected(*failure);
        continue;
      }
      std::optional<std::string> value;
      if (!rest.empty()) {
        // One leading '=' is dropped: "-ox" and "-o=x" both give "x", and "-o=" gives an empty
        // value.
        value = rest[0] == '=' ? rest.substr(1) : rest;
      } else if (i + 1 < args.size()) {
        const std::string& next = args[i + 1];
        if (next.size() <= 1 || next[0] != '-' || looks_like_negative_number(next)) value = args[++i];
      }
      if (!value) {
        return tl::unexpected(
            level.error("a value is required for '" + arg_display_name(*arg) + "' but none was supplied"));
      }
      if (auto failure = level.store(*arg, *value)) return tl::unexpected(*failure);
      continue;
    }

    // A command with subcommands never takes positionals: any word that gets here must name a
    // subcommand, even after "--".
    if (level.command().has_subcommands()) {
      if (word == "help") {
        std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
        return tl::unexpected(help_subcommand(level.command(), level.path(), rest));
      }
      const CommandNode* sub = level.command().find_subcommand(word);
      if (sub == nullptr) {
        return tl::unexpected(unrecognized_subcommand(level.command(), level.command(), level.path(), word));
      }
      matches.commands.push_back(sub);
      // The new path is built from the old matcher before the assignment replaces it. Values and
      // seen ids start empty, so the same id may be used at two levels, and only the leaf's finish
      // supplies the result.
      level = LevelMatcher(*sub, level.path() + " " + sub->name);
      only_positionals = false;
      consumed_here = false;
      continue;
    }

    const ArgSpec* arg = level.next_positional();
    if (arg == nullptr) return tl::unexpected(level.error("unexpected argument '" + displayable(word) + "' found"));
    if (auto failure = level.store(*arg, word)) return tl::unexpected(*failure);
  }

  // A "--" counts as a word read, so it leads to the short error rather than the full help. The
  // help case relies on ParseExit's defaults, standard error and status 2.
  if (level.command().has_subcommands()) {
    // Nothing typed after a command that needs a subcommand: show what it offers, as an error.
    if (!consumed_here) return tl::unexpected(ParseExit{render_help(level.command(), level.path())});
    return tl::unexpected(level.error("a subcommand is required but one was not provided"));
  }
  auto values = level.finish();
  if (!values) return tl::unexpected(values.error());
  matches.values = std::move(*values);
  return matches;
}

}  // namespace cli
