/*
 * Drives apply_write_command and handle_read_command directly against the tables of an open write
 * batch, without going through the actor's channel. Each helper puts a oneshot sender into a
 * command, runs it and takes the reply at once. Tests then compare raw rows, the deletions pending
 * in ds_ and the files on disk. commit() ends a batch and opens the next, so state carries over
 * through engine_, while protected_ lives outside the batches and must be cleared by hand where a
 * test needs that.
 */
#include "corvane_blobs/store/fs/meta/meta_command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "meta_fixture.h"

namespace corvane_blobs::store::fs::meta {
namespace {

using api::blobs::Tag;
using format::ContentFormat;
using format::HashAndFormat;
using testing::Engine;
using testing::StoreDir;
using testing::TestMetaStore;
using Parts = std::vector<DeleteSet::Pair>;

// The same byte fills the whole hash, so list_tags() can tell hashes apart by their first byte.
Hash hash_of(std::uint8_t n) {
  std::array<std::uint8_t, 32> b{};
  b.fill(n);
  return Hash(b);
}

SharedBytes bytes(std::size_t n, std::uint8_t fill) {
  return std::make_shared<const std::vector<std::uint8_t>>(n, fill);
}

EntryState owned(std::uint64_t size) { return EntryState::complete(OwnedData{size}, OwnedOutboard{}); }
// With NotNeededOutboard and inline data this state names no file of the blob, which the deletion
// checks rely on.
EntryState inline_blob(std::size_t n) { return EntryState::complete(InlineData{bytes(n, 7)}, NotNeededOutboard{}); }
EntryState external(std::vector<std::string> paths, std::uint64_t size) {
  return EntryState::complete(ExternalData{std::move(paths), size}, OwnedOutboard{});
}

// Comparing serialized bytes checks the row exactly as stored. Inline contents have tables of
// their own and are checked through row() or Get.
std::vector<std::uint8_t> stored_form(const EntryState& s) { return s.to_bytes()->to_vector(); }

// Does not wait: the handlers run on the calling thread, so a reply that is not there when they
// return was not sent.
template <class T>
T take(platform::async::OneshotReceiver<T>& rx) {
  auto r = rx.try_recv();
  EXPECT_TRUE(r) << "a reply was sent";
  return std::move(*r);
}

class MetaCommands : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so the tables go before the delete transaction and the
  // write transaction they were opened on.
  struct Batch {
    std::unique_ptr<mosk::tree_store::WriteTransaction> txn;
    std::optional<DeleteSet::Tx> dtx;
    std::unique_ptr<MetaTables> tables;
  };

  // The actor is started on the new engine before the first batch opens. Its sender db goes
  // unused, since the tests apply commands to batch_ themselves.
  void SetUp() override {
    engine_ = Engine::create(dir_.db());
    ds_ = std::make_shared<DeleteSet>(dir_.paths(), real_file_system(), registry_);
    auto [db, rx] = meta_channel();
    auto actor = start_meta_actor(std::make_unique<TestMetaStore>(engine_), std::move(rx), ds_, {});
    ASSERT_TRUE(actor);
    batch_ = begin();
  }

  // The tables are opened on references to txn and dtx, so the batch is built on the heap, where
  // both keep their address when the pointer is returned or moved.
  std::unique_ptr<Batch> begin() {
    auto b = std::make_unique<Batch>();
    b->dtx.emplace(ds_->begin_write());
    b->txn = std::move(*mosk::tree_store::begin_write_transaction(engine_->pages, engine_->tracker));
    b->tables = std::move(*MetaTables::open(*b->txn, *b->dtx));
    return b;
  }
  // Commits the open batch and deletes what it marked; a new batch is begun.
  void commit() {
    // The tables must be closed and released before their transaction is committed.
    batch_->tables->close();
    batch_->tables.reset();
    ASSERT_TRUE(TestMetaStore(engine_).commit(std::move(batch_->txn)));
    // Files are deleted after the rows are committed. In the other order, a failed commit would
    // leave rows that name files already gone.
    std::move(*batch_->dtx).commit();
    batch_ = begin();
  }

