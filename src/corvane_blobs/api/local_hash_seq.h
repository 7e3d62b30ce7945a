#pragma once
// A hash sequence held by the local store, read a window at a time.
//
// `open` takes the blob's state from the store (the first state of an observation) and checks it
// before anything is read: the blob must be complete and its size a multiple of 32. Then `get(i)`
// reads the window of 512 hashes (one chunk group, 16 KiB) that holds hash i with a verified export
// of that group, and keeps that one window; walking the sequence in order reads every byte once, and
// a sequence of any size costs at most 16 KiB of memory. A window read that ends before all of its
// bytes arrived (or without the export's end item) is an error, never a shorter sequence.
//
// Errors (`LocalHashSeqError`):
//   Store            "store request failed"       the store could not be asked (cause: RpcError)
//   NotComplete      "blob not complete"           the store does not hold the whole blob
//   InvalidHashSeq   "invalid hash sequence"       its size is not a multiple of 32
//   Read             "reading hash sequence failed" the export reported an error (cause)
//   ShortRead        "hash sequence read ended early" a window came back with bytes missing
//
// One coroutine uses a reader at a time; copies of the store client are taken, so the reader may
// outlive the client it was opened with.

#include <cstdint>
#include <optional>
#include <vector>

#include "corvane_blobs/api/store_client.h"
#include "corvane_blobs/format/hash.h"
#include "platform/error/error.h"

namespace corvane_blobs::api {

enum class LocalHashSeqErrorKind { Store, NotComplete, InvalidHashSeq, Read, ShortRead };

class LocalHashSeqError : public platform::error::KindedError<LocalHashSeqErrorKind> {
 public:
  using Location = platform::error::Location;
  LocalHashSeqError(LocalHashSeqErrorKind kind, Location where = Location::current());
  template <class E>
  LocalHashSeqError(LocalHashSeqErrorKind kind, E cause, Location where = Location::current())
      : LocalHashSeqError(kind, where) {
    set_cause(std::move(cause));
  }
};

class LocalHashSeq {
 public:
  // Hashes per window: one chunk group of the blob.
  static constexpr std::uint64_t kWindowHashes = 512;

  static asio::awaitable<platform::error::Result<LocalHashSeq, LocalHashSeqError>> open(StoreClient store,
                                                                                        format::Hash hash);

  // The number of hashes in the sequence.
  std::uint64_t size() const noexcept { return size_ / format::Hash::kLength; }

  // Hash `index`; nullopt when the sequence is shorter.
  asio::awaitable<platform::error::Result<std::optional<format::Hash>, LocalHashSeqError>> get(std::uint64_t index);

 private:
  LocalHashSeq(StoreClient store, format::Hash hash, std::uint64_t size)
      : store_(std::move(store)), hash_(hash), size_(size) {}
  asio::awaitable<platform::error::Result<void, LocalHashSeqError>> load(std::uint64_t window);

  StoreClient store_;
  format::Hash hash_;
  std::uint64_t size_;
  std::optional<std::uint64_t> window_;  // the window in `bytes_`
  std::vector<std::uint8_t> bytes_;
};

}  // namespace corvane_blobs::api
