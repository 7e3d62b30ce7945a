/*
 * Checks the names a path gets when it is sent: the one shown for the path as typed, the one the
 * share carries and the one kept in the history.
 */
#include "cli/commands/send_names.h"

#include <gtest/gtest.h>

#include "core/share.h"

namespace cli::commands {
namespace {

TEST(SendNames, TheDisplayNameIsTheLastComponentAsTyped) {
  // Trailing slashes and a final `/.` are skipped, while a path that ends in `..` gives an empty
  // name. A byte that is not valid UTF-8 becomes U+FFFD.
  const std::pair<std::string, std::string> cases[] = {
      {"report.txt", "report.txt"},
      {"docs/report.txt", "report.txt"},
      {"/home/u/Photos/", "Photos"},
      {"Photos//", "Photos"},
      {"Photos/.", "Photos"},
      {"Photos/./", "Photos"},
      {"a/..", ""},
      {"..", ""},
      {".", ""},
      {"/", ""},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"bad\xFF", "bad\xEF\xBF\xBD"},
  };
  for (const auto& [typed, name] : cases) EXPECT_EQ(send_display_name(typed), name) << typed;
}

// The share's own names come from the canonical path: the root has none and is called "file".
TEST(SendNames, TheSharedNameAndTheHistoryName) {
  EXPECT_EQ(core::shared_name("/home/u/Photos"), "Photos");
  EXPECT_EQ(core::shared_name("/"), "file");
  EXPECT_EQ(core::shared_name("/tmp/bad\xFF"), "bad\xEF\xBF\xBD");
  EXPECT_EQ(core::history_file_name("Photos", true, 12), "Photos/ (12 files)");
  EXPECT_EQ(core::history_file_name("notes.txt", false, 1), "notes.txt");
}

}  // namespace
}  // namespace cli::commands
