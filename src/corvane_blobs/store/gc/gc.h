#pragma once
// Mark-and-sweep garbage collection of a blob store, through the blob API like any other client.
// Log target "corvane_blobs::store::gc".
//
// A run: clear the store's protected set; mark (every tag and temp tag is a root; a HashSeq root's
// listed hashes are live too, one level deep, never walked further); sweep (every stored blob not
// live is deleted, 100 hashes per request, without force, so what the store protects meanwhile
// survives); sync the database.
//
// A hash sequence the mark cannot read as a whole must not make its children look dead. So the
// walk of a root fails the mark unless the root is absent (the store holds no such blob) or is not a
// hash sequence ("invalid hash sequence"); those two are warnings and the mark goes on. A failed
// walk (an entity busy or dead, an I/O error, a sequence still being received) deletes nothing, and
// since its cause may pass, the loop goes on with its next cycle. Every other failed run ends the
// loop (the store has likely stopped).

#include <string>
#include <variant>

#include "corvane_blobs/api/blob_api_error.h"
#include "corvane_blobs/api/store_client.h"
#include "corvane_blobs/store/gc/gc_config.h"
#include "corvane_blobs/store/gc/live_set.h"
#include "platform/async/generator.h"

namespace corvane_blobs::store::gc {

namespace asio = platform::async::asio;

// What a phase hands to its run, in order; `Error` is always a phase's last item.
struct GcEvent {
  struct Debug {
    std::string text;
  };
  struct Warning {
    std::string text;
    std::optional<api::BlobApiError> error;
  };
  struct Error {
    api::BlobApiError error;
    // The mark failed on a hash sequence it could not read: the next cycle may succeed.
    bool passing = false;
  };
  std::variant<Debug, Warning, Error> value;
};

using GcPhase = platform::async::Generator<GcEvent>;

// The failure that ended a run, and whether the loop goes on after it.
struct GcRunError {
  api::BlobApiError error;
  bool passing = false;
};

// The mark: fills `live` (which may already hold the protect callback's hashes). Hands its Debug and
// Warning events to `events`; returns the error that ended it. `live` must outlive the phase.
asio::awaitable<platform::error::Result<void, GcRunError>> gc_mark(api::StoreClient store, LiveSet& live,
                                                                   GcPhase::Yielder& events);
// The sweep as a phase: deletes every stored blob not in `live`, then syncs. `live` must outlive it.
GcPhase gc_sweep(api::StoreClient store, const LiveSet& live);

// One run, every event logged.
// `live` must stay valid until the returned awaitable completes.
asio::awaitable<platform::error::Result<void, GcRunError>> gc_run_once(api::StoreClient store, LiveSet& live);

// Every `config.interval` (on `config.clock`): empty the live set, ask the protect callback, run.
// Returns after a run fails in a way that does not pass (see above), or when `store` has gone by
// the end of a wait: the loop holds a client only for one cycle, so it never keeps a store running
// that everyone else has let go of.
asio::awaitable<void> gc_loop(std::weak_ptr<const api::StoreClient> store, GcConfig config);

}  // namespace corvane_blobs::store::gc
