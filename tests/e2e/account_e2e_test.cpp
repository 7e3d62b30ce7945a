// enroll, verify, lookup and devices --sync as a user runs them: the fake web service in B of a
// VethPair (its certificate names 10.0.0.2), each `kestrune` in A under a HOME of its own with
// KESTRUNE_SERVER at the service and the test CA bound over the system bundle in a mount namespace of
// its own. Every run logs at trace level, so the privacy checks see everything the program could
// write. Needs root: without it the namespaces cannot be made and the test fails saying so.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/cli/home.h"
#include "support/net/namespace.h"
#include "support/paths.h"
#include "support/process/child.h"
#include "support/process/test_ca.h"
#include "support/process/trust_mount.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::Home;
using test_support::net::VethPair;
using test_support::process::Bind;
using test_support::process::Child;

struct Outcome {
  int status = -1;
  std::string out, err;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class AccountLab {
 public:
  AccountLab() {
    auto pair = VethPair::create();
    if (!pair) throw std::runtime_error(pair.error().chain());
    pair_ = std::move(*pair);
    auto ca = test_support::process::TestCa::shared();
    if (!ca) throw std::runtime_error(ca.error().chain());
    auto leaf = (*ca)->leaf("account-e2e", {}, {VethPair::kV4B});
    if (!leaf) throw std::runtime_error(leaf.error().chain());
    auto bundle = (*ca)->bundle();
    if (!bundle) throw std::runtime_error(bundle.error().chain());
    trust_ = {{*bundle, test_support::process::kSystemBundle}};
    service_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/sbin/ip", "netns", "exec", pair_->b().name(),
                                 test_support::binary_dir() + "/tools/fake_service/fake_service", "--listen",
                                 std::string(VethPair::kV4B) + ":0", "--tls", leaf->chain.string(), leaf->key.string()},
        dir_.path() / "service.out", dir_.path() / "service.err", Child::Options{.command_pipe = true, .env = {}, .cwd = {}});
    const std::string key = std::string("listening https ") + VethPair::kV4B + " ";
    if (!service_->wait_for_output(key, 10s)) throw std::runtime_error(service_->report());
    const std::string out = service_->out();
    server_ = std::string("https://") + VethPair::kV4B + ":" + std::to_string(std::stoi(out.substr(out.find(key) + key.size())));
  }

  // `kestrune ARGS` in A with `home` as HOME, logging everything.
  Outcome kestrune(const Home& home, const std::vector<std::string>& args) {
    std::vector<std::string> inner = {"/usr/bin/env", "HOME=" + home.path().string(), "KESTRUNE_SERVER=" + server_,
                                      "KESTRUNE_LOG=trace", test_support::kestrune_binary()};
    inner.insert(inner.end(), args.begin(), args.end());
    std::vector<std::string> argv = {"/usr/sbin/ip", "netns", "exec", pair_->a().name()};
    const auto mounted = test_support::process::trust_mount_argv(trust_, inner);
    argv.insert(argv.end(), mounted.begin(), mounted.end());
    const std::string tag = "run-" + std::to_string(runs_.size());
    Child child(argv, dir_.path() / (tag + ".out"), dir_.path() / (tag + ".err"));
    Outcome run;
    run.status = child.wait(60s);
    run.out = child.out();
    run.err = child.err();
    runs_.push_back(run);
    return run;
  }

  // The code last "texted" to `number`.
  std::string code_for(const std::string& number) const {
    std::string code;
    for (const auto& l : lines_of(service_->out())) {
      if (l.rfind("sms " + number + " ", 0) == 0) code = l.substr(5 + number.size());
    }
    return code;
  }
  // Tokens the service saw in requests ("authorized TOKEN DEVICE").
  std::set<std::string> tokens() const {
    std::set<std::string> out;
    for (const auto& l : lines_of(service_->out())) {
      if (l.rfind("authorized ", 0) == 0) out.insert(l.substr(11, l.find(' ', 11) - 11));
    }
    return out;
  }
  void command(const std::string& line) {
    const std::size_t from = service_->out().size();
    ASSERT_TRUE(service_->send_line(line));
    ASSERT_TRUE(service_->wait_for_output("ok " + line.substr(0, line.find(' ')), 5s, from)) << service_->report();
  }
  const std::vector<Outcome>& runs() const { return runs_; }
  std::string report() const { return service_->report(); }

 private:
  struct Dir {
    Dir() {
      std::string tmpl = (fs::temp_directory_path() / "kestrune-account-e2e-XXXXXX").string();
      if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
      path_ = tmpl;
    }
    ~Dir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }
    fs::path path_;
  };
  Dir dir_;
  std::unique_ptr<VethPair> pair_;
  std::vector<Bind> trust_;
  std::unique_ptr<Child> service_;
  std::string server_;
  std::vector<Outcome> runs_;
};

