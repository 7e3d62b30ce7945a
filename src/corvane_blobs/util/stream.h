#pragma once
// The reads and writes through which blob code touches one QUIC stream, and the I/O error kind every
// stream failure becomes:
//   peer stopped the stream (write), peer reset it (read)     ConnectionReset
//   connection lost or closed, stream half already closed     NotConnected
// The I/O error's message is the stream error's text and its cause the stream error itself. Nothing
// here counts bytes, logs, finishes, stops or resets a stream; callers do.
//
// Reads go through `ByteSource`, so the request reader and the response decoder run on a QUIC
// receive stream (`RecvStreamSource`) or on bytes a test scripts. All operations may be abandoned at
// a suspension point by dropping them: an abandoned read loses the bytes it had taken. A source that
// buffers (`ReadAheadSource`) also serves whole items from what it holds without suspending, and
// hands out chunk groups as shared slices of its buffer instead of copies.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvane_blobs/util/bytes.h"
#include "platform/error/error.h"
#include "platform/error/io_error.h"
#include "platform/quic/driver/recv_stream.h"
#include "platform/quic/driver/send_stream.h"

namespace corvane_blobs::util {

namespace asio = boost::asio;
using platform::error::IoError;
using platform::quic::driver::RecvStream;
using platform::quic::driver::SendStream;
using platform::quic::driver::StreamError;

template <class T>
using IoResult = platform::error::Result<T, IoError>;

IoError stream_error_to_io_error(const StreamError& e);

// The receiving side of a stream as the blob code reads it.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads at least one byte into a non-empty `buffer`: the count, or 0 at the end of the stream.
  virtual asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) = 0;
  // read_some for a reader that needs `need` bytes (at most buffer.size()) before it can go on and
  // takes whatever more fits: a source may wait until it can give `need` at once. The same bytes and
  // errors as read_some.
  virtual asio::awaitable<IoResult<std::size_t>> read_at_least(std::span<std::uint8_t> buffer, std::size_t need) {
    (void)need;
    return read_some(buffer);
  }
  // Fills `buffer` from what the source holds already, without waiting: true when it held all of it
  // (taken), false when filling it would wait (nothing taken). A source without a buffer of its own
  // holds nothing.
  virtual bool try_read_exact(std::span<std::uint8_t> buffer) {
    (void)buffer;
    return false;
  }
  // `n` bytes from what the source holds already, without waiting, as shared bytes (no copy where the
  // source can share its buffer); nullopt when it holds fewer (nothing taken).
  virtual std::optional<Bytes> try_read_shared(std::size_t n) {
    (void)n;
    return std::nullopt;
  }
  // Exactly `n` bytes as shared bytes, with the failures of decoder_stream_read_up_to. By default
  // they are read into a buffer of their own.
  virtual asio::awaitable<IoResult<Bytes>> read_shared(std::size_t n);
};

// A QUIC receive stream as a ByteSource; borrows the stream.
class RecvStreamSource final : public ByteSource {
 public:
  explicit RecvStreamSource(RecvStream& stream) : stream_(&stream) {}
  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;
  // Waits for as much of `need` as RecvStream::read_at_least does.
  asio::awaitable<IoResult<std::size_t>> read_at_least(std::span<std::uint8_t> buffer, std::size_t need) override;

 private:
  RecvStream* stream_;
};

// Reads its source ahead into a buffer of its own and serves reads from it: a reader that asks for
// one small item at a time takes, with each wait, all that has arrived (up to `capacity`), so a
// source on another thread wakes it once per burst, not once per item. What it read ahead is its
// own: every later read of the stream must go through it. Owns its source.
//
// Shared reads of at most `capacity` bytes are slices of the read-ahead buffer itself: the bytes are
// copied once, from the source into that buffer. A buffer is written again only once no slice of it
// is held anywhere (any thread may drop one); meanwhile reading goes on in another, so the slices
// held at once, not the stream's length, decide how many buffers exist. At most a few spare buffers
// are kept for reuse; the others go with their last slice. One coroutine reads at a time.
class ReadAheadSource final : public ByteSource {
 public:
  ReadAheadSource(std::unique_ptr<ByteSource> source, std::size_t capacity);
  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;
  asio::awaitable<IoResult<std::size_t>> read_at_least(std::span<std::uint8_t> buffer, std::size_t need) override;
  bool try_read_exact(std::span<std::uint8_t> buffer) override;
  std::optional<Bytes> try_read_shared(std::size_t n) override;
  asio::awaitable<IoResult<Bytes>> read_shared(std::size_t n) override;