  // The clock is a lambda that reads now_ when called, so a test can move the time between two
  // commands.
  platform::error::Result<void, ActorError> apply(WriteCommand cmd) {
    return apply_write_command(Op{Op::Kind::Write, 1}, std::move(cmd), protected_, *batch_->tables,
                               [this] { return now_; });
  }
  // An error can come from apply itself or inside the reply. Both return as the WriteReply, and in
  // the first case the receiver is not read, as no reply is expected there.
  WriteReply update(const Hash& h, EntryState s) {
    auto [tx, rx] = platform::async::oneshot<WriteReply>();
    auto applied = apply(Update{h, std::move(s), std::move(tx)});
    if (!applied) return platform::error::unexpected(std::move(applied.error()));
    return take(rx);
  }
  WriteReply set(const Hash& h, EntryState s) {
    auto [tx, rx] = platform::async::oneshot<WriteReply>();
    auto applied = apply(Set{h, std::move(s), std::move(tx)});
    if (!applied) return platform::error::unexpected(std::move(applied.error()));
    return take(rx);
  }
  // The reply is a success even if nothing was deleted, for example for a protected hash, so
  // callers check the rows themselves.
  void remove(std::vector<Hash> hashes, bool force) {
    auto [tx, rx] = platform::async::oneshot<api::blobs::IoResult<void>>();
    ASSERT_TRUE(apply(Delete{{std::move(hashes), force}, std::move(tx), {}, {}}));
    EXPECT_TRUE(take(rx));
  }
  // The view may be the open batch or a committed snapshot. An unknown hash is a successful reply
  // holding nullopt, not an error.
  std::optional<EntryState> get(const MetaReadView& view, const Hash& h) {
    auto [tx, rx] = platform::async::oneshot<GetReply>();
    auto handled = handle_read_command(view, Get{h, std::move(tx)}, Op{}, protected_);
    EXPECT_TRUE(handled) << handled.error().message();
    return std::move(*take(rx));
  }
  std::optional<EntryState> get(const Hash& h) { return get(*batch_->tables, h); }
  // Reads one table directly, so a test sees what was written there and not the state Get puts
  // together from several tables.
  std::optional<std::vector<std::uint8_t>> row(TableId table, const Hash& h) {
    auto found = batch_->tables->get(table, Bytes(h.as_bytes()));
    EXPECT_TRUE(found);
    if (!*found) return std::nullopt;
    auto v = (*found)->value();
    return std::vector<std::uint8_t>(v.begin(), v.end());
  }
  // A missing row becomes an empty vector, so comparing it with a stored form fails instead of
  // throwing.
  std::vector<std::uint8_t> blob_row(const Hash& h) { return row(TableId::Blobs, h).value_or(std::vector<std::uint8_t>{}); }

  // Tags.
  api::blobs::IoResult<void> set_tag(const std::string& name, const HashAndFormat& value) {
    auto [tx, rx] = platform::async::oneshot<api::blobs::IoResult<void>>();
    EXPECT_TRUE(apply(SetTag{{Tag::from(name), value}, std::move(tx), {}, {}}));
    return take(rx);
  }
  // from is included and to is not; nullopt leaves that end open. The result is the number of tags
  // removed.
  std::uint64_t delete_tags(std::optional<std::string> from, std::optional<std::string> to) {
    auto [tx, rx] = platform::async::oneshot<api::blobs::IoResult<std::uint64_t>>();
    auto tag = [](const std::optional<std::string>& t) { return t ? std::optional(Tag::from(*t)) : std::nullopt; };
    EXPECT_TRUE(apply(DeleteTags{{tag(from), tag(to)}, std::move(tx), {}, {}}));
    return *take(rx);
  }
  api::blobs::IoResult<void> rename_tag(const std::string& from, const std::string& to) {
    auto [tx, rx] = platform::async::oneshot<api::blobs::IoResult<void>>();
    EXPECT_TRUE(apply(RenameTag{{Tag::from(from), Tag::from(to)}, std::move(tx), {}, {}}));
    return take(rx);
  }
  std::string create_tag(const HashAndFormat& value) {
    auto [tx, rx] = platform::async::oneshot<api::blobs::IoResult<Tag>>();
    EXPECT_TRUE(apply(CreateTag{{value}, std::move(tx), {}, {}}));
    return take(rx)->text();
  }
  // "name=hex-digit-of-first-byte/format" for every tag listed.
  std::vector<std::string> list_tags(const MetaReadView& view, std::optional<std::string> from,
                                     std::optional<std::string> to, bool raw = true, bool hash_seq = true) {
    auto [tx, rx] = platform::async::oneshot<std::vector<api::blobs::TagListItem>>();
    auto tag = [](const std::optional<std::string>& t) { return t ? std::optional(Tag::from(*t)) : std::nullopt; };
    // The command takes hash_seq before raw, the reverse of this helper's parameters.
    EXPECT_TRUE(handle_read_command(view, ListTags{{hash_seq, raw, tag(from), tag(to)}, std::move(tx), {}, {}}, Op{},
                                    protected_));
    std::vector<std::string> out;
    for (auto& item : take(rx)) {
      EXPECT_TRUE(item);
      // The byte is printed in decimal, followed by s or r for the format: tag "a" on hash_of(1)
      // as Raw gives "a=1r".
      out.push_back(item->name.text() + "=" + std::to_string(item->hash.as_bytes()[0]) +
                    (item->format == ContentFormat::HashSeq ? "s" : "r"));
    }
    return out;
  }
  std::vector<std::string> list_tags() { return list_tags(*batch_->tables, std::nullopt, std::nullopt); }

