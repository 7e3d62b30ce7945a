/*
 * Stacks byte layers over a TCP socket and puts a write queue on top of them. Reads go straight
 * down the stack, while written bytes are first copied into a buffer held in a shared `State`. A
 * flush, or a write with gathering off, queues a handler and kicks the queue, which swaps the
 * whole buffer into a second one and writes that out piece by piece. Handlers move from `waiting`
 * to `covered` when their bytes go in flight, and the first write error sticks for good.
 */
#include "corvane_relay/client/relay_stream.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>

namespace corvane_relay::client {

namespace asio = boost::asio;
using boost::system::error_code;
using FlushHandler = asio::any_completion_handler<void(error_code)>;

namespace {

// Completes a handler through the executor instead of inside the call that started the operation,
// so callers are never re-entered. The lambda hides any executor bound to the handler, which
// therefore runs on `fallback`.
template <class Handler, class... Args>
void post_completion(const asio::any_io_executor& fallback, Handler handler, Args... args) {
  asio::post(fallback, [h = std::move(handler), args...]() mutable { std::move(h)(args...); });
}

class TcpLayer final : public ByteLayer {
 public:
  explicit TcpLayer(asio::ip::tcp::socket s) : socket_(std::move(s)) {}
  asio::any_io_executor get_executor() override { return socket_.get_executor(); }
  void read_some(asio::mutable_buffer b, ByteHandler h) override { socket_.async_read_some(b, std::move(h)); }
  void write_some(asio::const_buffer b, ByteHandler h) override { socket_.async_write_some(b, std::move(h)); }
  asio::ip::tcp::socket& tcp() override { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
};

class PrefixLayer final : public ByteLayer {
 public:
  PrefixLayer(std::unique_ptr<ByteLayer> inner, std::vector<std::uint8_t> leftover)
      : inner_(std::move(inner)), leftover_(std::move(leftover)) {}
  asio::any_io_executor get_executor() override { return inner_->get_executor(); }
  void read_some(asio::mutable_buffer b, ByteHandler h) override {
    if (offset_ >= leftover_.size() || b.size() == 0) {
      inner_->read_some(b, std::move(h));
      return;
    }
    // A read is served from the leftover or from `inner`, never from both. With 5 leftover bytes
    // and reads of 3, the first gives 3, the second min(3, 2) = 2, and the third goes to `inner`.
    const std::size_t n = std::min(b.size(), leftover_.size() - offset_);
    std::memcpy(b.data(), leftover_.data() + offset_, n);
    offset_ += n;
    // Swapping with a temporary frees the memory, which `clear` would keep. Size and offset are
    // then both 0, so later reads take the `inner` branch.
    if (offset_ == leftover_.size()) std::vector<std::uint8_t>().swap(leftover_), offset_ = 0;
    post_completion(get_executor(), std::move(h), error_code{}, n);
  }
  void write_some(asio::const_buffer b, ByteHandler h) override { inner_->write_some(b, std::move(h)); }
  asio::ip::tcp::socket& tcp() override { return inner_->tcp(); }

 private:
  std::unique_ptr<ByteLayer> inner_;
  std::vector<std::uint8_t> leftover_;
  std::size_t offset_ = 0;
};

class TlsLayer final : public ByteLayer {
 public:
  TlsLayer(std::unique_ptr<TlsOverLayer> tls, std::shared_ptr<asio::ssl::context> context)
      : context_(std::move(context)), tls_(std::move(tls)) {}
  asio::any_io_executor get_executor() override { return tls_->get_executor(); }
  void read_some(asio::mutable_buffer b, ByteHandler h) override { tls_->async_read_some(b, std::move(h)); }
  void write_some(asio::const_buffer b, ByteHandler h) override { tls_->async_write_some(b, std::move(h)); }
  // Asks the layer beneath the TLS session, so the call passes down through however many layers
  // there are to the one that owns the socket.
  asio::ip::tcp::socket& tcp() override { return tls_->next_layer().layer().tcp(); }

 private:
  std::shared_ptr<asio::ssl::context> context_;  // outlives the session made from it
  // Declared after `context_` and so destroyed before it.
  std::unique_ptr<TlsOverLayer> tls_;
};

}  // namespace

std::unique_ptr<ByteLayer> make_tcp_layer(asio::ip::tcp::socket socket) {
  return std::make_unique<TcpLayer>(std::move(socket));
}
std::unique_ptr<ByteLayer> make_prefix_layer(std::unique_ptr<ByteLayer> inner, std::vector<std::uint8_t> leftover) {
  // With nothing left over, the stack gets no extra layer.
  if (leftover.empty()) return inner;
  return std::make_unique<PrefixLayer>(std::move(inner), std::move(leftover));
}
std::unique_ptr<ByteLayer> make_tls_layer(std::unique_ptr<TlsOverLayer> tls, std::shared_ptr<asio::ssl::context> context) {
  return std::make_unique<TlsLayer>(std::move(tls), std::move(context));
}

// Held by shared pointer because a write in flight points into `inflight` and uses `top`; its
// completion handler keeps all of this alive even if the stream is destroyed meanwhile.
struct RelayStream::State : std::enable_shared_from_this<RelayStream::State> {
  std::unique_ptr<ByteLayer> top;
  // Declared after `top` and so destroyed first: it holds a raw pointer to a session that `top`
  // owns.
  std::unique_ptr<OpenSslKeyingMaterialExporter> exporter;
  bool gather = false;
  std::vector<std::uint8_t> buffer;    // written, not yet handed to a layer write
  std::vector<std::uint8_t> inflight;  // being written
  std::size_t inflight_done = 0;
  bool writing = false;
  error_code failed;                    // the first write error; every later flush reports it
  std::deque<FlushHandler> waiting;     // complete once the bytes buffered before them are out
  std::deque<FlushHandler> covered;     // complete when the write in flight ends