std::string id_of(AccountLab& lab, const Home& home) {
  // Standard output also holds the log lines; the ID is the line of 64 hex digits.
  for (const auto& l : lines_of(lab.kestrune(home, {"id"}).out)) {
    if (l.size() == 64 && l.find_first_not_of("0123456789abcdef") == std::string::npos) return l;
  }
  return "(no id)";
}

std::string sha256_hex(const std::string& text) {
  FILE* p = ::popen(("printf '%s' '" + text + "' | sha256sum").c_str(), "r");
  char buf[65] = {};
  const std::size_t n = p ? std::fread(buf, 1, 64, p) : 0;
  if (p) ::pclose(p);
  return std::string(buf, n);
}

TEST(AccountE2e, EnrollVerifyLookupAndSyncAsAUserRunsThem) {
  AccountLab lab;
  Home first, second, third;

  // Enrollment, and a second code asked for at once.
  Outcome enroll = lab.kestrune(first, {"enroll", "+15550100001"});
  ASSERT_EQ(enroll.status, 0) << enroll.err << lab.report();
  EXPECT_EQ(enroll.err, "✔ Code sent to +15550100001. Finish with: kestrune verify +15550100001 <code>\n");
  const std::string code = lab.code_for("+15550100001");
  ASSERT_EQ(code.size(), 6u) << lab.report();
  Outcome verify = lab.kestrune(first, {"verify", "+15550100001", code});
  ASSERT_EQ(verify.status, 0) << verify.err;
  EXPECT_EQ(verify.err,
            "✔ Enrolled! This device is now linked to +15550100001.\n"
            "  Friends who have your number can now find you with 'lookup'.\n");
  Outcome again = lab.kestrune(first, {"enroll", "+15550100001"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "Error: a code was just sent — wait a minute before requesting another\n");

  // A second user, written with spaces, found by the first.
  ASSERT_EQ(lab.kestrune(second, {"enroll", "+1 555 010 0002"}).status, 0);
  ASSERT_EQ(lab.kestrune(second, {"verify", "+1 555 010 0002", lab.code_for("+15550100002")}).status, 0);
  const std::string id2 = id_of(lab, second);
  const std::string found = "✔ +15550100002 is on Kestrune: " + id2 + "\n";
  Outcome lookup = lab.kestrune(first, {"lookup", "+15550100002"});
  EXPECT_EQ(lookup.status, 0);
  EXPECT_EQ(lookup.err, found);
  EXPECT_EQ(lab.kestrune(first, {"contact", "list"}).err, "No contacts yet. Add one: kestrune contact add \"Name\" <device-id>\n");
  EXPECT_EQ(lab.kestrune(second, {"lookup", "+1-555-010-0001"}).err,
            "✔ +1-555-010-0001 is on Kestrune: " + id_of(lab, first) + "\n");

  Outcome ann = lab.kestrune(first, {"lookup", "+15550100002", "--name", " Ann "});
  EXPECT_EQ(ann.status, 0) << ann.err;
  EXPECT_EQ(ann.err, found + "✔ Saved as contact ' Ann ' — push files with: kestrune push <file> --to \" Ann \"\n");
  EXPECT_NE(lab.kestrune(first, {"contact", "list"}).err.find(" Ann "), std::string::npos);
  EXPECT_EQ(first.sqlite("SELECT name, kind FROM contacts;"), "Ann|contact\n");
  ASSERT_EQ(lab.kestrune(first, {"lookup", "+15550100002", "--name", "Bea"}).status, 0);
  EXPECT_EQ(first.sqlite("SELECT name, device_id FROM contacts;"), "Bea|" + id2 + "\n");

  Outcome unknown = lab.kestrune(first, {"lookup", "+15550100009", "--name", "Zed"});
  EXPECT_EQ(unknown.status, 0);
  EXPECT_EQ(unknown.err, "✘ +15550100009 isn't on Kestrune (yet — invite them!)\n");
  Outcome blank = lab.kestrune(first, {"lookup", "+15550100002", "--name", "  "});
  EXPECT_EQ(blank.status, 1);
  EXPECT_EQ(blank.err, found + "Error: needs a name\n");
  EXPECT_EQ(first.sqlite("SELECT name FROM contacts;"), "Bea\n");

  // A device ID with an escape in it reaches the terminal made safe, and is never saved.
  lab.command("route POST /v1/lookup 200 [{\"phone_hash\":\"" + sha256_hex("+15550100002") +
              "\",\"device_id\":\"\\u001b[2Jx\"}]");
  Outcome escaped = lab.kestrune(first, {"lookup", "+15550100002", "--name", "Eve"});
  EXPECT_EQ(escaped.status, 1);
  EXPECT_EQ(escaped.err.substr(0, escaped.err.find('\n') + 1), "✔ +15550100002 is on Kestrune: \xEF\xBF\xBD[2Jx\n");
  EXPECT_EQ(escaped.err.find('\x1b'), std::string::npos);
  EXPECT_EQ(first.sqlite("SELECT name FROM contacts;"), "Bea\n");
  lab.command("clear");

  // A third device on the first number (its code is still the one sent): the sync links it once.
  ASSERT_EQ(lab.kestrune(third, {"verify", "+1 (555) 010-0001", code}).status, 0);
  const std::string id3 = id_of(lab, third);
  Outcome sync = lab.kestrune(first, {"devices", "--sync"});
  EXPECT_EQ(sync.status, 0) << sync.err;
  const std::string listed = "Your devices:\n  My device 1      " + id3 + "\n";
  EXPECT_EQ(sync.err, "✔ Synced — 1 new device(s) linked from your account.\n" + listed);
  EXPECT_EQ(lab.kestrune(first, {"devices", "--sync"}).err, "✔ Synced — 0 new device(s) linked from your account.\n" + listed);
  Home stranger;
  Outcome refused = lab.kestrune(stranger, {"devices", "--sync"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "Error: enroll this device first\n");

  // Privacy: no token, no "Bearer" on either stream; a number only in the lines the commands write.
  const std::set<std::string> tokens = lab.tokens();
  ASSERT_FALSE(tokens.empty()) << lab.report();
  for (const Outcome& r : lab.runs()) {
    for (const std::string* stream : {&r.out, &r.err}) {
      EXPECT_EQ(stream->find("Bearer"), std::string::npos) << *stream;
      for (const auto& t : tokens) EXPECT_EQ(stream->find(t), std::string::npos) << *stream;
    }
    // Only the commands' own lines carry a number (a device ID is hex: seven digits never match by chance).
    for (const auto& l : lines_of(r.out + r.err)) {
      if (l.find("5550100") == std::string::npos && l.find("555 010") == std::string::npos) continue;
      EXPECT_TRUE(l.rfind("✔ Code sent to ", 0) == 0 || l.rfind("✔ Enrolled! ", 0) == 0 ||
                  l.find(" is on Kestrune: ") != std::string::npos || l.find(" isn't on Kestrune ") != std::string::npos)
          << l;
    }
  }
  // history.db keeps the number only as cloud_phone, the looked-up one nowhere, the token not at all.
  std::string dumped = first.sqlite(".dump");
  std::vector<std::string> with_number;
  for (const auto& l : lines_of(dumped)) {
    if (l.find("5550100001") != std::string::npos) with_number.push_back(l);
  }
  EXPECT_EQ(with_number, std::vector<std::string>{"INSERT INTO settings VALUES('cloud_phone','+15550100001');"}) << dumped;
  std::string raw;
  for (const char* name : {"history.db", "history.db-wal"}) {
    raw += test_support::process::slurp(first.path() / "kestrune" / name);
  }
  EXPECT_EQ(raw.find("5550100002"), std::string::npos);
  for (const auto& t : tokens) EXPECT_EQ(raw.find(t), std::string::npos);
}

}  // namespace
