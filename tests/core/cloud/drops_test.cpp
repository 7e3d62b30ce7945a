// The drop zone's calls against the fake gateway over HTTPS: drop codes, the listing's readings, and
// downloads with their partial files, resumes, history rows and deletes, with a real history.db in a
// scratch HOME.

#include "core/drops/drops.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "core/cloud/account_token.h"
#include "core/cloud/service_process.h"
#include "core/offers.h"
#include "core/settings.h"
#include "core/transfer_history.h"

namespace core::drops {
namespace {

namespace fs = std::filesystem;
using cloud::CloudErrorKind;
using cloud::Service;
using cloud::ServerVariable;

// The seed fixes the bytes, so a failure repeats with the same data. Different seeds give
// different contents, which lets a test notice when parts of two drops end up in one file.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// What standard error receives while `fn` runs.
template <class F>
std::string captured_stderr(F fn) {
  // Flushed on both sides of the redirect, so text buffered before `fn` doesn't land in the file
  // and text written by `fn` isn't lost to the restored descriptor.
  std::fflush(stderr);
  // The process id keeps test processes that run at the same time out of each other's file.
  const fs::path file = fs::temp_directory_path() / ("drops-stderr-" + std::to_string(::getpid()));
  const int saved = ::dup(2);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, 2);
  ::close(fd);
  fn();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::string out = slurp(file);
  fs::remove(file);
  return out;
}

// Gives each test a fake gateway, a server variable pointing at it and the path of a download
// folder in the scratch home. `server_` is declared after `service_` and so is destroyed first,
// while the gateway object it was built from still exists.
class DropsTest : public cloud::ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    service_ = std::make_unique<Service>(cloud::g_leaf);
    server_ = std::make_unique<ServerVariable>(service_->url());
    // Only the path is set here. The folder must stay uncreated, because one test checks that a
    // refused call doesn't make it.
    folder_ = home_.path() / "inbox";
  }
  // Both sides need the token: the setting supplies what the client sends, and the command tells
  // the gateway which token to accept. A failed ASSERT here leaves only this helper, not the test
  // that called it.
  void enroll() {
    ASSERT_TRUE(cloud::write_account_token("tok-drop").has_value());
    service_->command("token tok-drop dev-1");
  }
  // A drop of `bytes` named `name` at the gateway; its id.
  std::int64_t add(const std::string& name, const std::string& bytes) {
    // The id is counted here, not read from the gateway. It is right as long as every drop is
    // added through this helper, the first one being 1.
    const fs::path source = home_.path() / ("source-" + std::to_string(++sources_));
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before the gateway is told its path.
    std::ofstream(source, std::ios::binary) << bytes;
    service_->command("drop-add " + name + " " + source.string());
    return static_cast<std::int64_t>(sources_);
  }
  // Builds a listing entry by hand, so a test can claim a name or size that differs from what the
  // gateway really holds.
  DropItem item(std::int64_t id, const std::string& name, std::uint64_t size) { return DropItem{id, name, size, 0}; }
  std::string outcome(const platform::error::Result<fs::path>& r) {
    // The path is shown relative to the folder, so a file saved outside it would show up as a path
    // with ".." in it.
    return r ? "saved " + r->lexically_relative(folder_).string() : "error: " + r.error().chain();
  }
  // The request lines of the blob and delete routes, in order.
  std::vector<std::string> drop_requests() const {
    std::vector<std::string> out;
    for (const std::string& line : service_->requests()) {
      // The slash after "drops" leaves out the listing's own request, GET /v1/drops.
      if (line.find(" /v1/drops/") != std::string::npos) out.push_back(line);
    }
    return out;
  }
  std::string last_row() {
    auto rows = list_transfers(1);
    // A history that can't be read gives "none" as well, the same as an empty one.
    if (!rows || rows->empty()) return "none";
    const TransferRecord& r = rows->front();
    // The listed name and the saved path are separate fields, since a taken name changes only the
    // path: "receive|photo.jpg|photo (2).jpg|4000|done|-".
    return r.direction + "|" + r.file_name + "|" + fs::path(r.path).lexically_relative(folder_).string() + "|" +
           std::to_string(r.size) + "|" + r.status + "|" + r.error.value_or("-");
  }
  std::unique_ptr<Service> service_;
  std::unique_ptr<ServerVariable> server_;
  fs::path folder_;
  unsigned sources_ = 0;
};

