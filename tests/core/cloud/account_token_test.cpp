/*
 * Checks the account token's round trip through the "cloud_token" setting: a written token is
 * stored in a form that doesn't contain it, and a read turns that form back into the token. The
 * 32-byte token.key in the data directory links the two, so the tests remove or replace it to see
 * what a read then returns. Each test opens its own scratch home first, because the setting and
 * the key file both live there.
 */
#include "core/cloud/account_token.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/scratch.h"
#include "core/settings.h"

namespace core::cloud {
namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

constexpr const char* kToken = "tok_3b9f1e5c7a2d4f60";

TEST(AccountToken, StoredProtectedAndReadBack) {
  core_test::ScratchHome home;
  ASSERT_TRUE(write_account_token(kToken).has_value());
  auto stored = get_setting("cloud_token");
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ((*stored)->find(kToken), std::string::npos);
  EXPECT_NE(**stored, kToken);
  auto token = read_account_token();
  ASSERT_TRUE(token.has_value() && token->has_value());
  EXPECT_EQ(**token, kToken);

  // Owner-only key file of exactly 32 bytes, kept across writes.
  struct stat st{};
  ASSERT_EQ(::stat((home.data() / "token.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  const std::string key = slurp(home.data() / "token.key");
  ASSERT_TRUE(write_account_token("second").has_value());
  EXPECT_EQ(slurp(home.data() / "token.key"), key);
  // The result has two layers: the outer one tells whether the read worked, the inner one whether
  // a token is stored.
  EXPECT_EQ(**read_account_token(), "second");

  // Neither the database nor its log holds the token's bytes.
  for (const char* name : {"history.db", "history.db-wal"}) {
    const auto path = home.data() / name;
    if (std::filesystem::exists(path)) {
      // The first token has been overwritten by now, so this also finds bytes left behind by the
      // earlier write.
      EXPECT_EQ(slurp(path).find(kToken), std::string::npos) << name;
      EXPECT_EQ(slurp(path).find("second"), std::string::npos) << name;
    }
  }
}

TEST(AccountToken, ValuesThatDoNotUnprotectAreTheTokenUnchanged) {
  core_test::ScratchHome home;
  EXPECT_FALSE(read_account_token()->has_value());
  // Stored plain before, and texts that only look protected.
  for (const std::string plain : {"plain-token", "AQIDBAUG", "", "not base64 !"}) {
    ASSERT_TRUE(put_setting("cloud_token", plain).has_value());
    EXPECT_EQ(**read_account_token(), plain);
  }
  // Protected under another token.key: reads as its own text, and no key is made by the read.
  ASSERT_TRUE(write_account_token(kToken).has_value());
  const std::string protected_text = **get_setting("cloud_token");
  std::filesystem::remove(home.data() / "token.key");
  EXPECT_EQ(**read_account_token(), protected_text);
  EXPECT_FALSE(std::filesystem::exists(home.data() / "token.key"));
  ASSERT_TRUE(write_account_token("other").has_value());  // a new token.key
  // Now a key exists but is the wrong one, a different case from the missing key above; both give
  // the stored text back.
  ASSERT_TRUE(put_setting("cloud_token", protected_text).has_value());
  EXPECT_EQ(**read_account_token(), protected_text);
}

TEST(AccountToken, EachWriteUsesAFreshNonce) {
  core_test::ScratchHome home;
  ASSERT_TRUE(write_account_token(kToken).has_value());
  const std::string first = **get_setting("cloud_token");
  ASSERT_TRUE(write_account_token(kToken).has_value());
  // Token and key file are the same for both writes, so equal stored texts would mean the nonce
  // was reused.
  EXPECT_NE(**get_setting("cloud_token"), first);
  EXPECT_EQ(**read_account_token(), kToken);
}

}  // namespace
}  // namespace core::cloud
