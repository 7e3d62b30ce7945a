// Linked into every test program: before main, the resolver's system files point at a resolv.conf
// whose only name server is an ignored site-local address (so every lookup fails at once, nothing is
// sent) and at an empty hosts file. A test that resolves real names points them elsewhere itself.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/dns/resolver.h"

namespace {

struct HermeticDns {
  std::string dir;

  HermeticDns() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrune-dns-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    dir = tmpl;
    std::ofstream(dir + "/resolv.conf") << "nameserver fec0:0:0:ffff::1\n";
    std::ofstream(dir + "/hosts");
    platform::dns::set_system_paths({dir + "/resolv.conf", dir + "/hosts"});
  }
  ~HermeticDns() {
    if (dir.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

const HermeticDns g_hermetic_dns;

}  // namespace
