// `kestrune receive` as a user meets it before any transfer: the header, the bar on a terminal (and
// none on a pipe), the refusals with their reports, and the default output name.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/cli/kestrune_process.h"

namespace {

using test_support::ProcessOptions;
using test_support::ProcessResult;
using test_support::run_kestrune;

const std::string kHeader = "\u26a1 Kestrune \u2014 connecting to sender (P2P, trying direct first)...\n";

class ReceiveHome {
 public:
  ReceiveHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrune-receive-e2e-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~ReceiveHome() { std::filesystem::remove_all(path_); }
  ProcessOptions options() const {
    ProcessOptions o;
    o.env = {{"HOME", path_.string()}, {"APPDATA", std::nullopt}, {"KESTRUNE_LOG", std::nullopt}};
    o.cwd = path_.string();
    return o;
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

TEST(ReceiveE2e, ADamagedTicketShowsTheHeaderAndTheBarThenTheReportAndWritesNoRow) {
  ReceiveHome home;
  ProcessOptions on_terminal = home.options();
  on_terminal.stderr_pty_columns = 72;
  ProcessResult r = run_kestrune({"receive", "blobnotaticket"}, on_terminal);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The bar is drawn in place (carriage return, the line, erase to its end), left standing, and the
  // report starts on the line below it.
  ASSERT_THAT(r.err, testing::StartsWith(kHeader + "\r  "));
  EXPECT_THAT(r.err, testing::HasSubstr(" [00:00:00] 0 B/0 B (0 B/s) \u2591\u2591"));
  EXPECT_THAT(r.err, testing::HasSubstr("\x1b[K\nError: that doesn't look like a Kestrune ticket\n\nCaused by:\n"));
  EXPECT_FALSE(std::filesystem::exists(home.path() / "kestrune" / "history.db"));
  EXPECT_FALSE(std::filesystem::exists(home.path() / "kestrune-download"));

  // On a pipe the same run draws nothing at all.
  ProcessResult piped = run_kestrune({"receive", "blobnotaticket"}, home.options());
  EXPECT_EQ(piped.status, 1);
  EXPECT_THAT(piped.err, testing::StartsWith(kHeader + "Error: that doesn't look like a Kestrune ticket\n"));
  EXPECT_THAT(piped.err, testing::Not(testing::HasSubstr("\u2591")));
  EXPECT_THAT(piped.err, testing::Not(testing::HasSubstr("\r")));
}

TEST(ReceiveE2e, WithEveryDownloadNameTakenItStopsBeforeTryingAnything) {
  ReceiveHome home;
  std::ofstream(home.path() / "kestrune-download") << "x";
  for (int n = 2; n <= 9999; ++n) {
    std::filesystem::create_symlink("x", home.path() / ("kestrune-download (" + std::to_string(n) + ")"));
  }
  ProcessResult r = run_kestrune({"receive", "blobnotaticket"}, home.options());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: no free download name (kestrune-download \u2026 kestrune-download (9999) all exist) \u2014 "
            "choose one with --output\n");
  EXPECT_FALSE(std::filesystem::exists(home.path() / "kestrune"));
}

}  // namespace
