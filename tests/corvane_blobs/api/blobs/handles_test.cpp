// The blob API's handles against a scripted store end: the test holds the store's inbox and answers
// each request with the items it chooses.

#include "corvane_blobs/api/blobs/import_progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "corvane_blobs/api/blobs/export_path.h"
#include "corvane_blobs/api/blobs/observe.h"
#include "corvane_blobs/api/blobs/read_blob_bytes.h"
#include "corvane_blobs/api/store_client.h"
#include "corvane_blobs/api/tags/tags.h"
#include "platform/async/join_handle.h"
#include "platform/async/runtime.h"
#include "support/log/captured_log.h"

namespace corvane_blobs::api::blobs {
namespace {

// The ASSERT macros of gtest leave with a plain return, which a coroutine may not contain. This
// one records the failure and leaves with co_return, so it fits coroutines whose result is void.
#define CO_ASSERT_TRUE(cond)                  \
  if (!(cond)) {                              \
    ADD_FAILURE() << "expected true: " #cond; \
    co_return;                                \
  }

using platform::async::Receiver;
using platform::async::Runtime;
using platform::async::spawn;
using platform::error::IoError;
using platform::error::IoKind;

// The body is held by value in this frame until block_on returns, which keeps the captures of the
// lambda alive while its coroutine uses them. A coroutine lambda does not copy its captures into
// its own frame.
void run(std::function<asio::awaitable<void>()> body) {
  auto rt = std::move(*Runtime::create({.worker_threads = 2}));
  rt->block_on(body());
}

Hash hash_n(std::uint8_t n) {
  std::array<std::uint8_t, 32> b{};
  b[0] = n;
  return Hash(b);
}

// The next message of the inbox, which must be a request of type R.
template <class R>
asio::awaitable<std::optional<Message<R>>> take(Receiver<StoreMessage>& inbox) {
  auto recv = inbox.recv();
  auto m = co_await std::move(recv);
  // A closed inbox and a request of another type fail the same way. ADD_FAILURE does not stop the
  // caller, so a caller must check the optional before reading the message.
  if (!m || !std::holds_alternative<Message<R>>(*m)) {
    ADD_FAILURE() << "expected " << request_name<R>();
    co_return std::nullopt;
  }
  co_return std::get<Message<R>>(std::move(*m));
}

// Puts `items` on the reply stream and closes it. The reader may have gone after a final item: the
// items it left go with the failed sends.
template <class T>
void answer(platform::async::Sender<T> tx, std::vector<T> items) {
  // try_send does not wait for room, so a list longer than the free room in the reply channel can
  // fail the assertion below. The sender is a by-value parameter, and its end is what closes the
  // stream; an empty list therefore means a stream that ends at once.
  for (auto& item : items) {
    auto sent = tx.try_send(std::move(item));
    if (!sent) {
      ASSERT_EQ(sent.error().kind, platform::async::TrySendErrorKind::Closed);
      return;
    }
  }
}

ImportProgressItem size_known(std::uint64_t n) { return {ImportProgressItem::SizeKnown{n}}; }
ImportProgressItem copied(std::uint64_t n) { return {ImportProgressItem::Copied{n}}; }
ImportProgressItem copy_finished() { return {ImportProgressItem::CopyFinished{}}; }
ImportProgressItem import_failed(const char* text) { return {ImportProgressItem::Failed{IoError(IoKind::NotFound, text)}}; }

// Counts the releases of the temp tags it backs.
class CountingDrop : public util::TagDropHandler {
 public:
  std::string debug() const override { return "CountingDrop"; }
  void on_drop(const format::HashAndFormat&) override { ++drops; }
  // Atomic because a tag may be released on one runtime worker while the test body reads the count
  // on the other.
  std::atomic<int> drops{0};
};

TEST(BlobApiHandles, NothingIsSentUntilAHandleIsFirstDriven) {
  run([]() -> asio::awaitable<void> {
    auto [client, inbox] = StoreClient::local();
    {
      // Covers one handle from each of seven client calls. Building them must queue nothing, and
      // their destructors at the end of the scope must not send a late request either.
      auto imp = client.import_bytes(ImportBytes{Bytes(std::vector<std::uint8_t>(10, 1)), ContentFormat::Raw, {}});
      auto path = client.import_path(ImportPathRequest{"/tmp/x", ImportMode::Copy, ContentFormat::Raw, {}});
      auto exp = client.export_path(ExportPathRequest{hash_n(1), ExportMode::Copy, "/tmp/y"});
      auto ver = client.export_trellane(ExportTrellaneRequest{hash_n(1), ChunkRangeSet::all()}, 32);
      auto obs = client.observe(hash_n(1));
      auto list = client.list_blobs();
      auto tag = client.create_tag(HashAndFormat{hash_n(1), ContentFormat::Raw});
      EXPECT_FALSE(inbox.try_recv().has_value());
    }
    // Dropped without a poll: still nothing.
    EXPECT_EQ(inbox.try_recv().error(), platform::async::TryRecvError::Empty);

    // The first next() sends; the handle's later calls read the stream.
    auto imp = client.import_bytes(ImportBytes{Bytes(std::vector<std::uint8_t>(3, 1)), ContentFormat::Raw, {}});
    EXPECT_FALSE(inbox.try_recv().has_value());
    // The store end runs as its own task, because next() sends the request and then waits for a
    // reply that someone else must give. The inbox is a parameter and not a capture: parameters
    // live in the coroutine frame, while the temporary lambda may be gone before the task
    // finishes.
    auto store = spawn([](Receiver<StoreMessage>& inbox) -> asio::awaitable<void> {
      auto m = co_await take<ImportBytes>(inbox);
      CO_ASSERT_TRUE(m.has_value());
      EXPECT_EQ(m->request.data.size(), 3u);
      answer<ImportProgressItem>(std::move(m->tx), {});
    }(inbox));
    auto first = imp.next();
    EXPECT_FALSE((co_await std::move(first)).has_value());
    auto again = imp.next();
    EXPECT_FALSE((co_await std::move(again)).has_value());
    (void)co_await store.join();
  });
}

TEST(BlobApiHandles, AwaitImportDoneTakesTheFinalItem) {
  struct Case {
    const char* what;
    // Builds fresh items for one run, so that a temp tag among them counts into that run's own
    // CountingDrop.
    std::function<std::vector<ImportProgressItem>(std::shared_ptr<CountingDrop>)> items;
    const char* error;  // null: a temp tag
  };
  const Case cases[] = {
      {"progress, then the tag",
       [](std::shared_ptr<CountingDrop> d) {
         std::vector<ImportProgressItem> v;
         v.push_back(size_known(10));
         v.push_back(copied(10));
         v.push_back(copy_finished());
         v.push_back({ImportProgressItem::OutboardHashed{0}});
         v.push_back({ImportProgressItem::Finished{util::TempTag({hash_n(7), ContentFormat::HashSeq}, d)}});
         return v;
       },
       nullptr},
      {"closed after CopyFinished",
       [](std::shared_ptr<CountingDrop>) {
         // CopyFinished is progress and not a result. The stream here ends with neither Finished
         // nor Failed, so the wait reports an unexpected end.
         std::vector<ImportProgressItem> v;
         v.push_back(size_known(10));
         v.push_back(copy_finished());
         return v;
       },
       "inner error: unexpected end of stream"},
      {"Failed ends the wait with items queued behind it",
       [](std::shared_ptr<CountingDrop> d) {
         std::vector<ImportProgressItem> v;
         v.push_back(size_known(10));
         v.push_back(copied(3));
         v.push_back(import_failed("no such file"));
         v.push_back({ImportProgressItem::Finished{util::TempTag({hash_n(7), ContentFormat::Raw}, d)}});
         return v;
       },
       "inner error: no such file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run([&c]() -> asio::awaitable<void> {
      auto drops = std::make_shared<CountingDrop>();
      auto [client, inbox] = StoreClient::local();
      // The wait has to be a running task before take: the request goes out when await_import_done
      // first drives the handle, and awaiting it directly here would leave nobody to answer.
      auto waiting = spawn(await_import_done(client.import_bytes(ImportBytes{})));
      auto m = co_await take<ImportBytes>(inbox);
      CO_ASSERT_TRUE(m.has_value());
      answer(std::move(m->tx), c.items(drops));
      auto joined = co_await waiting.join();
      CO_ASSERT_TRUE(joined.has_value());
      auto& result = *joined;
      if (c.error == nullptr) {
        CO_ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->value(), (HashAndFormat{hash_n(7), ContentFormat::HashSeq}));
        // The result still holds the temp tag, so a drop counted here would mean it was released
        // before the caller could use it.
        EXPECT_EQ(drops->drops.load(), 0);
      } else {
        CO_ASSERT_TRUE(!result.has_value());
        EXPECT_EQ(result.error().kind(), BlobApiErrorKind::Inner);
        EXPECT_EQ(result.error().display(), c.error);
        // A tag queued behind the final item is released with the handle.
        EXPECT_EQ(drops->drops.load(), std::string(c.what).rfind("Failed", 0) == 0 ? 1 : 0);
      }
    });
  }
}

