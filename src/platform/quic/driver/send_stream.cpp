#include "platform/quic/driver/send_stream.h"

#include <functional>

#include "platform/quic/driver/connection_ref.h"

namespace platform::quic::driver {
namespace {
// What a writer that waited for room writes at least: large enough that a fast writer is woken
// rarely, small enough that the stream's buffer reuses the blocks it released instead of taking
// fresh memory for every refill.
constexpr std::uint64_t kRefill = 1 << 20;
// What one write copies into the stream under the endpoint's mutex: the driver waits meanwhile, so
// a large write goes in as several (write_all takes the rest at once, without waiting).
constexpr std::uint64_t kMaxWritePerLock = 256 << 10;
// Written bytes that have not gone out yet beyond which a writer waits, whatever the window allows:
// the driver seals what was written soon after, while those bytes are still in cache.
constexpr std::uint64_t kUnsentLimit = 1 << 20;

// The ready test of a writer that filled the window: it goes on once a refill's worth drained, in
// one large write rather than many small ones, and once what it wrote before mostly went out (or
// once it will never be able to). It can only turn true as the connection's send progress moves,
// so it waits gated on that (the driver skips it on turns that moved nothing).
std::function<bool()> writable_again(const std::shared_ptr<detail::ConnectionRef>& ref, std::uint64_t id) {
  return [ref, id] {
    auto& d = *ref->driver();
    quic::Connection* c = d.usable_locked(ref->handle());
    const std::uint64_t window = d.send_window_locked(ref->handle());
    const std::uint64_t refill = std::min<std::uint64_t>(kRefill, window / 2);
    return !c || c->stream_stopped(id) ||
           (c->send_unacked() + refill <= window && c->send_unsent() < kUnsentLimit);
  };
}
}  // namespace

SendStream::SendStream(std::shared_ptr<detail::ConnectionRef> connection, std::uint64_t id)
    : connection_(std::move(connection)), id_(id) {}

SendStream& SendStream::operator=(SendStream&& other) noexcept {
  if (this != &other) {
    if (connection_) close_handle();
    connection_ = std::move(other.connection_);
    id_ = other.id_;
    finished_ = other.finished_;
    reset_ = other.reset_;
  }
  return *this;
}

SendStream::~SendStream() {
  if (connection_) close_handle();
}

void SendStream::close_handle() {
  if (!finished_ && !reset_) (void)finish();
  // Nothing asks about this half any more: the core may forget the stream once it is done.
  auto& d = *connection_->driver();
  {
    std::lock_guard lock(d.mu);
    if (quic::Connection* c = d.core.connection(connection_->handle())) c->release_send(id_);
  }
  d.kick();
}

asio::awaitable<error::Result<std::size_t, StreamError>> SendStream::write(std::span<const std::uint8_t> data) {
  return write_some(nullptr, data);
}

asio::awaitable<error::Result<std::size_t, StreamError>> SendStream::write_shared(SharedBytes buffer,
                                                                                 std::span<const std::uint8_t> data) {
  return write_some(std::move(buffer), data);
}

asio::awaitable<error::Result<std::size_t, StreamError>> SendStream::write_some(SharedBytes buffer,
                                                                               std::span<const std::uint8_t> data) {
  using R = error::Result<std::size_t, StreamError>;
  if (finished_ || reset_) co_return R(tl::unexpected(StreamError::closed_stream()));
  auto ref = connection_;
  const std::uint64_t id = id_;
  auto op = detail::wait_until<R>(ref->driver(), [ref, id, data, buffer](bool& kick) -> std::optional<R> {
    auto& d = *ref->driver();
    quic::Connection* c = d.usable_locked(ref->handle());
    if (!c) return R(tl::unexpected(StreamError::connection_lost(*d.error_locked(ref->handle()))));
    if (auto code = c->stream_stopped(id)) return R(tl::unexpected(StreamError::stopped(*code)));
    if (data.empty()) return R(0);
    const std::uint64_t buffered = c->send_unacked();  // the window is the connection's
    const std::uint64_t window = d.send_window_locked(ref->handle());
    if (buffered >= window || c->send_unsent() >= kUnsentLimit) return std::nullopt;
    // A shared write copies nothing under the lock: only the window bounds it.
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>({data.size(), window - buffered, buffer ? data.size() : kMaxWritePerLock}));
    const bool taken = buffer ? c->write_shared(id, buffer, data.first(n)) : c->write(id, data.first(n));
    if (!taken) return R(tl::unexpected(StreamError::closed_stream()));
    kick = true;
    return R(n);
  }, writable_again(ref, id), ref->handle());
  co_return co_await std::move(op);
}

asio::awaitable<error::Result<void, StreamError>> SendStream::write_all(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    auto op = write(data);
    auto r = co_await std::move(op);
    if (!r) co_return tl::unexpected(r.error());
    data = data.subspan(*r);
  }
  co_return error::Result<void, StreamError>{};
}