  StoreDir dir_;
  OpenFileRegistry registry_;
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<DeleteSet> ds_;
  // Set and Update add their hash here, and a Delete without force skips the hashes it holds. It
  // survives commit(), so tests clear it before an unforced remove.
  ProtectedSet protected_;
  std::unique_ptr<Batch> batch_;
  // A fixed time makes the created tag names predictable; its last three digits are the .234 in
  // those names.
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::time_point(std::chrono::milliseconds(1765794061234));
};

TEST_F(MetaCommands, UpdateMergesIntoTheStoredStateAndQueuesTheFilesItNoLongerReferences) {
  const Hash h = hash_of(1);
  using P = BlobFilePart;
  struct Case {
    const char* what;
    std::optional<EntryState> stored;
    EntryState update;
    EntryState written;
    Parts queued;
  };
  // A file is queued when the stored state names it and the written one does not. A partial blob
  // names all four parts: going inline drops all four, going external keeps the outboard, and
  // going owned keeps outboard and data. The queued lists are compared in order.
  const Case cases[] = {
      {"new partial", std::nullopt, EntryState::partial(std::nullopt), EntryState::partial(std::nullopt), {}},
      {"partial keeps its known size", EntryState::partial(10), EntryState::partial(std::nullopt),
       EntryState::partial(10), {}},
      {"partial learns its size", EntryState::partial(std::nullopt), EntryState::partial(10), EntryState::partial(10), {}},
      {"partial to owned", EntryState::partial(20000), owned(20000), owned(20000), {{h, P::Sizes}, {h, P::Bitfield}}},
      {"partial to inline", EntryState::partial(5), inline_blob(5), inline_blob(5),
       {{h, P::Outboard}, {h, P::Data}, {h, P::Sizes}, {h, P::Bitfield}}},
      {"partial to external", EntryState::partial(300), external({"/x/a"}, 300), external({"/x/a"}, 300),
       {{h, P::Data}, {h, P::Sizes}, {h, P::Bitfield}}},
      {"complete stays over partial", owned(20000), EntryState::partial(20000), owned(20000), {}},
      {"owned stays over inline", owned(5), inline_blob(5), owned(5), {}},
      {"external lists join", external({"/x/b", "/x/a"}, 300), external({"/x/a", "/x/c"}, 300),
       external({"/x/a", "/x/b", "/x/c"}, 300), {}},
  };
  for (const auto& c : cases) {
    if (c.stored) {
      ASSERT_TRUE(set(h, *c.stored)) << c.what;
    }
    // Puts the stored state in an earlier batch, so the update merges with a committed row and
    // pending() starts empty.
    commit();
    ASSERT_TRUE(update(h, c.update)) << c.what;
    EXPECT_EQ(blob_row(h), stored_form(c.written)) << c.what;
    EXPECT_EQ(ds_->pending(), c.queued) << c.what;
    // The cases share one hash, so the row has to go before the next one. Force is needed because
    // the update has just protected the hash.
    remove({h}, true);
    commit();
  }
}

TEST_F(MetaCommands, InlineBytesFollowTheCommandsOwnStateAndComeBackWithGet) {
  const Hash h = hash_of(2);
  ASSERT_TRUE(set(h, owned(5)));
  auto with_outboard = EntryState::complete(InlineData{bytes(5, 9)}, InlineOutboard{bytes(64, 3)});
  ASSERT_TRUE(update(h, with_outboard));
  // The merge keeps the owned data and outboard, so the blob row is unchanged, yet the inline
  // bytes of the update are still written to their own tables.
  EXPECT_EQ(blob_row(h), stored_form(EntryState::complete(OwnedData{5}, OwnedOutboard{})));
  EXPECT_EQ(row(TableId::InlineData, h), std::vector<std::uint8_t>(5, 9));
  EXPECT_EQ(row(TableId::InlineOutboard, h), std::vector<std::uint8_t>(64, 3));

  const Hash k = hash_of(3);
  ASSERT_TRUE(set(k, with_outboard));
  // A read transaction sees committed data, so the row for k must be committed before the snapshot
  // is opened.
  commit();
  auto txn = mosk::tree_store::begin_read_transaction(engine_->pages, engine_->tracker);
  auto snapshot = ReadMetaTables::open(*txn);
  ASSERT_TRUE(snapshot);
  auto got = get(**snapshot, k);
  ASSERT_TRUE(got && got->is_complete());
  // The blob row does not carry these bytes; Get fetched them from the two inline tables of the
  // same snapshot.
  EXPECT_EQ(*std::get<InlineData>(got->as_complete()->data_location).bytes, std::vector<std::uint8_t>(5, 9));
  EXPECT_EQ(*std::get<InlineOutboard>(got->as_complete()->outboard_location).bytes, std::vector<std::uint8_t>(64, 3));
  EXPECT_FALSE(get(**snapshot, hash_of(4)));
}

TEST_F(MetaCommands, UpdatesThatDisagreeAreInconsistentAndWriteNothing) {
  const Hash h = hash_of(1);
  struct Case {
    EntryState stored, update;
    std::string msg;
  };
  const Case cases[] = {
      {EntryState::partial(10), EntryState::partial(20), "validated size mismatch 10 20"},
      {external({"/a"}, 300), external({"/b"}, 400), "complete size mismatch 300 400"},
  };
  for (const auto& c : cases) {
    // Set does not merge, so the second case can replace the partial row with an external one
    // without a size conflict.
    ASSERT_TRUE(set(h, c.stored));
    auto r = update(h, c.update);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ActorErrorKind::Inconsistent);
    EXPECT_EQ(r.error().msg(), c.msg);
    EXPECT_EQ(r.error().message(), "inconsistent database state: " + c.msg);
    // The refused update must leave the stored row as it was, since the batch stays open and would
    // commit a half-made change.
    EXPECT_EQ(blob_row(h), stored_form(c.stored));
  }
}

