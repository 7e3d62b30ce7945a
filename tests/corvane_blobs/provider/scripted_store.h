#pragma once
// A store for provider tests: a task that answers the requests a provider makes (verified export,
// observe, byte-range read, shutdown) from blobs held in memory, and counts them.

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "corvane_blobs/api/store_client.h"
#include "corvane_blobs/format/hash.h"
#include "platform/async/channel.h"

namespace corvane_blobs::testing {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

struct ScriptedStore {
  std::map<format::Hash, Bytes> blobs;  // held complete
  // Observe: these states, then the observation stays open (or ends with `observe_ends`).
  std::vector<api::blobs::Bitfield> observe_states;
  bool observe_ends = false;
  // Without scripted states: no state at all (else the blob's own, or the empty state).
  bool observe_silent = false;
  // Reads of a hash sequence's window (byte-range reads, or verified exports of exactly one whole
  // chunk group) stop after this many bytes, without an end (nullopt: they deliver all).
  std::optional<std::size_t> range_read_cut;
  // Export to a path: the blob's bytes written to the target (created or truncated, as the store
  // does); with `export_path_errno`, only half of them, then a Failed item with that error.
  std::optional<int> export_path_errno;
  // Called with the target before it is opened (what happens to the disk between a caller's checks
  // and the write).
  std::function<void(const std::filesystem::path&)> before_path_export;
  std::atomic<int> path_exports{0};
  // Shutdown: answered after this many messages more arrived (0: at once); never when negative.
  int shutdown_replies = 1;

  std::atomic<int> exports{0};
  std::atomic<int> observes{0};
  std::atomic<int> range_reads{0};  // window reads, as above
  std::atomic<int> shutdowns{0};

  // Observations kept open for the store's life.
  std::vector<platform::async::Sender<api::blobs::Bitfield>> open_observations;

  format::Hash add(Bytes data);
};

Bytes random_bytes(std::size_t n, unsigned seed);
// A hash sequence of `hashes`.
Bytes hash_seq_bytes(const std::vector<format::Hash>& hashes);
// The verified stream of `ranges` of `data` (size header included).
Bytes verified_stream(const Bytes& data, const trellane::ChunkRangeSet& ranges);

// Serves `inbox` until every client is gone.
asio::awaitable<void> serve_store(platform::async::Receiver<api::StoreMessage> inbox, std::shared_ptr<ScriptedStore> store);

}  // namespace corvane_blobs::testing
