/*
 * Checks stored settings, the rules for user preference names and the choice of the device's
 * display name. The stored-value tests each run over a scratch home, so what one writes is not
 * there for the next, while the preference check is called on bare strings and needs no home. The
 * display-name test also changes environment variables, which belong to the whole process and so
 * are unset around it.
 */
#include "core/settings.h"

#include <gtest/gtest.h>

#include "core/scratch.h"

namespace core {
namespace {

using core_test::ScratchHome;

TEST(Settings, GetPutAndTimes) {
  ScratchHome home;
  EXPECT_EQ(*get_setting("nothing"), std::nullopt);
  // A lookup that finds nothing has still left the database file in place.
  EXPECT_TRUE(std::filesystem::exists(home.db()));
  ASSERT_TRUE(put_setting("k", "one").has_value());
  ASSERT_TRUE(put_setting("k", "two").has_value());
  EXPECT_EQ(*get_setting("k"), std::optional<std::string>("two"));
  struct Case {
    const char* value;
    std::optional<std::int64_t> want;
  };
  // The limits of a signed 64-bit number: its minimum parses, while 9223372036854775808, one above
  // the maximum, counts as no value, as do an empty text, a lone sign, a leading space and
  // trailing letters.
  for (const Case& c : {Case{"42", 42}, Case{"+7", 7}, Case{"-9223372036854775808", INT64_MIN},
                        Case{"9223372036854775808", std::nullopt}, Case{"", std::nullopt}, Case{"+", std::nullopt},
                        Case{" 1", std::nullopt}, Case{"1x", std::nullopt}}) {
    ASSERT_TRUE(put_setting("t", c.value).has_value());
    EXPECT_EQ(get_setting_time("t"), c.want) << c.value;
  }
  EXPECT_EQ(get_setting_time("absent"), std::nullopt);
}

TEST(Settings, PreferenceNames) {
  struct Case {
    std::string name;
    const char* error;  // null: accepted
  };
  // The prefix is case-sensitive, and a bare "ui." passes. The row of 98 letters makes 101
  // characters with its prefix and gets the "not a user preference" error, not the one for
  // forbidden characters.
  const Case cases[] = {
      {"ui.", nullptr},
      {"ui.max_auto_accept_mb", nullptr},
      {"ui.a-b.C_9", nullptr},
      {"max", "'max' is not a user preference"},
      {"UI.theme", "'UI.theme' is not a user preference"},
      {"ui." + std::string(98, 'a'), "is not a user preference"},
      {"ui.a b", "that preference name is not allowed"},
      {"ui.caf\xc3\xa9", "that preference name is not allowed"},
  };
  for (const auto& c : cases) {
    auto r = check_preference_name(c.name);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    }
  }
}

TEST(Settings, FriendlyNameSources) {
  ScratchHome home;
  unsetenv("KESTRUNE_DEVICE_NAME");
  unsetenv("COMPUTERNAME");
  setenv("HOSTNAME", "  host-a  ", 1);
  EXPECT_EQ(*device_friendly_name(), "host-a");
  setenv("KESTRUNE_DEVICE_NAME", "   ", 1);
  EXPECT_EQ(*device_friendly_name(), "My device");  // present but blank: later sources are not consulted
  ASSERT_TRUE(put_setting("device_name", "  ").has_value());
  EXPECT_EQ(*device_friendly_name(), "My device");
  // A stored name comes back with its spaces, whereas set_device_name trims before storing, so "
  // Desk  " is kept as "Desk". A refused blank leaves the earlier row untouched.
  ASSERT_TRUE(put_setting("device_name", " Stored ").has_value());
  EXPECT_EQ(*device_friendly_name(), " Stored ");
  auto blank = set_device_name(" \t ");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().message(), "needs a name");
  EXPECT_EQ(*get_setting("device_name"), std::optional<std::string>(" Stored "));
  ASSERT_TRUE(set_device_name("  Desk  ").has_value());
  EXPECT_EQ(*get_setting("device_name"), std::optional<std::string>("Desk"));
  unsetenv("KESTRUNE_DEVICE_NAME");
  unsetenv("HOSTNAME");
}

}  // namespace
}  // namespace core