TEST(BlobApiHandles, AStoppedStoreGivesExactlyOneFailed) {
  run([]() -> asio::awaitable<void> {
    auto [client, inbox] = StoreClient::local();
    { auto gone = std::move(inbox); }
    // The inbox was destroyed in the scope above, so this request cannot be delivered. The handle
    // reports that as a Failed item in its stream, and the stream ends after it.
    auto imp = client.import_path(ImportPathRequest{"/tmp/a", ImportMode::Copy, ContentFormat::Raw, {}});
    auto first_op = imp.next();
    auto first = co_await std::move(first_op);
    CO_ASSERT_TRUE(first.has_value());
    auto* failed = std::get_if<ImportProgressItem::Failed>(&first->value);
    CO_ASSERT_TRUE(failed != nullptr);
    EXPECT_EQ(failed->error.kind(), IoKind::BrokenPipe);
    auto second_op = imp.next();
    EXPECT_FALSE((co_await std::move(second_op)).has_value());

    // The helpers below sort the same lost store differently. An import handle has already turned
    // the send failure into a Failed item, so await_import_done gives Inner, as for an error of
    // the store itself. Export and observe give Rpc, and read_blob_bytes has its own Send kind.
    auto progress = client.import_bytes(ImportBytes{});
    auto done_op = await_import_done(std::move(progress));
    auto done = co_await std::move(done_op);
    CO_ASSERT_TRUE(!done.has_value());
    EXPECT_EQ(done.error().kind(), BlobApiErrorKind::Inner);
    auto export_handle = client.export_path(ExportPathRequest{hash_n(1), ExportMode::Copy, {}});
    auto export_op = await_export_path(std::move(export_handle));
    auto exported = co_await std::move(export_op);
    CO_ASSERT_TRUE(!exported.has_value());
    EXPECT_EQ(exported.error().kind(), BlobApiErrorKind::Rpc);
    auto observe_handle = client.observe(hash_n(1));
    auto observe_op = await_first_bitfield(std::move(observe_handle));
    auto first_bits = co_await std::move(observe_op);
    CO_ASSERT_TRUE(!first_bits.has_value());
    EXPECT_EQ(first_bits.error().kind(), BlobApiErrorKind::Rpc);
    auto read_op = read_blob_bytes(client, hash_n(1));
    auto bytes = co_await std::move(read_op);
    CO_ASSERT_TRUE(!bytes.has_value());
    EXPECT_EQ(bytes.error().kind(), VerifiedExportErrorKind::Send);
    EXPECT_EQ(bytes.error().display(), "send error");
  });
  // A failed write of a channel to another process hands its own I/O error on; other failures wrap.
  IoError big = import_error_from_rpc(RpcError::write(IoError(IoKind::InvalidData, "message too large")));
  EXPECT_EQ(big.kind(), IoKind::InvalidData);
  // Both conversions here end in kind InvalidData, so the text is what shows that the write error
  // was passed on unwrapped.
  EXPECT_EQ(big.display(), "message too large");
  EXPECT_EQ(import_error_from_rpc(RpcError::reply_recv()).kind(), IoKind::InvalidData);
}

