/*
 * Makes throwaway certificate authorities by writing certtool templates and running certtool
 * through the shell. Each CA has a directory of its own, where creation leaves ca.key and ca.pem
 * under fixed names. Leaf signing and the bundle find them there by name, so that directory has to
 * exist for as long as the CA is used.
 */
#include "support/process/test_ca.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>

namespace test_support::process {
namespace {

namespace fs = std::filesystem;
using platform::error::Error;
using platform::error::unexpected;

platform::error::Result<void, Error> run(const std::string& command) {
  // The parentheses make the redirection cover the whole && chain instead of its last command.
  const std::string full = "(" + command + ") >/dev/null 2>&1";
  if (std::system(full.c_str()) != 0) return unexpected(Error("command failed: " + command));
  return {};
}

fs::path fresh_dir(std::string name) {
  static std::atomic<int> n{0};
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  }
  // The process id keeps test binaries running at the same time apart, and the counter separates
  // CAs of one name within a process: "Kestrune Test CA" gives
  // kestrune-ca-Kestrune-Test-CA-<pid>-0 if it is the first.
  fs::path dir = fs::temp_directory_path() /
                 ("kestrune-ca-" + name + "-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
  // A process id can come round again, and a bundle.crt left by an earlier run would be returned
  // by bundle() as if it were current.
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

}  // namespace

platform::error::Result<TestCa, Error> TestCa::create(const std::string& name) {
  const fs::path dir = fresh_dir(name);
  std::ofstream(dir / "ca.tmpl") << "cn = " << name << "\nca\ncert_signing_key\nexpiration_days = 2\n";
  auto made = run("cd " + dir.string() +
                  " && certtool --generate-privkey --key-type=ecdsa --outfile ca.key"
                  " && certtool --generate-self-signed --load-privkey ca.key --template ca.tmpl --outfile ca.pem");
  if (!made) return unexpected(made.error());
  return TestCa(dir);
}

platform::error::Result<const TestCa*, Error> TestCa::shared() {
  // A failure is kept as well: later calls return the same error without running certtool again.
  static auto made = create("Kestrune Test CA");
  static const bool cleanup = [] {
    // Registered once `made` is constructed, so the handler runs before the destructor of `made`
    // and can still read it.
    std::atexit([] {
      if (made) fs::remove_all(made->dir_);
    });
    return true;
  }();
  (void)cleanup;
  if (!made) return unexpected(made.error());
  return &*made;
}

platform::error::Result<Leaf, Error> TestCa::leaf(const std::string& tag, const std::vector<std::string>& dns_names,
                                                  const std::vector<std::string>& ip_addresses) const {
  std::ofstream tmpl(dir_ / (tag + ".tmpl"));
  tmpl << "cn = " << (dns_names.empty() ? tag : dns_names.front()) << "\n";
  for (const auto& n : dns_names) tmpl << "dns_name = " << n << "\n";
  for (const auto& a : ip_addresses) tmpl << "ip_address = " << a << "\n";
  tmpl << "tls_www_server\nsigning_key\nencryption_key\nexpiration_days = 2\n";
  // Closing flushes the template to disk, where certtool, a separate process, has to find it
  // complete.
  tmpl.close();
  Leaf leaf{dir_ / (tag + ".pem"), dir_ / (tag + ".key")};
  auto made = run("cd " + dir_.string() + " && certtool --generate-privkey --key-type=ecdsa --outfile " + tag +
                  ".key && certtool --generate-certificate --load-privkey " + tag +
                  ".key --load-ca-certificate ca.pem --load-ca-privkey ca.key --template " + tag + ".tmpl --outfile " +
                  tag + ".pem");
  if (!made) return unexpected(made.error());
  return leaf;
}

platform::error::Result<fs::path, Error> TestCa::bundle() const {
  const fs::path out = dir_ / "bundle.crt";
  if (fs::exists(out)) return out;
  std::ifstream roots("/etc/ssl/certs/ca-certificates.crt", std::ios::binary);
  std::ifstream ca(ca_pem_, std::ios::binary);
  if (!ca) return unexpected(Error("the test CA's certificate is missing"));
  std::ofstream o(out, std::ios::binary);
  // Without the system's roots the bundle holds the test CA alone. The line feed keeps the first
  // PEM header of the CA on a line of its own even if the roots do not end in one.
  if (roots) o << roots.rdbuf() << "\n";
  o << ca.rdbuf();
  if (!o) return unexpected(Error("cannot write " + out.string()));
  return out;
}

}  // namespace test_support::process