// The end of the gateway's log line for a request without content type or body. The blob, delete
// and revoke requests share it, and a resumed download adds its range after it.
const std::string kBlob = " content-type=- authorization=Bearer tok-drop body=-";

TEST_F(DropsTest, WithoutATokenNothingIsSentAndNothingMade) {
  const std::string text = "drop links need enrollment (run enroll/verify first)";
  auto code = create_drop_code(30);
  ASSERT_FALSE(code.has_value());
  EXPECT_EQ(code.error().kind(), CloudErrorKind::NotEnrolled);
  EXPECT_EQ(code.error().message(), text);
  auto revoked = revoke_drop_code("dz1");
  ASSERT_FALSE(revoked.has_value());
  EXPECT_EQ(revoked.error().message(), text);
  auto listed = list_drops();
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().message(), text);
  auto drained = drain_drops(folder_);
  ASSERT_FALSE(drained.has_value());
  EXPECT_EQ(drained.error().message(), text);
  auto saved = download_drop(item(1, "a.txt", 10), folder_);
  EXPECT_EQ(outcome(saved), "error: " + text);
  // The token is checked before any local work, so a refused call leaves neither a folder nor a
  // history row.
  EXPECT_FALSE(fs::exists(folder_));
  EXPECT_EQ(last_row(), "none");
  EXPECT_TRUE(service_->requests().empty()) << service_->report();
}

TEST_F(DropsTest, DropCodesSendTheLabelAndReadTheirReply) {
  enroll();
  ASSERT_TRUE(set_device_name("Desk \xC3\xA9").has_value());
  auto code = create_drop_code(15);
  ASSERT_TRUE(code.has_value()) << code.error().chain();
  EXPECT_EQ(code->code, "dz1q7");
  EXPECT_EQ(code->url, service_->url() + "/d/dz1q7");
  // The request gives minutes and the reply seconds: 15 * 60 = 900.
  EXPECT_EQ(code->expires_in, 900);
  EXPECT_EQ(service_->requests().back(), "request POST /v1/dropcode content-type=application/json; charset=utf-8 "
                                         R"(authorization=Bearer tok-drop body={"label":"Desk é","ttl_mins":15})");
  ASSERT_TRUE(revoke_drop_code(code->code).has_value());
  EXPECT_NE(service_->events().find("dropcode dz1q7 revoked"), std::string::npos);
  // A code the gateway does not know: its status reaches no further than the transport text.
  auto unknown = revoke_drop_code("../x");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().chain(), "could not reach the gateway: The requested URL returned error: 404");
  // The slash is sent as %2F, so the code stays a single path segment and can't name another
  // route.
  EXPECT_EQ(service_->requests().back(), "request DELETE /v1/dropcode/..%2Fx" + kBlob);

  // Each reply is a status followed by a body. In the 200 cases a missing, mistyped or
  // out-of-range field falls back to empty or 0 on its own: 9223372036854775808 is one more than a
  // signed 64-bit integer holds, so expires_in becomes 0 while the code "c" is kept. Even a body
  // that isn't JSON gives the defaults. The error statuses show the server's message, or the
  // status when there is none.
  const struct {
    std::string reply;
    std::string result;  // "code|url|expires_in" or "error: CHAIN"
  } cases[] = {
      {R"(200 {"code":"c","url":"u","expires_in":-60})", "c|u|-60"},
      {R"(200 {"code":1,"expires_in":1.5})", "||0"},
      {R"(200 {"code":"c","expires_in":9223372036854775808})", "c||0"},
      {"200 not-json", "||0"},
      {R"(403 {"message":"drop zone disabled"})", "error: drop zone disabled"},
      {"500", "error: the server refused the request (HTTP 500)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    service_->command("route POST /v1/dropcode " + c.reply);
    auto r = create_drop_code(1);
    EXPECT_EQ(r ? r->code + "|" + r->url + "|" + std::to_string(r->expires_in) : "error: " + r.error().chain(), c.result);
  }
}