TEST(BlobApiHandles, AwaitExportPathNeedsASizeAndFinished) {
  auto failed = [] { return ExportPathItem{ExportPathItem::Failed{IoError(IoKind::NotFound, "no entry")}}; };
  struct Case {
    const char* what;
    std::function<std::vector<ExportPathItem>()> items;
    std::optional<std::uint64_t> size;
    const char* error;
  };
  const Case cases[] = {
      {"the last size before Finished",
       [] {
         // Sizes 5 and then 7 arrive. The later one replaces the earlier, and the Copied item
         // between them does not affect the result, which is 7.
         return std::vector<ExportPathItem>{{ExportPathItem::SizeKnown{5}}, {ExportPathItem::Copied{5}},
                                            {ExportPathItem::SizeKnown{7}}, {ExportPathItem::Finished{}}};
       },
       7, nullptr},
      {"Finished without a size", [] { return std::vector<ExportPathItem>{{ExportPathItem::Finished{}}}; },
       std::nullopt, "inner error: unexpected end of stream"},
      {"closed without a final item", [] { return std::vector<ExportPathItem>{{ExportPathItem::SizeKnown{5}}}; },
       std::nullopt, "inner error: unexpected end of stream"},
      {"Failed", [&] { return std::vector<ExportPathItem>{{ExportPathItem::SizeKnown{5}}, failed()}; }, std::nullopt,
       "inner error: no entry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run([&c]() -> asio::awaitable<void> {
      auto [client, inbox] = StoreClient::local();
      auto waiting = spawn(await_export_path(client.export_path(ExportPathRequest{hash_n(2), ExportMode::Copy, "/t"})));
      auto m = co_await take<ExportPathRequest>(inbox);
      CO_ASSERT_TRUE(m.has_value());
      EXPECT_EQ(m->request.target, "/t");
      answer(std::move(m->tx), c.items());
      auto joined = co_await waiting.join();
      CO_ASSERT_TRUE(joined.has_value());
      if (c.size) {
        CO_ASSERT_TRUE(joined->has_value());
        EXPECT_EQ(**joined, *c.size);
      } else {
        CO_ASSERT_TRUE(!joined->has_value());
        EXPECT_EQ(joined->error().display(), c.error);
      }
    });
  }
}

