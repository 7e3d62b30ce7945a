#pragma once
// One device of the two-process tests: the namespace its processes run in and its HOME, with its
// history database read through Debian's sqlite3.

#include <filesystem>
#include <string>

#include "support/process/shell.h"

namespace test_support::send {

struct Device {
  std::string ns;
  std::filesystem::path home;

  std::filesystem::path db() const { return home / "kestrune" / "history.db"; }
  // `query`'s output, rows as lines with "|" between columns.
  std::string sql(const std::string& query) const {
    return process::capture("sqlite3 " + process::sh_quote(db().string()) + " " + process::sh_quote(query));
  }
  // The contacts as name|device_id|kind lines; none while the table was never made.
  std::string contacts() const {
    if (sql("SELECT count(*) FROM sqlite_master WHERE name='contacts';") != "1") return "";
    return sql("SELECT name, device_id, kind FROM contacts ORDER BY id;");
  }
};

}  // namespace test_support::send
