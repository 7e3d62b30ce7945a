/*
 * Runs default_download_path against real directories and checks the name it picks: the plain one
 * first, then numbers from (2) up to (9999), then an error. Each case fills a fresh TempDir, so
 * entries left by one case cannot hold a name in the next.
 */
#include "cli/download_path.h"

#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace cli {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kestrune-download-path-XXXXXX").string();
    // mkdtemp overwrites the XXXXXX in place, so tmpl has to be a writable string.
    path = mkdtemp(tmpl.data());
  }
  // remove_all deletes symlinks without following them, so a link back to this same directory is
  // harmless here.
  ~TempDir() { fs::remove_all(path); }
};

TEST(DefaultDownloadPath, TakesTheFirstNameNoEntryHolds) {
  enum Kind { File, Folder, DanglingLink, LinkToFolder };
  struct Case {
    std::vector<std::pair<std::string, Kind>> present;
    std::string expected;
  };
  const Case cases[] = {
      {{}, "kestrune-download"},
      // A file counts as taken just as a folder does.
      {{{"kestrune-download", Folder}, {"kestrune-download (2)", File}}, "kestrune-download (3)"},
      // A dangling link is an entry: never passed to the receive to be written through.
      {{{"kestrune-download", DanglingLink}}, "kestrune-download (2)"},
      {{{"kestrune-download", LinkToFolder}, {"kestrune-download (2)", DanglingLink}}, "kestrune-download (3)"},
      // A gap is used.
      {{{"kestrune-download", File}, {"kestrune-download (3)", File}}, "kestrune-download (2)"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    for (const auto& [name, kind] : c.present) {
      fs::path p = dir.path / name;
      switch (kind) {
        case File: std::ofstream(p) << "x"; break;
        case Folder: fs::create_directory(p); break;
        // "nowhere" is not created, so a check that follows links would see this name as free.
        case DanglingLink: fs::create_symlink(dir.path / "nowhere", p); break;
        case LinkToFolder: fs::create_directory_symlink(dir.path, p); break;
      }
    }
    auto got = default_download_path(dir.path);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, fs::path(c.expected));
    // The directory passed in is absolute, yet the result is the bare name.
    EXPECT_TRUE(got->is_relative());
  }
}

TEST(DefaultDownloadPath, FailsWhenEveryNumberedNameIsTaken) {
  TempDir dir;
  std::ofstream(dir.path / "kestrune-download") << "x";
  // The plain name stands for number 1, so counting starts at 2.
  for (int n = 2; n <= 9999; ++n) {
    // Links are the cheapest entries to make by the thousand.
    fs::create_symlink("x", dir.path / ("kestrune-download (" + std::to_string(n) + ")"));
  }
  auto got = default_download_path(dir.path);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "no free download name (kestrune-download \u2026 kestrune-download (9999) all exist) \u2014 choose one "
            "with --output");
  // Freeing just the last name shows that the limit of 9999 is inclusive.
  fs::remove(dir.path / "kestrune-download (9999)");
  auto last = default_download_path(dir.path);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(*last, fs::path("kestrune-download (9999)"));
}

}  // namespace
}  // namespace cli
