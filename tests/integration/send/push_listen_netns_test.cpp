// `kestrune push` and `kestrune listen` as real processes across the two namespaces of a VethPair,
// with the fake web service in A's namespace on A's address, trusted through a trust mount of the
// test CA. Every process has a HOME of its own ("features_fetched_at" now, so no flag fetch); a device
// is enrolled by a `token` line to the fixture and the same token in `cloud_token`. Rows are read
// with Debian's sqlite3 and files compared with cmp. Needs root.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/net/namespace.h"
#include "support/net/net_lab.h"
#include "support/paths.h"
#include "support/process/child.h"
#include "support/process/test_ca.h"
#include "support/process/trust_mount.h"
#include "integration/send/netns_device.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::net::VethPair;
using test_support::process::Bind;
using test_support::process::Child;
using test_support::process::capture;
using test_support::process::joined;
using test_support::process::same_file;
using test_support::process::sh_quote;
using test_support::process::write_random;
using test_support::send::Device;

// Runs real pusher and listener processes against a fake HTTPS service and checks what a user
// would see: standard error, exit status, saved files and database rows. SetUp builds the network,
// the trusted certificate, two prepared homes and the service, then asks both devices for their
// IDs. A test then pairs, enrolls or scripts the service through `command`, starts children
// through `start`, `run` or `listen`, and waits on their output. Waiting on a line of output
// before the next step is what orders the processes. Subclasses swap the network through
// `make_network`, which must fill both namespaces, the service's namespace and its address.
class PushListen : public ::testing::Test {
 protected:
  // The namespaces of A, B and the service, and the service's address: a VethPair, the service on A.
  virtual void make_network() {
    auto pair = VethPair::create();
    ASSERT_TRUE(pair.has_value()) << pair.error().chain();
    pair_ = std::move(*pair);
    a_.ns = pair_->a().name();
    b_.ns = pair_->b().name();
    service_ns_ = a_.ns;
    service_ip_ = VethPair::kV4A;
  }
  void SetUp() override {
    make_network();
    // A fatal assertion in `make_network` returns from that function alone, so without this check
    // setup would go on with empty namespaces and no address.
    if (HasFatalFailure()) return;
    auto ca = test_support::process::TestCa::shared();
    ASSERT_TRUE(ca.has_value()) << ca.error().chain();
    auto leaf = (*ca)->leaf("push-service", {}, {service_ip_});
    ASSERT_TRUE(leaf.has_value()) << leaf.error().chain();
    auto bundle = (*ca)->bundle();
    ASSERT_TRUE(bundle.has_value()) << bundle.error().chain();
    trust_ = {{*bundle, test_support::process::kSystemBundle}};

    std::string tmpl = (fs::temp_directory_path() / "kestrune-push-XXXXXX").string();
    // mkdtemp writes the chosen name into the buffer it is given, so `tmpl` holds the real path
    // once this passes.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    a_.home = dir_ / "home-a";
    b_.home = dir_ / "home-b";
    // Both homes need their settings before the first kestrune process runs, and that is already
    // the `id_of` call below.
    for (const Device* d : {&a_, &b_}) prepare(*d);

    // The command pipe is what lets `command` script the service while a test is running.
    service_ = std::make_unique<Child>(
        joined({"/usr/sbin/ip", "netns", "exec", service_ns_},
            {test_support::binary_dir() + "/tools/fake_service/fake_service", "--listen", service_ip_ + ":8443", "--tls", leaf->chain.string(), leaf->key.string()}),
        dir_ / "service.out", dir_ / "service.err", Child::Options{.command_pipe = true, .env = {}, .cwd = {}});
    ASSERT_TRUE(service_->wait_for_output("listening https", 10s)) << service_->report();
    a_id_ = id_of(a_);
    b_id_ = id_of(b_);
    // `id_of` can't stop the test itself, so a failed or odd `id` run is caught here, before an
    // empty ID gets into pairings and expected rows.
    ASSERT_EQ(a_id_.size(), 64u);
    ASSERT_EQ(b_id_.size(), 64u);
  }
  void TearDown() override {
    // The service ends first, since its output files lie in the directory removed next. The error
    // code overload keeps a failed removal from throwing out of the teardown.
    service_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A data directory with a fresh flag cache, so no process fetches the flags.
  void prepare(const Device& d) {
    fs::create_directories(d.home / "kestrune");
    // The table is created here because no kestrune process has made the database yet. IF NOT
    // EXISTS and OR REPLACE let the same statements run on a home that already has them.
    d.sql("CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
          "INSERT OR REPLACE INTO settings VALUES('features_fetched_at','" + std::to_string(std::time(nullptr)) + "');"
          "INSERT OR REPLACE INTO settings VALUES('features_cache','{}');");
  }
  // Enrollment has two halves that must agree: the service learns which device ID the token stands
  // for, and the device stores the token it will send. A fatal failure inside `command` returns
  // from there alone, so the settings row is still written.
  void enroll(const Device& d, const std::string& token, const std::string& id) {
    command("token " + token + " " + id);
    d.sql("INSERT OR REPLACE INTO settings VALUES('cloud_token','" + token + "');");
  }
  void command(const std::string& line) {
    // The output length is taken before sending, so an "ok" left by an earlier command of the same
    // kind can't satisfy the wait.
    const std::size_t from = service_->out().size();
    ASSERT_TRUE(service_->send_line(line));
    // The service answers with the first word of the line: "token tokA ID" waits for "ok token". A
    // line without a space, such as "clear", is taken whole, as find then gives npos.
    ASSERT_TRUE(service_->wait_for_output("ok " + line.substr(0, line.find(' ')), 5s, from)) << service_->report();
  }

  std::vector<std::string> argv(const Device& d, const std::vector<std::string>& args) {
    // The wrappers nest from the outside in: enter the namespace, mount the test bundle over the
    // system one, fix the environment, then run kestrune. `env -u` drops variables that would
    // otherwise be inherited from whoever runs the tests.
    return joined({"/usr/sbin/ip", "netns", "exec", d.ns},
               test_support::process::trust_mount_argv(
                   trust_, joined({"/usr/bin/env", "-u", "APPDATA", "-u", "KESTRUNE_LOG", "HOME=" + d.home.string(),
                                "KESTRUNE_SERVER=https://" + service_ip_ + ":8443",
                                test_support::kestrune_binary()},
                               args)));
  }
  std::unique_ptr<Child> start(const Device& d, const std::vector<std::string>& args) {
    // The counter gives each child its own pair of output files, so a second process of the same
    // device doesn't mix its lines with the first.
    const std::string tag = "p" + std::to_string(runs_++);
    // The working directory is the device's home, which is why relative folders such as
    // "kestrune-inbox" or "got/here" are looked for under `home` in the tests.
    return std::make_unique<Child>(argv(d, args), dir_ / (tag + ".out"), dir_ / (tag + ".err"),
                                   Child::Options{.command_pipe = false, .env = {}, .cwd = d.home});
  }
  // Runs to its end; the exit status.
  int run(const Device& d, const std::vector<std::string>& args, std::string* err = nullptr, std::string* out = nullptr) {
    auto c = start(d, args);
    // The output is read after the wait, so the callers get the complete text and can compare it
    // exactly.
    const int status = c->wait(90s);
    if (err) *err = c->err();
    if (out) *out = c->out();
    return status;
  }
  std::string id_of(const Device& d) {
    std::string out;
    // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that returns a
    // value.
    EXPECT_EQ(run(d, {"id"}, nullptr, &out), 0);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // Whether the child's standard error holds `text` within `limit`.
  static bool wait_err(Child& c, const std::string& text, std::chrono::milliseconds limit) {
    // Polls the whole text so far, not just new output. A line printed by an earlier step matches
    // at once, so callers must wait for text that hasn't appeared before in that child.
    const auto stop = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < stop) {
      if (c.err().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    // One last look after the deadline catches text that arrived during the final sleep.
    return c.err().find(text) != std::string::npos;
  }
  // A listener of `d` once its header is out.
  std::unique_ptr<Child> listen(const Device& d, const std::vector<std::string>& extra = {}) {
    auto c = start(d, joined({"listen"}, extra));
    // The header's last line is awaited, so the address code can be read from the output straight
    // after this returns. On a timeout the child is still returned and the test has a non-fatal
    // failure.
    EXPECT_TRUE(wait_err(*c, "Ctrl-C to stop.\n", 40s)) << c->report();
    return c;
  }
  std::vector<std::string> service_lines(const std::string& prefix) const {
    std::vector<std::string> out;
    // Parses the service's whole log since its start, so the result is cumulative: callers compare
    // counts or take the last entry to single out a recent request.
    std::istringstream in(service_->out());
    for (std::string l; std::getline(in, l);) {
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }
  // B pairs A as `a_name` and A pairs B's address code as "bob".
  void pair_both(const std::string& a_name, const std::string& b_code) {
    // Both directions are needed for an accepted push: A has to resolve "bob", and B refuses
    // senders it has no contact for. The address code comes from B's running listener, so that
    // must be started first.
    ASSERT_EQ(run(b_, {"pair", a_id_, "--name", a_name}), 0);
    ASSERT_EQ(run(a_, {"pair", b_code, "--name", "bob"}), 0);
  }
  static std::string address_code(Child& listener) {
    const std::string err = listener.err();
    const std::string key = "  Address code : ";
    const auto at = err.find(key);
    if (at == std::string::npos) return "";
    // Takes the rest of the line after the label: the length is the newline's position less the
    // label's start and the label's own size. A missing label gives an empty string.
    return err.substr(at + key.size(), err.find('\n', at) - at - key.size());
  }

  // Owns the namespaces that `a_`, `b_` and `service_ns_` merely name, so it must outlive the
  // processes. It stays null when a subclass brings its own network.
  std::unique_ptr<VethPair> pair_;
  std::string service_ns_, service_ip_;
  // Pairs of a source file and the path it is mounted over, applied to the kestrune processes by
  // `argv`.
  std::vector<Bind> trust_;
  fs::path dir_;
  Device a_, b_;
  std::string a_id_, b_id_;
  std::unique_ptr<Child> service_;
  int runs_ = 0;
};

// The sender doesn't end when the download does. It keeps serving until SIGINT, so both sides are
// waited on separately and the send row turns "stopped" at the end, while the receive row is
// "done".
TEST_F(PushListen, AnAcceptedPushDownloadsWhileThePusherServesUntilCtrlC) {
  auto listener = listen(b_);
  pair_both("alice", address_code(*listener));
  const fs::path f = dir_ / "f";
  // 16u << 20 is 16777216 bytes, the size in the offers row, and appears as 16.00 MiB in the
  // output.
  write_random(f, 16u << 20, 7);

  auto push = start(a_, {"push", f.string(), "--to", "bob"});
  ASSERT_TRUE(wait_err(*push, "Press Ctrl-C once they're done.\n", 60s)) << push->report();
  ASSERT_TRUE(wait_err(*listener, "\xE2\x9C\x94 'f'", 60s)) << listener->report();
  const std::string hash = a_.sql("SELECT hash FROM transfers WHERE direction='send';");
  // The whole of standard error is compared, so an extra warning or progress line fails the test.
  // The hash comes from A's own database.
  EXPECT_EQ(push->err(), "\xE2\x9A\xA1 Kestrune \xE2\x80\x94 pushing '" + f.string() + "' to bob...\n"
                         "\xE2\x9C\x94 bob accepted \xE2\x80\x94 they're downloading now.\n"
                         "  (" + hash + " , 16.00 MiB)\n"
                         "  Keeping the connection open. Press Ctrl-C once they're done.\n");
  // A substring is enough here, as the listener's header with its ID and address code comes first.
  EXPECT_NE(listener->err().find("\xE2\x86\x92 alice is sending 'f' (16.00 MiB) \xE2\x80\x94 downloading...\n"
                                 "\xE2\x9C\x94 'f' from alice (16.00 MiB) \xE2\x86\x92 kestrune-inbox/f\n"),
            std::string::npos)
      << listener->report();
  EXPECT_TRUE(same_file(f, b_.home / "kestrune-inbox" / "f"));
  EXPECT_EQ(b_.sql("SELECT peer_id, name, size, status FROM offers;"), a_id_ + "|f|16777216|accepted");
  EXPECT_EQ(b_.sql("SELECT status FROM transfers WHERE direction='receive';"), "done");
  push->signal(SIGINT);
  EXPECT_EQ(push->wait(20s), 0) << push->report();
  EXPECT_EQ(a_.sql("SELECT status FROM transfers WHERE direction='send';"), "stopped");

  // Another letter case reaches the same contact and shows it as stored; the note is cut to 500
  // characters and keeps its line feed; the offered name's ESC and the contact's C1 control show as
  // U+FFFD in the listener's lines.
  ASSERT_EQ(run(b_, {"pair", a_id_, "--name", "al\xC2\x85ice"}), 0);
  // ESC followed by [2J is the terminal sequence that clears the screen, so printing this name raw
  // would wipe the listener's display.
  const fs::path g = dir_ / "g\x1b[2Jx";
  write_random(g, 1000, 8);
  const std::string note = "hi\x1b there\n" + std::string(600, 'n');
  auto push2 = start(a_, {"push", g.string(), "--to", "BOB", "--note", note});
  ASSERT_TRUE(wait_err(*push2, "\xE2\x9C\x94 bob accepted", 60s)) << push2->report();
  // The opening quote and the g tell this line from the one for 'f', which is already in the
  // output.
  ASSERT_TRUE(wait_err(*listener, "\xE2\x9C\x94 'g", 60s)) << listener->report();
  const std::string shown_name = "g\xEF\xBF\xBD[2Jx";
  const std::string shown_from = "al\xEF\xBF\xBDice";
  // The ESC is dropped before the cut is counted: "hi there\n" is 9 characters, which leaves 500 -
  // 9 = 491 of the 600 n's.
  const std::string cut = "hi there\n" + std::string(500 - 9, 'n');
  EXPECT_NE(listener->err().find("\xE2\x86\x92 " + shown_from + " is sending '" + shown_name +
                                 "' (1000 B) \xE2\x80\x94 downloading...\n"
                                 "  \xF0\x9F\x92\xAC \xE2\x80\x9C" + cut + "\xE2\x80\x9D\n"),
            std::string::npos)
      << listener->report();
  // The saved name is the cleaned one: the control character is gone.
  EXPECT_NE(listener->err().find("\xE2\x9C\x94 '" + shown_name + "' from " + shown_from +
                                 " (1000 B) \xE2\x86\x92 kestrune-inbox/g[2Jx\n"),
            std::string::npos)
      << listener->report();
  // The two treatments differ: on screen the ESC becomes U+FFFD, while in the saved name it
  // disappears, giving "g[2Jx".
  EXPECT_TRUE(same_file(g, b_.home / "kestrune-inbox" / "g[2Jx"));
  push2->signal(SIGINT);
  EXPECT_EQ(push2->wait(20s), 0);

  // The same listener has taken two pushes by now, so it stays open after a finished download
  // until it gets the signal.
  listener->signal(SIGINT);
  EXPECT_EQ(listener->wait(20s), 0) << listener->report();
  const std::string err = listener->err();
  EXPECT_EQ(err.substr(err.size() - std::string("\nInbox closed.\n").size()), "\nInbox closed.\n");
}

TEST_F(PushListen, RefusalsEndThePushAtOnce) {
  auto listener = listen(b_);
  // A knows B, B does not know A.
  ASSERT_EQ(run(a_, {"pair", address_code(*listener), "--name", "bob"}), 0);
  const fs::path f = dir_ / "f";
  write_random(f, 2u << 20, 9);
  std::string err;
  // A refusal is an answer, not a failure: the command exits with 0, without Ctrl-C, and its share
  // is marked stopped.
  ASSERT_EQ(run(a_, {"push", f.string(), "--to", "bob"}, &err), 0);
  EXPECT_EQ(err, "\xE2\x9A\xA1 Kestrune \xE2\x80\x94 pushing '" + f.string() + "' to bob...\n"
                 "\xE2\x9C\x98 bob answered: rejected: not in contacts\n");
  EXPECT_EQ(a_.sql("SELECT status FROM transfers WHERE direction='send';"), "stopped");
  ASSERT_TRUE(wait_err(*listener, "\xE2\x9C\x98 rejected 'f' from unknown device " + a_id_ + " (not in contacts)\n", 10s))
      << listener->report();

  // Over the limit: 2 MiB against 1 MiB.
  ASSERT_EQ(run(b_, {"pair", a_id_, "--name", "alice"}), 0);
  // The setting and the contact above are written while the listener is running, so the next offer
  // must be judged by the current database and not by values loaded at the start.
  b_.sql("INSERT OR REPLACE INTO settings VALUES('ui.max_auto_accept_mb','1');");
  // A contact name holding ESC is shown with U+FFFD in its place.
  ASSERT_EQ(run(a_, {"pair", address_code(*listener), "--name", "b\x1b[2Job"}), 0);
  // The recipient is looked up by the raw stored name, ESC included. The replacement is made for
  // display alone.
  ASSERT_EQ(run(a_, {"push", f.string(), "--to", "b\x1b[2Job"}, &err), 0);
  EXPECT_NE(err.find("\n\xE2\x9C\x98 b\xEF\xBF\xBD[2Job answered: rejected: larger than the 1 MB this device accepts "
                     "automatically\n"),
            std::string::npos)
      << err;
  ASSERT_TRUE(wait_err(*listener, "\xE2\x9C\x98 rejected 'f' from alice (2.00 MiB) \xE2\x80\x94 over the 1 MB auto-accept limit\n",
                       10s))
      << listener->report();
  // Refused offers are recorded too, in order of arrival: first the unknown sender, then the 2 MiB
  // file against the 1 MB limit.
  EXPECT_EQ(b_.sql("SELECT status FROM offers ORDER BY rowid;"), "rejected_unknown\nrejected_too_large");

  // Neither a contact nor a code: fails after the first line, nothing shared.
  ASSERT_EQ(run(a_, {"push", f.string(), "--to", "carol"}, &err), 1);
  // The tail of the expected text is copied from the actual output, so the wording after "Caused
  // by:" is left open and all before it is exact.
  EXPECT_EQ(err, "\xE2\x9A\xA1 Kestrune \xE2\x80\x94 pushing '" + f.string() + "' to carol...\n"
                 "Error: not a device ID or address code\n\nCaused by:\n" + err.substr(err.find("Caused by:\n") + 11));
  // Still the two rows of the refused pushes above: the failed lookup added none.
  EXPECT_EQ(a_.sql("SELECT count(*) FROM transfers;"), "2");
  listener->signal(SIGINT);
  EXPECT_EQ(listener->wait(20s), 0);
}

TEST_F(PushListen, AnOfflineRecipientGetsTheOfferParkedAndCollectsItAtItsNextStart) {
  ASSERT_EQ(run(b_, {"pair", a_id_, "--name", "alice"}), 0);
  // Paired by the bare device ID, since no listener of B is running that could print an address
  // code.
  ASSERT_EQ(run(a_, {"pair", b_id_, "--name", "bob"}), 0);
  const fs::path f = dir_ / "f";
  write_random(f, 3u << 20, 10);

  // Not enrolled, then the service refusing: the push fails and its share stops.
  struct Refusal {
    std::string script;  // a fixture command, or empty
    std::string cause;
  };
  // The order matters. The first case needs A not yet enrolled, and enrollment lasts from the
  // second case on. No "clear" comes between the 403 and the 302, so the later route must replace
  // the earlier one.
  for (const Refusal& r : {Refusal{"", "not enrolled \xE2\x80\x94 offline delivery needs enrollment"},
                           Refusal{"route POST /v1/offers 403", "could not park the offer"},
                           Refusal{"route POST /v1/offers 302", "server refused the offer"}}) {
    SCOPED_TRACE(r.cause);
    if (!r.script.empty()) {
      enroll(a_, "tokA", a_id_);
      command(r.script);
    }
    std::string err;
    ASSERT_EQ(run(a_, {"push", f.string(), "--to", "bob"}, &err), 1);
    const std::string report = "Error: recipient unreachable and offline delivery failed\n\nCaused by:\n";
    const auto at = err.find(report);
    ASSERT_NE(at, std::string::npos) << err;
    // Cuts out the single line after "Caused by:". The check below takes it with or without the
    // "0: " number in front.
    const std::string first_cause = err.substr(at + report.size(), err.find('\n', at + report.size()) - at - report.size());
    EXPECT_TRUE(first_cause == "    " + r.cause || first_cause == "    0: " + r.cause) << err;
    // DISTINCT folds the rows of all rounds so far into one, so a single "stopped" proves that
    // none was left in another state.
    EXPECT_EQ(a_.sql("SELECT DISTINCT status FROM transfers;"), "stopped");
  }
  // Removes the scripted refusal but not A's token, which the next push still sends as its bearer.
  command("clear");

  auto push = start(a_, {"push", f.string(), "--to", "bob", "--note", "for later"});
  ASSERT_TRUE(wait_err(*push, "Ctrl-C to stop.\n", 60s)) << push->report();
  EXPECT_EQ(push->err(), "\xE2\x9A\xA1 Kestrune \xE2\x80\x94 pushing '" + f.string() + "' to bob...\n"
                         "\xF0\x9F\x93\xA6 bob is offline \xE2\x80\x94 offer parked in the cloud mailbox (72 h).\n"
                         "  Keep this running (or run it again later): the file itself transfers\n"
                         "  device-to-device the moment they come online. Ctrl-C to stop.\n");
  // The refused rounds have logged POSTs of their own, so the last entry is the one for this push.
  const auto posts = service_lines("request POST /v1/offers");
  ASSERT_FALSE(posts.empty());
  // The ticket differs from run to run, so the body is checked in two parts around it. The keys
  // are in alphabetical order, and 3u << 20 gives the size 3145728.
  const std::string head = "request POST /v1/offers content-type=application/json; charset=utf-8 authorization=Bearer tokA "
                           "body={\"payload\":{\"file_count\":1,\"is_folder\":false,\"name\":\"f\",\"note\":\"for later\","
                           "\"size\":3145728,\"ticket\":\"blob";
  const std::string tail = "\"},\"to_device\":\"" + b_id_ + "\"}";
  EXPECT_EQ(posts.back().rfind(head, 0), 0u) << posts.back();
  EXPECT_EQ(posts.back().substr(posts.back().size() - tail.size()), tail) << posts.back();

  // B must be enrolled before its listener starts, because the mailbox is read at the start. The
  // push is left running meanwhile: the mailbox holds the offer and its ticket, and the file still
  // comes from A.
  enroll(b_, "tokB", b_id_);
  auto listener = listen(b_);
  ASSERT_TRUE(wait_err(*listener, "\xE2\x9C\x94 'f' from alice (3.00 MiB) \xE2\x86\x92 kestrune-inbox/f\n", 60s))
      << listener->report();
  EXPECT_NE(listener->err().find("\xE2\x86\x92 alice is sending 'f' (3.00 MiB) \xE2\x80\x94 downloading...\n"
                                 "  \xF0\x9F\x92\xAC \xE2\x80\x9C" "for later\xE2\x80\x9D\n"),
            std::string::npos);
  EXPECT_TRUE(same_file(f, b_.home / "kestrune-inbox" / "f"));
  EXPECT_EQ(b_.sql("SELECT peer_id, status FROM offers;"), a_id_ + "|accepted");
  listener->signal(SIGINT);
  EXPECT_EQ(listener->wait(20s), 0);
  push->signal(SIGINT);
  EXPECT_EQ(push->wait(20s), 0) << push->report();
}

}  // namespace

namespace {

// Whether `dir` holds nothing.
bool empty_dir(const fs::path& dir) { return fs::is_directory(dir) && fs::is_empty(dir); }

// An offer from the mailbox must pass the same contact check as a live one, and a broken entry
// must not stop the ones behind it or the listener itself.
TEST_F(PushListen, AHostileMailboxIsTrustedNoFurtherThanALiveOffer) {
  ASSERT_EQ(run(b_, {"pair", a_id_, "--name", "alice"}), 0);
  enroll(b_, "tokB", b_id_);
  const fs::path f = dir_ / "f";
  // The length 1u << 20 matches the 1048576 that `payload` claims.
  write_random(f, 1u << 20, 11);
  // A's own ticket, and one of a third device.
  auto send_a = start(a_, {"send", f.string()});
  ASSERT_TRUE(send_a->wait_for_output("blob", 60s)) << send_a->report();
  std::string ticket_a = send_a->out();
  ticket_a.erase(ticket_a.find('\n'));
  // A home of its own gives this device an identity of its own, although it shares B's namespace.
  Device c{b_.ns, dir_ / "home-c"};
  prepare(c);
  std::string ticket_c;
  {
    // The sender may end with this block, as the ticket is needed just for the identity in it: the
    // entry using it is to be refused, not downloaded.
    auto send_c = start(c, {"send", f.string()});
    ASSERT_TRUE(send_c->wait_for_output("blob", 60s)) << send_c->report();
    ticket_c = send_c->out();
    ticket_c.erase(ticket_c.find('\n'));
  }
  // Builds the JSON by plain joining without escaping, so names and tickets passed in must hold no
  // quotes or backslashes.
  auto payload = [](const std::string& name, const std::string& ticket) {
    return "{\"name\":\"" + name + "\",\"size\":1048576,\"file_count\":1,\"is_folder\":false,\"ticket\":\"" + ticket + "\"}";
  };
  // In the order handed out: a contact's ID with another device's ticket; the array form; a numeric
  // sender; a payload without a ticket.
  command("mailbox-add " + b_id_ + " {\"from_device\":\"" + a_id_ + "\",\"payload\":" + payload("x1", ticket_c) + "}");
  // The array holds the same values by position: name, size, file count, folder flag, ticket. It
  // must be accepted like the object form.
  command("mailbox-add " + b_id_ + " {\"from_device\":\"" + a_id_ + "\",\"payload\":[\"x2\",1048576,1,false,\"" +
          ticket_a + "\"]}");
  command("mailbox-add " + b_id_ + " {\"from_device\":5,\"payload\":" + payload("x3", ticket_a) + "}");
  command("mailbox-add " + b_id_ + " {\"from_device\":\"" + a_id_ +
          "\",\"payload\":{\"name\":\"x4\",\"size\":1,\"file_count\":1,\"is_folder\":false}}");
  {
    auto listener = listen(b_);
    ASSERT_TRUE(wait_err(*listener, "\xE2\x9C\x94 'x2' from alice (1.00 MiB) \xE2\x86\x92 kestrune-inbox/x2\n", 60s))
        << listener->report();
    // The numeric sender counts as an empty ID, hence the two spaces after "device" here and the
    // empty first column in the row for x3.
    ASSERT_TRUE(wait_err(*listener, "\xE2\x9C\x98 rejected 'x3' from unknown device  (not in contacts)\n", 10s))
        << listener->report();
    const std::string err = listener->err();
    EXPECT_NE(err.find("\xE2\x9C\x98 rejected 'x1' from unknown device " + a_id_ + " (not in contacts)\n"), std::string::npos)
        << err;
    // The entry without a ticket is dropped silently: no line here and no row in the table below.
    EXPECT_EQ(err.find("x4"), std::string::npos) << err;
    EXPECT_TRUE(same_file(f, b_.home / "kestrune-inbox" / "x2"));
    EXPECT_EQ(b_.sql("SELECT peer_id, name, status FROM offers ORDER BY rowid;"),
              a_id_ + "|x1|rejected_unknown\n" + a_id_ + "|x2|accepted\n|x3|rejected_unknown");
    listener->signal(SIGINT);
    EXPECT_EQ(listener->wait(30s), 0) << listener->report();
  }
  // Kept alive until now because x2 is downloaded from this process.
  send_a->signal(SIGINT);
  EXPECT_EQ(send_a->wait(20s), 0);

  // Whole bodies that are no mailbox, and a GET that never ends: no line, and a live push still
  // arrives.
  const std::string deep = std::string(65, '[') + std::string(65, ']');
  // The bodies are an object where a list belongs, one of 10485761 bytes (10 MiB plus one) and
  // arrays nested 65 deep. The last script leaves the request without an end.
  const std::vector<std::string> scripts = {"route GET /v1/offers 200 {\"payload\":" + payload("o", ticket_a) + "}",
                                            "size GET /v1/offers 10485761", "route GET /v1/offers 200 " + deep,
                                            "hang GET /v1/offers"};
  int n = 0;
  for (const std::string& script : scripts) {
    SCOPED_TRACE(script.substr(0, 40));
    command("clear");
    command(script);
    // Counted before the listener starts, so the loop below waits for this listener's own request
    // and not one from an earlier round.
    const std::size_t gets = service_lines("request GET /v1/offers").size();
    // The increment happens here, so the rest of the round sees `n` one ahead: the first round
    // writes to in0, pushes from live1 and expects in0 again through n - 1.
    auto listener = listen(b_, {"--out", "in" + std::to_string(n++)});
    const auto stop = std::chrono::steady_clock::now() + 30s;
    while (service_lines("request GET /v1/offers").size() == gets && std::chrono::steady_clock::now() < stop) {
      std::this_thread::sleep_for(20ms);
    }
    // Tells a request that was made from a loop that ran out of time. Without it the push could
    // arrive before the bad body was ever asked for.
    ASSERT_GT(service_lines("request GET /v1/offers").size(), gets) << service_->report();
    // Content of its own, so the download has bytes to report.
    const fs::path live = dir_ / ("live" + std::to_string(n)) / "f";
    fs::create_directories(live.parent_path());
    write_random(live, 1u << 20, 20 + n);
    // A has no contact for B in this test, so the address code is the recipient.
    auto push = start(a_, {"push", live.string(), "--to", address_code(*listener)});
    ASSERT_TRUE(wait_err(*push, "accepted \xE2\x80\x94 they're downloading now.\n", 60s)) << push->report();
    ASSERT_TRUE(wait_err(*listener, "\xE2\x9C\x94 'f'", 60s))
        << listener->report();
    push->signal(SIGINT);
    EXPECT_EQ(push->wait(20s), 0);
    listener->signal(SIGINT);
    ASSERT_TRUE(wait_err(*listener, "\nInbox closed.\n", 20s)) << listener->report();
    const std::string err = listener->err();
    // 16 is the length of "Ctrl-C to stop.\n". All that follows the header is compared exactly, so
    // a message about the broken mailbox would fail the round.
    const std::string after_header = err.substr(err.find("Ctrl-C to stop.\n") + 16);
    EXPECT_EQ(after_header, "\xE2\x86\x92 alice is sending 'f' (1.00 MiB) \xE2\x80\x94 downloading...\n"
                            "\xE2\x9C\x94 'f' from alice (1.00 MiB) \xE2\x86\x92 in" + std::to_string(n - 1) +
                                "/f\n\nInbox closed.\n");
  }
}

TEST_F(PushListen, ListenMakesItsFolderAndClosesCleanlyOnCtrlC) {
  // The default folder is made; its header line names it as typed.
  {
    auto listener = listen(b_);
    // The folder has to exist by the time the header is out, before any file arrives.
    EXPECT_TRUE(fs::is_directory(b_.home / "kestrune-inbox"));
    const std::string err = listener->err();
    EXPECT_EQ(err.substr(0, err.find("  Device ID")),
              "\xE2\x9A\xA1 Kestrune inbox \xE2\x80\x94 listening for pushes from your contacts.\n\n");
    EXPECT_NE(err.find("\n\n  Incoming files land in kestrune-inbox/ \xE2\x80\x94 Ctrl-C to stop.\n"), std::string::npos) << err;
    listener->signal(SIGINT);
    EXPECT_EQ(listener->wait(20s), 0) << listener->report();
    // `err` was taken before the signal, so the substring from its length is just what the
    // shutdown printed.
    EXPECT_EQ(listener->err().substr(err.size()), "\nInbox closed.\n");
  }
  // An existing folder, a nested one given relative.
  fs::create_directories(b_.home / "got" / "here");
  {
    auto listener = listen(b_, {"--out", "got/here"});
    EXPECT_NE(listener->err().find("  Incoming files land in got/here/ \xE2\x80\x94 Ctrl-C to stop.\n"), std::string::npos);
    listener->signal(SIGINT);
    EXPECT_EQ(listener->wait(20s), 0) << listener->report();
  }
  // A file of that name: the system's error and nothing else.
  std::ofstream(b_.home / "taken") << "x";
  std::string err;
  EXPECT_EQ(run(b_, {"listen", "--out", "taken"}, &err), 1);
  EXPECT_EQ(err, "Error: Not a directory\n");

  // Ctrl-C while a large download runs leaves neither a partial file nor an empty reserved name.
  ASSERT_EQ(run(b_, {"pair", a_id_, "--name", "alice"}), 0);
  const fs::path big = dir_ / "big";
  // 64 MiB gives the download enough length to be interrupted. The check before the signal fails
  // the test if it finished anyway, as the empty folder would then prove nothing.
  write_random(big, 64u << 20, 12);
  auto listener = listen(b_, {"--out", "big-in"});
  auto push = start(a_, {"push", big.string(), "--to", address_code(*listener)});
  ASSERT_TRUE(wait_err(*listener, "\xE2\x86\x92 alice is sending 'big'", 90s)) << listener->report() << push->report();
  // The push serves (and takes Ctrl-C) once its reply is in.
  ASSERT_TRUE(wait_err(*push, "Press Ctrl-C once they're done.\n", 30s)) << push->report();
  EXPECT_EQ(listener->err().find("\xE2\x9C\x94 'big'"), std::string::npos) << "the download ended before the Ctrl-C";
  listener->signal(SIGINT);
  EXPECT_EQ(listener->wait(30s), 0) << listener->report();
  // The folder itself stays; it must exist and hold no entry. It is looked at after the listener's
  // exit, once its cleanup is over.
  EXPECT_TRUE(empty_dir(b_.home / "big-in")) << listener->report();
  push->signal(SIGINT);
  EXPECT_EQ(push->wait(20s), 0);
}

}  // namespace

namespace {

// The NAT lab: the pusher and the service on the public host, the listener on host A behind nat1,
// where nothing reaches it unasked.
class PushAcrossNat : public PushListen {
 protected:
  // Called by the base SetUp, so certificate, homes and service are then built on this network
  // without further changes. The lab's public host takes the place of A's side of the veth pair.
  void make_network() override {
    auto lab = test_support::net::NetLab::create(test_support::net::Mapping::EndpointIndependent,
                                                 test_support::net::Mapping::EndpointIndependent);
    ASSERT_TRUE(lab.has_value()) << lab.error().chain();
    lab_ = std::move(*lab);
    a_.ns = lab_->ns(test_support::net::Host::Inet);
    b_.ns = lab_->ns(test_support::net::Host::A);
    service_ns_ = a_.ns;
    service_ip_ = test_support::net::NetLab::kObserver;
  }
  // Derived members are destroyed before those of the base, but TearDown has already ended the
  // service by then, so no process is left in the namespaces when the lab goes.
  std::unique_ptr<test_support::net::NetLab> lab_;
};

TEST_F(PushAcrossNat, APushThatCannotConnectParksAndTheNextListenerStartFetchesIt) {
  enroll(a_, "tokA", a_id_);
  enroll(b_, "tokB", b_id_);
  ASSERT_EQ(run(b_, {"pair", a_id_, "--name", "alice"}), 0);
  const fs::path f = dir_ / "f";
  write_random(f, 2u << 20, 13);
  // Started while the mailbox is still empty, so its one look at the start finds nothing.
  auto listener = listen(b_);
  auto push = start(a_, {"push", f.string(), "--to", address_code(*listener)});
  ASSERT_TRUE(wait_err(*push, "offer parked in the cloud mailbox (72 h).\n", 60s)) << push->report();
  ASSERT_EQ(service_lines("mailbox parked for " + b_id_).size(), 1u) << service_->report();
  // The running listener does not look again.
  std::this_thread::sleep_for(3s);
  // The arrow begins the line for an incoming file, so its absence shows that the parked offer
  // wasn't picked up.
  EXPECT_EQ(listener->err().find("\xE2\x86\x92"), std::string::npos) << listener->report();
  listener->signal(SIGINT);
  EXPECT_EQ(listener->wait(20s), 0) << listener->report();

  auto again = listen(b_);
  // The transfer works this time because the listener opens the connection outwards through its
  // NAT to the pusher, which is still serving.
  ASSERT_TRUE(wait_err(*again, "\xE2\x9C\x94 'f' from alice (2.00 MiB) \xE2\x86\x92 kestrune-inbox/f\n", 60s))
      << again->report();
  EXPECT_TRUE(same_file(f, b_.home / "kestrune-inbox" / "f"));
  again->signal(SIGINT);
  EXPECT_EQ(again->wait(20s), 0);
  push->signal(SIGINT);
  EXPECT_EQ(push->wait(20s), 0) << push->report();
}

}  // namespace
