#pragma once
// The receiving half of a QUIC stream, for coroutines.
//
// Move-only; one coroutine uses it at a time. Dropping it before the end asks the peer to stop
// sending (code 0); dropping it releases the stream's receiving half in the core. Every operation resumes on the caller's executor; a cancelled read has taken
// nothing.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/error/error.h"
#include "platform/quic/driver/stream_error.h"
#include "platform/quic/recv_stream_buffer.h"
#include "platform/quic/wire.h"

namespace platform::quic::driver {

namespace asio = boost::asio;

namespace detail {
class ConnectionRef;
}

class RecvStream {
 public:
  RecvStream(std::shared_ptr<detail::ConnectionRef> connection, std::uint64_t id);
  RecvStream(RecvStream&&) noexcept = default;
  RecvStream& operator=(RecvStream&& other) noexcept;
  ~RecvStream();

  std::uint64_t id() const noexcept { return id_; }

  // Reads into `buffer`, waiting for data: the count read (at least 1 for a non-empty buffer), or
  // nullopt at the end of the stream. Errors: Reset(code) when the peer reset the stream,
  // ConnectionLost, ClosedStream after stop().
  asio::awaitable<error::Result<std::optional<std::size_t>, StreamError>> read(std::span<std::uint8_t> buffer);
  // Like read(), but waits until the stream holds enough to fill `buffer` at once (at most
  // kReadFullMax of it) or all it will ever hold: one wake-up per buffer, not one per packet. For a
  // reader that needs every byte of `buffer` before it can go on; kReadFullMax stays far below any
  // receive window, so the wait never holds back the credit the peer needs to send the rest.
  static constexpr std::size_t kReadFullMax = 64 * 1024;
  asio::awaitable<error::Result<std::optional<std::size_t>, StreamError>> read_full(std::span<std::uint8_t> buffer);
  // read_full for a reader that needs only the first `need` bytes of `buffer` (at most kReadFullMax
  // of them are waited for) and takes whatever more has arrived.
  asio::awaitable<error::Result<std::optional<std::size_t>, StreamError>> read_at_least(std::span<std::uint8_t> buffer,
                                                                                       std::size_t need);
  // The next contiguous bytes, at most `max`, or nullopt at the end; the errors of read().
  asio::awaitable<error::Result<std::optional<Bytes>, StreamError>> read_chunk(std::size_t max);
  // Everything up to the end. Errors: TooLong once more than `limit` bytes arrived (the stream is
  // stopped), and those of read().
  asio::awaitable<error::Result<Bytes, StreamError>> read_to_end(std::size_t limit);

  // Asks the peer to stop sending (STOP_SENDING with `code`); later reads fail with ClosedStream.
  // Errors: ClosedStream when already stopped or read to the end.
  error::Result<void, StreamError> stop(std::uint64_t code);

 private:
  asio::awaitable<error::Result<std::optional<std::size_t>, StreamError>> read_waiting_for(std::span<std::uint8_t> buffer,
                                                                                          std::size_t want);
  // On drop: stops (see above) and releases the half.
  void close_handle();
  // One read: waits until `take_some(core connection, id)` takes something, the stream ends (an
  // empty value) or it fails.
  // `want` > 1: `take_some` is tried only once that much is readable or the rest of the stream is in.
  template <typename R, typename Take>
  asio::awaitable<R> take(Take take_some, std::size_t want = 1);

  std::shared_ptr<detail::ConnectionRef> connection_;
  std::uint64_t id_;
  bool ended_ = false;    // read to the end or reset
  bool stopped_ = false;  // stop() called
  // Chunks the last read took whole: copied after it, handed back to the stream by the next one.
  std::vector<quic::RecvStreamBuffer::Piece> pieces_;
};

}  // namespace platform::quic::driver