TEST(BlobApiHandles, ReadBlobBytesKeepsOneLeafAndRefusesACutOffExport) {
  const Bytes one(std::vector<std::uint8_t>(16384, 7));
  const Bytes two(std::vector<std::uint8_t>(100, 9));
  struct Case {
    const char* what;
    std::vector<EncodedItem> items;
    // In each case either size or error is set, not both. Size 0 is a success and differs from an
    // empty optional.
    std::optional<std::size_t> size;
    std::optional<VerifiedExportErrorKind> error;
  };
  // A parent item adds no bytes to the result: in the two-leaf case, 16384 bytes from the leaf at
  // 0 and 100 from the leaf at 16384 give 16484.
  std::array<std::uint8_t, 64> pair{};
  const Case cases[] = {
      {"one leaf", {{EncodedItem::Size{16384}}, {EncodedItem::Leaf{0, one}}, {EncodedItem::Finished{}}}, 16384, {}},
      {"two leaves",
       {{EncodedItem::Size{16484}}, {EncodedItem::Parent{{}, pair}}, {EncodedItem::Leaf{0, one}},
        {EncodedItem::Leaf{16384, two}}, {EncodedItem::Finished{}}},
       16484,
       {}},
      {"no leaf", {{EncodedItem::Size{0}}, {EncodedItem::Finished{}}}, 0, {}},
      {"ends before Finished", {{EncodedItem::Size{32768}}, {EncodedItem::Leaf{0, one}}}, {},
       VerifiedExportErrorKind::ExportTrellaneIo},
      {"nothing at all", {}, {}, VerifiedExportErrorKind::ExportTrellaneIo},
      {"Failed",
       {{EncodedItem::Size{32768}}, {EncodedItem::Failed{trellane::TreeEncodeError::leaf_hash_mismatch({16})}}},
       {},
       VerifiedExportErrorKind::ExportTrellaneInner},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run([&]() -> asio::awaitable<void> {
      auto [client, inbox] = StoreClient::local();
      auto waiting = spawn(read_blob_bytes(client, hash_n(3)));
      auto m = co_await take<ExportTrellaneRequest>(inbox);
      CO_ASSERT_TRUE(m.has_value());
      EXPECT_EQ(m->request.hash, hash_n(3));
      EXPECT_TRUE(m->request.ranges.is_all());
      answer(std::move(m->tx), c.items);
      auto joined = co_await waiting.join();
      CO_ASSERT_TRUE(joined.has_value());
      if (c.size) {
        CO_ASSERT_TRUE(joined->has_value());
        EXPECT_EQ((*joined)->size(), *c.size);
        // Copies of a Bytes share one buffer, so the leaf's address survives the case table and
        // the channel. Joined data would have another address, which makes this a check that a
        // single leaf is returned without copying.
        if (*c.size == 16384) {
          EXPECT_EQ((*joined)->span().data(), one.span().data());  // the leaf itself
        }
        if (*c.size == 16484) {
          // Index 16383 is the last byte of the first leaf and 16384 the first of the second, so a
          // gap, an overlap or a swap at the seam would show.
          EXPECT_EQ((*joined)->span()[16383], 7);
          EXPECT_EQ((*joined)->span()[16384], 9);
        }
      } else {
        CO_ASSERT_TRUE(!joined->has_value());
        // A stream that stops before Finished is ExportTrellaneIo, whether 16384 of 32768 bytes
        // arrived or nothing at all. An error the store sends as an item is ExportTrellaneInner.
        EXPECT_EQ(joined->error().kind(), *c.error);
        if (*c.error == VerifiedExportErrorKind::ExportTrellaneIo) {
          EXPECT_EQ(joined->error().report(), "Error: io error\n\nCaused by:\n    unexpected end of stream");
        }
      }
    });
  }
}

