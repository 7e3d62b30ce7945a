// `kestrune qr` and `kestrune scan` as real processes across the two namespaces of a VethPair: A
// ("alice") shows a code, B ("bob") scans it, then pushes go between them under the accept policy.
// Every process has a HOME of its own ("features_fetched_at" now) and KESTRUNE_SERVER at a closed
// port of its own namespace. A hostile showing device or offer recipient is `blob_peer answer` with a
// scripted reply. Contacts are read with Debian's sqlite3, files compared with cmp. Needs root.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/net/namespace.h"
#include "support/net/net_lab.h"
#include "support/paths.h"
#include "support/process/child.h"
#include "support/qr/qr_image.h"
#include "integration/send/netns_device.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::net::VethPair;
using test_support::process::Child;
using test_support::process::capture;
using test_support::process::joined;
using test_support::process::same_file;
using test_support::process::sh_quote;
using test_support::process::write_random;
using test_support::send::Device;

void write_file(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// The unpadded base64url text `s` decoded.
std::string base64url_decode(const std::string& s) {
  return capture("python3 -c 'import base64,sys; s=sys.argv[1]; sys.stdout.write(base64.urlsafe_b64decode(s + \"=\" * "
                 "(-len(s) % 4)).decode())' " + sh_quote(s));
}
// The pairing code of a payload JSON given verbatim.
std::string code_of(const std::string& json) {
  return "kspair1:" + capture("python3 -c 'import base64,sys; sys.stdout.write(base64.urlsafe_b64encode("
                              "sys.argv[1].encode()).decode().rstrip(\"=\"))' " + sh_quote(json));
}

class PairQrScan : public ::testing::Test {
 protected:
  // The namespaces of A and B: the two of a VethPair.
  virtual void make_network() {
    auto pair = VethPair::create();
    ASSERT_TRUE(pair.has_value()) << pair.error().chain();
    pair_ = std::move(*pair);
    a_.ns = pair_->a().name();
    b_.ns = pair_->b().name();
  }
  void SetUp() override {
    make_network();
    if (HasFatalFailure()) return;
    std::string tmpl = (fs::temp_directory_path() / "kestrune-qr-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    a_.home = dir_ / "home-a";
    b_.home = dir_ / "home-b";
    for (const Device* d : {&a_, &b_}) prepare(*d);
    ASSERT_EQ(run(a_, {"name", "alice"}), 0);
    ASSERT_EQ(run(b_, {"name", "bob"}), 0);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void prepare(const Device& d) {
    fs::create_directories(d.home / "kestrune");
    d.sql("CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
          "INSERT OR REPLACE INTO settings VALUES('features_fetched_at','" + std::to_string(std::time(nullptr)) + "');"
          "INSERT OR REPLACE INTO settings VALUES('features_cache','{}');");
  }
  std::vector<std::string> argv(const Device& d, const std::vector<std::string>& args) {
    return joined({"/usr/sbin/ip", "netns", "exec", d.ns, "/usr/bin/env", "-u", "APPDATA", "-u", "KESTRUNE_LOG",
                "HOME=" + d.home.string(), "KESTRUNE_SERVER=http://127.0.0.1:9", test_support::kestrune_binary()},
               args);
  }
  std::unique_ptr<Child> start_argv(const std::vector<std::string>& full, const fs::path& cwd) {
    const std::string tag = "p" + std::to_string(runs_++);
    return std::make_unique<Child>(full, dir_ / (tag + ".out"), dir_ / (tag + ".err"),
                                   Child::Options{.command_pipe = false, .env = {}, .cwd = cwd});
  }
  std::unique_ptr<Child> start(const Device& d, const std::vector<std::string>& args) {
    return start_argv(argv(d, args), d.home);
  }
  int run(const Device& d, const std::vector<std::string>& args, std::string* err = nullptr, std::string* out = nullptr) {
    auto c = start(d, args);
    const int status = c->wait(90s);
    if (err) *err = c->err();
    if (out) *out = c->out();
    return status;
  }
  // A `blob_peer answer` in `d`'s namespace; its address code and ID once printed.
  std::unique_ptr<Child> answering_peer(const Device& d, const std::vector<std::string>& args, std::string* code,
                                        std::string* id) {
    auto c = start_argv(joined({"/usr/sbin/ip", "netns", "exec", d.ns,
                             test_support::binary_dir() + "/tools/blob_peer/blob_peer", "answer"},
                            args),
                        dir_);
    EXPECT_TRUE(wait_for(*c, true, "\n", 20s, 2)) << c->report();
    const std::string out = c->out();
    *code = out.substr(0, out.find('\n'));
    *id = out.substr(out.find('\n') + 1, 64);
    return c;
  }
  // Whether the child's stream holds `text` (`count` times) within `limit`.
  static bool wait_for(Child& c, bool out, const std::string& text, std::chrono::milliseconds limit, int count = 1) {
    const auto stop = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const std::string s = out ? c.out() : c.err();
      int n = 0;
      for (auto at = s.find(text); at != std::string::npos; at = s.find(text, at + text.size())) ++n;
      if (n >= count) return true;
      if (std::chrono::steady_clock::now() >= stop) return false;
      std::this_thread::sleep_for(20ms);
    }
  }
  // A's `qr --raw`, once its code is out; the code.
  std::unique_ptr<Child> show_raw(const std::vector<std::string>& extra, std::string* code) {
    auto qr = start(a_, joined({"qr", "--raw"}, extra));
    EXPECT_TRUE(wait_for(*qr, true, "\n", 40s)) << qr->report();
    *code = qr->out().substr(0, qr->out().find('\n'));
    return qr;
  }
  // The `a` of a pairing code: the showing device's address code.
  static std::string address_in(const std::string& code) {
    const std::string json = base64url_decode(code.substr(std::string("kspair1:").size()));
    const auto at = json.find("\"a\":\"") + 5;
    return json.substr(at, json.find('"', at) - at);
  }
  std::string id_of(const Device& d) {
    std::string out;
    EXPECT_EQ(run(d, {"id"}, nullptr, &out), 0);
    return out.substr(0, 64);
  }

  std::unique_ptr<VethPair> pair_;
  fs::path dir_;
  Device a_, b_;
  int runs_ = 0;
};

const std::string kPairedA = "\xE2\x9C\x94 Paired with 'bob' \xE2\x80\x94 it can now send you files directly.\n"
                             "  Send to it with:  kestrune push <file> --to \"bob\"\n";
const std::string kPairedB = "\xE2\x9C\x94 Paired with 'alice' \xE2\x80\x94 both devices now trust each other.\n"
                             "  Send to it with:  kestrune push <file> --to \"alice\"\n";

TEST_F(PairQrScan, ByTheCodeTextBothTrustEachOtherAndAPushIsAcceptedAtOnce) {
  std::string code;
  auto qr = show_raw({"--ttl", "60", "--out", "inA"}, &code);
  ASSERT_EQ(code.rfind("kspair1:", 0), 0u) << qr->report();
  std::string err, out;
  ASSERT_EQ(run(b_, {"scan", code, "--out", "inB"}, &err, &out), 0) << err;
  EXPECT_EQ(err, kPairedB);
  EXPECT_EQ(out, "");
  ASSERT_TRUE(wait_for(*qr, false, "Paired with", 10s)) << qr->report();
  EXPECT_EQ(qr->err(), kPairedA);
  EXPECT_EQ(qr->out(), code + "\n");
  EXPECT_TRUE(fs::is_directory(b_.home / "inB"));

  // Each side holds the other as a device under its full address code.
  const std::string a_code = address_in(code);
  EXPECT_EQ(b_.sql("SELECT name, device_id, kind FROM contacts;"), "alice|" + a_code + "|device");
  const std::string b_contact = a_.sql("SELECT name, kind FROM contacts;");
  EXPECT_EQ(b_contact, "bob|device");
  const std::string b_code = a_.sql("SELECT device_id FROM contacts;");
  EXPECT_EQ(b_code.rfind("ksaddr", 0), 0u) << b_code;
  EXPECT_NE(base64url_decode(b_code.substr(6)).find(id_of(b_)), std::string::npos);
  for (const auto* d : {&a_, &b_}) {
    std::string listed, shown;
    EXPECT_EQ(run(*d, {"devices"}, &shown, &listed), 0);
    EXPECT_NE((listed + shown).find(d == &a_ ? "bob" : "alice"), std::string::npos) << listed << shown;
  }

  // B pushes at once; A's inbox accepts by the policy.
  const fs::path f = dir_ / "f";
  write_random(f, 1u << 20, 3);
  auto push = start(b_, {"push", f.string(), "--to", "alice"});
  ASSERT_TRUE(wait_for(*qr, false, "\xE2\x9C\x94 'f'", 60s)) << qr->report() << push->report();
  EXPECT_EQ(qr->err(), kPairedA + "\xE2\x86\x92 bob is sending 'f' (1.00 MiB)\xE2\x80\xA6\n"
                       "\xE2\x9C\x94 'f' from bob (1.00 MiB) \xE2\x86\x92 inA/f\n");
  EXPECT_TRUE(same_file(f, a_.home / "inA" / "f"));
  push->signal(SIGINT);
  EXPECT_EQ(push->wait(20s), 0) << push->report();

  qr->signal(SIGINT);
  EXPECT_EQ(qr->wait(20s), 0) << qr->report();
  const std::string tail = "\nPairing code closed.\n";
  EXPECT_EQ(qr->err().substr(qr->err().size() - tail.size()), tail);
  EXPECT_EQ(qr->out(), code + "\n");
}

TEST_F(PairQrScan, ByTheQrCodeAsACameraReadsItAndScanWaitReportsAPush) {
  auto qr = start(a_, {"qr", "--out", "inA"});
  ASSERT_TRUE(wait_for(*qr, false, "Ctrl-C when you're done.\n", 40s)) << qr->report();
  // Standard output: the QR text, then the code.
  const std::string out = qr->out();
  ASSERT_GE(out.size(), 2u);
  const std::string body = out.substr(0, out.size() - 1);
  const std::string code = body.substr(body.rfind('\n') + 1);
  const std::string terminal = body.substr(0, body.rfind('\n'));
  EXPECT_EQ(qr->err(), "\xE2\x9A\xA1 Pair a device \xE2\x80\x94 scan this with Kestrune on your phone:\n\n\n"
                       "  This device : alice\n"
                       "  Or paste this code on the other device (kestrune scan <code>):\n\n"
                       "  Valid for 300s. Ctrl-C when you're done.\n");
  const fs::path image = dir_ / "qr.pgm";
  test_support::qr::write_pgm(image, test_support::qr::terminal_light_modules(terminal), 6);
  const auto read = test_support::qr::zbar_decode(image);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, code);

  auto scan = start(b_, {"scan", *read, "--wait"});
  ASSERT_TRUE(wait_for(*scan, false, "Ctrl-C to stop.\n", 40s)) << scan->report();
  EXPECT_EQ(scan->err(), kPairedB + "  Listening for incoming files in kestrune-inbox/ \xE2\x80\x94 Ctrl-C to stop.\n");
  ASSERT_TRUE(wait_for(*qr, false, "Paired with 'bob'", 10s)) << qr->report();

  const fs::path f = dir_ / "f";
  write_random(f, 3000, 4);
  auto push = start(a_, {"push", f.string(), "--to", "bob"});
  ASSERT_TRUE(wait_for(*scan, false, "\xE2\x9C\x94 'f'", 60s)) << scan->report() << push->report();
  EXPECT_EQ(scan->err(), kPairedB + "  Listening for incoming files in kestrune-inbox/ \xE2\x80\x94 Ctrl-C to stop.\n"
                         "\xE2\x86\x92 alice: 'f'\xE2\x80\xA6\n"
                         "\xE2\x9C\x94 'f' from alice (2.93 KiB) \xE2\x86\x92 kestrune-inbox/f\n");
  EXPECT_TRUE(same_file(f, b_.home / "kestrune-inbox" / "f"));
  const std::string before = scan->err();
  scan->signal(SIGINT);
  EXPECT_EQ(scan->wait(20s), 0) << scan->report();
  EXPECT_EQ(scan->err(), before);
  EXPECT_EQ(scan->out(), "");
  push->signal(SIGINT);
  EXPECT_EQ(push->wait(20s), 0);
  qr->signal(SIGINT);
  EXPECT_EQ(qr->wait(20s), 0);
}

// Each failure: status 1, its report, nothing stored.
TEST_F(PairQrScan, ScanFailuresStoreNothing) {
  std::string blob_code, blob_id;
  auto blobs_only = answering_peer(a_, {"/corvane-bytes/4"}, &blob_code, &blob_id);
  struct Case {
    std::string code;
    std::string report_start;
  };
  const std::vector<Case> cases = {
      {"kspair1:%%%", "Error: damaged pairing code\n"},
      {code_of(R"({"v":2,"n":"x","a":"ksaddr","k":"00"})"), "Error: this pairing code needs a newer Kestrune\n"},
      {code_of(R"({"v":1,"n":"x","a":"not an address","k":"00"})"),
       "Error: pairing code carries a bad address\n\nCaused by:\n"},
      {code_of(R"({"v":1,"n":"x","a":")" + blob_code + R"(","k":"00"})"),
       "Error: could not reach the other device\n\nCaused by:\n"},
  };
  for (const Case& c : cases) {
    std::string err, out;
    EXPECT_EQ(run(b_, {"scan", c.code}, &err, &out), 1) << c.code;
    EXPECT_EQ(err.substr(0, c.report_start.size()), c.report_start) << err;
    EXPECT_EQ(out, "");
  }
  EXPECT_EQ(b_.contacts(), "");
}

// A showing device that answers as it likes ("@ADDR@": its own address code): what `scan` prints and
// stores, one peer per case and a fresh HOME of B's for each.
TEST_F(PairQrScan, AHostileShowingDeviceIsShownSafelyAndStoredByItsAuthenticatedId) {
  std::string third_code, third_id;
  auto third = answering_peer(b_, {"none/1"}, &third_code, &third_id);
  struct Case {
    std::string reply;
    bool finish;
    int status;
    std::string err;     // standard error exactly; "" for the success lines of `name`
    std::string name;    // the name in the success lines
    std::string stored;  // the contacts row afterwards, "ADDR"/"ID" for the peer's address code and ID
  };
  const std::vector<Case> cases = {
      {R"({"ok":true,"name":"  e\u001bvil ","addr":"@ADDR@","error":null})", true, 0, "", "  e\xEF\xBF\xBDvil ",
       "e\x1bvil|ADDR|device"},
      {R"({"ok":false,"name":"","addr":"","error":null})", true, 1, "Error: the other device declined\n", "", ""},
      {R"({"ok":false,"name":"","addr":"","error":"no\u001b[2J way"})", true, 1, "Error: no\xEF\xBF\xBD[2J way\n", "",
       ""},
      {R"({"ok":true,"name":"mallory","addr":")" + third_code + R"(","error":null})", true, 0, "", "mallory",
       "mallory|ID|device"},
      {R"({"ok":true,"name":"","addr":"@ADDR@","error":null})", true, 1, "Error: needs a name\n", "", ""},
      {R"({"ok":true,"name":"slow)", false, 1, "Error: the other device did not finish pairing\n", "", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    b_.home = dir_ / ("home-b" + std::to_string(n++));
    prepare(b_);
    const fs::path reply = dir_ / ("reply" + std::to_string(n));
    write_file(reply, c.reply);
    std::vector<std::string> args = {"kestrune/pair/1", "--reply", reply.string()};
    if (!c.finish) args.push_back("--unfinished");
    std::string peer_code, peer_id;
    auto peer = answering_peer(a_, args, &peer_code, &peer_id);
    const std::string code = code_of(R"({"v":1,"n":"x","a":")" + peer_code + R"(","k":"00"})");
    const auto began = std::chrono::steady_clock::now();
    std::string err;
    EXPECT_EQ(run(b_, {"scan", code}, &err), c.status) << c.reply << "\n" << err;
    if (c.status == 0) {
      EXPECT_EQ(err, "\xE2\x9C\x94 Paired with '" + c.name + "' \xE2\x80\x94 both devices now trust each other.\n"
                     "  Send to it with:  kestrune push <file> --to \"" + c.name + "\"\n");
    } else {
      EXPECT_EQ(err, c.err) << c.reply;
    }
    if (!c.finish) {
      EXPECT_GE(std::chrono::steady_clock::now() - began, 20s);
    }
    std::string stored = c.stored;
    if (auto at = stored.find("ADDR"); at != std::string::npos) stored.replace(at, 4, peer_code);
    if (auto at = stored.find("ID"); at != std::string::npos) stored.replace(at, 2, peer_id);
    EXPECT_EQ(b_.contacts(), stored) << c.reply;
    peer->signal(SIGTERM);
    EXPECT_EQ(peer->wait(20s), 0);
  }
}

// `--ttl 1` holds the code for 30 s from just before it is printed: a scan started at once pairs
// (its request goes out once its inbox has waited for a relay, within 10 s), one started 31 s after
// the code came out is refused and ends `qr` without a further line.
TEST_F(PairQrScan, ACodeIsHeldThirtySecondsAndALateScanEndsTheShowingCommand) {
  std::string code;
  auto qr = show_raw({"--ttl", "1"}, &code);
  const auto shown = std::chrono::steady_clock::now();
  std::string err;
  ASSERT_EQ(run(b_, {"scan", code}, &err), 0) << err;
  ASSERT_TRUE(wait_for(*qr, false, "Paired with 'bob'", 10s)) << qr->report();
  const std::string before = qr->err();

  b_.home = dir_ / "home-c";
  prepare(b_);
  ASSERT_EQ(run(b_, {"name", "carol"}), 0);
  std::this_thread::sleep_for(31s - (std::chrono::steady_clock::now() - shown));
  EXPECT_EQ(run(b_, {"scan", code}, &err), 1);
  EXPECT_EQ(err, "Error: no pairing code is being shown on that device\n");
  EXPECT_EQ(b_.contacts(), "");
  EXPECT_EQ(qr->wait(20s), 0) << qr->report();
  EXPECT_EQ(qr->err(), before);
  EXPECT_EQ(a_.sql("SELECT name, kind FROM contacts;"), "bob|device");
}

// A device that only listens shows no code: every scan of its address is refused. A code whose
// device has gone silent (its packets dropped) fails 15 s after the connect began.
TEST_F(PairQrScan, AListenerRefusesEveryScanAndASilentDeviceIsGivenUpAfterFifteenSeconds) {
  auto listener = start(b_, {"listen"});
  ASSERT_TRUE(wait_for(*listener, false, "Ctrl-C to stop.\n", 40s)) << listener->report();
  const std::string err_b = listener->err();
  const std::string key = "  Address code : ";
  const auto at = err_b.find(key) + key.size();
  const std::string b_code = err_b.substr(at, err_b.find('\n', at) - at);
  std::string err;
  EXPECT_EQ(run(a_, {"scan", code_of(R"({"v":1,"n":"bob","a":")" + b_code + R"(","k":"0123456789abcdef0123"})")}, &err), 1);
  EXPECT_EQ(err, "Error: no pairing code is being shown on that device\n");
  EXPECT_EQ(a_.contacts(), "");
  EXPECT_EQ(b_.contacts(), "");
  listener->signal(SIGINT);
  EXPECT_EQ(listener->wait(20s), 0);

  std::string code;
  auto qr = show_raw({}, &code);
  ASSERT_EQ(std::system(("ip netns exec " + a_.ns + " nft -f - <<'EOF'\n"
                         "table inet gone {\n  chain drop_in {\n    type filter hook input priority 0;\n    meta l4proto udp drop\n  }\n}\n"
                         "EOF").c_str()),
            0);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(run(b_, {"scan", code}, &err), 1);
  // The inbox's 10 s online wait, then the connect's 15 s.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 25s);
  EXPECT_EQ(err, "Error: the other device did not answer (is the QR still on screen?)\n");
  EXPECT_EQ(b_.contacts(), "");
  qr->signal(SIGINT);
  EXPECT_EQ(qr->wait(20s), 0);
}

// A recipient that serves the offer protocol and never answers: the push fails 20 s after the offer.
TEST_F(PairQrScan, APushToARecipientThatNeverAnswersFailsAfterTwentySeconds) {
  std::string peer_code, peer_id;
  auto peer = answering_peer(a_, {"kestrune/offer/1"}, &peer_code, &peer_id);
  const fs::path f = dir_ / "f";
  write_file(f, "hello");
  const auto began = std::chrono::steady_clock::now();
  std::string err;
  EXPECT_EQ(run(b_, {"push", f.string(), "--to", peer_code}, &err), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 20s);
  EXPECT_EQ(err.substr(err.find('\n') + 1), "Error: recipient did not answer\n");
  EXPECT_EQ(b_.sql("SELECT status FROM transfers WHERE direction='send';"), "stopped");
  peer->signal(SIGTERM);
  EXPECT_EQ(peer->wait(20s), 0);
}

// The NAT lab: `qr` on the public host, `scan` on hosts A and B behind their NATs, both in time.
class PairAcrossNat : public PairQrScan {
 protected:
  void make_network() override {
    auto lab = test_support::net::NetLab::create(test_support::net::Mapping::EndpointIndependent,
                                                 test_support::net::Mapping::EndpointIndependent);
    ASSERT_TRUE(lab.has_value()) << lab.error().chain();
    lab_ = std::move(*lab);
    a_.ns = lab_->ns(test_support::net::Host::Inet);
    b_.ns = lab_->ns(test_support::net::Host::A);
    c_.ns = lab_->ns(test_support::net::Host::B);
  }
  std::unique_ptr<test_support::net::NetLab> lab_;
  Device c_;
};

TEST_F(PairAcrossNat, TwoDevicesScanOneCodeInTime) {
  c_.home = dir_ / "home-c";
  prepare(c_);
  ASSERT_EQ(run(c_, {"name", "carol"}), 0);
  std::string code;
  auto qr = show_raw({}, &code);
  auto bob = start(b_, {"scan", code});
  auto carol = start(c_, {"scan", code});
  EXPECT_EQ(bob->wait(60s), 0) << bob->report();
  EXPECT_EQ(carol->wait(60s), 0) << carol->report();
  EXPECT_EQ(bob->err(), kPairedB);
  ASSERT_TRUE(wait_for(*qr, false, "\xE2\x9C\x94 Paired with", 10s, 2)) << qr->report();
  const std::string err = qr->err();
  EXPECT_NE(err.find(kPairedA), std::string::npos) << err;
  EXPECT_NE(err.find("\xE2\x9C\x94 Paired with 'carol' \xE2\x80\x94 it can now send you files directly.\n"
                     "  Send to it with:  kestrune push <file> --to \"carol\"\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(a_.sql("SELECT name, kind FROM contacts ORDER BY name;"), "bob|device\ncarol|device");
  EXPECT_EQ(c_.sql("SELECT name, device_id FROM contacts;"), "alice|" + address_in(code));
  qr->signal(SIGINT);
  EXPECT_EQ(qr->wait(20s), 0);
}

}  // namespace
