#pragma once
// Network namespaces for tests that need a network of their own but not the whole NAT lab
// (net_lab.h): a lone namespace with only `lo`, a veth pair between two namespaces, and moving the
// test process itself into a fresh namespace.
//
// Named like the lab's, "kst<pid>-<n>-<host>", and cleaned up the same way: removed on destruction,
// and creating one first removes those of earlier test processes that no longer run. All of it needs
// CAP_NET_ADMIN (root): without it creation fails with a message saying so, so such a test fails
// visibly instead of passing without having run.

#include <memory>
#include <string>

#include "platform/error/error.h"

namespace test_support::net {

class Namespace {
 public:
  // A fresh namespace whose only interface is `lo`, up (127.0.0.1 and ::1).
  static platform::error::Result<std::unique_ptr<Namespace>, platform::error::Error> create_lone();
  ~Namespace();
  Namespace(const Namespace&) = delete;
  Namespace& operator=(const Namespace&) = delete;

  const std::string& name() const { return name_; }

  // Runs `ip -n <name> <args>`; its output, or an error with it.
  platform::error::Result<std::string, platform::error::Error> ip(const std::string& args) const;
  // Runs a shell command inside the namespace; its output, or an error with it.
  platform::error::Result<std::string, platform::error::Error> sh(const std::string& command) const;

  // While alive, the calling thread is inside the namespace (and so is every thread it starts
  // meanwhile, for good: make a runtime inside and destroy it before leaving). Destruction takes the
  // thread back to where it was. Construct it through enter().
  class Entered {
   public:
    Entered(Entered&& o) noexcept : back_(o.back_) { o.back_ = -1; }
    Entered& operator=(Entered&&) = delete;
    ~Entered();

   private:
    friend class Namespace;
    explicit Entered(int back) : back_(back) {}
    int back_;  // the namespace to return to
  };
  // Errors: the namespace cannot be entered.
  platform::error::Result<Entered, platform::error::Error> enter() const;

 private:
  friend class VethPair;
  explicit Namespace(std::string name) : name_(std::move(name)) {}
  // An empty namespace named after `host`; nothing up yet.
  static platform::error::Result<std::unique_ptr<Namespace>, platform::error::Error> add(const std::string& host);
  std::string name_;
};

// Two namespaces, each with `lo` up and one end of a veth pair, both named "veth0" and up, addressed
// 10.0.0.1/24 and 2001:db8::1/64 in `a`, 10.0.0.2/24 and 2001:db8::2/64 in `b`. Neither has a default
// route.
class VethPair {
 public:
  static constexpr const char* kDevice = "veth0";
  static constexpr const char* kV4A = "10.0.0.1";
  static constexpr const char* kV4B = "10.0.0.2";
  static constexpr const char* kV6A = "2001:db8::1";
  static constexpr const char* kV6B = "2001:db8::2";

  struct Options {
    // False: duplicate-address detection is off on both ends, so every IPv6 address (link-local ones
    // included) is usable at once. True: the kernel's default, and the IPv6 addresses of the pair are
    // tentative until detection ends.
    bool dad = false;
  };
  static platform::error::Result<std::unique_ptr<VethPair>, platform::error::Error> create(Options options);
  static platform::error::Result<std::unique_ptr<VethPair>, platform::error::Error> create() { return create({}); }

  Namespace& a() { return *a_; }
  Namespace& b() { return *b_; }

 private:
  VethPair(std::unique_ptr<Namespace> a, std::unique_ptr<Namespace> b) : a_(std::move(a)), b_(std::move(b)) {}
  std::unique_ptr<Namespace> a_, b_;
};

// Moves the whole test process into a fresh network namespace with only `lo` up, for good. Call it
// before the process starts any thread (a runtime, a pool): threads keep the namespace they were
// started in, so it refuses once there are threads.
// Errors: not root, other threads exist, or the namespace cannot be made.
platform::error::Result<void, platform::error::Error> enter_private_network();

// The "kst<pid>-<n>-" prefix for the next set of namespaces of this process.
std::string next_namespace_prefix();
// Removes namespaces of this naming whose process is gone.
void remove_stale_namespaces();
// Fails with the message every namespace test shows when it is not run as root.
platform::error::Result<void, platform::error::Error> require_root();

}  // namespace test_support::net