  // Starts the next write if none is running and someone waits for it. Gathered bytes with no
  // waiter stay in `buffer`. With nothing to write, or after a failure, the waiters complete at
  // once with `failed`, which is success while no error has occurred.
  void kick() {
    if (writing) return;
    if (waiting.empty()) return;
    if (failed || buffer.empty()) {
      auto done = std::move(waiting);
      waiting.clear();
      for (auto& h : done) post_completion(top->get_executor(), std::move(h), failed);
      return;
    }
    writing = true;
    // The layer keeps a pointer into `inflight`, so that vector must not change during the write;
    // new writes append to `buffer`. Everyone waiting now has their bytes in this batch, hence the
    // move to `covered`.
    inflight.swap(buffer);
    buffer.clear();
    inflight_done = 0;
    covered = std::move(waiting);
    waiting.clear();
    write_more();
  }

  void write_more() {
    auto self = shared_from_this();
    top->write_some(asio::buffer(inflight.data() + inflight_done, inflight.size() - inflight_done),
                    ByteHandler([self](error_code ec, std::size_t n) { self->on_written(ec, n); }));
  }

  void on_written(error_code ec, std::size_t n) {
    // A layer may take only part. If 400 of 1000 bytes are written, the next call starts at offset
    // 400 with 600 left, and no handler runs until all are out or an error comes.
    inflight_done += n;
    if (!ec && inflight_done < inflight.size()) {
      write_more();
      return;
    }
    if (ec && !failed) failed = ec;
    // All state is reset before the handlers run, because they are called directly and may write
    // or flush again, which can start a new write and refill `covered`. The `kick` at the end then
    // returns at once; otherwise it serves those who queued during this write.
    writing = false;
    std::vector<std::uint8_t>().swap(inflight);
    auto done = std::move(covered);
    covered.clear();
    for (auto& h : done) std::move(h)(failed);
    kick();
  }
};

RelayStream::RelayStream(std::unique_ptr<ByteLayer> top, SSL* relay_tls) : state_(std::make_shared<State>()) {
  state_->top = std::move(top);
  if (relay_tls != nullptr) state_->exporter = std::make_unique<OpenSslKeyingMaterialExporter>(relay_tls);
}
RelayStream::RelayStream(RelayStream&&) noexcept = default;
RelayStream::~RelayStream() {
  // A moved-from stream has no state and must not touch the socket.
  if (state_) close();
}

RelayStream::executor_type RelayStream::get_executor() { return state_->top->get_executor(); }
asio::ip::tcp::endpoint RelayStream::local_endpoint(error_code& ec) const { return state_->top->tcp().local_endpoint(ec); }
asio::ip::tcp::endpoint RelayStream::remote_endpoint(error_code& ec) const { return state_->top->tcp().remote_endpoint(ec); }
const KeyingMaterialExporter* RelayStream::exporter() const { return state_->exporter.get(); }
// Only sets the flag: switching it off sends nothing, and bytes already gathered leave with the
// next flush or ungathered write.
void RelayStream::gather(bool on) { state_->gather = on; }
// Bytes already swapped into `inflight` are not counted, though they may not be out yet.
std::size_t RelayStream::buffered() const { return state_->buffer.size(); }
ByteLayer* RelayStream::top() { return state_->top.get(); }

void RelayStream::close() {
  error_code ignored;
  state_->top->tcp().close(ignored);
}

void RelayStream::start_write(std::vector<asio::const_buffer> buffers, ByteHandler handler) {
  if (state_->failed) {
    post_completion(get_executor(), std::move(handler), state_->failed, std::size_t{0});
    return;
  }
  std::size_t total = 0;
  for (const auto& b : buffers) {
    const auto* p = static_cast<const std::uint8_t*>(b.data());
    // Copied before returning, so the caller's memory need not outlive this call.
    state_->buffer.insert(state_->buffer.end(), p, p + b.size());
    total += b.size();
  }
  // A gathered write reports success before its bytes leave; a later failure shows up at the next
  // flush or write.
  if (state_->gather || total == 0) {
    post_completion(get_executor(), std::move(handler), error_code{}, total);
    return;
  }
  // Reports this write's own size or 0, never a part. With 200 bytes gathered earlier and 50
  // written now, 250 go out and the handler gets 50.
  state_->waiting.push_back(FlushHandler([h = std::move(handler), total](error_code ec) mutable {
    std::move(h)(ec, ec ? std::size_t{0} : total);
  }));
  state_->kick();
}

void RelayStream::start_flush(FlushHandler handler) {
  // Queued even when nothing is buffered: if a write is in flight, the handler has to wait for its
  // end.
  state_->waiting.push_back(std::move(handler));
  state_->kick();
}

void RelayStream::shutdown_send(error_code& ec) { state_->top->tcp().shutdown(asio::ip::tcp::socket::shutdown_send, ec); }

void teardown(boost::beast::role_type, RelayStream& stream, error_code& ec) { stream.shutdown_send(ec); }

void async_teardown_impl(RelayStream& stream, FlushHandler handler) {
  // The stream is captured by reference and must stay in place until the flush ends. If the flush
  // fails, the shutdown is skipped and the flush error is reported.
  stream.async_flush([&stream, h = std::move(handler)](error_code ec) mutable {
    error_code shut;
    if (!ec) stream.shutdown_send(shut);
    std::move(h)(ec ? ec : shut);
  });
}

}  // namespace corvane_relay::client
