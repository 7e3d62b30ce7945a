// The local commands of the real `kestrune` binary against a scratch HOME: identity, naming, pairing
// by code, contacts, history (rows seeded with the sqlite3 program), index, find and health.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "support/cli/kestrune_process.h"
#include "support/paths.h"

namespace {

using test_support::ProcessOptions;
using test_support::ProcessResult;
using test_support::run_kestrune;
using test_support::run_process;
using Args = std::vector<std::string>;
namespace fs = std::filesystem;

// A scratch folder that is both HOME and the working directory of the commands a test starts, so a
// relative argument such as "tree" and the program's data folder lie under the same root. Each run
// is a new process: what one command leaves for the next goes through files here, above all
// identity.key and history.db. Two objects therefore behave as two separate devices.
class CommandsHome {
 public:
  CommandsHome() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // string and is kept as the path afterwards.
    std::string tmpl = (fs::temp_directory_path() / "kestrune-core-e2e-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~CommandsHome() { fs::remove_all(path_); }
  // A test that needs other limits or a different standard output takes this value, changes its
  // copy and passes it to the second run().
  ProcessOptions options() const {
    ProcessOptions o;
    o.env = {{"HOME", path_.string()}, {"APPDATA", std::nullopt}, {"KESTRUNE_LOG", std::nullopt},
             {"KESTRUNE_DEVICE_NAME", std::nullopt}};
    o.cwd = path_.string();
    return o;
  }
  ProcessResult run(const Args& args) const { return run_kestrune(args, options()); }
  ProcessResult run(const Args& args, const ProcessOptions& o) const { return run_kestrune(args, o); }
  // The folder need not exist yet: a test that puts something here before the first command
  // creates it first.
  fs::path data() const { return path_ / "kestrune"; }
  fs::path db() const { return data() / "history.db"; }
  const fs::path& path() const { return path_; }
  // Missing parent folders are created, and binary mode keeps the bytes as given. `rel` must be a
  // relative path, because joining an absolute one would drop the scratch folder. The temporary
  // stream closes at the end of its statement, so the file is complete on return.
  void write(const std::string& rel, const std::string& content) const {
    fs::create_directories((path_ / rel).parent_path());
    std::ofstream(path_ / rel, std::ios::binary) << content;
  }
  // Runs SQL through Debian's sqlite3 program and returns its output.
  std::string sql(const std::string& statements) const {
    // Going through a script file keeps quotes and other special characters in the SQL away from
    // the shell.
    fs::path script = path_ / "seed.sql";
    std::ofstream(script) << statements;
    std::string out_file = (path_ / "sql.out").string();
    // Error text goes into the same file as the results. sqlite3 creates the database if there is
    // none, which the migration test uses to plant an old table before the program has run.
    std::string cmd = "sqlite3 '" + db().string() + "' < '" + script.string() + "' > '" + out_file + "' 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("sqlite3 failed");
    std::ifstream in(out_file);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

 private:
  fs::path path_;
};

// Counts newline characters, so a last line without one is not counted: "a\nb" gives 1.
std::size_t line_count(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

// Makes `levels` folders "dd" nested in `top`, with a one-byte file "f.txt" every 100 levels and at the
// bottom, through descriptors only: the deepest paths are longer than any path the system opens.
// Returns the number of files.
std::size_t make_deep_tree(const fs::path& top, int levels) {
  fs::create_directories(top);
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::size_t files = 0;
  // `fd` is the deepest folder made so far and the only one held open. Each step goes down
  // relative to it, so no path is ever passed that grows with the depth.
  for (int i = 1; fd >= 0 && i <= levels; ++i) {
    // If either call fails, `next` is -1; the parent is still closed below, the loop ends and the
    // function throws.
    int next = ::mkdirat(fd, "dd", 0755) == 0 ? ::openat(fd, "dd", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    ::close(fd);
    fd = next;
    // With 1500 levels this holds at 100, 200 and so on to 1500, which gives 15 files; the bottom
    // is a multiple of 100 there and gets one file, not two. With 250 levels it would be 100, 200
    // and 250, so 3 files.
    if (fd >= 0 && (i % 100 == 0 || i == levels)) {
      int f = ::openat(fd, "f.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      // A file counts once its byte is written, so the result is also the total size in bytes,
      // which the deep tree test relies on.
      if (f >= 0 && ::write(f, "x", 1) == 1) ++files;
      if (f >= 0) ::close(f);
    }
  }
  if (fd < 0) throw std::runtime_error("cannot build the deep tree");
  ::close(fd);
  return files;
}

// Asking for the ID also creates the identity in a fresh home. The last character, the newline, is
// cut off. For empty output the length wraps round to the largest value and substr returns an
// empty string, so a failed command shows up as a mismatch in the caller.
std::string id_of(const CommandsHome& h) {
  auto r = h.run({"id"});
  return r.out.substr(0, r.out.size() - 1);
}

TEST(CoreCommandsE2e, IdIsStableAndPairCodeMatchesIt) {
  CommandsHome h;
  ProcessResult first = h.run({"id"});
  ASSERT_EQ(first.status, 0) << first.err;
  // regex_match has to cover the whole output, so extra text or a missing newline fails too.
  EXPECT_TRUE(std::regex_match(first.out, std::regex("[0-9a-f]{64}\n")));
  EXPECT_EQ(first.err, "");
  // A second process can print the same ID only if the first one stored its identity.
  EXPECT_EQ(h.run({"id"}).out, first.out);
  struct stat st;
  ASSERT_EQ(::stat((h.data() / "identity.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 32);
  // The mask drops the file type bits and leaves the permissions: the owner may read and write,
  // nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ProcessResult code = h.run({"pair-code"});
  // The code alone is on standard output and the instructions are on standard error, so a script
  // can capture the code as it is.
  EXPECT_EQ(code.out, first.out);
  EXPECT_EQ(code.err,
            "On your other device, run:  kestrune pair <code> --name \"This device\"\nPairing code for this device:\n");
}

TEST(CoreCommandsE2e, CorruptKeyFailsAndIsKept) {
  CommandsHome h;
  // One byte short of the 32 that a good key file has.
  h.write("kestrune/identity.key", std::string(31, 'x'));
  for (const Args& args : {Args{"id"}, Args{"pair-code"}}) {
    ProcessResult r = h.run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Error: identity.key is corrupted (wrong size)\n"), std::string::npos) << r.err;
  }
  // A key generated anew in its place would be 32 bytes long and would give the device another ID,
  // so the size shows that the damaged file was left alone.
  EXPECT_EQ(fs::file_size(h.data() / "identity.key"), 31u);
}

TEST(CoreCommandsE2e, NameAndPairTrimAndNeedANames) {
  CommandsHome h;
  // The confirmation repeats the name as typed, while the stored name, read back next, is trimmed.
  EXPECT_EQ(h.run({"name", "  Desk  "}).err, "✔ This device is now called '  Desk  '.\n");
  EXPECT_EQ(h.run({"name"}).out, "Desk\n");
  ProcessResult blank = h.run({"name", "   "});
  EXPECT_EQ(blank.status, 1);
  EXPECT_EQ(blank.err, "Error: needs a name\n");
  // The rejected blank name has not replaced the earlier one.
  EXPECT_EQ(h.run({"name"}).out, "Desk\n");

  ProcessResult none = h.run({"devices"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.err,
            "No paired devices yet.\nPair one: run 'kestrune pair-code' on another device, then\n"
            "'kestrune pair <code>' here — or enroll both on your number and use --sync.\n");
  std::string id = id_of(h);
  // Both the code and the name carry outer spaces; the message here and the list further down show
  // them trimmed.
  ProcessResult pair = h.run({"pair", " " + id + " ", "--name", "  Laptop "});
  ASSERT_EQ(pair.status, 0) << pair.err;
  EXPECT_EQ(pair.err,
            "✔ Paired 'Laptop' as one of your devices.\n  Send to it anytime with:  kestrune push <file> --to \"Laptop\"\n");
  CommandsHome other;
  // Without --name the device is listed as "My device".
  ASSERT_EQ(h.run({"pair", id_of(other)}).status, 0);
  // The name is padded to 16 characters and followed by one space: "Laptop" has 6 characters, so
  // 11 spaces come before the ID.
  EXPECT_EQ(h.run({"devices"}).err, "Your devices:\n  Laptop           " + id + "\n  My device        " + id_of(other) + "\n");
  ProcessResult bad = h.run({"pair", "nonsense"});
  EXPECT_EQ(bad.status, 1);
  // Just the first line is compared, which leaves the wording of any further help free.
  EXPECT_EQ(bad.err.substr(0, bad.err.find('\n')), "Error: that doesn't look like a Kestrune device ID or address code");
  ProcessResult sync = h.run({"devices", "--sync"});
  EXPECT_EQ(sync.status, 1);
  EXPECT_EQ(sync.err, "Error: enroll this device first\n");
  // A token that cannot be read counts as none: nothing is sent without one.
  CommandsHome broken;
  // A folder at the database's path cannot be opened as a database, so the token cannot be read.
  // The answer has to be the same as for a device that has none.
  fs::create_directories(broken.db());
  ProcessResult unreadable = broken.run({"devices", "--sync"});
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_EQ(unreadable.err, "Error: enroll this device first\n");
}

TEST(CoreCommandsE2e, ContactsByIdAndByName) {
  // The homes `a` and `b` are here to supply two more valid device IDs.
  CommandsHome h, a, b;
  EXPECT_EQ(h.run({"contact", "list"}).err, "No contacts yet. Add one: kestrune contact add \"Name\" <device-id>\n");
  // The name is chosen to look like a row number, so that the removal below has two possible
  // readings.
  ProcessResult add = h.run({"contact", "add", "2", id_of(a)});
  ASSERT_EQ(add.status, 0) << add.err;
  EXPECT_EQ(add.err, "✔ Contact saved: 2 → " + id_of(a) + "\n");
  ASSERT_EQ(h.run({"contact", "add", "Zed", id_of(b)}).status, 0);
  EXPECT_EQ(h.run({"contact", "list"}).err, "1    2                    " + id_of(a) + "\n2    Zed                  " + id_of(b) + "\n");
  // "2" is the id of Zed, not the contact named "2".
  EXPECT_EQ(h.run({"contact", "remove", "2"}).err, "✔ Removed.\n");
  // Zed went with the removal by number just before, so its name no longer matches anything.
  EXPECT_EQ(h.run({"contact", "remove", "zed"}).err, "Nothing matched 'zed'.\n");
  // The contact named "2" is still there under its own number, 1.
  EXPECT_EQ(h.run({"contact", "list"}).err, "1    2                    " + id_of(a) + "\n");
}

// The table's layout only: the age rule is pinned by the table test of `age_text` on a fixed clock.
// Rows start in the year 2100 (shown as "0s ago" until then) or long ago, so nothing here depends on
// how long the test takes.
TEST(CoreCommandsE2e, HistoryTableLayout) {
  CommandsHome h;
  ProcessResult empty = h.run({"history"});
  EXPECT_EQ(empty.err, "No transfers yet.\n");
  // The notice about an empty history is on standard error, so a script reading the rows gets
  // nothing.
  EXPECT_EQ(empty.out, "");
  struct Row {
    long long started;
    const char* name;
    const char* dir;
    long long size;
  };
  // Midnight UTC on 1 January 2100, in seconds since 1970.
  constexpr long long k2100 = 4102444800;
  // Start times go down from row to row. The listing shows the newest first and IDs follow
  // insertion, so rows[i] appears as lines[i] with ID i + 1. A new row has to keep this order or
  // the checks by index below no longer fit.
  const Row rows[] = {
      {k2100 + 5, "future.bin", "receive", 0},
      {k2100 + 4, "aaaaaaaaaaaaaaaaaaaaaaaa", "send", 1023},      // 24 characters: shown whole
      {k2100 + 3, "bbbbbbbbbbbbbbbbbbbbbbbbb", "receive", 1024},  // 25: cut
      {k2100 + 2, "c", "send", 1536},
      {k2100 + 1, "d", "send", 1048576},
      {1000, "old", "send", 0},
      // Extreme start times must not overflow the age.
      {std::numeric_limits<long long>::min(), "oldest", "send", 0},
  };
  ASSERT_EQ(h.run({"history", "--limit", "0"}).err, "No transfers yet.\n");  // creates the table
  std::string seed;
  for (const Row& r : rows)
    seed += "INSERT INTO transfers (direction, file_name, path, hash, size, status, started_at) VALUES ('" +
            std::string(r.dir) + "', '" + r.name + "', '/p', '', " + std::to_string(r.size) + ", 'done', " +
            std::to_string(r.started) + ");\n";
  h.sql(seed);
  ProcessResult r = h.run({"history", "--limit", "100"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The heading counts the rows found, 7, not the limit of 100. It is on standard error, apart
  // from the rows themselves.
  EXPECT_EQ(r.err,
            "⚡ Kestrune — last 7 transfer(s):\n\nID   DIR      FILE                             SIZE  STATUS   WHEN\n");
  std::vector<std::string> lines;
  std::string::size_type pos = 0;
  // Cuts the output into lines without their newlines; `pos` is the start of the next line.
  while (pos < r.out.size()) {
    auto nl = r.out.find('\n', pos);
    lines.push_back(r.out.substr(pos, nl - pos));
    pos = nl + 1;
  }
  ASSERT_EQ(lines.size(), 7u);
  // A start in the future gives a negative age, which is shown as zero.
  EXPECT_EQ(lines[0], "1    ↓ recv   future.bin                        0 B  done     0s ago");
  // 1023 is the last size written in plain bytes; 1024 in the next row already reads 1.00 KiB.
  EXPECT_EQ(lines[1], "2    ↑ send   aaaaaaaaaaaaaaaaaaaaaaaa       1023 B  done     0s ago");
  // The 25 characters become 23 plus the ellipsis, 24 in all, so the columns after it stay
  // aligned.
  EXPECT_EQ(lines[2], "3    ↓ recv   bbbbbbbbbbbbbbbbbbbbbbb…     1.00 KiB  done     0s ago");
  EXPECT_EQ(lines[3], "4    ↑ send   c                            1.50 KiB  done     0s ago");
  EXPECT_EQ(lines[4], "5    ↑ send   d                            1.00 MiB  done     0s ago");
  // The number of days depends on the date of the run, so the pattern leaves it open.
  EXPECT_TRUE(std::regex_match(lines[5], std::regex("6    ↑ send   old                               0 B  done     [0-9]+d ago")))
      << lines[5];
  // Subtracting the smallest 64-bit value from the present time does not fit in 64 bits. A wrapped
  // result would be negative and would show a minus sign or "0s ago", neither of which matches.
  EXPECT_TRUE(std::regex_match(lines[6], std::regex("7    ↑ send   oldest                            0 B  done     [0-9]+d ago")))
      << lines[6];
  EXPECT_EQ(line_count(h.run({"history", "--limit", "2"}).out), 2u);
}

TEST(CoreCommandsE2e, SchemaAndContactsMigration) {
  CommandsHome h;
  // A contacts table as older versions made it, without the kind column.
  fs::create_directories(h.data());
  // The one row lets the test see what an existing contact gets for the new column.
  h.sql("CREATE TABLE contacts (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, "
        "device_id TEXT NOT NULL UNIQUE, added_at INTEGER NOT NULL);\n"
        "INSERT INTO contacts (name, device_id, added_at) VALUES ('Old', '" + std::string(64, '0') + "', 1);\n");
  // Each command has to work on the old database; the tables and indexes checked below must exist
  // once they have all run.
  for (const Args& args : {Args{"contact", "list"}, Args{"history"}, Args{"find", "x"}, Args{"name"}}) {
    ProcessResult r = h.run(args);
    ASSERT_EQ(r.status, 0) << args[0] << ": " << r.err;
  }
  std::string schema = h.sql(".schema\n");
  for (const char* want : {"CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);",
                           "kind TEXT NOT NULL DEFAULT 'contact'", "CREATE TABLE transfers (",
                           "CHECK (direction IN ('send','receive'))",
                           "CREATE INDEX idx_transfers_started ON transfers (started_at DESC);",
                           "CREATE TABLE indexed_files (",
                           "CREATE INDEX idx_files_name ON indexed_files (name COLLATE NOCASE);",
                           "CREATE INDEX idx_files_root ON indexed_files (root);",
                           "CREATE INDEX idx_files_mtime ON indexed_files (modified_at DESC);"})
    EXPECT_NE(schema.find(want), std::string::npos) << want << "\n" << schema;
  // The old row was kept and took the column's default, 'contact'.
  EXPECT_EQ(h.sql("SELECT name, kind FROM contacts;\n"), "Old|contact\n");
  // WAL mode is recorded in the database file, so a separate sqlite3 process sees what the program
  // set.
  EXPECT_EQ(h.sql("PRAGMA journal_mode;\n"), "wal\n");
}

TEST(CoreCommandsE2e, IndexAndFindWithLikeCharacters) {
  CommandsHome h;
  // The names come in pairs: if "_" or "%" reached LIKE as a wildcard, the search would also
  // return axb.txt or 100x.txt.
  for (const char* n : {"tree/a_b.txt", "tree/axb.txt", "tree/100%.txt", "tree/100x.txt", "tree/back\\slash",
                        "tree/sub/Report.PDF", "tree/.hidden/inner.txt", "tree/.dotfile"})
    h.write(n, "data");
  ProcessResult idx = h.run({"index", "tree"});
  ASSERT_EQ(idx.status, 0) << idx.err;
  // Eight files are written, but .dotfile and the one inside .hidden are left out: 6 files of 4
  // bytes make 24 B. The first line repeats the argument as typed and the last gives the canonical
  // path, which may differ if the temporary folder is reached through a symbolic link.
  EXPECT_EQ(idx.err, "⚡ Indexing tree ...\n✔ Indexed 6 files (24 B) under " + fs::canonical(h.path() / "tree").string() + "\n");
  struct Case {
    const char* query;
    std::vector<std::string> names;
  };
  // The lower-case query "report" also shows that case is ignored.
  for (const Case& c : {Case{"_", {"a_b.txt"}}, Case{"%", {"100%.txt"}}, Case{"\\", {"back\\slash"}},
                        Case{"report", {"Report.PDF"}}}) {
    ProcessResult r = h.run({"find", c.query});
    ASSERT_EQ(r.status, 0);
    std::string want;
    for (const auto& n : c.names) {
      std::string path = fs::canonical(h.path() / "tree").string() + (n == "Report.PDF" ? "/sub/" : "/") + n;
      // Pads to the 32 characters of the name column: "a_b.txt" has 7, so 25 spaces follow. Names
      // in this table must not be longer than 32, or the subtraction wraps.
      std::string name = n + std::string(32 - n.size(), ' ');
      want += "       4 B  " + name + " " + path + "\n";
    }
    EXPECT_EQ(r.out, want) << c.query;
  }
  EXPECT_EQ(h.run({"find", "inner"}).err, "No matches. (Have you indexed a folder? kestrune index <dir>)\n");
  // An empty query matches all indexed files.
  std::string all = h.run({"find", ""}).out;
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 6);
  ProcessResult missing = h.run({"index", "nope"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err.substr(0, missing.err.find('\n')), "⚡ Indexing nope ...");
  // A file is indexed as itself.
  ProcessResult file = h.run({"index", "tree/a_b.txt"});
  EXPECT_EQ(file.status, 0) << file.err;
  EXPECT_EQ(file.err, "⚡ Indexing tree/a_b.txt ...\n✔ Indexed 1 files (4 B) under " +
                          fs::canonical(h.path() / "tree/a_b.txt").string() + "\n");
}

TEST(CoreCommandsE2e, HealthReportsDuplicatesJunkAndEmptyFolders) {
  CommandsHome h;
  fs::create_directories(h.path() / "empty");
  ProcessResult e = h.run({"health", "empty"});
  ASSERT_EQ(e.status, 0) << e.err;
  EXPECT_EQ(e.err,
            "⚡ Storage insights — scanning empty (one pass, on demand)...\n\n  0 files, 0 B total\n\n"
            "  What's taking the space:\n\n  Verdict: your device is fine.\n");

  // Two equal files in different folders form the duplicate group. The sizes add up to 1000 + 1000
  // + 2 + 5 = 2007 bytes, shown as 1.96 KiB.
  h.write("f/one.jpg", std::string(1000, 'x'));
  h.write("f/copy/one.jpg", std::string(1000, 'x'));
  h.write("f/Thumbs.db", "ab");
  h.write("f/notes.txt", "hello");
  ProcessResult r = h.run({"health", "f", "--top", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("  4 files, 1.96 KiB total\n"), std::string::npos) << r.err;
  // The images are 2000 of 2007 bytes, or 99.65 percent; the 99 shows that the share is cut, not
  // rounded.
  EXPECT_NE(r.err.find("    image       1.95 KiB  (99%)  2 file(s)\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("    other            2 B  ( 0%)  1 file(s)\n"), std::string::npos) << r.err;
  // One file of the group has to stay, so 1000 of its 2000 bytes can be reclaimed.
  EXPECT_NE(r.err.find("  Duplicates (BLAKE3-verified — same hash IS the same file): 1 group(s), 1000 B reclaimable\n"
                       "    2 × 1000 B:\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("  Junk (reported only — nothing was deleted): 2 B reclaimable\n"
                       "           2 B  f/Thumbs.db  — OS thumbnail/metadata litter\n"),
            std::string::npos)
      << r.err;
  // The two images tie for largest and either may come first, so the comparison stops before the
  // file name: the longer text must begin where the heading does.
  EXPECT_EQ(r.err.find("  Largest files:\n        1000 B  f/"), r.err.find("  Largest files:\n"));
  // A budget of zero leaves the duplicates section out altogether.
  ProcessResult no_dups = h.run({"health", "f", "--dup-budget-mb", "0"});
  EXPECT_EQ(no_dups.err.find("Duplicates"), std::string::npos);
  // The largest unsigned 64-bit number. Turned from megabytes into bytes it would overflow, and a
  // wrapped budget could be too small to find the pair.
  ProcessResult huge = h.run({"health", "f", "--dup-budget-mb", "18446744073709551615"});
  EXPECT_NE(huge.err.find("Duplicates"), std::string::npos);
  // The root is an entry: a file root is that one file, a temporary folder root is listed itself.
  ProcessResult one = h.run({"health", "f/notes.txt"});
  EXPECT_NE(one.err.find("\n  1 files, 5 B total\n"), std::string::npos) << one.err;
  h.write("Temp/x.bin", "123");
  ProcessResult temp = h.run({"health", "Temp"});
  EXPECT_NE(temp.err.find("  Junk (reported only — nothing was deleted): 3 B reclaimable\n"
                          "           3 B  Temp  — temporary files\n"),
            std::string::npos)
      << temp.err;
}

// Both walks hold a bounded number of directories open, so a tree far deeper than the limit of open
// descriptors (and than the longest openable path) is walked whole.
TEST(CoreCommandsE2e, DeepTreesAreWalkedWholeUnderFewDescriptors) {
  CommandsHome h;
  std::string tmpl = (test_support::many_folders_scratch_base() / "kestrune-deep-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const fs::path deep = tmpl;
  // A tree this deep is beyond std::filesystem's path-based removal.
  struct Remove {
    // Holds its own copy of the path, because the destructor runs on leaving the test, also after
    // a failed ASSERT or an exception while the tree is being built.
    std::string path;
    ~Remove() { (void)std::system(("rm -rf '" + path + "'").c_str()); }
  } remove{tmpl};
  // 1500 levels of "/dd" come to 4500 bytes, more than the 4096 that Linux accepts in one path.
  const std::size_t files = make_deep_tree(deep, 1500);
  // The system's find confirms the number independently before the program is measured against it.
  ProcessResult found = run_process("/usr/bin/find", {deep.string(), "-type", "f"});
  ASSERT_EQ(found.status, 0) << found.err;
  ASSERT_EQ(line_count(found.out), files);

  ProcessOptions few = h.options();
  // With 64 descriptors for 1500 nested folders, a walk that kept one open for each level would
  // fail long before the bottom.
  few.max_open_files = 64;
  ProcessResult idx = h.run({"index", deep.string()}, few);
  EXPECT_EQ(idx.status, 0) << idx.err;
  // Each file holds one byte, so the same number stands for the files and for the bytes.
  EXPECT_NE(idx.err.find("✔ Indexed " + std::to_string(files) + " files (" + std::to_string(files) + " B) under "),
            std::string::npos)
      << idx.err;
  // The limit is far above the number of files, so the listing is not cut short.
  ProcessResult listed = h.run({"find", "f.txt", "--limit", "1000"}, few);
  EXPECT_EQ(line_count(listed.out), files);
  ProcessResult health = h.run({"health", deep.string(), "--dup-budget-mb", "0"}, few);
  EXPECT_EQ(health.status, 0) << health.err;
  EXPECT_NE(health.err.find("\n  " + std::to_string(files) + " files, " + std::to_string(files) + " B total\n"),
            std::string::npos)
      << health.err.substr(0, 300);
}

// A value meant for a script that cannot be written is a failure, so `ID=$(kestrune id)` can tell a
// lost ID from a real one; a reader that stops reading (a broken pipe) is not.
TEST(CoreCommandsE2e, StandardOutputThatCannotBeWrittenFailsTheCommand) {
  CommandsHome h;
  // The index and the name are prepared with a working output, so that `find` and `name` have
  // something to print in the cases below.
  h.write("tree/a.txt", "x");
  ASSERT_EQ(h.run({"index", "tree"}).status, 0);
  ASSERT_EQ(h.run({"name", "Desk"}).status, 0);
  enum class Out { Full, Closed, BrokenPipe };
  struct Case {
    Args args;
    Out out;
    const char* error;  // nullptr: succeeds quietly
  };
  // The system's message texts for ENOSPC and EBADF follow the program's own prefix.
  const char* kFull = "Error: writing to standard output: No space left on device\n";
  const char* kClosed = "Error: writing to standard output: Bad file descriptor\n";
  const Case cases[] = {
      {{"id"}, Out::Full, kFull},
      {{"find", ""}, Out::Full, kFull},
      {{"name"}, Out::Full, kFull},
      {{"--help"}, Out::Full, kFull},
      {{"--version"}, Out::Full, kFull},
      {{"id"}, Out::Closed, kClosed},
      {{"find", "a"}, Out::Closed, kClosed},
      {{"id"}, Out::BrokenPipe, nullptr},
      {{"find", "a"}, Out::BrokenPipe, nullptr},
      {{"--help"}, Out::BrokenPipe, nullptr},
  };
  for (const Case& c : cases) {
    ProcessOptions o = h.options();
    // /dev/full opens normally but refuses writes with "No space left on device".
    o.stdout_path = c.out == Out::Full ? "/dev/full" : "";
    // A new file gets the lowest free descriptor. With standard output closed that could be number
    // 1, and printed text would then go into whatever was opened, such as the database; the
    // integrity check at the end looks for such damage.
    o.closed_stdout = c.out == Out::Closed;
    o.broken_stdout = c.out == Out::BrokenPipe;
    ProcessResult r = h.run(c.args, o);
    const std::string what = c.args[0] + " out=" + std::to_string(static_cast<int>(c.out));
    // A process killed by SIGPIPE would report that signal here, so the broken pipe has to be
    // handled inside the program.
    EXPECT_EQ(r.signal, 0) << what;
    if (c.error == nullptr) {
      EXPECT_EQ(r.status, 0) << what << ": " << r.err;
      EXPECT_EQ(r.err.find("Error"), std::string::npos) << what << ": " << r.err;
    } else {
      EXPECT_EQ(r.status, 1) << what << ": " << r.err;
      EXPECT_EQ(r.err, c.error) << what;
    }
  }
  // Nothing the program opened took the closed descriptor's place: the database is whole.
  EXPECT_EQ(h.sql("PRAGMA integrity_check;\n"), "ok\n");
}

// Names from other devices, the database and the file system reach the terminal only through the
// terminal-safe filter: ESC, CR, LF and C1 controls each show as U+FFFD, and a find row stays one line.
TEST(CoreCommandsE2e, OutsideTextIsShownTerminalSafe) {
  CommandsHome h;
  const std::string raw = "x\x1b[2J\r\ny\xc2\x9b";                 // ESC, CR, LF, CSI (U+009B)
  const std::string shown = "x\xef\xbf\xbd[2J\xef\xbf\xbd\xef\xbf\xbdy\xef\xbf\xbd";  // 9 characters
  auto spaces = [](std::size_t n) { return std::string(n, ' '); };
  // The same text as `raw`, built inside SQLite from code points: char(155) is U+009B, stored as
  // the two bytes C2 9B.
  const std::string sql_raw = "'x' || char(27) || '[2J' || char(13) || char(10) || 'y' || char(155)";
  // A line feed is not looked for, because ordinary output lines end with one; the exact
  // comparisons catch a stray one inside a name.
  auto raw_free = [](const std::string& text) {
    return text.find('\x1b') == std::string::npos && text.find('\r') == std::string::npos &&
           text.find("\xc2\x9b") == std::string::npos;
  };

  // history: a stored file name.
  ASSERT_EQ(h.run({"history"}).status, 0);
  h.sql("INSERT INTO transfers (direction, file_name, path, hash, size, status, started_at) VALUES ('receive', " +
        sql_raw + ", '/p', '', 0, 'done', 4102444800);\n");
  ProcessResult history = h.run({"history"});
  // The name column is 26 wide and one space follows; "0 B" is then set to the right in 10
  // columns, which adds 7. Padding counts characters: `shown` has 9 but takes 17 bytes, and
  // counting bytes would leave 8 spaces too few.
  EXPECT_EQ(history.out, "1    ↓ recv   " + shown + spaces(26 - 9 + 1 + 7) + "0 B  done     0s ago\n");

  // contact list and devices: names as a peer or a pairing would store them.
  const std::string id = id_of(h);
  ASSERT_EQ(h.run({"contact", "list"}).status, 0);
  // A row of kind 'device' appears in both `contact list` and `devices`, so one insert serves the
  // two checks.
  h.sql("INSERT INTO contacts (name, device_id, kind, added_at) VALUES (" + sql_raw + ", '" + id + "', 'device', 1);\n");
  ProcessResult contacts = h.run({"contact", "list"});
  EXPECT_EQ(contacts.err, "1    " + shown + spaces(20 - 9 + 1) + id + "\n");
  ProcessResult devices = h.run({"devices"});
  EXPECT_EQ(devices.err, "Your devices:\n  " + shown + spaces(16 - 9 + 1) + id + "\n");

  // find, index and health: a file name on disk.
  h.write("tree/" + raw + ".txt", "abc");
  ProcessResult idx = h.run({"index", "tree"});
  ASSERT_EQ(idx.status, 0) << idx.err;
  ProcessResult found = h.run({"find", "y"});
  const std::string dir = fs::canonical(h.path() / "tree").string();
  // With ".txt" the shown name has 13 characters. The path at the end of the row contains the same
  // name and has to be filtered as well.
  EXPECT_EQ(found.out, "       3 B  " + shown + ".txt" + spaces(32 - 13 + 1) + dir + "/" + shown + ".txt\n");
  ProcessResult health = h.run({"health", "tree"});
  EXPECT_NE(health.err.find("           3 B  tree/" + shown + ".txt\n"), std::string::npos) << health.err;
  for (const ProcessResult* r : {&history, &contacts, &devices, &idx, &found, &health})
    EXPECT_TRUE(raw_free(r->out) && raw_free(r->err)) << r->out << r->err;
  // What is stored stays as it was.
  EXPECT_EQ(h.sql("SELECT count(*) FROM transfers WHERE file_name = " + sql_raw + ";\n"), "1\n");
}

}  // namespace
