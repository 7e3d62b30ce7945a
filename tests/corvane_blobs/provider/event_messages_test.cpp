/*
 * Pins the byte form of the provider's event messages and of the updates that follow a request.
 * Each message is written as a varint length, a tag byte and the fields, and the length functions
 * give the size without the prefix. Two tests compare hand-written bytes with the output of the
 * serializers, and a third feeds random values through the same functions to check that computed
 * and written sizes agree. The small helpers at the top build the inputs and join the expected
 * bytes.
 */
#include "corvane_blobs/provider/event_messages.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "corvane/secret_key.h"

namespace corvane_blobs::provider {
namespace {

using platform::codec::Writer;
using trellane::ChildRangesEntry;
using trellane::ChildRangesSeq;
using trellane::ChunkRangeSet;
using Bytes = std::vector<std::uint8_t>;

// The 32 bytes are all equal and are not the digest of any data, which makes a hash easy to spot
// in the expected bytes.
format::Hash hash_of_byte(std::uint8_t b) {
  std::array<std::uint8_t, 32> raw;
  raw.fill(b);
  return format::Hash(raw);
}

// Returns the complete frame, with the length prefix and the tag, since that is what the
// serializer writes.
Bytes encode(const ProviderProto& m) {
  Writer w;
  serialize_provider_message(m, w);
  return std::move(w).take();
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes raw(const std::array<std::uint8_t, 32>& a) { return Bytes(a.begin(), a.end()); }

// Unwraps the result without a check, so the entries must form a valid sequence; here that means
// child numbers in rising order.
ChildRangesSeq event_seq(std::vector<ChildRangesEntry> entries) { return *ChildRangesSeq::from_entries(std::move(entries)); }

TEST(ProviderEventMessages, EncodingsOfTheFixedCases) {
  const format::Hash h = hash_of_byte(0xab);
  const corvane::EndpointId id = corvane::SecretKey::generate().public_key();
  const ChildRangesSeq root_only = event_seq({{0, ChunkRangeSet::all()}, {1, ChunkRangeSet()}});
  struct Case {
    const char* what;
    ProviderProto message;
    Bytes bytes;
  };
  // Numbers are varints with the low seven bits first: 300 is 2 * 128 + 44, written 0xac 0x02. The
  // first byte of each case counts what follows: connected with an id is tag 1 + connection 1 +
  // presence 1 + key 32 = 35, or 0x23. In child ranges the boundaries are stored as differences,
  // so chunks 2 to 4 (boundaries 2 and 5) become 2, 3. Observe events store them as they are, so
  // 200 and 201 become 0xc8 0x01 and 0xc9 0x01. Notify and intercept forms of one event carry
  // different tags.
  const Case cases[] = {
      {"connection 5 ended", ProviderProto::connection_ended({5}), {0x02, 0x02, 0x05}},
      {"connection 300 ended", ProviderProto::connection_ended({300}), {0x03, 0x02, 0xac, 0x02}},
      {"connected notify, no id", ProviderProto::connected({1, std::nullopt}, EventForm::Notify),
       {0x03, 0x01, 0x01, 0x00}},
      {"connected notify with an id", ProviderProto::connected({1, id}, EventForm::Notify),
       concat({{0x23, 0x01, 0x01, 0x01}, raw(id.as_bytes())})},
      {"connected intercept", ProviderProto::connected({300, std::nullopt}, EventForm::Intercept),
       {0x04, 0x00, 0xac, 0x02, 0x00}},
      {"get notify of the whole root only",
       ProviderProto::get({7, 9, protocol::GetRequest{h, root_only}}, EventForm::Notify),
       concat({{0x29, 0x04, 0x07, 0x09}, raw(h.as_bytes()), {0x02, 0x00, 0x01, 0x00, 0x01, 0x00}})},
      {"push intercept, chunks 2 to 4",
       ProviderProto::push({1, 2, protocol::PushRequest{h, event_seq({{0, ChunkRangeSet::range(2, 5)}, {1, ChunkRangeSet()}})}},
                           EventForm::Intercept),
       concat({{0x2a, 0x07, 0x01, 0x02}, raw(h.as_bytes()), {0x02, 0x00, 0x02, 0x02, 0x03, 0x01, 0x00}})},
      {"get many notify of two hashes, every child whole",
       ProviderProto::get_many({1, 2, protocol::GetManyRequest{{h, hash_of_byte(1)}, event_seq({{0, ChunkRangeSet::all()}})}},
                               EventForm::Notify),
       concat({{0x48, 0x06, 0x01, 0x02, 0x02}, raw(h.as_bytes()), raw(hash_of_byte(1).as_bytes()), {0x01, 0x00, 0x01, 0x00}})},
      {"observe notify of {0}", ProviderProto::observe({3, 4, h, ChunkRangeSet::all()}, EventForm::Notify),
       concat({{0x25, 0x0a, 0x03, 0x04}, raw(h.as_bytes()), {0x01, 0x00}})},
      {"observe intercept: boundaries absolute", ProviderProto::observe({3, 4, h, ChunkRangeSet::range(200, 201)}, EventForm::Intercept),
       concat({{0x28, 0x09, 0x03, 0x04}, raw(h.as_bytes()), {0x02, 0xc8, 0x01, 0xc9, 0x01}})},
      {"throttle", ProviderProto::throttle({1, 2, 16384}), {0x06, 0x0b, 0x01, 0x02, 0x80, 0x80, 0x01}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(encode(c.message), c.bytes);
    // The computed length leaves out the prefix. The prefix is one byte in each of these cases, as
    // the longest message has 72 bytes and a second byte is needed only from 128 on.
    EXPECT_EQ(provider_message_encoded_len(c.message) + 1, c.bytes.size());
  }
}

// Fixes the tags 0 to 3 of the four updates. For the first, 1 tag + 1 index + 32 hash + 3 size
// bytes = 37, or 0x25; the size 20000 is 1 * 16384 + 28 * 128 + 32, written 0xa0 0x9c 0x01.
// Statistics are five varints in a row, so an abort with nothing counted still carries five zero
// bytes.
TEST(ProviderEventMessages, UpdateEncodings) {
  const format::Hash h = hash_of_byte(7);
  auto framed = [](const ProviderRequestItem& item) {
    Writer w;
    serialize_request_update(item, w);
    return std::move(w).take();
  };
  EXPECT_EQ(framed(TransferStarted{0, h, 20000}), concat({{0x25, 0x00, 0x00}, raw(h.as_bytes()), {0xa0, 0x9c, 0x01}}));
  EXPECT_EQ(framed(TransferProgress{16384}), (Bytes{0x04, 0x01, 0x80, 0x80, 0x01}));
  EXPECT_EQ(framed(TransferCompleted{{20000, 3, 40, 1, 500}}), (Bytes{0x09, 0x02, 0xa0, 0x9c, 0x01, 0x03, 0x28, 0x01, 0xf4, 0x03}));
  EXPECT_EQ(framed(TransferAborted{{}}), (Bytes{0x06, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00}));
}

// The length functions agree with the bytes written, for values of every varint width.
TEST(ProviderEventMessages, EncodedLengthsEqualTheBytesWritten) {
  // A fixed seed gives the same values on each run, so a failure can be repeated.
  std::mt19937_64 rng(27);
  // Picks the bit width first and then a value below 2 to that width, so short and long varints
  // both turn up often; plain 64-bit values would nearly all be long. Width 0 is handled apart
  // because shifting a 64-bit value by 64 is undefined.
  auto num = [&] {
    const unsigned bits = static_cast<unsigned>(rng() % 65);
    return bits == 0 ? 0 : rng() >> (64 - bits);
  };
  // Makes zero to four boundaries. Each step adds at least 1, so they rise strictly, and the shift
  // by 3 keeps a step at or below 2^61, so that four of them cannot overflow 64 bits.
  auto range_set = [&] {
    std::vector<std::uint64_t> b;
    std::uint64_t at = 0;
    for (std::uint64_t n = rng() % 5; n > 0; --n) {
      at += 1 + (rng() % 4 == 0 ? num() >> 3 : rng() % 1000);
      b.push_back(at);
    }
    return *ChunkRangeSet::from_boundaries(std::move(b));
  };
  // Makes zero to three entries. The child number grows by at least 1 each time, so no child
  // appears twice and the order is kept.
  auto child_ranges = [&] {
    std::vector<ChildRangesEntry> e;
    std::uint64_t child = rng() % 3;
    for (std::uint64_t n = rng() % 4; n > 0; --n) {
      e.push_back({child, range_set()});
      child += 1 + rng() % 100000;
    }
    return event_seq(std::move(e));
  };
  auto hash = [&] { return hash_of_byte(static_cast<std::uint8_t>(rng())); };
  const corvane::EndpointId id = corvane::SecretKey::generate().public_key();
  for (int i = 0; i < 500; ++i) {
    const EventForm form = rng() % 2 ? EventForm::Intercept : EventForm::Notify;
    // Zero to three hashes, so the empty list is covered as well.
    std::vector<format::Hash> hashes(rng() % 4);
    for (auto& x : hashes) x = hash();
    const ProviderProto messages[] = {
        ProviderProto::connected({num(), rng() % 2 ? std::optional(id) : std::nullopt}, form),
        ProviderProto::connection_ended({num()}),
        ProviderProto::get({num(), num(), {hash(), child_ranges()}}, form),
        ProviderProto::get_many({num(), num(), {hashes, child_ranges()}}, form),
        ProviderProto::push({num(), num(), {hash(), child_ranges()}}, form),
        ProviderProto::observe({num(), num(), hash(), range_set()}, form),
        ProviderProto::throttle({num(), num(), num()}),
    };
    for (const auto& m : messages) {
      const Bytes bytes = encode(m);
      const std::uint64_t len = provider_message_encoded_len(m);
      // The full size is the prefix plus the length it announces, and the tag comes right after
      // the prefix. With a length of 200, the prefix takes two bytes, the tag sits at index 2 and
      // the frame has 202 bytes.
      ASSERT_EQ(platform::codec::varint_size(len) + len, bytes.size()) << "tag " << int(m.tag());
      EXPECT_EQ(bytes[platform::codec::varint_size(len)], static_cast<std::uint8_t>(m.tag()));
    }
    // The last field is the nanosecond part of the duration and stays below one billion; the other
    // four take any width.
    const TransferStats stats{num(), num(), num(), num(), static_cast<std::uint32_t>(rng() % 1'000'000'000)};
    const ProviderRequestItem items[] = {TransferStarted{num(), hash(), num()}, TransferProgress{num()},
                                         TransferCompleted{stats}, TransferAborted{stats}};
    for (const auto& item : items) {
      // A new writer for each update, because its buffer size is compared with the size of this
      // one frame.
      Writer w;
      serialize_request_update(item, w);
      const std::uint64_t len = request_update_encoded_len(item);
      ASSERT_EQ(platform::codec::varint_size(len) + len, w.buffer().size()) << "update " << item.index();
    }
  }
}

}  // namespace
}  // namespace corvane_blobs::provider
