#pragma once
// `blob_peer`: a test fixture program that serves content over the blob protocol or fetches it.
//
//   blob_peer serve [--store DIR] PATH...
//   blob_peer serve-collection [--store DIR] [--extra-hash] [--drop-hash] [--meta FILE] [--root FILE] MANIFEST
//   blob_peer fetch TICKET OUT [--store DIR]
//   blob_peer answer ALPN [--reply FILE [--unfinished]]
//
// Both use a store of their own (DIR, or a fresh temporary directory removed at the end) and an
// endpoint bound with relays disabled and no address lookup, so they reach only what their direct
// addresses reach: tests and benchmarks run them inside network namespaces they create. Output meant
// for the caller goes to standard output, one line at a time, flushed; diagnostics to standard error.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "corvane/endpoint.h"
#include "corvane/endpoint_builder.h"

namespace blob_peer {

// The subcommands; argv[0] is the subcommand's name. Exit codes: 0 done, 1 failed, 2 usage.
int run_serve(int argc, char** argv);
int run_serve_collection(int argc, char** argv);
int run_fetch(int argc, char** argv);
// answer ALPN [--reply FILE [--unfinished]]: prints its address code and its ID, one line each, then
// answers every connection on ALPN with the script until SIGINT or SIGTERM (answer.cpp).
int run_answer(int argc, char** argv);

// The store directory: the one given, or a temporary one that goes with this object.
class StoreDir {
 public:
  explicit StoreDir(std::optional<std::filesystem::path> given);
  ~StoreDir();
  StoreDir(const StoreDir&) = delete;
  StoreDir& operator=(const StoreDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::optional<std::filesystem::path> temp_;
};

// Relays disabled, no address lookup, the default crypto provider, `alpns` accepted.
corvane::EndpointBuilder peer_builder(std::vector<std::string> alpns);

// Blocks SIGINT and SIGTERM in the calling thread and every thread it starts from now on; call first
// thing in main. `wait_for_stop_signal` then waits until one of them arrives and returns its number.
void block_stop_signals();
int wait_for_stop_signal();

// Writes `line` and a line feed to standard output and flushes it.
void say(const std::string& line);
// Writes "blob_peer: " + `line` to standard error.
void complain(const std::string& line);

}  // namespace blob_peer