TEST_F(MetaCommands, AnOutsidePathThatIsNotUtf8IsRefusedBeforeItIsRecorded) {
  const Hash h = hash_of(1);
  ASSERT_TRUE(set(h, owned(300)));
  // The bytes 0xff and 0xfe cannot occur in UTF-8. The size matches the stored 300, so the path is
  // the only reason to refuse.
  auto bad = external({std::string("/x/\xff\xfe.bin")}, 300);
  for (bool via_set : {false, true}) {
    auto r = via_set ? set(h, bad) : update(h, bad);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().chain().find("UTF-8"), std::string::npos) << r.error().chain();
    EXPECT_EQ(blob_row(h), stored_form(owned(300)));
  }
  // The batch goes on.
  ASSERT_TRUE(set(hash_of(2), owned(1)));
}

TEST_F(MetaCommands, SetReplacesWithoutMergingAndQueuesNothing) {
  const Hash h = hash_of(1);
  ASSERT_TRUE(set(h, owned(20000)));
  // An Update would have kept the complete state here. Set writes the partial one as given and
  // queues no file, even though the old row named owned files.
  ASSERT_TRUE(set(h, EntryState::partial(std::nullopt)));
  EXPECT_EQ(blob_row(h), stored_form(EntryState::partial(std::nullopt)));
  EXPECT_TRUE(ds_->pending().empty());
  EXPECT_EQ(protected_.count(h), 1u);
}

