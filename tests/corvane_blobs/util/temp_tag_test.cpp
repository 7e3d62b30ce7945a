#include "corvane_blobs/util/temp_tag.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "corvane_blobs/store/fs/temp_tag_registry.h"
#include "corvane_blobs/util/temp_tag_scope.h"
#include "support/log/captured_log.h"

namespace corvane_blobs::util {
namespace {

using format::ContentFormat;
using format::Hash;
using format::HashAndFormat;
using platform::log::Level;
using store::fs::TempTagRegistry;

Hash hash_of(std::uint8_t b) { return Hash::of(std::vector<std::uint8_t>{b}); }
HashAndFormat raw(std::uint8_t b) { return {hash_of(b), ContentFormat::Raw}; }
HashAndFormat seq(std::uint8_t b) { return {hash_of(b), ContentFormat::HashSeq}; }

TempTag counted(const std::shared_ptr<TempTagScope>& scope, HashAndFormat v) {
  temp_tag_create(*scope, v);
  return TempTag(v, std::weak_ptr<TagDropHandler>(scope));
}

TEST(TempTagScope, CountsAndReleasesPerHashAndFormat) {
  test_support::CapturedLog log("corvane_blobs::util::temp_tag=trace");
  auto scope = std::make_shared<TempTagScope>();
  {
    // Raw and HashSeq of one hash: one entry, listed twice, Raw first.
    TempTag a = counted(scope, raw(1));
    TempTag b = counted(scope, seq(1));
    EXPECT_EQ(scope->counters().at(hash_of(1)), (TempCounters{1, 1}));
    EXPECT_EQ(temp_tags_live_roots(*scope), (std::vector<HashAndFormat>{raw(1), seq(1)}));
  }
  EXPECT_TRUE(scope->counters().empty());
  EXPECT_TRUE(temp_tags_live_roots(*scope).empty());

  {
    // Three tags of one value: one entry counting 3, listed once; the third drop removes it.
    std::vector<TempTag> tags;
    for (int i = 0; i < 3; ++i) tags.push_back(counted(scope, raw(2)));
    EXPECT_EQ(scope->counters().at(hash_of(2)).raw, 3u);
    EXPECT_EQ(temp_tags_live_roots(*scope), (std::vector<HashAndFormat>{raw(2)}));
    tags.pop_back();
    tags.pop_back();
    EXPECT_EQ(scope->counters().at(hash_of(2)).raw, 1u);
  }
  EXPECT_TRUE(scope->counters().empty());

  // Dropping a format whose count is 0 leaves the other count and the entry alone, silently.
  temp_tag_create(*scope, seq(3));
  log.clear();
  temp_tag_drop(*scope, raw(3));
  EXPECT_EQ(scope->counters().at(hash_of(3)), (TempCounters{0, 1}));
  EXPECT_FALSE(log.contains(Level::Warn, kTempTagLogTarget, ""));

  // A value the scope never counted: a warning and no change.
  temp_tag_drop(*scope, raw(4));
  EXPECT_TRUE(log.contains(Level::Warn, "corvane_blobs::util::temp_tag", "Decrementing non-existent temp tag"));
  EXPECT_EQ(scope->counters().size(), 1u);
  EXPECT_TRUE(log.contains(Level::Trace, kTempTagLogTarget, "Dropping temp tag (" + hash_of(4).to_hex() + ", Raw)"));
  temp_tag_create(*scope, raw(5));
  EXPECT_TRUE(log.contains(Level::Trace, kTempTagLogTarget, "Creating temp tag (" + hash_of(5).to_hex() + ", Raw)"));
}

TEST(TempTag, MovedOnceReleasedOnceAndLeakedNever) {
  auto scope = std::make_shared<TempTagScope>();
  std::optional<TempTag> a(counted(scope, raw(1)));
  TempTag b = std::move(*a);
  a.reset();  // the moved-from handle releases nothing
  EXPECT_EQ(scope->counters().at(hash_of(1)).raw, 1u);
  TempTag c = counted(scope, raw(2));
  b = std::move(c);  // the overwritten tag releases its own count
  EXPECT_EQ(scope->counters().count(hash_of(1)), 0u);
  b.leak();
  { TempTag gone = std::move(b); }
  EXPECT_EQ(scope->counters().at(hash_of(2)).raw, 1u);
  EXPECT_EQ(b.value(), raw(2));
}

TEST(TempTagRegistry, ScopesTheirTagsAndTheirEnd) {
  test_support::CapturedLog log("corvane_blobs::util::temp_tag=trace");
  TempTagRegistry reg;
  auto first = reg.create_scope();
  auto second = reg.create_scope();
  EXPECT_EQ(first.id, Scope{1});
  EXPECT_EQ(second.id, Scope{2});

  // A temp tag for a scope never opened brings it into being, and it lists.
  TempTag global = reg.create_temp_tag(Scope::global(), raw(9));
  TempTag unknown = reg.create_temp_tag(Scope{7}, raw(8));
  TempTag in_first = reg.create_temp_tag(first.id, seq(8));
  TempTag also_in_first = reg.create_temp_tag(first.id, raw(9));
  // Scopes in ascending id order; a value live in two scopes is listed twice.
  auto listed = reg.list();
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed.front(), raw(9));  // the global scope comes first
  EXPECT_EQ(listed.back(), raw(8));   // scope 7 comes last
  EXPECT_EQ(std::count(listed.begin(), listed.end(), raw(9)), 2);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), seq(8)), 1);
  EXPECT_EQ(reg.create_scope().id, Scope{3});

  // The scope ends: its values vanish from the list at once; its tags stay counted in the counters
  // that `first` still holds until that reference goes, then their drop does nothing.
  reg.end_scope(first.id);
  listed = reg.list();
  EXPECT_EQ(std::count(listed.begin(), listed.end(), raw(9)), 1);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), seq(8)), 0);
  std::weak_ptr<TempTagScope> first_counters = first.counters;
  first.counters.reset();
  EXPECT_TRUE(first_counters.expired());
  log.clear();
  { TempTag gone = std::move(in_first); }
  EXPECT_TRUE(log.events().empty());
  reg.end_scope(Scope{42});  // unknown: nothing
  EXPECT_EQ(reg.list().size(), 2u);
}

}  // namespace
}  // namespace corvane_blobs::util
