// `kestrune receive` against a hostile sender over the wire: `blob_peer serve-collection` serves
// collections crafted the ways a stranger could craft them (names that leave the output folder, a
// hash count off by one, damaged metadata, a raw blob announced as a hash sequence, an overlong
// name), and links already in the output folder. Both are real processes in a namespace with only
// `lo`. Needs root.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/codec/writer.h"
#include "receive_processes.h"

namespace {

using namespace receive_test;

const std::string kFffd = "\xEF\xBF\xBD";

std::string blob_peer() { return test_support::binary_dir() + "/tools/blob_peer/blob_peer"; }

std::string hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

struct Entry {
  std::string name;  // as the sender's metadata holds it
  std::string content;
};

struct Crafted {
  std::string label;
  std::vector<Entry> entries;
  std::vector<std::string> options;  // of serve-collection; "FILE:<bytes>" is replaced by a file holding them
  std::string error;                 // the report's first line after "Error: "
  std::vector<std::string> written;  // what the output folder holds afterwards
  std::vector<std::string> or_errors{};  // others the case may end with (a race on the wire)
};

// A served collection and its ticket.
class CraftedSender {
 public:
  CraftedSender(const std::string& ns, const fs::path& dir, const Crafted& c, const std::string& tag) {
    fs::create_directories(dir);
    std::ofstream manifest(dir / "manifest");
    std::map<std::string, fs::path> files;  // one file per content
    for (const Entry& e : c.entries) {
      auto [at, made] = files.emplace(e.content, dir / ("content" + std::to_string(files.size())));
      if (made) write_text(at->second, e.content);
      manifest << hex(e.name) << '\t' << at->second.string() << '\n';
    }
    manifest.close();
    std::vector<std::string> args{"serve-collection"};
    for (std::size_t i = 0; i < c.options.size(); ++i) {
      if (c.options[i].rfind("FILE:", 0) == 0) {
        const fs::path f = dir / ("option" + std::to_string(i));
        write_text(f, c.options[i].substr(5));
        args.push_back(f.string());
      } else {
        args.push_back(c.options[i]);
      }
    }
    args.push_back((dir / "manifest").string());
    child_ = std::make_unique<NetnsChild>(ns, blob_peer(), std::move(args), "kst-hostile-" + tag);
  }
  std::string ticket() {
    auto t = child_->line("blob", 30s);
    return t ? "blob" + *t : "";
  }
  std::string report() const { return child_->report(); }

