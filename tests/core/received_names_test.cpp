/*
 * Checks how the name of a received entry is judged and how a free path is picked for it. One
 * table runs names through is_safe_received_name; the other tests fill a scratch folder with files
 * and links and ask unique_destination for a path in it. Each table row there gets its own folder,
 * so entries from one case can't take names in the next.
 */
#include "core/received_names.h"

#include <fstream>

#include <gtest/gtest.h>

#include "core/scratch.h"

namespace core {
namespace {

namespace fs = std::filesystem;

TEST(IsSafeReceivedName, AcceptsOrdinaryNamesAndRefusesEveryWayOut) {
  struct Case {
    std::string name;
    bool safe;
  };
  // The names holding a zero byte are built with an explicit length, since a plain literal would
  // end at that byte and test "a" or the empty name instead.
  const Case cases[] = {
      {"report.pdf", true},
      {"a/b.txt", true},
      {"a//b", true},   // empty segment dropped
      {"a/./b", true},  // a "." after the first component dropped
      {"a/", true},
      {"a/.", true},
      {"CON", true},     // a device name elsewhere, an ordinary name here
      {"trailing. ", true},
      {"\x1b[31mred", true},  // control characters are names too; the terminal sees them cleaned
      {"..foo", true},
      {"", false},
      {"../x", false},
      {"/abs", false},
      {"//abs", false},
      {"a/../b", false},
      {"..", false},
      {"a/..", false},
      {".", false},
      {"./a", false},
      {"a\\b", false},
      {"C:x", false},
      {std::string("a\0b", 3), false},  // the system would write "a"
      {std::string("\0", 1), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_safe_received_name(c.name), c.safe) << '"' << c.name << '"';
}

TEST(UniqueDestination, NumbersBeforeTheLastDotAndTakesEveryEntryAsTaken) {
  struct Case {
    std::vector<std::string> present;
    std::vector<std::string> dangling;
    std::string name;
    std::string expected;
  };
  // A dot at the very start begins no extension, so .env is numbered at its end.
  const Case cases[] = {
      {{}, {}, "report.pdf", "report.pdf"},
      {{"report.pdf", "report (2).pdf"}, {}, "report.pdf", "report (3).pdf"},
      {{"notes"}, {}, "notes", "notes (2)"},
      {{".env"}, {}, ".env", ".env (2)"},
      {{"archive.tar.gz"}, {}, "archive.tar.gz", "archive.tar (2).gz"},
      // A dangling link is an entry: a link is never chosen to be written through.
      {{}, {"photo.jpg"}, "photo.jpg", "photo (2).jpg"},
      {{"photo.jpg"}, {"photo (2).jpg"}, "photo.jpg", "photo (3).jpg"},
  };
  for (const Case& c : cases) {
    core_test::ScratchHome dir;
    for (const auto& name : c.present) std::ofstream(dir.path() / name) << "x";
    // The target is never created, so an existence check that follows links would call this name
    // free.
    for (const auto& name : c.dangling) fs::create_symlink(dir.path() / "gone", dir.path() / name);
    auto got = unique_destination(dir.path(), c.name);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, dir.path() / c.expected) << c.name;
  }
}

TEST(UniqueDestination, FailsInsteadOfReturningATakenNameWhenAllAreTaken) {
  core_test::ScratchHome dir;
  std::ofstream(dir.path() / "a.txt") << "x";
  // Together with a.txt this takes 9,999 names, so the search must run out.
  for (int n = 2; n <= 9999; ++n) fs::create_symlink("x", dir.path() / ("a (" + std::to_string(n) + ").txt"));
  auto got = unique_destination(dir.path(), "a.txt");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "no free name for a.txt in " + dir.path().string());
}

}  // namespace
}  // namespace core
