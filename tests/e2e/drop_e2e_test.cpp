// `kestrune drop` as a user meets it: the program in A of a VethPair under a HOME of its own, with
// the test CA bound over the system bundle in a mount namespace of its own; in B the fake gateway,
// curl and headless Chromium with chromedriver, which opens the printed page and uploads files on
// its form. Every saved file is compared with what was uploaded. Needs root and Debian's chromium:
// without either the test fails saying so.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/gateway_lab.h"
#include "support/browser/browser.h"
#include "support/cli/home.h"
#include "support/net/namespace.h"
#include "support/paths.h"
#include "support/process/child.h"
#include "support/process/test_ca.h"
#include "support/process/trust_mount.h"
#include "support/qr/qr_image.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::Home;
using test_support::net::VethPair;
using test_support::process::Child;
using test_support::e2e::FakeGateway;
using test_support::e2e::GatewayLab;
using test_support::process::same_file;
using test_support::process::sh_quote;
using test_support::process::write_random;

// The gateway is told this token and the homes store it as cloud_token; a home without it counts
// as not enrolled.
constexpr const char* kDropToken = "tok-drop-e2e";

// Tests the condition before the clock, so one that already holds returns true even with no time
// left. It polls every 50 ms and may therefore run slightly past `limit`. The steady clock keeps
// the wait independent of changes to the system time.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto stop = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > stop) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// A gateway in B that knows the drop token.
std::unique_ptr<FakeGateway> drop_gateway(GatewayLab& lab, const std::string& tag) {
  auto gateway = lab.gateway(tag);
  // Without this the gateway would not know the token that the homes present.
  gateway->command(std::string("token ") + kDropToken + " device");
  return gateway;
}

// curl in B posting `file` to the page `url` under the form name `filename`; its exit status.
int curl_upload(GatewayLab& lab, const std::string& url, const fs::path& file, const std::string& filename) {
  // The whole form value is quoted once for the shell, so spaces and control characters in
  // `filename` arrive unchanged. That name is sent in place of the file's own, which lets a test
  // pass one that could not exist as a file name.
  return lab.curl("-o /dev/null -F " + sh_quote("file=@" + file.string() + ";filename=" + filename) + " " + sh_quote(url));
}

// The complete text on standard error up to the first event. Tests compare it exactly and append
// the lines they expect after it. `minutes` is text because the expected values include "-1".
std::string banner(const std::string& url, const std::string& minutes, const std::string& folder = "kestrune-inbox") {
  return "\xE2\x9A\xA1 Drop zone open \xE2\x80\x94 anyone can send files to this device from a browser.\n\n"
         "  Open this on the other machine (no app, no account needed):\n\n      " +
         url + "\n\n  Open for " + minutes + " minutes. Files land in " + folder +
         "/ \xE2\x80\x94 Ctrl-C to stop.\n"
         "  Note: this path relays through the gateway, so it isn't end-to-end\n"
         "  encrypted the way app-to-app transfers are. The server copy is\n"
         "  encrypted at rest and deleted as soon as this device has the file.\n\n";
}

// The URL of a banner, or empty.
std::string url_of(const std::string& err) {
  // The end of the sentence before the address, with the blank line and the indent; the address
  // runs from there to the end of its line.
  const std::string mark = "needed):\n\n      ";
  const auto at = err.find(mark);
  if (at == std::string::npos) return {};
  const auto from = at + mark.size();
  const auto end = err.find('\n', from);
  // A line that has not been finished yet gives an empty string, so half an address is never
  // returned.
  return end == std::string::npos ? std::string() : err.substr(from, end - from);
}

// The two ways an open drop zone ends in these tests: this line when the lifetime is over, the
// next one after Ctrl-C. Both go with exit status 0.
const std::string kExpired = "The drop link has expired. Run 'kestrune drop' again for a fresh one.\n";
const std::string kClosed = "\nDrop zone closed.\n";