TEST_F(MetaCommands, DeleteDropsRowsAndQueuesOnlyOwnedFiles) {
  using P = BlobFilePart;
  const Hash partial = hash_of(1), inl = hash_of(2), own = hash_of(3), ext = hash_of(4), missing = hash_of(5);
  ASSERT_TRUE(set(partial, EntryState::partial(100)));
  ASSERT_TRUE(set(inl, EntryState::complete(InlineData{bytes(5, 1)}, InlineOutboard{bytes(64, 2)})));
  ASSERT_TRUE(set(own, owned(20000)));
  ASSERT_TRUE(set(ext, EntryState::complete(ExternalData{{"/x/a"}, 20000}, InlineOutboard{bytes(64, 2)})));
  commit();
  // The Sets above protected these hashes, and the unforced Delete below would skip them.
  protected_.clear();
  // The list holds a hash without a row and one hash twice. The first is passed over, and own is
  // still queued once.
  remove({partial, inl, own, ext, missing, own}, false);
  for (const auto& h : {partial, inl, own, ext}) EXPECT_FALSE(row(TableId::Blobs, h));
  EXPECT_FALSE(row(TableId::InlineData, inl));
  EXPECT_FALSE(row(TableId::InlineOutboard, inl));
  EXPECT_FALSE(row(TableId::InlineOutboard, ext));
  // The inline blob and the external one with an inline outboard own no files, so they add
  // nothing. The outside path /x/a is not queued either.
  EXPECT_EQ(ds_->pending(), (Parts{{partial, P::Outboard}, {partial, P::Data}, {partial, P::Sizes},
                                   {partial, P::Bitfield}, {own, P::Outboard}, {own, P::Data}}));
  // An empty list must be accepted and answered like any other.
  remove({}, false);
}

// The entity's next write of a blob can land in the same batch as a Delete of it: the row that
// commits names the files again, so they must survive, whether or not the entity still holds its
// data file open. A Delete after the Update queues them again.
TEST_F(MetaCommands, ADeleteThenAnUpdateInOneBatchKeepsTheFilesTheNewRowNames) {
  using P = BlobFilePart;
  const auto all = {P::Outboard, P::Data, P::Sizes, P::Bitfield};
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "data file held open" : "no file open");
    const Hash h = hash_of(held ? 2 : 1);
    for (auto part : all) std::ofstream(dir_.paths().file_path(part, h)) << "x";
    ASSERT_TRUE(set(h, EntryState::partial(100)));
    commit();
    protected_.clear();
    std::optional<OpenFileRegistry::Registration> open_file;
    // Registering the data path marks it as open, which makes its deletion wait until the
    // registration ends.
    if (held) open_file.emplace(registry_.register_open(dir_.paths().data_file(h)));
    remove({h}, true);
    EXPECT_EQ(ds_->pending().size(), 4u);
    ASSERT_TRUE(update(h, EntryState::partial(100)));
    // The update has taken back the four deletions the Delete queued in this same batch, as the
    // new partial row names all four files again.
    EXPECT_TRUE(ds_->pending().empty());
    commit();
    open_file.reset();
    commit();  // a deferral left by the batch would strike now that the file is closed
    EXPECT_EQ(blob_row(h), stored_form(EntryState::partial(100)));
    for (auto part : all) EXPECT_TRUE(std::filesystem::exists(dir_.paths().file_path(part, h))) << int(part);
    protected_.clear();
    ASSERT_TRUE(update(h, EntryState::partial(100)));
    // Here the Delete comes last, so no later row takes the deletions back and the files are gone
    // after the commit.
    remove({h}, true);
    commit();
    for (auto part : all) EXPECT_FALSE(std::filesystem::exists(dir_.paths().file_path(part, h))) << int(part);
  }
  // A new row that names no file of the blob leaves the Delete's deletions standing.
  const Hash h = hash_of(3);
  for (auto part : all) std::ofstream(dir_.paths().file_path(part, h)) << "x";
  ASSERT_TRUE(set(h, owned(20000)));
  commit();
  protected_.clear();
  remove({h}, true);
  // The Delete has already dropped the row in this batch, so the 5-byte update has no stored size
  // of 20000 to contradict. Inline data names no file, and both deletions stay queued.
  ASSERT_TRUE(update(h, inline_blob(5)));
  EXPECT_EQ(ds_->pending(), (Parts{{h, P::Outboard}, {h, P::Data}}));
}