TEST(BlobApiHandles, ObservationsFirstItemEndAndEmptyBlob) {
  run([]() -> asio::awaitable<void> {
    auto [client, inbox] = StoreClient::local();
    // The empty blob never reaches the store.
    auto empty_handle = client.observe(Hash::of({}));
    auto empty_op = std::move(empty_handle).open();
    auto rx = co_await std::move(empty_op);
    CO_ASSERT_TRUE(rx.has_value());
    ObserveUpdateStream empty = observe_update_stream(std::move(*rx));
    auto only_op = empty.next();
    auto only = co_await std::move(only_op);
    CO_ASSERT_TRUE(only.has_value());
    // For the empty blob the answer is made without the store: one bitfield with the full range
    // and size 0, and then the end of the stream.
    EXPECT_EQ(*only, Bitfield(ChunkRangeSet::all(), 0));
    auto end_op = empty.next();
    EXPECT_FALSE((co_await std::move(end_op)).has_value());
    EXPECT_TRUE(empty.ended());
    EXPECT_FALSE(inbox.try_recv().has_value());

    // The first of several queued (a handle over a stream that already holds two).
    auto [queued_tx, queued_rx] = platform::async::channel<Bitfield>(4);
    (void)queued_tx.try_send(Bitfield(ChunkRangeSet::range(0, 2), 5000));
    (void)queued_tx.try_send(Bitfield(ChunkRangeSet::all(), 5000));
    // Built by hand over a ready receiver, so that two items are certain to be queued before the
    // first read. The receiver is passed as a parameter, so the coroutine frame owns it after the
    // temporary lambda is gone.
    ObserveHandle queued([](Receiver<Bitfield> rx) -> ObserveHandle::Pending { co_return std::move(rx); }(
        std::move(queued_rx)));
    auto first_op = await_first_bitfield(std::move(queued));
    auto first = co_await std::move(first_op);
    CO_ASSERT_TRUE(first.has_value());
    // The partial bitfield was queued ahead of the full one. Getting it back shows that the helper
    // takes the first item and does not wait for a complete blob.
    EXPECT_EQ(*first, Bitfield(ChunkRangeSet::range(0, 2), 5000));
    EXPECT_TRUE(queued_tx.is_closed());  // the rest went with the handle

    // A stream the store closes at once.
    auto waiting = spawn(await_first_bitfield(client.observe(hash_n(4))));
    auto m = co_await take<ObserveRequest>(inbox);
    CO_ASSERT_TRUE(m.has_value());
    answer(std::move(m->tx), std::vector<Bitfield>{});
    auto none = co_await waiting.join();
    CO_ASSERT_TRUE(none.has_value() && !none->has_value());
    EXPECT_EQ(none->error().display(), "inner error: unexpected end of stream");

    // Three updates, in order, then the end.
    auto opening = spawn(client.observe(hash_n(5)).open());
    m = co_await take<ObserveRequest>(inbox);
    CO_ASSERT_TRUE(m.has_value());
    // open() finishes while the reply stream is still empty: the test holds the sender in m and
    // has sent nothing. An open() that waited for a first bitfield would hang here.
    auto opened = co_await opening.join();
    CO_ASSERT_TRUE(opened.has_value() && opened->has_value());
    ObserveUpdateStream updates = observe_update_stream(std::move(**opened));
    // An empty try_next() does not mean the end: the sender is still held in m, so ended() must
    // stay false.
    EXPECT_FALSE(updates.try_next().has_value());
    EXPECT_FALSE(updates.ended());
    answer(std::move(m->tx), std::vector<Bitfield>{Bitfield(ChunkRangeSet(), 1), Bitfield(ChunkRangeSet(), 2),
                                                   Bitfield(ChunkRangeSet(), 3)});
    std::vector<std::uint64_t> sizes;
    for (;;) {
      auto next_op = updates.next();
      auto next = co_await std::move(next_op);
      if (!next) break;
      sizes.push_back(next->size());
    }
    EXPECT_EQ(sizes, (std::vector<std::uint64_t>{1, 2, 3}));
    auto after_op = updates.next();
    EXPECT_FALSE((co_await std::move(after_op)).has_value());
  });
}

