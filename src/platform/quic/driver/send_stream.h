#pragma once
// The sending half of a QUIC stream, for coroutines.
//
// Move-only; one coroutine uses it at a time. Dropping it finishes the stream (unless it was
// finished or reset) and releases the stream's sending half in the core. Every operation resumes on the caller's executor; a cancelled write has
// written nothing of what it had not reported (a write reports only whole progress).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "platform/error/error.h"
#include "platform/quic/driver/stream_error.h"
#include "platform/quic/send_stream_buffer.h"
#include "platform/quic/wire.h"

namespace platform::quic::driver {

namespace asio = boost::asio;

namespace detail {
class ConnectionRef;
}

class SendStream {
 public:
  SendStream(std::shared_ptr<detail::ConnectionRef> connection, std::uint64_t id);
  SendStream(SendStream&&) noexcept = default;
  SendStream& operator=(SendStream&& other) noexcept;
  ~SendStream();

  std::uint64_t id() const noexcept { return id_; }

  // Writes a prefix of `data` (waiting while the stream's send window is full) and returns its
  // length, at least 1 for non-empty data. The bytes are copied; `data` need only live until the
  // call completes. Errors: Stopped(code) when the peer stopped the stream, ConnectionLost,
  // ClosedStream after finish() or reset().
  asio::awaitable<error::Result<std::size_t, StreamError>> write(std::span<const std::uint8_t> data);
  // Writes all of `data`; the errors of write().
  asio::awaitable<error::Result<void, StreamError>> write_all(std::span<const std::uint8_t> data);
  // Writes a prefix of `data`, which lies within `*buffer`, like write() but without copying it: the
  // stream keeps `buffer` (whose bytes nobody may change any more) until the peer acknowledged every
  // byte taken from it, or the stream is gone. Precondition: `buffer` is non-null for non-empty
  // data. The errors of write().
  asio::awaitable<error::Result<std::size_t, StreamError>> write_shared(SharedBytes buffer,
                                                                       std::span<const std::uint8_t> data);
  // Writes all of `data` (within `*buffer`) without copying it; the errors of write().
  asio::awaitable<error::Result<void, StreamError>> write_all_shared(SharedBytes buffer,
                                                                     std::span<const std::uint8_t> data);
  // Writes whole owned chunks in order, each taken over without a copy; the errors of write().
  asio::awaitable<error::Result<void, StreamError>> write_chunks(std::vector<Bytes> chunks);

  // A run of bytes for write_all_slices: within `*buffer`, taken over without a copy as by
  // write_shared(); with a null buffer the bytes are copied as by write().
  struct Slice {
    SharedBytes buffer;
    std::span<const std::uint8_t> data;
  };
  // Writes every slice in order, as write_all_shared (or write_all) would one after the other, but
  // takes as many as the window allows each time it holds the endpoint's lock: a writer of many
  // small runs waits once per window's worth instead of once per run. The slices (and their bytes)
  // need only live until the call completes. The errors of write(); after one, a prefix of the
  // slices' bytes was written.
  asio::awaitable<error::Result<void, StreamError>> write_all_slices(std::span<const Slice> slices);

  // No more data: the peer reads to the end. Errors: ClosedStream when already finished or reset,
  // ConnectionLost.
  error::Result<void, StreamError> finish();
  // Abandons the stream: the peer's reads fail with Reset(code); unsent data is dropped.
  // Errors: ClosedStream when already finished or reset.
  error::Result<void, StreamError> reset(std::uint64_t code);

  // Completes when the peer stopped the stream (its code), or, after finish(), once the peer has
  // acknowledged everything (nullopt). Errors: ConnectionLost; ClosedStream after reset().
  asio::awaitable<error::Result<std::optional<std::uint64_t>, StreamError>> stopped();

 private:
  // On drop: finishes (see above) and releases the half.
  void close_handle();
  // write() (null buffer: copied) and write_shared().
  asio::awaitable<error::Result<std::size_t, StreamError>> write_some(SharedBytes buffer,
                                                                     std::span<const std::uint8_t> data);

  std::shared_ptr<detail::ConnectionRef> connection_;
  std::uint64_t id_;
  bool finished_ = false;
  bool reset_ = false;
};

}  // namespace platform::quic::driver
