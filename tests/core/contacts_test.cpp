/*
 * Exercises the contact table through its public calls, from adding and listing to removal and the
 * upgrade of an older table. Tests declare a ScratchHome first, so the database path resolves into
 * a folder of their own and a test begins with no contacts. Rows are matched by device text, so
 * the tests tell entries apart by the seed given to test_id.
 */
#include "core/contacts.h"

#include <gtest/gtest.h>

#include "core/data_dir.h"
#include "core/keys.h"
#include "core/scratch.h"

namespace core {
namespace {

using core_test::ScratchHome;
using core_test::test_id;

TEST(Contacts, UpsertTrimsAndUpdatesByDeviceText) {
  ScratchHome home;
  auto first = add_contact("  Ann  ", "\n " + test_id(1) + " \t");
  ASSERT_TRUE(first.has_value()) << first.error().report();
  EXPECT_EQ(first->name, "Ann");
  EXPECT_EQ(first->device_id, test_id(1));
  // The device text is already stored, so this second add updates the row: name and kind change
  // while the id stays.
  auto again = add_own_device("Ann's laptop", test_id(1));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->id, first->id);
  auto all = *list_contacts();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].kind, "device");
  EXPECT_EQ(all[0].name, "Ann's laptop");
}

TEST(Contacts, RejectsBadDeviceTextBeforeABlankName) {
  ScratchHome home;
  // Both arguments are bad here, and the error about the device text is the one that comes back.
  auto bad = add_contact("", "not-a-device");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "that doesn't look like a Kestrune device ID or address code");
  ASSERT_NE(bad.error().cause(), nullptr);
  EXPECT_EQ(bad.error().cause()->message(), "not a device ID or address code");
  auto blank = add_contact("   ", test_id(2));
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().message(), "needs a name");
  EXPECT_TRUE(list_contacts()->empty());
}

TEST(Contacts, ListsInNocaseOrderAndFiltersDevices) {
  ScratchHome home;
  ASSERT_TRUE(add_contact("bob", test_id(1)));
  ASSERT_TRUE(add_own_device("Alice", test_id(2)));
  ASSERT_TRUE(add_own_device("carl", test_id(3)));
  std::vector<std::string> names;
  auto all = *list_contacts();
  for (const auto& c : all) names.push_back(c.name);
  // "bob" was added first, so this order cannot come from insertion.
  EXPECT_EQ(names, (std::vector<std::string>{"Alice", "bob", "carl"}));
  auto devices = *list_devices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].name, "Alice");
}

TEST(Contacts, RemoveByIdOrByName) {
  ScratchHome home;
  auto digits = *add_contact("42", test_id(1));
  auto twin1 = *add_contact("Twin", test_id(2));
  ASSERT_TRUE(add_contact("twin", test_id(3)));
  ASSERT_TRUE(add_contact("-", test_id(4)));
  (void)twin1;
  EXPECT_FALSE(*remove_contact("42") && digits.id == 42);  // "42" is an id, not the name
  // Ids in a fresh table are small, so 42 matches no row, and the contact named "42" is not tried
  // instead.
  EXPECT_EQ(list_contacts()->size(), 4u);
  // A leading plus still reads as a number, so this removes the row by its id.
  EXPECT_TRUE(*remove_contact("+" + std::to_string(digits.id)));
  EXPECT_TRUE(*remove_contact("TWIN"));  // every row with that name
  EXPECT_TRUE(*remove_contact("-"));     // a lone '-' is a name
  EXPECT_FALSE(*remove_contact(""));
  EXPECT_TRUE(list_contacts()->empty());
}

TEST(Contacts, MigratesATableWithoutKind) {
  ScratchHome home;
  auto path = *history_db_path();
  {
    // The inner scope closes the connection and its statement before query_contacts opens the same
    // file.
    auto db = *Database::open(path);
    ASSERT_TRUE(db.exec("CREATE TABLE contacts (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, "
                        "device_id TEXT NOT NULL UNIQUE, added_at INTEGER NOT NULL);"));
    auto ins = *db.prepare("INSERT INTO contacts (name, device_id, added_at) VALUES (?1, ?2, 5)");
    ins.bind(1, std::string_view("Old")).bind(2, std::string_view(test_id(7)));
    ASSERT_TRUE(ins.run());
  }
  // The second round meets a table that already has the kind column, so the upgrade must be
  // repeatable.
  for (int round = 0; round < 2; ++round) {
    auto rows = query_contacts(path, std::nullopt);
    ASSERT_TRUE(rows.has_value()) << rows.error().report();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->at(0).kind, "contact");
    EXPECT_EQ(rows->at(0).added_at, 5);
  }
}

}  // namespace
}  // namespace core