TEST_F(MetaCommands, ProtectedHashesSurviveADeleteUnlessForcedOrCleared) {
  const Hash h = hash_of(1);
  ASSERT_TRUE(set(h, owned(1)));
  // The Set has just protected h, so the Delete succeeds but leaves the row.
  remove({h}, false);
  EXPECT_TRUE(row(TableId::Blobs, h));
  auto [tx, rx] = platform::async::oneshot<api::blobs::IoResult<void>>();
  // ClearProtected goes through the read handler: it changes the protected set in memory and no
  // table.
  ASSERT_TRUE(handle_read_command(*batch_->tables, ClearProtected{{}, std::move(tx), {}, {}}, Op{}, protected_));
  EXPECT_TRUE(take(rx));
  EXPECT_TRUE(protected_.empty());
  // Protects h again, so the next Delete can succeed only through force.
  ASSERT_TRUE(set(h, owned(1)));
  remove({h}, true);
  EXPECT_FALSE(row(TableId::Blobs, h));
}

TEST_F(MetaCommands, BlobStatusReportsWhatTheTablesHold) {
  using R = api::blobs::BlobStatusReply;
  ASSERT_TRUE(set(hash_of(1), EntryState::partial(std::nullopt)));
  ASSERT_TRUE(set(hash_of(2), EntryState::partial(77)));
  ASSERT_TRUE(set(hash_of(3), owned(20000)));
  ASSERT_TRUE(set(hash_of(4), external({"/x"}, 300)));
  ASSERT_TRUE(set(hash_of(5), inline_blob(0)));
  // An empty complete blob reports Complete with 0, distinct from NotFound, and a partial blob
  // without a known size reports nullopt instead of 0.
  const std::pair<Hash, R> cases[] = {
      {hash_of(1), R{R::Partial{std::nullopt}}}, {hash_of(2), R{R::Partial{77}}}, {hash_of(3), R{R::Complete{20000}}},
      {hash_of(4), R{R::Complete{300}}},         {hash_of(5), R{R::Complete{0}}}, {hash_of(6), R{R::NotFound{}}},
  };
  for (const auto& [h, expected] : cases) {
    auto [tx, rx] = platform::async::oneshot<R>();
    ASSERT_TRUE(handle_read_command(*batch_->tables, BlobStatus{{h}, std::move(tx), {}, {}}, Op{}, protected_));
    EXPECT_EQ(take(rx), expected) << h.to_hex();
  }
}

TEST_F(MetaCommands, AMissingInlineRowIsInconsistentAndUnanswered) {
  const Hash h = hash_of(1);
  ASSERT_TRUE(set(h, EntryState::complete(InlineData{bytes(3, 1)}, InlineOutboard{bytes(64, 1)})));
  struct Case {
    TableId drop;
    bool status;
    std::string msg;
  };
  // The row is set once, so removals add up. In the second case both inline rows are gone and the
  // message names the data, so data is looked up before the outboard. The third case removes the
  // data row again, which must also succeed, and shows that the status of an inline blob needs
  // that row too.
  const Case cases[] = {
      {TableId::InlineOutboard, false, " should have inline outboard but does not"},
      {TableId::InlineData, false, " should have inline data but does not"},
      {TableId::InlineData, true, " not found"},
  };
  for (const auto& c : cases) {
    auto& table = c.drop == TableId::InlineData ? batch_->tables->inline_data : batch_->tables->inline_outboard;
    ASSERT_TRUE(table.remove(Bytes(h.as_bytes())));
    platform::error::Result<void, ActorError> r;
    bool answered = false;
    if (c.status) {
      auto [tx, rx] = platform::async::oneshot<api::blobs::BlobStatusReply>();
      r = handle_read_command(*batch_->tables, BlobStatus{{h}, std::move(tx), {}, {}}, Op{}, protected_);
      answered = rx.try_recv().has_value();
    } else {
      auto [tx, rx] = platform::async::oneshot<GetReply>();
      r = handle_read_command(*batch_->tables, Get{h, std::move(tx)}, Op{}, protected_);
      answered = rx.try_recv().has_value();
    }
    ASSERT_FALSE(r);
    // The handler returns the error to its caller and sends no reply, so the receiver stays empty.
    EXPECT_FALSE(answered);
    EXPECT_EQ(r.error().message(), "inconsistent database state: " + h.to_hex() + c.msg);
  }
}