 private:
  std::unique_ptr<NetnsChild> child_;
};

// Every case fails with its message after the entries before the bad one were written; nothing
// appears beside the output folder and a sentinel folder there keeps its file; the row is "failed"
// with the message as shown.
TEST(ReceiveHostileSender, EveryCraftedCollectionFailsWithItsMessageAndNothingLeavesTheOutput) {
  auto ns = lone();
  Home scratch;
  const std::string long_name(5000, 'n');
  const std::vector<Crafted> cases = {
      {"dotdot", {{"ok.txt", "fine"}, {"../x", "bad"}}, {}, "unsafe path in received folder: ../x", {"ok.txt"}},
      {"absolute", {{"ok.txt", "fine"}, {"/abs", "bad"}}, {}, "unsafe path in received folder: /abs", {"ok.txt"}},
      {"inner dotdot", {{"ok.txt", "fine"}, {"a/../b", "bad"}}, {}, "unsafe path in received folder: a/../b", {"ok.txt"}},
      {"only dotdot", {{"ok.txt", "fine"}, {"..", "bad"}}, {}, "unsafe path in received folder: ..", {"ok.txt"}},
      {"dot first", {{"ok.txt", "fine"}, {"./a", "bad"}}, {}, "unsafe path in received folder: ./a", {"ok.txt"}},
      {"backslash", {{"ok.txt", "fine"}, {"a\\b", "bad"}}, {}, "unsafe path in received folder: a\\b", {"ok.txt"}},
      {"drive", {{"ok.txt", "fine"}, {"C:x", "bad"}}, {}, "unsafe path in received folder: C:x", {"ok.txt"}},
      {"empty", {{"ok.txt", "fine"}, {"", "bad"}}, {}, "unsafe path in received folder: ", {"ok.txt"}},
      {"nul", {{"ok.txt", "fine"}, {std::string("a\0b", 3), "bad"}}, {}, "unsafe path in received folder: a" + kFffd + "b",
       {"ok.txt"}},
      {"escape", {{"ok.txt", "fine"}, {"../\x1b[2Jx", "bad"}}, {},
       "unsafe path in received folder: ../" + kFffd + "[2Jx", {"ok.txt"}},
      {"hash too many", {{"a", "1"}, {"b", "2"}}, {"--extra-hash"}, "names and links length mismatch", {}},
      {"hash too few", {{"a", "1"}, {"b", "2"}}, {"--drop-hash"}, "names and links length mismatch", {}},
      {"empty root", {{"a", "1"}}, {"--root", "FILE:"}, "empty hash seq", {}},
      {"12-byte metadata", {{"a", "1"}}, {"--meta", "FILE:CollectionV0"}, "invalid collection metadata", {}},
      // The sender resets its stream once it finds the root is no sequence; the receiver finds the same
      // first, or meets the reset while it still reads the root or before its size header (a reset lets
      // the receiving side drop what it has not read yet).
      {"33-byte raw as sequence", {{"a", "1"}}, {"--root", "FILE:" + std::string(33, 'r')}, "bad request", {},
       {"GetError::Decode", "GetError::AtBlobHeaderNext"}},
      {"5000-byte name", {{"ok.txt", "fine"}, {long_name, "bad"}}, {}, "File name too long", {}},
  };
  std::vector<std::unique_ptr<CraftedSender>> senders;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    senders.push_back(std::make_unique<CraftedSender>(ns->name(), scratch.path() / ("case" + std::to_string(i)),
                                                      cases[i], std::to_string(i)));
  }
  // Each receive is a process of its own: four at a time.
  const auto check = [&](std::size_t i) {
    const Crafted& c = cases[i];
    SCOPED_TRACE(c.label);
    const std::string ticket = senders[i]->ticket();
    ASSERT_FALSE(ticket.empty()) << senders[i]->report();
    Home home;
    write_text(home.path() / "sentinel" / "keep.txt", "keep");
    auto r = receive(ns->name(), home, {ticket, "-o", "out"});
    EXPECT_EQ(r.status, 1) << r.err;
    std::string shown = c.error;
    for (const auto& e : c.or_errors) {
      if (r.err.find("\nError: " + e + "\n") != std::string::npos) shown = e;
    }
    EXPECT_THAT(r.err, testing::HasSubstr("\nError: " + shown + "\n"));
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
    EXPECT_EQ(listing(home.path() / "out"), c.written);
    for (const auto& w : c.written) EXPECT_EQ(read_text(home.path() / "out" / w), "fine");
    EXPECT_EQ(listing(home.path() / "sentinel"), std::vector<std::string>{"keep.txt"});
    EXPECT_EQ(read_text(home.path() / "sentinel" / "keep.txt"), "keep");
    EXPECT_FALSE(fs::exists(fs::symlink_status(home.path() / "x")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(home.path() / "b")));
    EXPECT_FALSE(fs::exists("/abs"));
    EXPECT_THAT(home.sqlite("SELECT status, error FROM transfers"), testing::StartsWith("failed|" + shown));
  };
  std::vector<std::thread> workers;
  for (std::size_t w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      for (std::size_t i = w; i < cases.size(); i += 4) check(i);
    });
  }
  for (auto& t : workers) t.join();
}