asio::awaitable<error::Result<void, StreamError>> SendStream::write_all_shared(SharedBytes buffer,
                                                                               std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    auto op = write_shared(buffer, data);
    auto r = co_await std::move(op);
    if (!r) co_return tl::unexpected(r.error());
    data = data.subspan(*r);
  }
  co_return error::Result<void, StreamError>{};
}

asio::awaitable<error::Result<void, StreamError>> SendStream::write_chunks(std::vector<Bytes> chunks) {
  for (Bytes& chunk : chunks) {
    auto shared = std::make_shared<const Bytes>(std::move(chunk));
    const std::span<const std::uint8_t> all(*shared);
    auto op = write_all_shared(std::move(shared), all);
    auto r = co_await std::move(op);
    if (!r) co_return r;
  }
  co_return error::Result<void, StreamError>{};
}

asio::awaitable<error::Result<void, StreamError>> SendStream::write_all_slices(std::span<const Slice> slices) {
  using R = error::Result<std::size_t, StreamError>;
  if (finished_ || reset_) co_return tl::unexpected(StreamError::closed_stream());
  // The first byte not written yet: slice `index`, `offset` bytes in.
  std::size_t index = 0, offset = 0;
  auto skip_written = [&] {
    while (index < slices.size() && offset == slices[index].data.size()) {
      ++index;
      offset = 0;
    }
  };
  skip_written();
  while (index < slices.size()) {
    auto ref = connection_;
    const std::uint64_t id = id_;
    auto op = detail::wait_until<R>(ref->driver(), [&, ref, id](bool& kick) -> std::optional<R> {
      auto& d = *ref->driver();
      quic::Connection* c = d.usable_locked(ref->handle());
      if (!c) return R(tl::unexpected(StreamError::connection_lost(*d.error_locked(ref->handle()))));
      if (auto code = c->stream_stopped(id)) return R(tl::unexpected(StreamError::stopped(*code)));
      const std::uint64_t window = d.send_window_locked(ref->handle());
      std::uint64_t buffered = c->send_unacked();  // the window is the connection's
      std::uint64_t unsent = c->send_unsent();
      std::uint64_t copied = 0;  // what this lock copies in (see write_some)
      std::size_t taken = 0;
      while (index < slices.size() && buffered < window && unsent < kUnsentLimit && copied < kMaxWritePerLock) {
        const Slice& slice = slices[index];
        const auto rest = slice.data.subspan(offset);
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(
            {rest.size(), window - buffered, slice.buffer ? rest.size() : kMaxWritePerLock - copied}));
        const bool ok = slice.buffer ? c->write_shared(id, slice.buffer, rest.first(n)) : c->write(id, rest.first(n));
        if (!ok) return R(tl::unexpected(StreamError::closed_stream()));
        offset += n;
        buffered += n;
        unsent += n;
        if (!slice.buffer) copied += n;
        taken += n;
        skip_written();
      }
      if (taken == 0) return std::nullopt;
      kick = true;
      return R(taken);
    }, writable_again(ref, id), ref->handle());
    auto r = co_await std::move(op);
    if (!r) co_return tl::unexpected(r.error());
  }
  co_return error::Result<void, StreamError>{};
}

error::Result<void, StreamError> SendStream::finish() {
  if (finished_ || reset_) return tl::unexpected(StreamError::closed_stream());
  auto& d = *connection_->driver();
  {
    std::lock_guard lock(d.mu);
    quic::Connection* c = d.usable_locked(connection_->handle());
    if (!c) return tl::unexpected(StreamError::connection_lost(*d.error_locked(connection_->handle())));
    if (!c->finish(id_)) return tl::unexpected(StreamError::closed_stream());
    finished_ = true;
  }
  d.kick();
  return {};
}

error::Result<void, StreamError> SendStream::reset(std::uint64_t code) {
  if (finished_ || reset_) return tl::unexpected(StreamError::closed_stream());
  reset_ = true;
  auto& d = *connection_->driver();
  {
    std::lock_guard lock(d.mu);
    if (quic::Connection* c = d.usable_locked(connection_->handle())) c->reset_stream(id_, code);
  }
  d.kick();
  return {};
}

asio::awaitable<error::Result<std::optional<std::uint64_t>, StreamError>> SendStream::stopped() {
  using R = error::Result<std::optional<std::uint64_t>, StreamError>;
  if (reset_) co_return R(tl::unexpected(StreamError::closed_stream()));
  auto ref = connection_;
  const std::uint64_t id = id_;
  auto op = detail::wait_until<R>(ref->driver(), [ref, id](bool&) -> std::optional<R> {
    auto& d = *ref->driver();
    quic::Connection* c = d.usable_locked(ref->handle());
    if (!c) return R(tl::unexpected(StreamError::connection_lost(*d.error_locked(ref->handle()))));
    if (auto code = c->stream_stopped(id)) return R(code);
    if (c->all_acked(id)) return R(std::optional<std::uint64_t>());
    return std::nullopt;
  }, [ref, id] {
    auto& d = *ref->driver();
    quic::Connection* c = d.usable_locked(ref->handle());
    return !c || c->stream_stopped(id) || c->all_acked(id);
  });
  co_return co_await std::move(op);
}

}  // namespace platform::quic::driver