TEST_F(MetaCommands, TagWritesSeeEachOtherWithinTheBatch) {
  const HashAndFormat one{hash_of(1), ContentFormat::Raw}, two{hash_of(2), ContentFormat::HashSeq};
  for (auto name : {"b", "ab", "a", "c"}) ASSERT_TRUE(set_tag(name, one));
  // Setting an existing name replaces its value, so "c" is listed once, with the second hash and
  // format.
  ASSERT_TRUE(set_tag("c", two));
  EXPECT_EQ(list_tags(), (std::vector<std::string>{"a=1r", "ab=1r", "b=1r", "c=2s"}));
  // Names sort by their bytes, so "ab" lies between "a" and "b"; the end "b" itself is left out.
  EXPECT_EQ(list_tags(*batch_->tables, "a", "b"), (std::vector<std::string>{"a=1r", "ab=1r"}));
  EXPECT_EQ(list_tags(*batch_->tables, std::nullopt, std::nullopt, true, false),
            (std::vector<std::string>{"a=1r", "ab=1r", "b=1r"}));
  EXPECT_TRUE(list_tags(*batch_->tables, std::nullopt, std::nullopt, false, false).empty());
  // An equal or reversed range is empty and not an error.
  EXPECT_TRUE(list_tags(*batch_->tables, "b", "b").empty());
  EXPECT_TRUE(list_tags(*batch_->tables, "c", "a").empty());

  // Renaming onto an existing name overwrites it: "a" now has the value of "c", and "c" is gone.
  // Renaming "b" to itself must not delete it.
  ASSERT_TRUE(rename_tag("c", "a"));
  ASSERT_TRUE(rename_tag("b", "b"));
  auto missing = rename_tag("zz", "y");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), platform::error::IoKind::NotFound);
  EXPECT_EQ(missing.error().message(), "tag not found");
  EXPECT_EQ(list_tags(), (std::vector<std::string>{"a=2s", "ab=1r", "b=1r"}));

  commit();
  auto txn = mosk::tree_store::begin_read_transaction(engine_->pages, engine_->tracker);
  auto snapshot = ReadMetaTables::open(*txn);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(list_tags(**snapshot, std::nullopt, std::nullopt), (std::vector<std::string>{"a=2s", "ab=1r", "b=1r"}));
}

TEST_F(MetaCommands, DeleteTagsRemovesTheRangeAndCountsIt) {
  const HashAndFormat v{hash_of(1), ContentFormat::Raw};
  // Four-digit numbers keep byte order and numeric order the same, so m1100 up to m1200 covers
  // exactly 100 tags.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(set_tag("m" + std::to_string(1000 + i), v));
  for (auto name : {"a", "ab", "b"}) ASSERT_TRUE(set_tag(name, v));
  commit();
  EXPECT_EQ(delete_tags("a", "b"), 2u);
  EXPECT_EQ(delete_tags("b", "b"), 0u);
  EXPECT_EQ(delete_tags("z", "a"), 0u);
  EXPECT_EQ(delete_tags("m1100", "m1200"), 100u);
  // What is left is 300 - 100 = 200 of the "m" tags plus "b", which the first range excluded.
  EXPECT_EQ(delete_tags(std::nullopt, std::nullopt), 201u);
  EXPECT_TRUE(list_tags().empty());
  EXPECT_EQ(delete_tags(std::nullopt, std::nullopt), 0u);
  commit();
  EXPECT_TRUE(list_tags().empty());
}

TEST_F(MetaCommands, CreatedTagsAreNamedByTheTimeAndTheLowestFreeSuffix) {
  const HashAndFormat v{hash_of(1), ContentFormat::Raw};
  EXPECT_EQ(create_tag(v), "auto-2025-12-15T10:21:01.234Z");
  EXPECT_EQ(create_tag(v), "auto-2025-12-15T10:21:01.234Z-1");
  EXPECT_EQ(create_tag(v), "auto-2025-12-15T10:21:01.234Z-2");
  now_ += std::chrono::milliseconds(1);
  ASSERT_TRUE(set_tag("auto-2025-12-15T10:21:01.235Z", v));
  ASSERT_TRUE(set_tag("auto-2025-12-15T10:21:01.235Z-1", v));
  // The clock's new millisecond starts again without a suffix, but SetTag has taken that name and
  // -1, so -2 is the lowest free one.
  EXPECT_EQ(create_tag(v), "auto-2025-12-15T10:21:01.235Z-2");
  // 999 microseconds are cut down to 0 milliseconds, not rounded up to 1, and suffix 0 adds
  // nothing to the name.
  EXPECT_EQ(auto_tag_name(std::chrono::system_clock::time_point(std::chrono::microseconds(999)), 0),
            "auto-1970-01-01T00:00:00.000Z");
}

}  // namespace
}  // namespace corvane_blobs::store::fs::meta
