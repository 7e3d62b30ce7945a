#include "platform/quic/driver/recv_stream.h"

#include <algorithm>
#include <cstring>

#include "platform/quic/driver/connection_ref.h"

namespace platform::quic::driver {

RecvStream::RecvStream(std::shared_ptr<detail::ConnectionRef> connection, std::uint64_t id)
    : connection_(std::move(connection)), id_(id) {}

RecvStream& RecvStream::operator=(RecvStream&& other) noexcept {
  if (this != &other) {
    if (connection_) close_handle();
    connection_ = std::move(other.connection_);
    id_ = other.id_;
    ended_ = other.ended_;
    stopped_ = other.stopped_;
    pieces_ = std::move(other.pieces_);
  }
  return *this;
}

RecvStream::~RecvStream() {
  if (connection_) close_handle();
}

void RecvStream::close_handle() {
  if (!ended_ && !stopped_) (void)stop(0);
  // Nothing asks about this half any more: the core may forget the stream once it is done.
  auto& d = *connection_->driver();
  {
    std::lock_guard lock(d.mu);
    if (quic::Connection* c = d.core.connection(connection_->handle())) c->release_recv(id_);
  }
  d.kick();
}

asio::awaitable<error::Result<std::optional<Bytes>, StreamError>> RecvStream::read_chunk(std::size_t max) {
  using R = error::Result<std::optional<Bytes>, StreamError>;
  if (stopped_) co_return R(tl::unexpected(StreamError::closed_stream()));
  if (ended_) co_return R(std::optional<Bytes>());
  auto op = take<R>([max](quic::Connection& c, std::uint64_t id) -> std::optional<R> {
    Bytes out;
    if (c.read(id, out, max) == 0) return std::nullopt;
    return R(std::optional<Bytes>(std::move(out)));
  });
  auto r = co_await std::move(op);
  if (!r && r.error().kind() == StreamErrorKind::Reset) ended_ = true;
  if (r && !*r) ended_ = true;
  co_return r;
}

asio::awaitable<error::Result<std::optional<std::size_t>, StreamError>> RecvStream::read(std::span<std::uint8_t> buffer) {
  return read_waiting_for(buffer, 1);
}

asio::awaitable<error::Result<std::optional<std::size_t>, StreamError>> RecvStream::read_full(
    std::span<std::uint8_t> buffer) {
  return read_at_least(buffer, buffer.size());
}

asio::awaitable<error::Result<std::optional<std::size_t>, StreamError>> RecvStream::read_at_least(
    std::span<std::uint8_t> buffer, std::size_t need) {
  return read_waiting_for(buffer, std::min({need, buffer.size(), kReadFullMax}));
}

asio::awaitable<error::Result<std::optional<std::size_t>, StreamError>> RecvStream::read_waiting_for(
    std::span<std::uint8_t> buffer, std::size_t want) {
  using R = error::Result<std::optional<std::size_t>, StreamError>;
  if (buffer.empty()) co_return R(std::optional<std::size_t>(0));
  if (stopped_) co_return R(tl::unexpected(StreamError::closed_stream()));
  if (ended_) co_return R(std::optional<std::size_t>());
  // Straight from the stream's reassembly into the caller's buffer: one copy, no allocation. Whole
  // chunks are only moved out under the driver's lock and copied here, after it, so a large read does
  // not hold up the driver; their chunks go back to the stream at the next read. A read that ends
  // before it took anything (reset, close, loss) still holds an earlier read's pieces, placed for
  // that read's buffer: only pieces this read took are copied.
  auto* pieces = &pieces_;
  bool took = false;
  auto* took_now = &took;
  auto op = take<R>([buffer, pieces, took_now](quic::Connection& c, std::uint64_t id) -> std::optional<R> {
    c.give_back(id, *pieces);
    *took_now = true;
    const std::size_t n = c.read_into_deferred(id, buffer, *pieces);
    if (n == 0) return std::nullopt;
    return R(std::optional<std::size_t>(n));
  }, want);
  auto r = co_await std::move(op);
  if (took) {
    for (const auto& p : pieces_) std::memcpy(buffer.data() + p.at, p.chunk.data() + p.from, p.size);
  }
  if (!r && r.error().kind() == StreamErrorKind::Reset) ended_ = true;
  if (r && !*r) ended_ = true;
  co_return r;
}

template <typename R, typename Take>
asio::awaitable<R> RecvStream::take(Take take_some, std::size_t want) {
  auto ref = connection_;
  const std::uint64_t id = id_;
  auto op = detail::wait_until<R>(ref->driver(), [ref, id, take_some, want](bool& kick) -> std::optional<R> {
    auto& d = *ref->driver();
    quic::Connection* c = d.core.connection(ref->handle());
    if (c) {
      if (auto code = c->stream_reset(id)) return R(tl::unexpected(StreamError::reset(*code)));
      if (want <= 1 || c->stream_readable_at_least(id, want)) {
        const bool finished_before = c->read_finished(id);
        std::optional<R> got = take_some(*c, id);
        if (c->control_pending()) {  // flow-control credit or a stream slot to announce
          kick = true;
          d.send_soon.store(true, std::memory_order_relaxed);
        }
        if (got) return got;
        if (c->read_finished(id) || finished_before) return R(typename R::value_type());
      }
    }
    if (auto e = d.error_locked(ref->handle())) return R(tl::unexpected(StreamError::connection_lost(*e)));
    return std::nullopt;
  }, [ref, id, want] {
    // Only looks, as every waiter's test must (it runs after every turn of the driver).
    const quic::Connection* c = ref->driver()->peek_locked(ref->handle());
    if (!c || c->close_reason() || c->stream_reset(id) || c->read_finished(id)) return true;
    return want <= 1 ? c->stream_readable(id) : c->stream_readable_at_least(id, want);
  });
  co_return co_await std::move(op);
}

asio::awaitable<error::Result<Bytes, StreamError>> RecvStream::read_to_end(std::size_t limit) {
  Bytes all;
  for (;;) {
    auto op = read_chunk(limit - all.size() + 1);
    auto r = co_await std::move(op);
    if (!r) co_return tl::unexpected(r.error());
    if (!*r) co_return all;
    all.insert(all.end(), (*r)->begin(), (*r)->end());
    if (all.size() > limit) {
      (void)stop(0);
      co_return tl::unexpected(StreamError::too_long(limit));
    }
  }
}

error::Result<void, StreamError> RecvStream::stop(std::uint64_t code) {
  if (stopped_ || ended_) return tl::unexpected(StreamError::closed_stream());
  stopped_ = true;
  auto& d = *connection_->driver();
  {
    std::lock_guard lock(d.mu);
    if (quic::Connection* c = d.usable_locked(connection_->handle())) c->stop_sending(id_, code);
  }
  d.kick();
  return {};
}

}  // namespace platform::quic::driver
