/*
 * Checks which host names fall under the special-use domain "invalid", matched as a whole last
 * label and without regard to case.
 */
#include "platform/dns/invalid_name.h"

#include <gtest/gtest.h>

#include <string_view>

namespace platform::dns {
namespace {

TEST(InvalidName, TheSpecialUseDomainInEveryFormAndNothingElse) {
  struct Case {
    std::string_view host;
    bool invalid;
  };
  // One trailing dot is accepted, but a second leaves an empty last label. "notinvalid" shows that
  // matching a bare suffix is not enough.
  const Case cases[] = {
      {"invalid", true},
      {"invalid.", true},
      {"INVALID", true},
      {"relay.example.invalid", true},
      {"Relay.Example.InVaLiD.", true},
      {".invalid", true},
      {"", false},
      {".", false},
      {"invalid..", false},
      {"notinvalid", false},
      {"invalid.example", false},
      {"example.invalidx", false},
      {"nvalid", false},
      {"example.com", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_invalid_name(c.host), c.invalid) << '"' << c.host << '"';
}

}  // namespace
}  // namespace platform::dns