TEST_F(DropsTest, ListingsReadEachElementWithItsDefaults) {
  enroll();
  // The elements are read leniently, the reply as a whole is not. In the second case the 7 still
  // yields an item made of defaults, "0,file,0,0". An empty filename is kept, while a missing or
  // non-string one becomes "file". A size of -1 becomes 0, but an id of -2 stands because ids are
  // signed. The largest unsigned 64-bit size fits, and an id one past the signed range becomes 0.
  // A reply that isn't a JSON array is an error, unlike the drop code's reply.
  const struct {
    std::string reply;
    std::string result;  // "id,filename,size,created_at;..." or "error: CHAIN"
  } cases[] = {
      {R"(200 [{"id":3,"filename":"a.txt","size":5000,"created_at":17}])", "3,a.txt,5000,17;"},
      {R"(200 [7,{"filename":""},{"id":-2,"filename":5,"size":-1,"created_at":"x"}])", "0,file,0,0;0,,0,0;-2,file,0,0;"},
      {R"(200 [{"id":9223372036854775808,"size":18446744073709551615}])", "0,file,18446744073709551615,0;"},
      {"200 []", ""},
      {R"(200 {"id":1})", "error: the reply is not a JSON array"},
      {"200 nope", "error: the reply is not valid JSON"},
      {"500 []", "error: could not reach the gateway: The requested URL returned error: 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    service_->command("route GET /v1/drops " + c.reply);
    auto r = list_drops();
    std::string got;
    if (r) {
      for (const DropItem& i : *r) {
        got += std::to_string(i.id) + "," + i.filename + "," + std::to_string(i.size) + "," + std::to_string(i.created_at) + ";";
      }
    } else {
      got = "error: " + r.error().chain();
    }
    EXPECT_EQ(got, c.result);
  }
}

TEST_F(DropsTest, DownloadsResumeFromTheirOwnPartialFileOnly) {
  enroll();
  const std::string source = random_bytes(5000, 1);
  const std::int64_t id = add("a.txt", source);
  // The drop's id is part of the partial file's name, here "a.txt.1.kspart", which keeps drops of
  // the same name apart.
  const fs::path partial = folder_ / ("a.txt." + std::to_string(id) + ".kspart");

  // Cut cleanly at 1,000 bytes: kept for the next try.
  service_->command("drop-short " + std::to_string(id) + " 1000");
  EXPECT_EQ(outcome(download_drop(item(id, "a.txt", 5000), folder_)),
            "error: download incomplete (1000 of 5000 bytes) \xE2\x80\x94 will resume on the next try");
  // The short body didn't end in a transport error, so only the listed size of 5000 shows that
  // bytes are missing.
  EXPECT_EQ(fs::file_size(partial), 1000u);
  EXPECT_EQ(last_row(), "receive|a.txt|a.txt|5000|failed|download incomplete (1000 of 5000 bytes) \xE2\x80\x94 will "
                        "resume on the next try");
  // The connection broken after 3,000 bytes: what arrived is kept.
  service_->command("drop-cut " + std::to_string(id) + " 2000");
  auto cut = download_drop(item(id, "a.txt", 5000), folder_);
  ASSERT_FALSE(cut.has_value());
  // Only the start of the text is compared, so whatever follows it in the chain doesn't matter.
  EXPECT_EQ(cut.error().chain().rfind("transfer closed with 2000 bytes remaining to read", 0), 0u) << cut.error().chain();
  // The second try asked from byte 1000, leaving 4000 to send. The gateway held back the last
  // 2000, so 1000 + 2000 bytes are on disk.
  EXPECT_EQ(fs::file_size(partial), 3000u);
  EXPECT_EQ(last_row(), "receive|a.txt|a.txt|5000|failed|" + cut.error().message());

  // No command precedes this try: the cut affected one request only, so the last 2000 bytes now
  // arrive and complete the file.
  EXPECT_EQ(outcome(download_drop(item(id, "a.txt", 5000), folder_)), "saved a.txt");
  // Compared inside EXPECT_TRUE, because EXPECT_EQ would print thousands of random bytes on a
  // mismatch.
  EXPECT_TRUE(slurp(folder_ / "a.txt") == source);
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_EQ(last_row(), "receive|a.txt|a.txt|5000|done|-");
  const auto lines = drop_requests();
  // Three downloads and one delete. The failed tries sent no delete, so the drop stayed at the
  // gateway until its file was whole.
  ASSERT_EQ(lines.size(), 4u) << service_->report();
  const std::string blob = "request GET /v1/drops/" + std::to_string(id) + "/blob" + kBlob;
  EXPECT_EQ(lines[0], blob);
  EXPECT_EQ(lines[1], blob + " range=bytes=1000-");
  EXPECT_EQ(lines[2], blob + " range=bytes=3000-");
  EXPECT_EQ(lines[3], "request DELETE /v1/drops/" + std::to_string(id) + kBlob);
  EXPECT_NE(service_->events().find("drop " + std::to_string(id) + " deleted"), std::string::npos);
}

TEST_F(DropsTest, TwoUploadsOfOneNameAreNeverSplicedIntoOneFile) {
  enroll();
  const std::string first = random_bytes(5000, 2), second = random_bytes(8000, 3);
  const std::int64_t one = add("a.txt", first), two = add("a.txt", second);
  service_->command("drop-short " + std::to_string(one) + " 1000");
  EXPECT_EQ(outcome(download_drop(item(one, "a.txt", 5000), folder_)).rfind("error: download incomplete (1000 of", 0), 0u);
  EXPECT_EQ(outcome(download_drop(item(two, "a.txt", 8000), folder_)), "saved a.txt");
  // The first drop picks up its own 1000 bytes, although the second was downloaded in between. By
  // now "a.txt" is taken, so it is saved under the next free name.
  EXPECT_EQ(outcome(download_drop(item(one, "a.txt", 5000), folder_)), "saved a (2).txt");
  EXPECT_TRUE(slurp(folder_ / "a.txt") == second);
  EXPECT_TRUE(slurp(folder_ / "a (2).txt") == first);
  const auto lines = drop_requests();
  // The order is: GET one, GET two, DELETE two, GET one with a range, DELETE one.
  ASSERT_EQ(lines.size(), 5u) << service_->report();
  EXPECT_EQ(lines[1], "request GET /v1/drops/" + std::to_string(two) + "/blob" + kBlob);  // nothing to resume
  EXPECT_EQ(lines[3], "request GET /v1/drops/" + std::to_string(one) + "/blob" + kBlob + " range=bytes=1000-");
}

TEST_F(DropsTest, WhatTheGatewayAnswersDecidesHowThePartialFileIsWritten) {
  enroll();
  const std::string source = random_bytes(5000, 4);
  struct Case {
    std::string name;
    std::string partial;                 // the partial file's bytes before the call (none when empty)
    std::string modifier;                // a fake command for this drop, "{}" standing for its id
    std::uint64_t listed;                // the size listed
    std::string result;                  // outcome()
    std::string range;                   // the range sent, "" for none
    std::optional<std::size_t> kept;     // the partial file's length after a failure (none: gone)
  };
  // The order of the rows matters. The call after the loop finds other.bin's drop as `sources_ -
  // 2`: eight rows make eight drops, and other.bin is the sixth. A row added after it shifts that
  // number.
  const Case cases[] = {
      // The range ignored: the whole body starts the file over.
      {"ignored.bin", std::string(1000, 'x'), "drop-ignore-range {}", 5000, "saved ignored.bin", "bytes=1000-", {}},
      // A partial file as long as the size is not resumed.
      {"full.bin", std::string(6000, 'x'), "", 5000, "saved full.bin", "", {}},
      // No size listed: never resumed, any length accepted.
      {"nosize.bin", std::string(1000, 'x'), "", 0, "saved nosize.bin", "", {}},
      {"status.bin", "", "drop-status {} 201", 5000, "error: gateway returned HTTP 201", "", {}},
      {"refused.bin", "", "drop-status {} 500", 5000,
       "error: the gateway refused the download: The requested URL returned error: 500", "", {}},
      // Another offset than asked: nothing appended, the file cut to nothing for the next try.
      {"other.bin", source.substr(0, 1000), "drop-range-from {} 2000", 5000,
       "error: the gateway answered another range \xE2\x80\x94 starting over on the next try", "bytes=1000-", 0},
      // More than listed: stopped, the partial file removed.
      {"long.bin", "", "", 4999, "error: the gateway sent more than the listed 4999 bytes", "", {}},
      {"../../etc/passwd\\x/../shadow", "", "", 5000, "saved shadow", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The gateway knows the drop under a plain name such as "n1". The row's own name comes in only
    // through item(), so the awkward one needn't pass through the command text.
    const std::int64_t id = add("n" + std::to_string(sources_ + 1), source);
    // The partial file is named after the cleaned name, so the last row uses "shadow.8.kspart".
    const std::string clean = sanitize_file_name(c.name);
    const fs::path partial = folder_ / (clean + "." + std::to_string(id) + ".kspart");
    if (!c.partial.empty()) {
      fs::create_directories(folder_);
      // Written under the name the download will look for, so it counts as left over from an
      // earlier try.
      std::ofstream(partial, std::ios::binary) << c.partial;
    }
    if (!c.modifier.empty()) {
      std::string m = c.modifier;
      // Fills in the id: "drop-status {} 201" becomes "drop-status 4 201" for the fourth row.
      m.replace(m.find("{}"), 2, std::to_string(id));
      service_->command(m);
    }
    EXPECT_EQ(outcome(download_drop(item(id, c.name, c.listed), folder_)), c.result);
    // A saved drop is deleted right after its download, so its GET is the second line from the
    // end. After a failure no delete follows and the GET is the last line.
    const std::string line = drop_requests()[drop_requests().size() - (c.result.rfind("saved", 0) == 0 ? 2 : 1)];
    EXPECT_EQ(line, "request GET /v1/drops/" + std::to_string(id) + "/blob" + kBlob +
                        (c.range.empty() ? "" : " range=" + c.range));
    if (c.result.rfind("saved", 0) == 0) {
      EXPECT_TRUE(slurp(folder_ / clean) == source);
      EXPECT_FALSE(fs::exists(partial));
    } else if (c.kept) {
      // The branch asks whether `kept` holds a value, not whether it is nonzero: other.bin's 0
      // means the file must exist and be empty.
      ASSERT_TRUE(fs::exists(partial));
      EXPECT_EQ(fs::file_size(partial), *c.kept);
    } else {
      // A failure must leave nothing under the final name. For long.bin the check below also
      // demands that the partial file is gone.
      EXPECT_FALSE(fs::exists(folder_ / clean));
    }
    if (c.name == "long.bin") {
      EXPECT_FALSE(fs::exists(partial));
    }
  }
  // The 206 from another offset starts over on the next try and ends whole.
  EXPECT_EQ(outcome(download_drop(item(sources_ - 2, "other.bin", 5000), folder_)), "saved other.bin");
  EXPECT_TRUE(slurp(folder_ / "other.bin") == source);
}

TEST_F(DropsTest, ATakenNameGetsTheNextFreeOneAndDrainsGoOnPastAFailure) {
  enroll();
  fs::create_directories(folder_);
  // The user's own file. It must keep its name and its contents, whatever the gateway calls its
  // drops.
  std::ofstream(folder_ / "photo.jpg") << "mine";
  const std::string a = random_bytes(3000, 5), b = random_bytes(4000, 6);
  const std::int64_t bad = add("photo.jpg", a);
  (void)add("photo.jpg", b);
  service_->command("drop-status " + std::to_string(bad) + " 500");
  // The outer optional is there only so that the lambda can assign the result; in `(**drained)[0]`
  // the first star opens it and the second opens the result.
  std::optional<cloud::CloudResult<std::vector<fs::path>>> drained;
  const std::string err = captured_stderr([&] { drained = drain_drops(folder_); });
  ASSERT_TRUE(drained->has_value()) << drained->error().chain();
  // One failed drop doesn't fail the drain: the result lists the files that were saved, and the
  // failure is reported on standard error.
  ASSERT_EQ((*drained)->size(), 1u);
  EXPECT_EQ((**drained)[0], folder_ / "photo (2).jpg");
  EXPECT_TRUE(slurp(folder_ / "photo (2).jpg") == b);
  EXPECT_EQ(slurp(folder_ / "photo.jpg"), "mine");
  EXPECT_EQ(err, "  ! could not fetch photo.jpg: the gateway refused the download: The requested URL returned error: 500\n");
  EXPECT_EQ(last_row(), "receive|photo.jpg|photo (2).jpg|4000|done|-");
  // The failed one is still waiting; the saved one is gone.
  auto left = list_drops();
  ASSERT_TRUE(left.has_value());
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().id, bad);
  // A name from the gateway reaches the terminal made safe.
  const std::int64_t escaped = add("a\x1b[2J.txt", a);
  service_->command("drop-status " + std::to_string(escaped) + " 500");
  // Both waiting drops are set to fail, so this drain has a warning to print for the escaped name.
  service_->command("drop-status " + std::to_string(bad) + " 500");
  const std::string err2 = captured_stderr([&] { drained = drain_drops(folder_); });
  // The escape byte has become U+FFFD (EF BF BD). The "[2J" after it stays, but without the escape
  // it is plain text and no longer clears the screen.
  EXPECT_NE(err2.find("  ! could not fetch a\xEF\xBF\xBD[2J.txt: "), std::string::npos) << err2;
}

}  // namespace
}  // namespace core::drops
