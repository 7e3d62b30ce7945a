#pragma once
// `BeastWebsocket`: the relay's `Websocket` over an upgraded Beast websocket stream of any lower
// stream (TCP, TLS, a test's local stream).
//
// Settings: binary messages only, one frame per message, messages from the relay of at most
// kMaxWebsocketMessageSize bytes (a longer one fails the read; Beast then closes with 1009).
// Beast answers pings and closes itself and hands no control frame up; its control callback feeds
// the pings and pongs it saw into the items `next` yields, before the message whose read saw them. A
// close message ends reading (Close), as does the end of the lower stream (End). After a failed read
// Beast cannot read again: every later `next` yields End.
//
// Writing: `write_binary` only queues; `flush` writes the queue in order, one Beast message each. A
// lower stream that gathers writes (gather(on) and async_flush, as RelayStream) gathers them while the
// queue is written and is flushed after it, so the batch leaves in one write.
// A flush that fails or is cancelled loses the messages not yet written and leaves the websocket
// refusing writes.
//
// Threading: every operation runs on the stream's executor (a strand or a single-threaded context);
// one `next` may be pending while one `flush` or `close` runs, never two of these at once. Not
// movable: the control callback refers to this object.

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "corvane_relay/protos/websocket.h"

namespace corvane_relay::protos {

template <class NextLayer>
class BeastWebsocket final : public Websocket {
 public:
  using Stream = boost::beast::websocket::stream<NextLayer>;

  // Takes over `ws`, whose upgrade has completed.
  explicit BeastWebsocket(Stream ws) : ws_(std::move(ws)) {
    ws_.binary(true);
    ws_.auto_fragment(false);
    ws_.read_message_max(kMaxWebsocketMessageSize);
    ws_.control_callback([this](boost::beast::websocket::frame_type kind, boost::beast::string_view payload) {
      if (kind == boost::beast::websocket::frame_type::close) return;
      const auto* p = reinterpret_cast<const std::uint8_t*>(payload.data());
      pending_.push_back(WsMessage{kind == boost::beast::websocket::frame_type::ping ? WsMessage::Kind::Ping
                                                                                   : WsMessage::Kind::Pong,
                                   platform::codec::SharedBytes(std::vector<std::uint8_t>(p, p + payload.size()))});
    });
  }
  BeastWebsocket(const BeastWebsocket&) = delete;
  BeastWebsocket& operator=(const BeastWebsocket&) = delete;

  Stream& stream() noexcept { return ws_; }

  boost::asio::awaitable<WsNext> next() override {
    if (pending_.empty() && !read_done_) {
      std::vector<std::uint8_t> storage;
      auto buffer = boost::asio::dynamic_buffer(storage);
      auto op = ws_.async_read(buffer, boost::asio::as_tuple(boost::asio::use_awaitable));
      auto [ec, n] = co_await std::move(op);
      (void)n;
      if (!ec) {
        const auto kind = ws_.got_text() ? WsMessage::Kind::Text : WsMessage::Kind::Binary;
        pending_.push_back(WsMessage{kind, platform::codec::SharedBytes(std::move(storage))});
      } else {
        read_done_ = true;
        if (ec == boost::beast::websocket::error::closed) {
          pending_.push_back(WsMessage{WsMessage::Kind::Close, {}});
        } else if (ec == boost::asio::error::eof || ec == boost::beast::http::error::end_of_stream ||
                   ec == boost::asio::ssl::error::stream_truncated) {
          pending_.push_back(WsMessage{WsMessage::Kind::End, {}});
        } else {
          pending_.push_back(platform::error::unexpected(WebsocketError(ec.message())));
        }
      }
    }
    if (pending_.empty()) co_return WsMessage{WsMessage::Kind::End, {}};
    WsNext item = std::move(pending_.front());
    pending_.pop_front();
    co_return item;
  }

  WsResult write_binary(std::vector<std::uint8_t> message) override {
    if (write_done_ || !ws_.is_open()) return platform::error::unexpected(WebsocketError::already_closed());
    queue_.push_back(std::move(message));
    return {};
  }

  boost::asio::awaitable<WsResult> flush() override {
    constexpr bool kGathers = requires(NextLayer& l) {
      l.gather(true);
      l.async_flush(boost::asio::as_tuple(boost::asio::use_awaitable));
    };
    if constexpr (kGathers) ws_.next_layer().gather(true);
    auto written_op = write_queue();
    WsResult written = co_await std::move(written_op);
    if constexpr (kGathers) {
      ws_.next_layer().gather(false);
      auto op = ws_.next_layer().async_flush(boost::asio::as_tuple(boost::asio::use_awaitable));
      auto [ec] = co_await std::move(op);
      if (written && ec) {
        write_done_ = true;
        co_return platform::error::unexpected(WebsocketError(ec.message()));
      }
    }
    co_return written;
  }

 private:
  boost::asio::awaitable<WsResult> write_queue() {
    while (!queue_.empty()) {
      if (write_done_ || !ws_.is_open()) {
        queue_.clear();
        co_return platform::error::unexpected(WebsocketError::already_closed());
      }
      std::vector<std::uint8_t> message = std::move(queue_.front());
      queue_.pop_front();
      auto op = ws_.async_write(boost::asio::buffer(message), boost::asio::as_tuple(boost::asio::use_awaitable));
      auto [ec, n] = co_await std::move(op);
      (void)n;
      if (ec) {
        write_done_ = true;
        queue_.clear();
        co_return platform::error::unexpected(WebsocketError(ec.message()));
      }
    }
    co_return WsResult{};
  }

 public:
  boost::asio::awaitable<WsResult> close() override {
    auto flush_op = flush();
    WsResult flushed = co_await std::move(flush_op);
    write_done_ = true;
    if (!flushed) co_return flushed;
    if (!ws_.is_open()) co_return WsResult{};
    auto op = ws_.async_close(boost::beast::websocket::close_code::normal,
                              boost::asio::as_tuple(boost::asio::use_awaitable));
    auto [ec] = co_await std::move(op);
    if (ec && ec != boost::beast::websocket::error::closed) co_return platform::error::unexpected(WebsocketError(ec.message()));
    co_return WsResult{};
  }

 private:
  Stream ws_;
  std::deque<WsNext> pending_;  // items seen, not yet handed out
  std::deque<std::vector<std::uint8_t>> queue_;  // written, not yet flushed
  bool read_done_ = false;
  bool write_done_ = false;
};

}  // namespace corvane_relay::protos
