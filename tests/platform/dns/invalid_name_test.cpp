#include "platform/dns/invalid_name.h"

#include <gtest/gtest.h>

#include <string_view>

namespace platform::dns {
namespace {

TEST(InvalidName, TheReservedDomainInAnyCaseWithOrWithoutTheRootDot) {
  struct Case {
    std::string_view host;
    bool invalid;
  };
  const Case cases[] = {
      {"invalid", true},
      {"invalid.", true},
      {"INVALID", true},
      {"service.kestrune.invalid", true},
      {"service.kestrune.InVaLiD.", true},
      {"a.invalid", true},
      {".invalid", true},
      {"notinvalid", false},
      {"invalid.example", false},
      {"invalid..", false},
      {"example.com", false},
      {"invali", false},
      {"", false},
      {".", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_invalid_name(c.host), c.invalid) << "'" << c.host << "'";
  }
}

}  // namespace
}  // namespace platform::dns
