#pragma once
// Certificate authorities of a test's own, for TLS servers the program must trust without any knob
// of its own: a CA and leaf certificates (ECDSA keys, made with certtool) for given names and
// addresses. Trust comes from binding a bundle that holds the CA over the system one (trust_mount.h).

#include <filesystem>
#include <string>
#include <vector>

#include "platform/error/error.h"

namespace test_support::process {

struct Leaf {
  std::filesystem::path chain;  // the leaf certificate, PEM
  std::filesystem::path key;    // its private key, PEM
};

class TestCa {
 public:
  // The process's CA, made once (in a temporary directory removed at exit). Errors: certtool failed.
  static platform::error::Result<const TestCa*, platform::error::Error> shared();
  // A further CA named `name`, unrelated to the shared one (for "another CA's certificate").
  static platform::error::Result<TestCa, platform::error::Error> create(const std::string& name);

  // The CA's certificate, PEM.
  const std::filesystem::path& ca_pem() const { return ca_pem_; }
  // A server certificate for `dns_names` and `ip_addresses`, signed by this CA; `tag` names its files.
  platform::error::Result<Leaf, platform::error::Error> leaf(const std::string& tag,
                                                             const std::vector<std::string>& dns_names,
                                                             const std::vector<std::string>& ip_addresses) const;
  // The system's roots followed by this CA, written once into this CA's directory.
  platform::error::Result<std::filesystem::path, platform::error::Error> bundle() const;

 private:
  explicit TestCa(std::filesystem::path dir) : dir_(std::move(dir)), ca_pem_(dir_ / "ca.pem") {}
  std::filesystem::path dir_;
  std::filesystem::path ca_pem_;
};

}  // namespace test_support::process
