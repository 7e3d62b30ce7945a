/*
 * Covers the two directions of the offline mailbox: writing an offer into the body that parks it
 * for another device, and reading a reply's body back into items. Both are tested as plain text
 * functions, without a server. The last test then makes the real calls with no token stored, where
 * parking is an error but checking just finds an empty mailbox.
 */
#include "core/cloud/mailbox.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "core/scratch.h"

namespace core::cloud {
namespace {

// The quotes in the name make the expected bodies show JSON escaping too.
signal::Offer offer(std::optional<std::string> note = std::nullopt) {
  return signal::Offer{"f \"1\"", 1536, 1, false, "blobabc", std::move(note)};
}

TEST(Mailbox, AParkBodyHasItsKeysAscendingAndANoteOnlyWhenThereIsOne) {
  EXPECT_EQ(park_offer_body("ab12", offer()),
            R"({"payload":{"file_count":1,"is_folder":false,"name":"f \"1\"","size":1536,"ticket":"blobabc"},"to_device":"ab12"})");
  EXPECT_EQ(park_offer_body("ab12", offer("hi")),
            R"({"payload":{"file_count":1,"is_folder":false,"name":"f \"1\"","note":"hi","size":1536,"ticket":"blobabc"},"to_device":"ab12"})");
}

TEST(Mailbox, ARepliedBodyKeepsTheItemsWithADecodablePayloadInOrder) {
  const std::string good = R"({"name":"a","size":2,"file_count":1,"is_folder":false,"ticket":"blobt"})";
  struct Case {
    std::string body;
    std::vector<MailboxItem> items;  // empty with `fails` for an error
    bool fails = false;
  };
  // These two are the same kind of offer in both accepted payload forms: `a` is read from an
  // object by its keys, `arr` from an array by position.
  const signal::Offer a{"a", 2, 1, false, "blobt", std::nullopt};
  const signal::Offer arr{"b", 3, 2, true, "blobu", "n"};
  // A bad element is dropped, but a body that isn't a JSON array fails as a whole. The bracket
  // rows mark the depth limit: 64 levels still parse and give no items, because the only element
  // is an array and not an object, while 65 levels are an error.
  const Case cases[] = {
      {"[]", {}},
      {" [ ] ", {}},
      {"[{\"from_device\":\"x\",\"payload\":" + good + "}]", {{"x", a}}},
      // A numeric sender is empty; the array form decodes; an element without "ticket", without a
      // payload, or not an object is dropped; other members are ignored.
      {"[{\"from_device\":7,\"payload\":" + good + "},{\"payload\":{\"name\":\"c\",\"size\":1,\"file_count\":1,"
       "\"is_folder\":false}},{\"from_device\":\"y\",\"payload\":[\"b\",3,2,true,\"blobu\",\"n\"],\"id\":9},"
       "{\"from_device\":\"z\"},5,\"s\",null]",
       {{"", a}, {"y", arr}}},
      {"{\"payload\":" + good + "}", {}, true},
      {"not json", {}, true},
      {"", {}, true},
      {std::string(64, '[') + std::string(64, ']'), {}},
      {std::string(65, '[') + std::string(65, ']'), {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    auto items = read_mailbox_body(c.body);
    if (c.fails) {
      ASSERT_FALSE(items.has_value());
      EXPECT_EQ(items.error().message(), "error decoding response body");
      // No cause is attached, so the message is the whole error.
      EXPECT_EQ(items.error().cause(), nullptr);
    } else {
      ASSERT_TRUE(items.has_value()) << items.error().chain();
      EXPECT_EQ(*items, c.items);
    }
  }
}

// Without a token neither call asks anyone: a server under .invalid would otherwise fail them with
// the transport texts.
TEST(Mailbox, WithoutATokenNothingIsSent) {
  core_test::ScratchHome home;
  setenv("KESTRUNE_SERVER", "https://service.test.invalid", 1);
  auto parked = park_offer("ab12", offer());
  ASSERT_FALSE(parked.has_value());
  EXPECT_EQ(parked.error().chain(), "not enrolled \xE2\x80\x94 offline delivery needs enrollment");
  auto checked = check_mailbox();
  ASSERT_TRUE(checked.has_value()) << checked.error().chain();
  EXPECT_TRUE(checked->empty());
  unsetenv("KESTRUNE_SERVER");
}

}  // namespace
}  // namespace core::cloud
