/*
 * Checks the debug text of store messages, one for each request variant, and of scopes. A helper
 * wraps a request record in a message, choosing the channel ends from the reply and update types
 * the record declares. The printed form is the record followed by its reply channel and its update
 * receiver, so a wrong channel kind shows up in the text. The table of cases is kept in variant
 * order, because its position is compared with the message index and the request name.
 */
#include "corvane_blobs/store/requests/requests.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane_blobs/store/requests/store_message.h"

namespace corvane_blobs::api::blobs {
namespace {

// Only the first byte is set; the expected texts are built from this same hash, so they do not
// depend on how it is printed.
Hash requests_test_hash() {
  std::array<std::uint8_t, 32> b{};
  b[0] = 0xab;
  return Hash(b);
}

// A message with fresh channels of the record's kinds (their other ends dropped).
template <class R>
StoreMessage message(R record) {
  // The branch is picked at compile time, since the two return types differ and a lambda may
  // deduce only one. A Oneshot reply yields a single-value sender, and other reply types yield a
  // channel sender.
  auto tx = [] {
    if constexpr (std::is_same_v<typename R::Reply, Oneshot<typename R::Reply::Value>>) {
      return std::move(platform::async::oneshot<typename R::Reply::Value>().first);
    } else {
      return std::move(platform::async::channel<typename R::Reply::Value>(1).first);
    }
  }();
  // A record with NoUpdates gets the empty receiver. The other branch names Updates::Value and is
  // discarded for such a record, so that member need not exist. Here the second half of the pair
  // is kept, the receiving end.
  auto rx = [] {
    if constexpr (std::is_same_v<typename R::Updates, NoUpdates>) {
      return NoReceiver{};
    } else {
      return std::move(platform::async::channel<typename R::Updates::Value>(1).second);
    }
  }();
  return StoreMessage(Message<R>{std::move(record), std::move(tx), std::move(rx), {}});
}

TEST(StoreMessage, DebugFormOfEveryVariantWithItsChannels) {
  const std::string h = requests_test_hash().debug();
  // Values that pair a hash with a format print the hash as plain hex inside parentheses, while a
  // bare hash field uses its debug form, so two expected strings are needed.
  const std::string hf = "(" + requests_test_hash().to_hex() + ", HashSeq)";
  struct Case {
    StoreMessage m;
    std::string text;
  };
  // Filled with push_back so that each message can be moved in; a braced initializer list would
  // copy its elements.
  std::vector<Case> cases;
  cases.push_back({message(ListRequest{}), "(ListRequest, LocalSender, NoReceiver)"});
  cases.push_back({message(BatchRequest{}), "(BatchRequest, LocalOneshot, LocalReceiver)"});
  cases.push_back({message(BlobDeleteRequest{{requests_test_hash()}, true}),
                   "(BlobDeleteRequest { hashes: [" + h + "], force: true }, LocalOneshot, NoReceiver)"});
  cases.push_back({message(ImportTrellaneRequest{requests_test_hash(), 5}),
                   "(ImportTrellaneRequest { hash: " + h + ", size: 5 }, LocalOneshot, LocalReceiver)"});
  // Three boundaries leave the last range without an end, hence "32..", where a bounded one prints
  // both limits.
  cases.push_back({message(ExportTrellaneRequest{requests_test_hash(), *ChunkRangeSet::from_boundaries({0, 16, 32})}),
                   "(ExportTrellaneRequest { hash: " + h + ", ranges: RangeSet{0..16, 32..} }, LocalSender, NoReceiver)"});
  cases.push_back({message(ExportRangesRequest{requests_test_hash(), ByteRangeSet{ChunkRangeSet::range(10, 2000)}}),
                   "(ExportRangesRequest { hash: " + h + ", ranges: RangeSet{10..2000} }, LocalSender, NoReceiver)"});
  cases.push_back({message(ObserveRequest{requests_test_hash()}), "(ObserveRequest { hash: " + h + " }, LocalSender, NoReceiver)"});
  cases.push_back({message(BlobStatusRequest{requests_test_hash()}),
                   "(BlobStatusRequest { hash: " + h + " }, LocalOneshot, NoReceiver)"});
  // The data prints as its byte count, 200, and not its content, which keeps large imports from
  // flooding the text.
  cases.push_back({message(ImportBytes{Bytes(std::vector<std::uint8_t>(200, 1)), ContentFormat::Raw, Scope{}}),
                   "(ImportBytes { data: 200, format: Raw, scope: Global }, LocalSender, NoReceiver)"});
  cases.push_back({message(ImportByteStreamRequest{ContentFormat::HashSeq, Scope{5}}),
                   "(ImportByteStreamRequest { format: HashSeq, scope: Scope(5) }, LocalSender, LocalReceiver)"});
  // Quotes inside the path print as \" and the control byte 0x01 as \x01, so the quoted path stays
  // unambiguous and on one line.
  cases.push_back({message(ImportPathRequest{std::string("/tmp/a \"b\"\x01"), ImportMode::TryReference, ContentFormat::Raw,
                                             Scope{}}),
                   "(ImportPathRequest { path: \"/tmp/a \\\"b\\\"\\x01\", mode: TryReference, format: Raw, scope: Global }, "
                   "LocalSender, NoReceiver)"});
  cases.push_back({message(ExportPathRequest{requests_test_hash(), ExportMode::Copy, "/out"}),
                   "(ExportPathRequest { hash: " + h + ", mode: Copy, target: \"/out\" }, LocalSender, NoReceiver)"});
  cases.push_back({message(ListTagsRequest{true, false, Tag::from("a"), std::nullopt}),
                   "(ListTagsRequest { hash_seq: true, raw: false, from: Some(Tag(\"a\")), to: None }, LocalOneshot, "
                   "NoReceiver)"});
  // These tag bytes are not valid UTF-8, so they print as bare hex, ff01, where a text tag prints
  // in quotes.
  cases.push_back({message(SetTagRequest{Tag(std::vector<std::uint8_t>{0xff, 0x01}), {requests_test_hash(), ContentFormat::HashSeq}}),
                   "(SetTagRequest { name: Tag(ff01), value: " + hf + " }, LocalOneshot, NoReceiver)"});
  cases.push_back({message(DeleteTagsRequest{std::nullopt, Tag::from("z")}),
                   "(DeleteTagsRequest { from: None, to: Some(Tag(\"z\")) }, LocalOneshot, NoReceiver)"});
  cases.push_back({message(RenameTagRequest{Tag::from("a"), Tag::from("b")}),
                   "(RenameTagRequest { from: Tag(\"a\"), to: Tag(\"b\") }, LocalOneshot, NoReceiver)"});
  cases.push_back({message(CreateTagRequest{{requests_test_hash(), ContentFormat::HashSeq}}),
                   "(CreateTagRequest { value: " + hf + " }, LocalOneshot, NoReceiver)"});
  cases.push_back({message(ListTempTagsRequest{}), "(ListTempTagsRequest, LocalOneshot, NoReceiver)"});
  cases.push_back({message(CreateTempTagRequest{Scope{5}, {requests_test_hash(), ContentFormat::HashSeq}}),
                   "(CreateTempTagRequest { scope: Scope(5), value: " + hf + " }, LocalOneshot, NoReceiver)"});
  cases.push_back({message(SyncDbRequest{}), "(SyncDbRequest, LocalOneshot, NoReceiver)"});
  cases.push_back({message(WaitIdleRequest{}), "(WaitIdleRequest, LocalOneshot, NoReceiver)"});
  cases.push_back({message(ShutdownRequest{}), "(ShutdownRequest, LocalOneshot, NoReceiver)"});
  cases.push_back({message(ClearProtectedRequest{}), "(ClearProtectedRequest, LocalOneshot, NoReceiver)"});
  // A variant added without a case stops the test here, before positions and indexes are compared.
  ASSERT_EQ(cases.size(), kRequestVariants);
  for (std::size_t tag = 0; tag < cases.size(); ++tag) {
    EXPECT_EQ(cases[tag].m.index(), tag);
    EXPECT_EQ(message_debug(cases[tag].m), cases[tag].text);
    // rfind with start position 0 can match only at the very beginning, so this is a prefix test:
    // the text must open with the name that request_name gives for the same index.
    EXPECT_EQ(cases[tag].text.rfind("(" + std::string(request_name(tag)), 0), 0u) << cases[tag].text;
  }
  EXPECT_STREQ(request_name<ImportBytes>(), "ImportBytes");
  // 23 is one past the last index, 22. An out-of-range index must still return a string, as a null
  // pointer would fail this comparison.
  EXPECT_STREQ(request_name(23), "");
}

TEST(StoreMessage, ScopeDebugForms) {
  // Zero is the global scope, so Scope{0} and Scope::global() must print alike; the nonzero scope
  // here shows its number.
  EXPECT_EQ(Scope{0}.debug(), "Global");
  EXPECT_EQ(Scope::global().debug(), "Global");
  EXPECT_EQ(Scope{5}.debug(), "Scope(5)");
}

}  // namespace
}  // namespace corvane_blobs::api::blobs
