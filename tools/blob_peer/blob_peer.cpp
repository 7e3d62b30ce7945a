/*
 * Gives the subcommands what they share: a store directory whose cleanup follows an object's
 * lifetime, one set of endpoint settings, separate output and diagnostic lines, and stop signals
 * that are blocked first and then collected by sigwait instead of a handler.
 */
#include "blob_peer.h"

#include <signal.h>
#include <stdlib.h>

#include <iostream>

#include "corvane/relay_defaults.h"

namespace blob_peer {

StoreDir::StoreDir(std::optional<std::filesystem::path> given) {
  if (given) {
    path_ = std::filesystem::absolute(*given);
    return;
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "blob-peer-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    path_ = std::filesystem::temp_directory_path() / "blob-peer-store";
    return;
  }
  // Set only for a directory made by mkdtemp, so the destructor never removes one the caller gave.
  temp_ = tmpl;
  path_ = *temp_ / "store";
}

StoreDir::~StoreDir() {
  if (!temp_) return;
  std::error_code ec;
  std::filesystem::remove_all(*temp_, ec);
}

corvane::EndpointBuilder peer_builder(std::vector<std::string> alpns) {
  corvane::EndpointBuilder b;
  b.set_default_crypto_provider();
  b.set_relay_mode(corvane::RelayMode::disabled());
  b.lookup_builders.clear();
  b.accepted_alpns = std::move(alpns);
  return b;
}

namespace {
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void block_stop_signals() {
  const sigset_t set = stop_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int wait_for_stop_signal() {
  const sigset_t set = stop_signals();
  int sig = 0;
  // sigwait returns an error number and zero on success, so the loop ends only when sig holds a
  // signal.
  while (::sigwait(&set, &sig) != 0) {
  }
  return sig;
}

void say(const std::string& line) { std::cout << line << std::endl; }

void complain(const std::string& line) { std::cerr << "blob_peer: " << line << std::endl; }

}  // namespace blob_peer