TEST(DropE2e, FilesUploadedFromABrowserLandInTheInbox) {
  GatewayLab lab({.name = "drop-e2e", .leaf_ips = {VethPair::kV4B}, .gateway_args = {}});
  auto gateway = drop_gateway(lab, "gateway");
  auto browser = test_support::browser::Browser::start(lab.pair().b(), lab.dir() / "browser", {lab.ca_pem()});
  ASSERT_TRUE(browser.has_value()) << browser.error().chain();

  Home home;
  // This setting is what makes `drop` treat the home as enrolled.
  home.set_setting("cloud_token", kDropToken);
  const fs::path a = lab.dir() / "a.bin";
  write_random(a, 3'000'000, 1);
  // The second name has a space and letters outside ASCII, which must survive the browser's form,
  // the gateway, the database and the disk.
  const fs::path photo = lab.dir() / "Фото été.jpg";
  write_random(photo, 70'000, 2);

  auto run = lab.start(home, *gateway, {"drop", "--ttl", "1"});
  // These words are in the last line of the banner, so the address above them has been printed by
  // then.
  ASSERT_TRUE(wait_until([&] { return run->err().find("encrypted at rest") != std::string::npos; }, 30s)) << run->report();
  const std::string url = url_of(run->err());
  // rfind with position 0 looks at the very beginning alone, so this is a test for a prefix.
  ASSERT_EQ(url.rfind(gateway->url() + "/d/", 0), 0u) << run->err();
  EXPECT_EQ(run->err(), banner(url, "1"));
  // Standard output holds the QR code alone, which reads back as the URL.
  std::string qr = run->out();
  ASSERT_FALSE(qr.empty());
  ASSERT_EQ(qr.back(), '\n');
  // The final newline belongs to the printing and not to the code, so it goes before the text is
  // turned into modules.
  qr.pop_back();
  const auto modules = test_support::qr::terminal_light_modules(qr);
  ASSERT_FALSE(modules.empty()) << qr;
  test_support::qr::write_pgm(lab.dir() / "qr.pgm", modules, 4);
  // zbar reads the picture independently of the program's own QR code.
  EXPECT_EQ(test_support::qr::zbar_decode(lab.dir() / "qr.pgm"), url);

  ASSERT_TRUE((*browser)->navigate(url).has_value());
  auto input = (*browser)->find("input[type=file]");
  ASSERT_TRUE(input.has_value()) << input.error().chain();
  // A file input takes several paths in one call when they are separated by newlines.
  ASSERT_TRUE((*browser)->send_keys(*input, a.string() + "\n" + photo.string()).has_value());
  auto submit = (*browser)->find("button[type=submit]");
  ASSERT_TRUE(submit.has_value()) << submit.error().chain();
  ASSERT_TRUE((*browser)->click(*submit).has_value());

  // 3,000,000 bytes divided by 1,048,576 is 2.86 MiB, and 70,000 divided by 1024 is 68.36 KiB.
  const std::string saved_a = "\xE2\x9C\x94 'a.bin' (2.86 MiB) \xE2\x86\x92 kestrune-inbox/a.bin\n";
  const std::string saved_photo = "\xE2\x9C\x94 '\xD0\xA4\xD0\xBE\xD1\x82\xD0\xBE \xC3\xA9t\xC3\xA9.jpg' (68.36 KiB) "
                                  "\xE2\x86\x92 kestrune-inbox/\xD0\xA4\xD0\xBE\xD1\x82\xD0\xBE \xC3\xA9t\xC3\xA9.jpg\n";
  // The photo is the second file chosen, so its line is the one to wait for; the exact comparison
  // after it also requires a.bin to have come first.
  ASSERT_TRUE(wait_until([&] { return run->err().find(saved_photo) != std::string::npos; }, 40s))
      << run->report() << gateway->report();
  EXPECT_EQ(run->err(), banner(url, "1") + saved_a + saved_photo);
  EXPECT_TRUE(same_file(home.path() / "kestrune-inbox" / "a.bin", a));
  EXPECT_TRUE(same_file(home.path() / "kestrune-inbox" / "Фото été.jpg", photo));
  EXPECT_EQ(home.sqlite("SELECT direction, file_name, size, status FROM transfers ORDER BY id;"),
            "receive|a.bin|3000000|done\nreceive|Фото été.jpg|70000|done\n");
  // The gateway's copies are gone once both files have been saved.
  EXPECT_TRUE(gateway->has("drop 1 deleted") && gateway->has("drop 2 deleted")) << gateway->report();

  // Ctrl-C during a wait revokes the code.
  run->signal(SIGINT);
  EXPECT_EQ(run->wait(20s), 0) << run->report();
  EXPECT_EQ(run->err(), banner(url, "1") + saved_a + saved_photo + kClosed);
  // The code is the last part of the address, after the final slash.
  EXPECT_TRUE(gateway->has("dropcode " + url.substr(url.rfind('/') + 1) + " revoked")) << gateway->report();
  // The page is closed now.
  ASSERT_TRUE((*browser)->navigate(url).has_value());
  auto source = (*browser)->page_source();
  ASSERT_TRUE(source.has_value());
  EXPECT_NE(source->find("no longer open"), std::string::npos);
}

TEST(DropE2e, AnInterruptedDownloadResumesAndOutsideNamesStayInTheFolder) {
  GatewayLab lab({.name = "drop-e2e", .leaf_ips = {VethPair::kV4B}, .gateway_args = {}});
  auto gateway = drop_gateway(lab, "gateway");
  Home home;
  home.set_setting("cloud_token", kDropToken);
  const fs::path big = lab.dir() / "big.bin";
  // 5 shifted left by 20 is 5,242,880 bytes, shown as 5.00 MiB.
  write_random(big, 5u << 20, 3);
  // Queued before the program starts, so the file is already waiting when it first looks; no
  // browser is needed.
  gateway->command("drop-add big.bin " + big.string());
  // Breaks off the first drop after 1,048,576 of its 5,242,880 bytes, so that the first attempt
  // fails partway.
  gateway->command("drop-cut 1 1048576");

  auto run = lab.start(home, *gateway, {"drop", "--out", "in box"});
  const std::string saved_big = "\xE2\x9C\x94 'big.bin' (5.00 MiB) \xE2\x86\x92 in box/big.bin\n";
  ASSERT_TRUE(wait_until([&] { return run->err().find(saved_big) != std::string::npos; }, 30s))
      << run->report() << gateway->report();
  const std::string err = run->err();
  const std::string url = url_of(err);
  const std::string failed = "\xE2\x9C\x98 'big.bin' failed: ";
  const auto fail_at = err.find(failed);
  ASSERT_NE(fail_at, std::string::npos) << err;
  // Nothing but the banner comes before the failure. With no --ttl given, it says 30 minutes.
  EXPECT_EQ(err.substr(0, fail_at), banner(url, "30", "in box"));
  // The saved line starts right after the failure line ends, so there was one failed attempt and
  // the next one succeeded.
  EXPECT_EQ(err.find('\n', fail_at) + 1, err.find(saved_big)) << err;
  EXPECT_TRUE(same_file(home.path() / "in box" / "big.bin", big));
  // A Range request shows that the second attempt continued from the partial file; the comparison
  // above shows that the joined file is right.
  EXPECT_TRUE(gateway->has("range=bytes=")) << gateway->report();

  // A name with folder parts and an escape, sent by curl.
  const fs::path small = lab.dir() / "small.txt";
  write_random(small, 1000, 4);
  ASSERT_EQ(curl_upload(lab, url, small, "../../\x1b[31mevil.txt"), 0);
  // The message gives the name as it was sent, with the escape character replaced. On disk just
  // the part after the last slash is used and the escape character is dropped, so the file stays
  // inside "in box".
  const std::string saved_evil = "\xE2\x9C\x94 '../../\xEF\xBF\xBD[31mevil.txt' (1000 B) \xE2\x86\x92 in box/[31mevil.txt\n";
  ASSERT_TRUE(wait_until([&] { return run->err().find(saved_evil) != std::string::npos; }, 30s)) << run->report();
  EXPECT_TRUE(same_file(home.path() / "in box" / "[31mevil.txt", small));
  // Two entries, big.bin and this file: no partial download is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(home.path() / "in box"), fs::directory_iterator()), 2);
  run->signal(SIGINT);
  EXPECT_EQ(run->wait(20s), 0) << run->report();
}

TEST(DropE2e, LifetimesRawOutputAndDrains) {
  GatewayLab lab({.name = "drop-e2e", .leaf_ips = {VethPair::kV4B}, .gateway_args = {}});
  auto g1799 = drop_gateway(lab, "g1799"), g30 = drop_gateway(lab, "g-30"), g60 = drop_gateway(lab, "g-60"), g0 = drop_gateway(lab, "g0");
  // The lifetimes test how seconds become minutes. 1799 / 60 is 29.98 and shows as 29. -30 shows
  // as 0 and -60 as -1, so the division cuts towards zero; rounding down would turn -30 into -1.
  g1799->command("dropcode-expires 1799");
  g30->command("dropcode-expires -30");
  g60->command("dropcode-expires -60");
  g0->command("dropcode-expires 0");
  auto drains = drop_gateway(lab, "drains");
  auto dying = drop_gateway(lab, "dying");
  const fs::path good = lab.dir() / "good.bin", bad = lab.dir() / "bad.bin";
  write_random(good, 4000, 5);
  write_random(bad, 4000, 6);

  Home h1799, h30, h60, h0, empty, empty_raw, two, gone, stranger, file_out;
  // `stranger` is left out on purpose: it has no token and has to be refused.
  for (const Home* h : {&h1799, &h30, &h60, &h0, &empty, &empty_raw, &two, &gone, &file_out}) h->set_setting("cloud_token", kDropToken);
  // An ordinary file under the name later given to --out, so that no folder can be made there.
  std::ofstream(file_out.path() / "taken") << "x";

  // The six runs go on side by side, each in a home of its own, so their waiting times overlap.
  auto r1799 = lab.start(h1799, *g1799, {"drop"});
  auto r30 = lab.start(h30, *g30, {"drop"});
  auto r60 = lab.start(h60, *g60, {"drop"});
  auto r0 = lab.start(h0, *g0, {"drop", "--raw"});
  auto r_stranger = lab.start(stranger, *g0, {"drop"});
  auto r_file = lab.start(file_out, *g0, {"drop", "--out", "taken"});

  EXPECT_EQ(r30->wait(30s), 0) << r30->report();
  EXPECT_EQ(r30->err(), banner(url_of(r30->err()), "0") + kExpired);
  EXPECT_EQ(r60->wait(30s), 0) << r60->report();
  EXPECT_EQ(r60->err(), banner(url_of(r60->err()), "-1") + kExpired);
  // Raw: the URL alone on standard output; the later lines still on standard error.
  EXPECT_EQ(r0->wait(30s), 0) << r0->report();
  const std::string raw_url = r0->out();
  EXPECT_EQ(raw_url.rfind(g0->url() + "/d/", 0), 0u) << raw_url;
  // The first newline is also the last character, so the output is one line with nothing after it.
  EXPECT_EQ(raw_url.find('\n'), raw_url.size() - 1);
  EXPECT_EQ(r0->err(), kExpired);
  // A code that ran out is not revoked as well; that is for leaving early with Ctrl-C.
  EXPECT_FALSE(g0->has(" revoked")) << g0->report();

  EXPECT_EQ(r_stranger->wait(30s), 1);
  EXPECT_EQ(r_stranger->err(), "Error: drop links need enrollment (run enroll/verify first)\n");
  EXPECT_EQ(r_stranger->out(), "");
  EXPECT_EQ(r_file->wait(30s), 1);
  EXPECT_EQ(r_file->err(), "Error: Not a directory\n");
  // Both refusals come before anything is printed on standard output, so a script does not get a
  // dead link.
  EXPECT_EQ(r_file->out(), "");
  // Only the enrolled raw run asked for a code there.
  EXPECT_EQ(g0->count("request "), 2u) << g0->report();

  ASSERT_TRUE(wait_until([&] { return r1799->err().find("encrypted at rest") != std::string::npos; }, 30s));
  std::this_thread::sleep_for(2500ms);  // at least one pickup
  r1799->signal(SIGINT);
  EXPECT_EQ(r1799->wait(20s), 0) << r1799->report();
  EXPECT_EQ(r1799->err(), banner(url_of(r1799->err()), "29") + kClosed);

  // The same empty home serves both runs; --raw changes nothing when there is no link to print.
  for (const auto& args : std::vector<std::vector<std::string>>{{"drop", "--drain"}, {"drop", "--drain", "--raw"}}) {
    auto run = lab.start(empty, *drains, args);
    EXPECT_EQ(run->wait(30s), 0) << run->report();
    EXPECT_EQ(run->err(), "Nothing waiting.\n");
    EXPECT_EQ(run->out(), "");
  }
  // Draining fetches what is waiting without opening a new drop link.
  EXPECT_FALSE(drains->has("/v1/dropcode")) << drains->report();

  // Queued only now, because the two runs above needed an empty gateway. The order matters:
  // bad.bin becomes drop 1, the one that is made to answer 500.
  drains->command("drop-add bad.bin " + bad.string());
  drains->command("drop-add good.bin " + good.string());
  drains->command("drop-status 1 500");
  auto run_two = lab.start(two, *drains, {"drop", "--drain"});
  // One file that cannot be fetched neither stops the drain nor changes the exit status; good.bin
  // still arrives.
  EXPECT_EQ(run_two->wait(30s), 0) << run_two->report();
  EXPECT_EQ(run_two->err(), "  ! could not fetch bad.bin: the gateway refused the download: The requested URL returned "
                            "error: 500\n\xE2\x9C\x94 kestrune-inbox/good.bin\n");
  EXPECT_TRUE(same_file(two.path() / "kestrune-inbox" / "good.bin", good));

  // Stopped before the run starts, so the failure is in reaching the gateway and not in an answer
  // from it.
  dying->kill();
  auto run_gone = lab.start(gone, *dying, {"drop", "--drain"});
  EXPECT_EQ(run_gone->wait(30s), 1);
  // Only the start is compared, which leaves the wording of the underlying network error open.
  EXPECT_EQ(run_gone->err().rfind("Error: could not reach the gateway\n\nCaused by:\n    ", 0), 0u) << run_gone->err();
}

}  // namespace
