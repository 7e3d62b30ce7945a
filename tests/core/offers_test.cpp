/*
 * Checks that offers are recorded in the history database, and that the text cleaners for notes
 * and file names give bounded, plain results. The database test reads its row back through a
 * second connection, and the cleaners run over tables of input and expected output.
 */
#include "core/offers.h"

#include <gtest/gtest.h>

#include "core/data_dir.h"
#include "core/database.h"
#include "core/scratch.h"

namespace core {
namespace {

TEST(Offers, RecordsRowsWithSaturatedSizes) {
  core_test::ScratchHome home;
  auto db = *history_db_path();
  auto a = record_offer(db, "peer", "f.txt", 10, false, "accepted");
  ASSERT_TRUE(a.has_value()) << a.error().report();
  auto b = *record_offer(db, "peer", "dir", UINT64_MAX, true, "rejected_too_large");
  EXPECT_EQ(b, *a + 1);
  auto conn = *Database::open(db);
  auto q = *conn.prepare("SELECT size, is_folder FROM offers WHERE id = ?1");
  q.bind(1, b);
  ASSERT_TRUE(*q.step());
  // UINT64_MAX does not fit a signed 64-bit column, so the largest value that does is stored.
  EXPECT_EQ(*q.column_int64(0), INT64_MAX);
  EXPECT_EQ(*q.column_int64(1), 1);
}

TEST(Offers, CleanNote) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // The cut to 500 comes before the last trim: ten letters and 490 spaces fill the limit, "tail"
  // is dropped, and trimming leaves the ten letters.
  const std::vector<Case> cases = {
      {" \t\r\n ", std::nullopt},
      {"line one\r\nline two\r\n", "line one\nline two"},
      {"a\x01" "b\x7f" "c\xc2\x85" "d", "abcd"},
      {std::string(600, 'x'), std::string(500, 'x')},
      {std::string(10, 'x') + std::string(490, ' ') + "tail", std::string(10, 'x')},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_note(c.in), c.out) << c.in;
}

TEST(Offers, SanitizeFileName) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Slash, backslash and colon all end a folder part. Outer blanks go before outer dots, so " . x
  // . " becomes ". x ." and then " x ". Control characters go before the cut to 120, so they use
  // up none of it.
  const std::vector<Case> cases = {
      {"a/b/c.txt", "c.txt"},
      {"a\\b\\c.txt", "c.txt"},
      {"folder/", "download"},
      {"..", "download"},
      {"../../etc/passwd", "passwd"},
      {"C:\\Users\\x\\report.pdf", "report.pdf"},
      {"file.txt:stream", "stream"},
      {".hidden", "hidden"},
      {"name.", "name"},
      {" . x . ", " x "},
      {"a\x01\x02" "b", "ab"},
      {std::string(200, 'n'), std::string(120, 'n')},
      {std::string(5, '\x01') + std::string(130, 'm'), std::string(120, 'm')},
      {"", "download"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace core
