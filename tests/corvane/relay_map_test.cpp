/*
 * Checks that a relay map lists its entries in URL order and that a list taken earlier is
 * unaffected by later inserts. Lookups by URL return null when there is no entry.
 */
#include "corvane/relay_map.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

// The parse result is dereferenced unchecked, so pass only text that is known to parse.
RelayUrl url(const char* text) { return *RelayUrl::parse(text); }

TEST(RelayMap, SnapshotIsInUrlOrderAndOutlivesChangesToTheMap) {
  RelayMap empty;
  EXPECT_TRUE(empty.relays().empty());
  EXPECT_TRUE(empty.is_empty());
  EXPECT_EQ(empty.len(), 0u);
  EXPECT_EQ(empty.get(url("https://a.relay.invalid/")), nullptr);

  RelayMap map;
  // Inserted out of order; a proper prefix sorts first.
  for (const char* u : {"https://c.relay.invalid/", "https://a.relay.invalid/", "https://b.relay.invalid/x",
                        "https://b.relay.invalid/"}) {
    map.insert(RelayConfig{url(u), RelayQuicConfig{7842}, std::nullopt});
  }
  const auto snapshot = map.relays();
  std::vector<std::string> order;
  for (const auto& r : snapshot) order.push_back(r->url.text());
  EXPECT_EQ(order, (std::vector<std::string>{"https://a.relay.invalid/", "https://b.relay.invalid/",
                                             "https://b.relay.invalid/x", "https://c.relay.invalid/"}));

  // Replacing an entry leaves the snapshot's configuration as it was.
  map.insert(RelayConfig{url("https://a.relay.invalid/"), std::nullopt, std::string("token")});
  // The old snapshot still shows the QUIC setting and no token, while a new lookup sees the
  // replacement.
  EXPECT_EQ(snapshot[0]->quic, RelayQuicConfig{7842});
  EXPECT_EQ(snapshot[0]->auth_token, std::nullopt);
  EXPECT_EQ(map.get(url("https://a.relay.invalid/"))->auth_token, "token");
  EXPECT_EQ(map.get(url("https://d.relay.invalid/")), nullptr);
  // Five inserts leave four entries, because the repeated URL replaced its entry.
  EXPECT_EQ(map.len(), 4u);
}

}  // namespace
}  // namespace corvane