 private:
  using Buffer = std::shared_ptr<std::vector<std::uint8_t>>;

  std::size_t take(std::span<std::uint8_t> buffer);
  // Makes room for at least `need` bytes behind the held ones: in the free end of `current_`, or in
  // a buffer no slice shares, the held bytes moved to its front.
  void make_room(std::size_t need);
  // Reads into the free end of the buffer, waiting for `need` bytes: the count, 0 at the end.
  asio::awaitable<IoResult<std::size_t>> read_more(std::size_t need);

  std::unique_ptr<ByteSource> source_;
  std::size_t capacity_;
  Buffer current_;             // holds the unread bytes [begin_, end_)
  std::vector<Buffer> spare_;  // earlier buffers, reused once no slice of them is held
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Hands `buffer` to the stream without copying it and waits until the stream took all of it.
// `stream` must stay valid until the returned awaitable completes.
asio::awaitable<IoResult<void>> send_stream_write(SendStream& stream, std::vector<std::uint8_t> buffer);
// Writes a borrowed slice (copied as the stream takes it): size headers, parent pairs.
// `stream` and `bytes` must stay valid until the returned awaitable completes.
asio::awaitable<IoResult<void>> send_stream_write_slice(SendStream& stream, std::span<const std::uint8_t> bytes);
// Writes `bytes`, which lie within `*buffer`, without copying them: the stream keeps the buffer until
// the peer acknowledged them. Waits until the stream took all of them.
// `stream` must stay valid until the returned awaitable completes.
asio::awaitable<IoResult<void>> send_stream_write_shared(SendStream& stream, platform::quic::SharedBytes buffer,
                                                         std::span<const std::uint8_t> bytes);

// Up to `n` bytes, fewer (possibly none) when the stream ends first. The result grows as bytes
// arrive, so a large `n` pins no memory a peer has not sent.
// `source` must stay valid until the returned awaitable completes.
asio::awaitable<IoResult<std::vector<std::uint8_t>>> recv_stream_read_up_to(ByteSource& source, std::size_t n);
// Exactly `n` bytes. An end before them: UnexpectedEof when none arrived, InvalidData when some did
// (both with an empty message).
// `source` must stay valid until the returned awaitable completes.
asio::awaitable<IoResult<std::vector<std::uint8_t>>> decoder_stream_read_up_to(ByteSource& source, std::size_t n);
// Fills `buffer`, with the failures of decoder_stream_read_up_to; an empty buffer succeeds at once.
// `source` and `buffer` must stay valid until the returned awaitable completes.
asio::awaitable<IoResult<void>> recv_stream_read_exact(ByteSource& source, std::span<std::uint8_t> buffer);
// Succeeds when the stream has ended; a further byte fails with InvalidData "unexpected data".
// `source` must stay valid until the returned awaitable completes.
asio::awaitable<IoResult<void>> expect_stream_end(ByteSource& source);

// The provider's check, once a Get, GetMany or Observe body was read, that the requester finished its
// side: on success the receive half is dropped and the send half returned with the request's
// context, for the answer; on failure both halves are dropped.
template <class Context>
asio::awaitable<IoResult<std::pair<SendStream, Context>>> await_request_stream_end(RecvStream recv, SendStream send,
                                                                                    Context context) {
  RecvStreamSource source(recv);
  auto end = expect_stream_end(source);
  auto ended = co_await std::move(end);
  if (!ended) co_return platform::error::unexpected(std::move(ended.error()));
  { RecvStream dropped = std::move(recv); }
  co_return std::pair<SendStream, Context>(std::move(send), std::move(context));
}

}  // namespace corvane_blobs::util