// Links already in the output folder: one on the way to an entry fails the receive and nothing is
// written where it points; one at an entry's own name is replaced by the received file, and the file
// it pointed to keeps its bytes.
TEST(ReceiveHostileSender, LinksInTheOutputFolderAreNeverWrittenThrough) {
  auto ns = lone();
  Home scratch;
  CraftedSender through_folder(ns->name(), scratch.path() / "folder", {"", {{"sub/x", "received"}}, {}, "", {}}, "link-dir");
  CraftedSender at_name(ns->name(), scratch.path() / "file", {"", {{"x", "received"}, {"y", "also"}}, {}, "", {}},
                        "link-file");
  {
    Home home;
    fs::create_directories(home.path() / "outside");
    fs::create_directories(home.path() / "out");
    fs::create_directory_symlink(home.path() / "outside", home.path() / "out" / "sub");
    const std::string ticket = through_folder.ticket();
    ASSERT_FALSE(ticket.empty()) << through_folder.report();
    auto r = receive(ns->name(), home, {ticket, "-o", "out"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_THAT(r.err, testing::HasSubstr(
                           "\nError: symbolic link in the output folder: sub \u2014 received files are never written "
                           "through links\n"));
    EXPECT_TRUE(fs::is_empty(home.path() / "outside"));
  }
  {
    Home home;
    write_text(home.path() / "outside.txt", "theirs");
    fs::create_directories(home.path() / "out");
    fs::create_symlink(home.path() / "outside.txt", home.path() / "out" / "x");
    const std::string ticket = at_name.ticket();
    ASSERT_FALSE(ticket.empty()) << at_name.report();
    auto r = receive(ns->name(), home, {ticket, "-o", "out"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::is_symlink(home.path() / "out" / "x"));
    EXPECT_EQ(read_text(home.path() / "out" / "x"), "received");
    EXPECT_EQ(read_text(home.path() / "out" / "y"), "also");
    EXPECT_EQ(read_text(home.path() / "outside.txt"), "theirs");
    EXPECT_EQ(listing(home.path() / "out"), (std::vector<std::string>{"x", "y"}));
  }
}

}  // namespace

namespace {

// Metadata naming 100,000 entries while the root lists one is refused after its fetch; the receive
// takes less than 16 MiB more memory at its peak than for metadata of 10 names: the names are read in
// windows, one held at a time, never whole. (A root of 100,000 hashes costs the fetch a store round
// per entry: too slow for a test in this build.)
TEST(ReceiveHostileSender, AHugeCollectionIsRefusedWithoutGrowingTheReceiversMemory) {
  auto ns = lone();
  Home scratch;
  const auto crafted = [&](std::size_t names) {
    platform::codec::Writer w;
    w.bytes({reinterpret_cast<const std::uint8_t*>("CollectionV0."), 13});
    w.varint(names);
    for (std::size_t i = 0; i < names; ++i) w.string("entry " + std::to_string(i) + ".txt");
    const auto meta = std::move(w).take();
    const fs::path file = scratch.path() / ("meta" + std::to_string(names));
    write_text(file, std::string(meta.begin(), meta.end()));
    return Crafted{"", {{"entry 0.txt", "same bytes"}}, {"--meta", file.string()}, "", {}};
  };
  CraftedSender few(ns->name(), scratch.path() / "few", crafted(10), "few");
  CraftedSender many(ns->name(), scratch.path() / "many", crafted(100'000), "many");
  const char* asan = std::getenv("ASAN_OPTIONS");
  const ReceiveOptions measured{
      .env = {{"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=1:thread_local_quarantine_size_kb=64"}}};
  long peak_kib[2] = {0, 0};
  std::size_t i = 0;
  for (CraftedSender* s : {&few, &many}) {
    const std::string ticket = s->ticket();
    ASSERT_FALSE(ticket.empty()) << s->report();
    Home home;
    auto r = receive(ns->name(), home, {ticket, "-o", "out"}, measured);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_THAT(r.err, testing::HasSubstr("\nError: names and links length mismatch\n"));
    EXPECT_FALSE(fs::exists(home.path() / "out"));
    peak_kib[i++] = r.usage.ru_maxrss;
  }
  EXPECT_LT(peak_kib[1], peak_kib[0] + 16 * 1024);
  std::cout << "peak RSS of the refused receive: " << peak_kib[1] << " KiB for 100,000 names, " << peak_kib[0]
            << " KiB for 10\n";
}

}  // namespace