TEST(BlobApiHandles, TagsKeepTheTempTagUntilTheReplyAndSortTheirErrors) {
  run([]() -> asio::awaitable<void> {
    test_support::CapturedLog log("corvane_blobs::api::blobs=trace");
    auto [client, inbox] = StoreClient::local();
    auto drops = std::make_shared<CountingDrop>();
    const HashAndFormat value{hash_n(8), ContentFormat::Raw};
    // The helper makes two requests in turn: the import, then a CreateTagRequest for the hash and
    // format of the finished temp tag. The test must answer the first before it takes the second,
    // or both sides wait forever.
    auto waiting = spawn(tags::await_import_with_tag(client.import_bytes(ImportBytes{})));
    auto imp = co_await take<ImportBytes>(inbox);
    CO_ASSERT_TRUE(imp.has_value());
    std::vector<ImportProgressItem> items;
    items.push_back(size_known(0));
    items.push_back({ImportProgressItem::Finished{util::TempTag(value, drops)}});
    answer(std::move(imp->tx), std::move(items));
    auto create = co_await take<CreateTagRequest>(inbox);
    CO_ASSERT_TRUE(create.has_value());
    EXPECT_EQ(create->request.value, value);
    EXPECT_EQ(drops->drops.load(), 0);  // still held while the store makes the tag
    (void)std::move(create->tx).send(IoResult<Tag>(Tag::from("auto-x")));
    auto joined = co_await waiting.join();
    CO_ASSERT_TRUE(joined.has_value() && joined->has_value());
    EXPECT_EQ(**joined, (TagInfo{Tag::from("auto-x"), hash_n(8), ContentFormat::Raw}));
    // The named tag exists by now, so the temp tag is no longer needed, and it must be released
    // exactly once.
    EXPECT_EQ(drops->drops.load(), 1);
    EXPECT_TRUE(log.contains(platform::log::Level::Trace, "corvane_blobs::api::blobs", "ImportBytes { data: 0"));
    EXPECT_TRUE(log.contains(platform::log::Level::Trace, "corvane_blobs::api::blobs", "CreateTagRequest { value: "));

    // A dropped reply is Rpc; the store's error is Inner.
    auto dropped = spawn(client.create_tag(value));
    create = co_await take<CreateTagRequest>(inbox);
    // Destroys the message together with its reply sender, so the client sees the reply channel go
    // without an answer.
    create.reset();
    auto r = co_await dropped.join();
    CO_ASSERT_TRUE(r.has_value() && !r->has_value());
    EXPECT_EQ(r->error().kind(), BlobApiErrorKind::Rpc);
    auto refused = spawn(client.create_tag(value));
    create = co_await take<CreateTagRequest>(inbox);
    CO_ASSERT_TRUE(create.has_value());
    (void)std::move(create->tx).send(IoResult<Tag>(platform::error::unexpected(IoError(IoKind::Other, "db closed"))));
    r = co_await refused.join();
    CO_ASSERT_TRUE(r.has_value() && !r->has_value());
    EXPECT_EQ(r->error().kind(), BlobApiErrorKind::Inner);
    EXPECT_EQ(r->error().display(), "inner error: db closed");

    // An import without its result asks for no tag.
    auto no_tag = spawn(tags::await_import_with_tag(client.import_bytes(ImportBytes{})));
    imp = co_await take<ImportBytes>(inbox);
    CO_ASSERT_TRUE(imp.has_value());
    answer<ImportProgressItem>(std::move(imp->tx), {});
    auto nt = co_await no_tag.join();
    CO_ASSERT_TRUE(nt.has_value() && !nt->has_value());
    EXPECT_EQ(nt->error().display(), "inner error: unexpected end of stream");
    // The check comes after the join, so the helper has finished, and a CreateTagRequest sent by
    // it would already be in the inbox.
    EXPECT_FALSE(inbox.try_recv().has_value());
  });
}

}  // namespace
}  // namespace corvane_blobs::api::blobs
