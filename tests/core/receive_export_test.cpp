/*
 * Runs export_received against an in-process ScriptedStore and checks what ends up on disk. A test
 * first fills the store, through add_files or add_collection for folders, and then calls
 * run_export, which serves that store on its own runtime and returns the error text or an empty
 * string. The result is compared through read and listing inside a scratch directory. The cases
 * cover whole-file replacement, folder layout, refused names, malformed collections and symbolic
 * links.
 */
#include "core/receive_export.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/received_output.h"
#include "core/scratch.h"
#include "corvane_blobs/format/collection.h"
#include "corvane_blobs/provider/scripted_store.h"
#include "platform/async/join_handle.h"
#include "platform/async/runtime.h"
#include "platform/codec/writer.h"
#include "platform/error/io_error.h"

namespace core {
namespace {

namespace fs = std::filesystem;
namespace asio = platform::async::asio;
using corvane_blobs::format::Collection;
using corvane_blobs::format::ContentFormat;
using corvane_blobs::format::Hash;
using corvane_blobs::format::HashAndFormat;
using corvane_blobs::testing::Bytes;
using corvane_blobs::testing::ScriptedStore;

Bytes bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// A file that can't be opened also gives "", so an empty result does not prove that the file
// exists.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A missing directory and an empty one both give an empty list; tests that care ask the filesystem
// as well. The result is sorted because directory iteration has no fixed order.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), dir).string();
    // The link test comes first because is_directory follows links and would report a link to a
    // folder as a folder.
    out.push_back(it->is_symlink() ? rel + "@" : it->is_directory() ? rel + "/" : rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Runs export_received against a scripted store; the error's chain, or "" on success.
std::string run_export(std::shared_ptr<ScriptedStore> store, HashAndFormat content, fs::path output) {
  auto rt = platform::async::Runtime::create({.worker_threads = 2});
  // The coroutine uses the lambda's reference captures, so the lambda must outlive it. It does
  // because block_on finishes within the same full expression; storing the awaitable and running
  // it later would leave the captures dangling.
  return (*rt)->block_on([&]() -> asio::awaitable<std::string> {
    auto [client, inbox] = corvane_blobs::api::StoreClient::local();
    auto serving = platform::async::spawn(corvane_blobs::testing::serve_store(std::move(inbox), store));
    std::string outcome;
    {
      // op and done are destroyed at the end of this block, and open_observations is emptied after
      // it, so none of them is still held while the coroutine waits for the serving task. The
      // error text is copied to outcome before that.
      auto op = export_received(std::move(client), content, output);
      auto done = co_await std::move(op);
      if (!done) outcome = done.error().chain();
    }
    store->open_observations.clear();
    (void)co_await serving.join();
    co_return outcome;
  }());
}

// A collection in the store from its metadata bytes and its child hashes.
HashAndFormat add_collection(ScriptedStore& store, Bytes meta, const std::vector<Hash>& children) {
  // The metadata hash goes first and the children follow, so two files give a root of three
  // hashes. Nothing compares the number of children with the names in meta, which lets the
  // broken-collection cases disagree on purpose.
  std::vector<Hash> root{store.add(std::move(meta))};
  root.insert(root.end(), children.begin(), children.end());
  return {store.add(corvane_blobs::testing::hash_seq_bytes(root)), ContentFormat::HashSeq};
}

// Entries and children grow in step, so a name and its content keep the same position. Names are
// passed on as they are, including ones the export must refuse.
HashAndFormat add_files(ScriptedStore& store, const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<std::pair<std::string, Hash>> entries;
  std::vector<Hash> children;
  for (const auto& [name, content] : files) {
    Hash h = store.add(bytes_of(content));
    entries.emplace_back(name, h);
    children.push_back(h);
  }
  return add_collection(store, Collection::from_entries(entries).meta_bytes(), children);
}

TEST(ExportReceived, ASingleBlobReplacesTheFileOnlyWhenItArrivedWhole) {
  core_test::ScratchHome home;
  auto store = std::make_shared<ScriptedStore>();
  const Hash h = store->add(corvane_blobs::testing::random_bytes(40000, 1));
  const fs::path out = home.path() / "dl" / "file.bin";
  fs::create_directories(out.parent_path());
  // The temporary stream is closed at the end of the statement, so the old content is on disk
  // before the export starts.
  std::ofstream(out) << "the user's file";

  // Makes the store's export fail with "disk full". The old file must survive unchanged, and the
  // listing must show nothing beside it.
  store->export_path_errno = ENOSPC;
  std::string failed = run_export(store, {h, ContentFormat::Raw}, out);
  EXPECT_NE(failed.find("No space left on device"), std::string::npos) << failed;
  EXPECT_EQ(read(out), "the user's file");
  EXPECT_EQ(listing(out.parent_path()), (std::vector<std::string>{"file.bin"}));  // no temporary file

  store->export_path_errno.reset();
  EXPECT_EQ(run_export(store, {h, ContentFormat::Raw}, out), "");
  const Bytes& want = store->blobs[h];
  EXPECT_EQ(read(out), std::string(want.begin(), want.end()));
  EXPECT_EQ(listing(out.parent_path()), (std::vector<std::string>{"file.bin"}));

  // A missing parent is made; a path ending in ".." names no file.
  EXPECT_EQ(run_export(store, {h, ContentFormat::Raw}, home.path() / "new" / "x"), "");
  EXPECT_EQ(read(home.path() / "new" / "x").size(), 40000u);
  EXPECT_NE(run_export(store, {h, ContentFormat::Raw}, home.path() / "new" / "..").find("Is a directory"),
            std::string::npos);
}

TEST(ExportReceived, ACollectionArrivesAsItsFolder) {
  core_test::ScratchHome home;
  auto store = std::make_shared<ScriptedStore>();
  const auto content = add_files(*store, {{"a/b.txt", "bee"}, {"c.txt", "sea"}, {"a/deep/er/d", ""}});
  const fs::path out = home.path() / "folder";
  ASSERT_EQ(run_export(store, content, out), "");
  // The zero-byte file is proved by this listing, since read would give "" for a missing file too.
  EXPECT_EQ(listing(out), (std::vector<std::string>{"a/", "a/b.txt", "a/deep/", "a/deep/er/", "a/deep/er/d", "c.txt"}));
  EXPECT_EQ(read(out / "a" / "b.txt"), "bee");
  EXPECT_EQ(read(out / "c.txt"), "sea");

  // A sequence holding only the metadata hash: an empty folder.
  const auto empty = add_files(*store, {});
  ASSERT_EQ(run_export(store, empty, home.path() / "empty"), "");
  // Asked directly, because listing could not tell an empty folder from one that was never made.
  EXPECT_TRUE(fs::is_directory(home.path() / "empty"));
  EXPECT_TRUE(fs::is_empty(home.path() / "empty"));
}

TEST(ExportReceived, AHostileNameStopsTheReceiveAfterTheEntriesBeforeIt) {
  const std::string esc_name = "../evil\x1b[2Jname";
  struct Case {
    std::string name;
    std::string shown;
  };
  // The NUL case needs its explicit length of 5, or the string would end at "nul". In the expected
  // text a control character appears as U+FFFD, while printable names are shown unchanged.
  const Case cases[] = {
      {"../x", "../x"},     {"/abs", "/abs"}, {"a/../b", "a/../b"}, {"..", ".."},  {"./a", "./a"},
      {"a\\b", "a\\b"},     {"C:x", "C:x"},   {"", ""},             {std::string("nul\0x", 5), "nul\xef\xbf\xbdx"},
      {esc_name, "../evil\xef\xbf\xbd[2Jname"},  // the terminal never sees the sender's escape
      // Names a later entry's temporary file would take (and remove as a stale one).
      {temporary_name_for("after.txt"), temporary_name_for("after.txt")},
      {"sub/" + temporary_name_for("x"), "sub/" + temporary_name_for("x")},
  };
  for (const Case& c : cases) {
    core_test::ScratchHome home;
    fs::create_directories(home.path() / "sentinel");
    auto store = std::make_shared<ScriptedStore>();
    const auto content = add_files(*store, {{"first.txt", "1"}, {c.name, "bad"}, {"after.txt", "3"}});
    const fs::path out = home.path() / "out";
    EXPECT_EQ(run_export(store, content, out), "unsafe path in received folder: " + c.shown);
    // The entry before the bad one stays and the one after it is not written. No "a/" or "sub/"
    // appears either, so a name is refused before its folders are made.
    EXPECT_EQ(listing(out), (std::vector<std::string>{"first.txt"}));
    EXPECT_TRUE(fs::is_empty(home.path() / "sentinel"));
    // Lists the whole scratch home, so a file that climbed out of the output folder, as "../x"
    // would, shows up here.
    EXPECT_EQ(listing(home.path()), (std::vector<std::string>{"out/", "out/first.txt", "sentinel/"}));
  }
}

// A local user who swaps a checked folder for a link after the check: the file is still written in
// the folder that was checked, and nothing lands where the link points.
TEST(ExportReceived, AFolderSwappedForALinkAfterItsCheckIsNeverWrittenThrough) {
  core_test::ScratchHome home;
  const fs::path out = home.path() / "out";
  const fs::path outside = home.path() / "outside";
  fs::create_directories(outside);
  auto store = std::make_shared<ScriptedStore>();
  const auto content = add_files(*store, {{"sub/f.txt", "bee"}});
  // The hook runs once the export has made "sub" and before the file is written. fs::rename throws
  // if the folder is not there yet, so the test also depends on that order.
  store->before_path_export = [&](const fs::path&) {
    fs::rename(out / "sub", out / "checked");
    fs::create_directory_symlink(outside, out / "sub");
  };
  EXPECT_EQ(run_export(store, content, out), "");
  EXPECT_TRUE(fs::is_empty(outside));
  // The file is found under the folder's new name, so the write followed the folder itself and not
  // the path it had when it was checked.
  EXPECT_EQ(read(out / "checked" / "f.txt"), "bee");
}

TEST(ExportReceived, BrokenCollectionsFailBeforeAnythingIsWritten) {
  // The count is passed apart from the names, so metadata can be built whose count is wrong. The
  // order of header, count and names is the layout the reader expects.
  auto meta_with = [](std::uint64_t count, std::vector<std::string> names) {
    platform::codec::Writer w;
    w.bytes(bytes_of(Collection::kHeader));
    w.varint(count);
    for (const auto& n : names) w.string(n);
    return std::move(w).take();
  };
  struct Case {
    const char* what;
    // Takes the store as an argument because each case gets a fresh one, and the hashes must be
    // added to the store that will serve them.
    std::function<HashAndFormat(ScriptedStore&)> make;
    std::string error;
  };
  // In the first two cases the metadata agrees with itself and the mismatch is with the root: two
  // names for one child, then one name for two children. In the last case the valid "ok" entry
  // comes first, yet it must not be written either, so name length is checked before the first
  // file.
  const Case cases[] = {
      {"a name too many",
       [&](ScriptedStore& s) { return add_collection(s, meta_with(2, {"a", "b"}), {s.add(bytes_of("a"))}); },
       "names and links length mismatch"},
      {"a hash too many",
       [&](ScriptedStore& s) {
         return add_collection(s, meta_with(1, {"a"}), {s.add(bytes_of("a")), s.add(bytes_of("b"))});
       },
       "names and links length mismatch"},
      {"0-byte root", [](ScriptedStore& s) { return HashAndFormat{s.add({}), ContentFormat::HashSeq}; },
       "empty hash seq"},
      {"33-byte root", [](ScriptedStore& s) { return HashAndFormat{s.add(Bytes(33, 7)), ContentFormat::HashSeq}; },
       "invalid hash sequence"},
      {"12-byte metadata", [&](ScriptedStore& s) { return add_collection(s, bytes_of("CollectionV0"), {}); },
       "invalid collection metadata: Hit the end of buffer, expected more data"},
      {"a 5,000-byte name",
       [&](ScriptedStore& s) {
         return add_collection(s, meta_with(2, {"ok", std::string(5000, 'n')}),
                               {s.add(bytes_of("1")), s.add(bytes_of("2"))});
       },
       "File name too long"},
  };
  for (const Case& c : cases) {
    core_test::ScratchHome home;
    auto store = std::make_shared<ScriptedStore>();
    const auto content = c.make(*store);
    EXPECT_EQ(run_export(store, content, home.path() / "out"), c.error) << c.what;
    // Even the output folder must not exist, unlike after a refused name, where earlier entries
    // remain.
    EXPECT_FALSE(fs::exists(home.path() / "out")) << c.what;
  }
}

// The two links get different treatment. A link standing where a folder is needed stops the
// receive with an error, while a link at the file's own name is replaced by the received file.
TEST(ExportReceived, LinksInTheOutputFolderAreNeverWrittenThrough) {
  core_test::ScratchHome home;
  const fs::path outside = home.path() / "outside";
  fs::create_directories(outside);
  std::ofstream(home.path() / "precious") << "untouched";
  const fs::path out = home.path() / "out";
  fs::create_directories(out);
  fs::create_directory_symlink(outside, out / "sub");
  fs::create_symlink(home.path() / "precious", out / "x");
  auto store = std::make_shared<ScriptedStore>();

  EXPECT_EQ(run_export(store, add_files(*store, {{"sub/x", "through the link"}}), out),
            "symbolic link in the output folder: sub \u2014 received files are never written through links");
  EXPECT_TRUE(fs::is_empty(outside));

  EXPECT_EQ(run_export(store, add_files(*store, {{"x", "received"}}), out), "");
  // Reading out/x would give "received" even if the data had gone through the link, so the test
  // also needs this check and the one on "precious".
  EXPECT_FALSE(fs::is_symlink(out / "x"));
  EXPECT_EQ(read(out / "x"), "received");
  EXPECT_EQ(read(home.path() / "precious"), "untouched");
}

}  // namespace
}  // namespace core
